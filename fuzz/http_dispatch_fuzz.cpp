// A request as any local process or web page may send it: dispatching it never
// crashes, always completes an answer, and a request that names a host other
// than this one (Host) or comes from a foreign page (Origin) gets 403.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "ostrel/gateway/http/service.hpp"

namespace http = ostrel::gateway::http;

namespace {

// Empty text counts as all digits, so a host with no port, whose port view stays empty, passes
// this test.
bool is_ascii_digits(std::string_view text) { return text.find_first_not_of("0123456789") == std::string_view::npos; }

// Strips spaces and tabs at both ends, and gives an empty view when nothing else is left; for "
// a\t", first and last are both 1, so the length is 1 and the result is "a".
std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Compares byte by byte once the lengths match; each byte is cast to unsigned char because
// std::tolower accepts only unsigned char values or EOF.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A simpler, stricter reading of "this machine": localhost, 127.x.y.z with
// plain decimal parts, or a bracketed IPv6 text; an optional decimal port.
bool plainly_local(std::string_view host) {
    host = trimmed(host);
    std::string_view name = host;
    std::string_view port;
    // For "[::1]:80" the name is "::1" and the rest is ":80"; a rest of ":" alone also passes,
    // since its empty port counts as digits.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        name = host.substr(1, close - 1);
        if (name.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
            return false;
        }
        const auto rest = host.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && is_ascii_digits(rest.substr(1)));
    }
    // Only the first colon splits, so "localhost:80:90" leaves the port "80:90", which is refused;
    // an unbracketed "::1" leaves an empty name, which is refused too.
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    if (!is_ascii_digits(port)) {
        return false;
    }
    return iequals(name, "localhost") ||
           (name.starts_with("127.") && name.find_first_not_of("0123456789.") == std::string_view::npos);
}

bool plainly_local_origin(std::string_view origin) {
    origin = trimmed(origin);
    const auto separator = origin.find("://");
    if (separator == std::string_view::npos) {
        return false;
    }
    const auto scheme = origin.substr(0, separator);
    return (iequals(scheme, "http") || iequals(scheme, "https")) && plainly_local(origin.substr(separator + 3));
}

// Built once on first use and shared by every run; the error handler answers with the reason
// phrase and keeps the status as it was.
const http::service& service() {
    static const http::service instance = [] {
        http::service svc;
        svc.GET("/x/{id}/y", [](const http::context_ptr& ctx) {
            ctx->response.body = ctx->request.get_param("id") + ctx->request.get_param("q");
            return 200;
        });
        svc.POST("/x", [](const http::context_ptr& ctx) { return ctx->request.body.empty() ? 400 : 204; });
        svc.errorHandler = [](const http::context_ptr& ctx) {
            ctx->response.body = http::reason_phrase(ctx->response.status);
            return ctx->response.status;
        };
        return svc;
    }();
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    auto ctx = std::make_shared<http::context>();
    auto& request = ctx->request;
    static const char* const methods[] = {"GET", "HEAD", "POST", "PUT", "OPTIONS"};
    request.method = methods[input.ConsumeIntegralInRange<std::size_t>(0, 4)];
    request.path = input.ConsumeRandomLengthString(128);
    request.query = input.ConsumeRandomLengthString(128);
    // The header names differ only in case from one another, so the case-insensitive matching
    // below is exercised; X-Other is never checked.
    const auto header_count = input.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < header_count; ++i) {
        static const char* const names[] = {"Host", "origin", "HOST", "Origin", "X-Other"};
        request.headers.emplace_back(names[input.ConsumeIntegralInRange<std::size_t>(0, 4)],
                                     input.ConsumeRandomLengthString(64));
    }
    // Takes every byte left, so it must be the last value consumed.
    request.body = input.ConsumeRemainingBytesAsString();
    // Parsed before dispatch, so the handlers' get_param calls see the query values.
    request.params = http::parse_query(request.query);

    http::dispatch(service(), ctx);

    // One foreign Host or Origin among repeated headers is enough to demand 403.
    bool foreign = false;
    for (const auto& [name, value] : request.headers) {
        if (iequals(name, "host") && !plainly_local(value)) {
            foreign = true;
        }
        if (iequals(name, "origin") && !plainly_local_origin(value)) {
            foreign = true;
        }
        if (value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos &&
            (iequals(name, "host") || iequals(name, "origin"))) {
            foreign = true;
        }
    }
    if (foreign && ctx->response.status != 403) {
        std::abort();
    }
    // Whatever path dispatch took, the status must stay within 100 to 599.
    if (ctx->response.status < 100 || ctx->response.status > 599) {
        std::abort();
    }
    return 0;
}
