#pragma once

// The route table of the HTTP server and the error handler for requests that
// no route takes. Paths match exactly (case, trailing "/"); a "{name}"
// segment matches one segment of any text, an empty one included, and hands
// it to the handler as the (decoded) request parameter of that name.

#include <map>
#include <string>
#include <vector>

#include "ostrel/gateway/http/context.hpp"

namespace ostrel::gateway::http {

class service {
public:
    void GET(const std::string& path, handler h) { add("GET", path, std::move(h)); }
    void POST(const std::string& path, handler h) { add("POST", path, std::move(h)); }
    void add(const std::string& method, const std::string& path, handler h);

    // The handler of the route for this method and path, or null; fills `params`
    // with the decoded path parameters.
    const handler* find(const std::string& method, const std::string& path,
                        std::map<std::string, std::string>& params) const;

    std::size_t size() const { return routes.size(); }

    // Called when a request ends with a status of 400 or more, an empty body
    // and a method other than HEAD.
    handler errorHandler;

private:
    struct route {
        std::string method;
        std::string path;
        std::vector<std::string> segments;
        handler run;
    };
    std::vector<route> routes;
};

// Runs one request through the service: the Host and Origin checks (403),
// the route or the unrouted answers (GET and HEAD 404, or 400 for a path
// that leaves the root; other methods 501), then the error handler. The
// response is complete when it returns.
void dispatch(const service& svc, const context_ptr& ctx);

// True for "localhost", 127.0.0.0/8 and ::1, with an optional port.
bool is_loopback_host(const std::string& host);
// True for an http or https origin on a loopback host.
bool is_loopback_origin(const std::string& origin);
// False when a Host header names another host or an Origin header another origin.
bool is_allowed(const request& req);

} // namespace ostrel::gateway::http
