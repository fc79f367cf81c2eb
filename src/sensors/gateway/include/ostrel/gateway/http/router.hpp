/*
 * Registers the JSON error handler on the HTTP service and then initializes every route class held
 * in the routes tuple, in template-argument order. It stores the sleep, vault, USB and MQTT
 * managers first, so each route's init can take the ones it needs. The first route that fails
 * stops the remaining ones and leaves the router uninitialized.
 */
#pragma once

// Fills the HTTP service: the JSON error handler, then the routes of each
// route class in template-argument order. Holds owning references to the
// managers the routes reach, so they outlive every handler.

#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>
#include <type_traits>

#include "ostrel/common/log.hpp"
#include "ostrel/gateway/http/routes/expert/v3_6_0.hpp"
#include "ostrel/gateway/http/routes/info.hpp"
#include "ostrel/gateway/http/routes/reply.hpp"
#include "ostrel/gateway/http/routes/v3_5_0.hpp"
#include "ostrel/gateway/http/routes/v3_6_0.hpp"
#include "ostrel/gateway/http/routes/v3_7_0.hpp"
#include "ostrel/gateway/http/routes/v3_8_0.hpp"
#include "ostrel/gateway/http/routes/v3_8_1.hpp"
#include "ostrel/gateway/http/service.hpp"

namespace ostrel::gateway::http {

// The JSON answer of a request that no route took: {"error": reason phrase}.
inline int error_handler(const context_ptr& ctx) {
    // Uses the status already set on the response; for example 404 gives {"error": "Not Found"}
    // sent with status 404.
    const auto status = ctx->response.status;
    return routes::reply(nlohmann::json{{"error", reason_phrase(status)}}, status, ctx);
}

namespace detail {

// The message is chosen at compile time from the route type. A type that is not listed gets the
// generic message.
template <typename Route>
void log_route_init_failure() {
    if constexpr (std::is_same_v<Route, routes::info>) {
        OSTREL_WARN("unable to initialize the HTTP info routes");
    } else if constexpr (std::is_same_v<Route, routes::v3_5_0>) {
        OSTREL_WARN("unable to initialize the HTTP v3.5.0 routes");
    } else if constexpr (std::is_same_v<Route, routes::v3_6_0>) {
        OSTREL_WARN("unable to initialize the HTTP v3.6.0 routes");
    } else if constexpr (std::is_same_v<Route, routes::v3_7_0>) {
        OSTREL_WARN("unable to initialize the HTTP v3.7.0 routes");
    } else if constexpr (std::is_same_v<Route, routes::v3_8_0>) {
        OSTREL_WARN("unable to initialize the HTTP v3.8.0 routes");
    } else if constexpr (std::is_same_v<Route, routes::v3_8_1>) {
        OSTREL_WARN("unable to initialize the HTTP v3.8.1 routes");
    } else if constexpr (std::is_same_v<Route, routes::expert::v3_6_0>) {
        OSTREL_WARN("unable to initialize the HTTP expert v3.6.0 routes");
    } else {
        OSTREL_WARN("unable to initialize HTTP routes");
    }
}

} // namespace detail

template <typename... Routes>
class router {
public:
    // Refuses a second call. The managers and the error handler are set before any route runs, and
    // if a route fails, the routes registered before it stay in the service while initialized
    // remains false.
    bool init(http::service& svc, std::shared_ptr<sleep::manager> sleep_manager,
              std::shared_ptr<vault::manager> vault_manager, std::shared_ptr<device::usb::manager> usb_manager,
              std::shared_ptr<mqtt::manager> mqtt_manager) {
        if (initialized) {
            OSTREL_WARN("HTTP routes are already initialized");
            return false;
        }
        service = &svc;
        sleep = std::move(sleep_manager);
        vault = std::move(vault_manager);
        usb = std::move(usb_manager);
        mqtt = std::move(mqtt_manager);
        service->errorHandler = &error_handler;

        bool ok = true;
        // The fold runs over the tuple in template order, and && skips each route after the first
        // failure.
        std::apply([this, &ok](auto&... route) { ((ok = ok && init_route(route)), ...); }, routes);
        initialized = ok;
        return ok;
    }

private:
    // Each route class takes the managers it needs, after the service.
    template <typename Route>
    bool init_route(Route& route) {
        bool ok = false;
        // The signatures are tried in this order: (sleep, vault, mqtt), then (sleep, vault), then
        // (sleep, mqtt). A route that has none of them does not compile.
        if constexpr (requires { route.init(*service, sleep, vault, mqtt); }) {
            ok = route.init(*service, sleep, vault, mqtt);
        } else if constexpr (requires { route.init(*service, sleep, vault); }) {
            ok = route.init(*service, sleep, vault);
        } else {
            ok = route.init(*service, sleep, mqtt);
        }
        if (!ok) {
            detail::log_route_init_failure<Route>();
        }
        return ok;
    }

    bool initialized{false};
    // Points at the service passed to init, which is not owned by the router.
    http::service* service{nullptr};
    std::shared_ptr<sleep::manager> sleep;
    std::shared_ptr<vault::manager> vault;
    // Held only: no route uses it.
    std::shared_ptr<device::usb::manager> usb;
    std::shared_ptr<mqtt::manager> mqtt;
    // Each route object is default-constructed with the router and lives as long as it does.
    std::tuple<Routes...> routes;
};

} // namespace ostrel::gateway::http
