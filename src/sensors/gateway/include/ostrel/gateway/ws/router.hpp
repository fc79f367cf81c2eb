#pragma once

// Fills the WebSocket manager's route table by initialising each route class
// in template-argument order; keeps the route objects, whose handlers point
// at them, for the life of the manager.

#include <memory>
#include <tuple>
#include <utility>

#include "ostrel/common/log.hpp"
#include "ostrel/gateway/http/routes/common.hpp"
#include "ostrel/gateway/ws/route_handlers.hpp"
#include "ostrel/gateway/ws/usb.hpp"
#include "ostrel/gateway/ws/varnholt.hpp"

namespace ostrel::gateway::ws {

template <typename... Routes>
class router {
public:
    // Harness thread, before the server listens.
    bool init(route_table& table, const std::shared_ptr<sleep::manager>& sleep,
              const std::shared_ptr<vault::manager>& vault, const usb_link& usb, const varnholt_link& varnholt) {
        if (initialized) {
            OSTREL_WARN("WS routes are already initialized");
            return false;
        }
        bool ok = true;
        std::apply([&](auto&... route) { ((ok = ok && init_route(route, table, sleep, vault, usb, varnholt)), ...); },
                   routes);
        initialized = ok;
        return ok;
    }

private:
    template <typename Route>
    static bool init_route(Route& route, route_table& table, const std::shared_ptr<sleep::manager>& sleep,
                           const std::shared_ptr<vault::manager>& vault, const usb_link& usb,
                           const varnholt_link& varnholt) {
        if (route.init(table, sleep, vault, usb, varnholt)) {
            return true;
        }
        OSTREL_WARN("unable to initialize WS v{} routes", route.version_text());
        return false;
    }

    bool initialized{false};
    std::tuple<Routes...> routes;
};

} // namespace ostrel::gateway::ws
