/*
 * Route class of API 3.5.0, whose only handler is the USB device list. `init` takes just the sleep
 * and vault managers.
 */
#pragma once

// API 3.5.0: the USB device list.

#include <memory>

#include "ostrel/gateway/http/context.hpp"
#include "ostrel/gateway/http/routes/common.hpp"

namespace ostrel::gateway::http::routes {

class v3_5_0 {
public:
    bool init(http::service& service, std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault);

    // Static, with the `device_handler` signature, so it can be registered as a plain function
    // pointer.
    static int usb_devices(const context_ptr& ctx, std::shared_ptr<sleep::manager> sleep,
                           std::shared_ptr<vault::manager> vault);

private:
    bool initialized{false};
    std::shared_ptr<sleep::manager> sleep;
    std::shared_ptr<vault::manager> vault;
};

} // namespace ostrel::gateway::http::routes
