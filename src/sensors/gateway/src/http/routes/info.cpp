/*
 * Serves GET /ostrel-service-info with the service name from the vault manager, an "ok" status and
 * the build version split into four numbers plus the git tag. The document is built on the first
 * request and the same JSON is returned for every later one, with the sleep manager told to stay
 * awake each time.
 */
#include "ostrel/gateway/http/routes/info.hpp"

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel/build/info.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/gateway/http/routes/reply.hpp"
#include "ostrel/gateway/http/service.hpp"
#include "ostrel/gateway/sleep/manager.hpp"
#include "ostrel/gateway/vault/manager.hpp"

namespace ostrel::gateway::http::routes {

namespace {

// "3.8.1.0" into its four numbers; missing parts are 0.
nlohmann::json version_document() {
    std::uint64_t parts[4] = {0, 0, 0, 0};
    const std::string version = build::project_version;
    std::size_t index = 0;
    // Each digit is appended to the current part ("38" gives 3 then 38), and characters other than
    // digits and dots are skipped rather than ending the part.
    for (const auto c : version) {
        if (c == '.') {
            // Stopping at the fourth dot keeps index below 4, so parts is never written past its
            // end; "1.2.3.4.5" yields 1, 2, 3, 4.
            if (++index == 4) break;
        } else if (c >= '0' && c <= '9') {
            parts[index] = parts[index] * 10 + static_cast<std::uint64_t>(c - '0');
        }
    }
    return {
        {"major", parts[0]}, {"minor", parts[1]}, {"patch", parts[2]}, {"tag", build::git_tag}, {"tweak", parts[3]}};
}

} // namespace

nlohmann::json info_document(const std::string& service_name) {
    return {{"service_name", service_name}, {"status", "ok"}, {"version", version_document()}};
}

bool info::init(http::service& service, std::shared_ptr<sleep::manager> sleep_manager,
                std::shared_ptr<vault::manager> vault_manager) {
    if (initialized) {
        OSTREL_WARN("HTTP info routes are already initialized");
        return false;
    }
    sleep = std::move(sleep_manager);
    vault = std::move(vault_manager);
    service.GET("/ostrel-service-info", [this](const context_ptr& ctx) {
        auto s = sleep;
        return service_info(ctx, s);
    });
    initialized = true;
    return true;
}

int info::service_info(const context_ptr& ctx, const std::shared_ptr<sleep::manager>& sleep_manager) const {
    sleep_manager->stay_awake();
    // Both statics belong to the function, not to an instance, so every info object shares one
    // document and the service name read on the very first request is served from then on.
    static std::once_flag built;
    static nlohmann::json document;
    std::call_once(built, [this] { document = info_document(vault->service_name); });
    return reply(document, 200, ctx);
}

} // namespace ostrel::gateway::http::routes
