/*
 * Registers GET /3.5.0/devices/usb, which lists USB devices through the shared device_list
 * handler; init keeps the sleep and vault managers for the route and refuses a second call.
 */
#include "ostrel/gateway/http/routes/v3_5_0.hpp"

#include "ostrel/common/log.hpp"
#include "ostrel/gateway/http/routes/devices.hpp"
#include "ostrel/gateway/http/service.hpp"

namespace ostrel::gateway::http::routes {

bool v3_5_0::init(http::service& service, std::shared_ptr<sleep::manager> sleep_manager,
                  std::shared_ptr<vault::manager> vault_manager) {
    if (initialized) {
        OSTREL_WARN("HTTP v3.5.0 routes are already initialized");
        return false;
    }
    sleep = std::move(sleep_manager);
    vault = std::move(vault_manager);
    service.GET("/3.5.0/devices/usb", [this](const context_ptr& ctx) { return usb_devices(ctx, sleep, vault); });
    initialized = true;
    return true;
}

int v3_5_0::usb_devices(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                        std::shared_ptr<vault::manager> vault) {
    // These are the same options v3.7.0 uses for its USB list, so both versions answer alike.
    return handlers::device_list(ctx, sleep, vault, {handlers::family::usb, false, false});
}

} // namespace ostrel::gateway::http::routes
