#pragma once

// One HTTP exchange as the route handlers see it: the parsed request and the
// response they fill in. Plain types only, so that handlers never see the
// HTTP library.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::gateway::http {

struct request {
    std::string method;                                       // "GET", "POST", ...
    std::string path;                                         // as received, percent-encoding kept, without the query
    std::string query;                                        // without the leading "?"
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order
    std::string body;

    // Query parameters (decoded) overlaid by the path parameters of the route.
    std::map<std::string, std::string> params;

    // The parameter's value, or `default_value` when the request has none.
    std::string get_param(const std::string& name, const std::string& default_value = {}) const;

    // First header of that name (case-insensitive), or `default_value`.
    std::string get_header(const std::string& name, const std::string& default_value = {}) const;
};

struct response {
    int status{200};
    std::string content_type;
    std::string body;
    // When set, sent instead of `body`: a text kept for other requests too,
    // sent without a copy.
    std::shared_ptr<const std::string> shared_body;
};

struct context {
    http::request request;
    http::response response;
};

using context_ptr = std::shared_ptr<context>;

// Returns the HTTP status of the reply it wrote into the context.
using handler = std::function<int(const context_ptr& ctx)>;

// The standard reason phrase of a status code ("Not Found"); "Unknown" for others.
std::string reason_phrase(int status);

// Decodes %XX escapes; malformed escapes are kept as written. With `plus_is_space`
// a "+" becomes a space (query strings).
std::string unescape(const std::string& text, bool plus_is_space);

// "a=1&b=2" into a map, keys and values decoded; the first of repeated keys wins.
std::map<std::string, std::string> parse_query(const std::string& query);

} // namespace ostrel::gateway::http
