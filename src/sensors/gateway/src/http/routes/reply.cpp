/*
 * Writes JSON answers into a request context and returns the status, so route handlers can return
 * that value directly. reply serializes a JSON value, indented when the query asks for it and
 * compact otherwise, and reply_text stores either an owned string or a shared one. It also reads
 * the configured sea-level pressure, falling back to a default.
 */
#include "ostrel/gateway/http/routes/reply.hpp"

#include "ostrel/common/json.hpp"
#include "ostrel/common/string.hpp"
#include "ostrel/gateway/vault/json.hpp"
#include "ostrel/gateway/vault/manager.hpp"

namespace ostrel::gateway::http::routes {

namespace {
// Standard atmospheric pressure at sea level, in pascals.
constexpr double default_sea_level_pressure = 101325.0;
}

bool pretty_requested(const context_ptr& ctx) {
    // The match ignores case, so "?pretty=TRUE" counts; without the parameter the empty default
    // means compact output.
    return common::string::to_lower(ctx->request.get_param("pretty", "")) == "true";
}

int reply(const nlohmann::json& body, int status, const context_ptr& ctx) {
    // With replace, invalid UTF-8 in strings is swapped for U+FFFD instead of making dump throw.
    return reply_text(pretty_requested(ctx) ? body.dump(4, ' ', false, nlohmann::json::error_handler_t::replace)
                                            : vault::json::compact(body),
                      status, ctx);
}

int reply_text(std::string body, int status, const context_ptr& ctx) {
    auto& res = ctx->response;
    res.body = std::move(body);
    // Each overload clears the other body field, because the server sends shared_body whenever it
    // is set and body only otherwise.
    res.shared_body.reset();
    res.content_type = "application/json";
    res.status = status;
    return res.status;
}

int reply_text(std::shared_ptr<const std::string> body, int status, const context_ptr& ctx) {
    auto& res = ctx->response;
    res.body.clear();
    res.shared_body = std::move(body);
    res.content_type = "application/json";
    res.status = status;
    return res.status;
}

double configured_sea_level_pressure(const std::shared_ptr<vault::manager>& vault) {
    const nlohmann::json config = vault->config;
    return common::json::get_number<double>(config, "/service/units/default/sea_level_pressure",
                                            default_sea_level_pressure);
}

} // namespace ostrel::gateway::http::routes
