/*
 * Routes HTTP requests to registered handlers and builds the response around them. service::add
 * stores each route with its path already split into segments. dispatch first refuses any request
 * whose Host or Origin header does not name a loopback address. It then asks service::find for the
 * first route whose method and segments match, merges the captured path parameters into req.params
 * and runs the handler. A handler exception becomes a bare 500, an unmatched GET or HEAD gets 400
 * or 404, and any other unmatched method gets 501. HEAD answers lose their body, and an error
 * status without a body is passed to the service's errorHandler.
 */
#include "ostrel/gateway/http/service.hpp"

#include <exception>
#include <string_view>
#include <system_error>

#include <asio/ip/address.hpp>

#include "ostrel/common/log.hpp"

namespace ostrel::gateway::http {

namespace {

// Splits on every '/' and keeps empty segments, so "/a/b" gives "", "a", "b", "/" gives two empty
// strings and "" gives one. Routes and request paths are split the same way, so a trailing slash
// makes a path one segment longer, and it then matches no route that lacks one.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (true) {
        const auto end = path.find('/', begin);
        if (end == std::string::npos) {
            parts.emplace_back(path.substr(begin));
            return parts;
        }
        parts.emplace_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
}

// "{}" and any other string of two or fewer characters is a literal segment; "{id}" names the
// parameter id.
bool is_parameter(const std::string& segment) {
    return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Folds ASCII case only; bytes outside A–Z compare as they are. Header names therefore match in
// any case, but non-ASCII letters must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = a[i];
        auto y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) {
            return false;
        }
    }
    return true;
}

// Returns -1 for anything that is not a hex digit, which unescape uses to leave a malformed escape
// as it is.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strips only spaces and tabs; an empty or all-blank string gives an empty string.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Accepts the empty string (no port given) and up to five digits. Only the length and the digits
// are checked.
bool is_port(std::string_view text) {
    if (text.size() > 5) {
        return false;
    }
    for (const auto c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// The address parsers stop at a NUL ("127.0.0.1\0.evil.com"): a name with
// any control character is nobody's.
bool has_control(std::string_view text) {
    for (const auto c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

// The GET answer of a path that leaves the server root, as a file server would give.
bool is_unsafe_path(const std::string& path) {
    // A path that does not start with '/', or that contains "/.." or "\.." anywhere, counts;
    // "/a/..b" is therefore answered 400 as well.
    return path.empty() || path.front() != '/' || path.find("/..") != std::string::npos ||
           path.find("\\..") != std::string::npos;
}

} // namespace

// After dispatch, the path parameters captured by find overwrite any entry of the same name.
std::string request::get_param(const std::string& name, const std::string& default_value) const {
    const auto it = params.find(name);
    return it == params.end() ? default_value : it->second;
}

// Scans the headers in order, and the first name that matches without regard to case wins, so a
// repeated header yields its first value.
std::string request::get_header(const std::string& name, const std::string& default_value) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return default_value;
}

// Any status not listed gives "Unknown".
std::string reason_phrase(int status) {
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

// Decodes a %XX escape only when both following characters are hex digits: "%2F" becomes '/',
// while "100%" and "%zz" are copied unchanged. '+' becomes a space only when plus_is_space is set,
// as for query strings; find passes false for path segments. Decoded bytes may include NUL.
std::string unescape(const std::string& text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = text[i];
        if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Splits pairs on '&' and skips empty ones. The first '=' divides key from value, so "a=b=c" gives
// a → "b=c" and a lone "a" gives a → "". emplace keeps an existing key, so "a=1&a=2" keeps 1. The
// loop runs while begin <= size so that the last pair is read, and "" yields no entries.
std::map<std::string, std::string> parse_query(const std::string& query) {
    std::map<std::string, std::string> params;
    std::size_t begin = 0;
    while (begin <= query.size()) {
        auto end = query.find('&', begin);
        if (end == std::string::npos) {
            end = query.size();
        }
        const auto pair = query.substr(begin, end - begin);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            const auto key = unescape(pair.substr(0, eq), true);
            const auto value = eq == std::string::npos ? std::string{} : unescape(pair.substr(eq + 1), true);
            params.emplace(key, value);
        }
        begin = end + 1;
    }
    return params;
}

// Routes are kept in registration order, and find relies on it: when several routes match, the
// earliest wins.
void service::add(const std::string& method, const std::string& path, handler h) {
    routes.push_back(route{method, path, split_path(path), std::move(h)});
}

// A route matches only when the method (case-sensitive), the segment count and every literal
// segment agree. A parameter segment matches anything, even an empty segment, and captures its
// percent-decoded text. found is fresh for each route and params is written only on a match, so a
// partial match leaves nothing behind. The returned pointer points into routes and is valid only
// while routes is not modified.
const handler* service::find(const std::string& method, const std::string& path,
                             std::map<std::string, std::string>& params) const {
    const auto parts = split_path(path);
    for (const auto& r : routes) {
        if (r.method != method || r.segments.size() != parts.size()) {
            continue;
        }
        std::map<std::string, std::string> found;
        bool match = true;
        for (std::size_t i = 0; i < parts.size() && match; ++i) {
            if (is_parameter(r.segments[i])) {
                found[r.segments[i].substr(1, r.segments[i].size() - 2)] = unescape(parts[i], false);
            } else {
                match = r.segments[i] == parts[i];
            }
        }
        if (match) {
            params = std::move(found);
            return &r.run;
        }
    }
    return nullptr;
}

// Accepts "localhost" in any case, an IPv4 loopback address (127.x.x.x) or a bracketed IPv6
// loopback, each optionally followed by ':' and digits. For example, "[::1]:8080" yields name
// "::1" and port "8080". An unbracketed IPv6 address fails, because its first colon leaves an
// empty name.
bool is_loopback_host(const std::string& text) {
    const auto host = trim(text);
    if (has_control(host)) {
        return false;
    }
    std::string name;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) {
            return false;
        }
        name = host.substr(1, close - 1);
        std::string_view rest = std::string_view(host).substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            port = rest.substr(1);
        }
        // Only addresses go in brackets.
        std::error_code ec;
        const auto address = asio::ip::make_address_v6(name, ec);
        // Text after ']' other than ":port" was refused above; the port may be empty here.
        return !ec && is_port(port) && address.is_loopback();
    }
    const auto colon = host.find(':');
    name = host.substr(0, colon);
    if (colon != std::string::npos) {
        port = std::string_view(host).substr(colon + 1);
    }
    if (!is_port(port) || name.empty()) {
        return false;
    }
    if (iequals(name, "localhost")) {
        return true;
    }
    std::error_code ec;
    const auto address = asio::ip::make_address_v4(name, ec);
    return !ec && address.is_loopback();
}

bool is_loopback_origin(const std::string& text) {
    const auto origin = trim(text);
    if (has_control(origin)) {
        return false;
    }
    const auto separator = origin.find("://");
    if (separator == std::string::npos) {
        return false; // "null" and anything else that names no host
    }
    const auto scheme = std::string_view(origin).substr(0, separator);
    if (!iequals(scheme, "http") && !iequals(scheme, "https")) {
        return false;
    }
    const auto authority = origin.substr(separator + 3);
    if (authority.find_first_of("/?#@") != std::string::npos) {
        return false;
    }
    return is_loopback_host(authority);
}

bool is_allowed(const request& req) {
    // A web page in a local browser can reach a loopback port too: refuse
    // requests addressed to another name (DNS rebinding) or sent on behalf of
    // a page of another origin. Clients that send neither header pass.
    for (const auto& [name, value] : req.headers) {
        // Every Host and Origin header is checked, so one bad copy among repeated headers refuses
        // the whole request.
        if ((iequals(name, "host") && !is_loopback_host(value)) ||
            (iequals(name, "origin") && !is_loopback_origin(value))) {
            return false;
        }
    }
    return true;
}

void dispatch(const service& svc, const context_ptr& ctx) {
    auto& req = ctx->request;
    auto& res = ctx->response;
    // HEAD matches only routes registered for "HEAD" itself. Without one it gets the GET-style 400
    // or 404, and its body is always stripped below.
    const bool head = req.method == "HEAD";

    if (!is_allowed(req)) {
        res.status = 403;
    } else {
        std::map<std::string, std::string> path_params;
        const handler* route = svc.find(req.method, req.path, path_params);
        if (route != nullptr) {
            // Path parameters overwrite query parameters of the same name.
            for (auto& [key, value] : path_params) {
                req.params[key] = std::move(value);
            }
            try {
                const auto status = (*route)(ctx);
                // A status of 0 or less keeps whatever status the handler set on the response
                // itself.
                if (status > 0) {
                    res.status = status;
                }
            } catch (const std::exception& e) {
                OSTREL_ERROR("http handler of path({}) failed: {}", req.path, e.what());
                // Replacing the response drops anything the handler wrote before it threw, so no
                // half-built body or headers go out.
                res = response{};
                res.status = 500;
            } catch (...) {
                OSTREL_ERROR("http handler of path({}) failed", req.path);
                res = response{};
                res.status = 500;
            }
        } else if (req.method == "GET" || head) {
            // Any other method without a route gets 501, even when the path exists for another
            // method.
            res.status = is_unsafe_path(req.path) ? 400 : 404;
        } else {
            res.status = 501;
        }
    }

    if (head) {
        res.body.clear();
        res.shared_body.reset();
        return;
    }
    // errorHandler only supplies a body for an error status that has neither a body nor a shared
    // body. If errorHandler throws, the status stays and the body is left empty.
    if (res.status >= 400 && res.body.empty() && !res.shared_body && svc.errorHandler) {
        try {
            svc.errorHandler(ctx);
        } catch (...) {
            res.body.clear();
            res.shared_body.reset();
        }
    }
}

} // namespace ostrel::gateway::http
