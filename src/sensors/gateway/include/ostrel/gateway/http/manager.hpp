#pragma once

// The HTTP server of the service on 127.0.0.1: the REST routes of every API
// version and, on the same port, the WebSocket manager's connections. It has
// no executor: every request is handled on the server's one worker thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "ostrel/common/log.hpp"
#include "ostrel/gateway/http/router.hpp"
#include "ostrel/gateway/http/server.hpp"
#include "ostrel/gateway/http/service.hpp"
#include "ostrel/gateway/http/websocket.hpp"
#include "ostrel/gateway/ws/handle.hpp"

namespace ostrel::gateway::http {

template <typename... Routes>
class manager : public std::enable_shared_from_this<manager<Routes...>> {
public:
    explicit manager(std::int32_t port_number) : port(port_number) {
        server.host = "127.0.0.1";
        server.port = port_number;
        server.service = &service;
    }

    ~manager() { stop(); }

    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    // `ws` is the WebSocket manager: its member `service` (an
    // http::websocket_service) receives the upgrades; null serves no WebSocket.
    // `usb` may be null: no route uses it.
    template <typename WsManager>
    bool init(std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault,
              std::shared_ptr<device::usb::manager> usb, std::shared_ptr<mqtt::manager> mqtt,
              std::shared_ptr<WsManager> ws) {
        if constexpr (requires { ws->service; }) {
            static_assert(std::is_same_v<std::remove_cvref_t<decltype(ws->service)>, websocket_service>,
                          "the WebSocket manager's service must be an http::websocket_service");
        }
        if (!init_routes(std::move(sleep), std::move(vault), std::move(usb), std::move(mqtt))) {
            return false;
        }
        if (ws) {
            ws_handle = ws::handle::manager(std::move(ws));
            server.ws_service = static_cast<websocket_service*>(ws_handle.service);
        }
        initialized = true;
        return true;
    }

    bool init(std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault,
              std::shared_ptr<device::usb::manager> usb, std::shared_ptr<mqtt::manager> mqtt, std::nullptr_t) {
        if (!init_routes(std::move(sleep), std::move(vault), std::move(usb), std::move(mqtt))) {
            return false;
        }
        initialized = true;
        return true;
    }

    bool start() {
        if (!initialized) {
            OSTREL_WARN("HTTP manager is not initialized");
            return false;
        }
        std::string error;
        if (!server.start(error)) {
            OSTREL_ERROR("http server failed to start on port({}): {}", port, error);
            return false;
        }
        OSTREL_INFO("http server started on port({})", port);
        return true;
    }

    // Only the destructor calls it.
    void stop() {
        OSTREL_INFO("stopping http server");
        server.stop();
        OSTREL_INFO("http server stopped");
    }

    // As configured, also when out of range; read by the harness for its failure line.
    const std::int32_t port;

private:
    bool init_routes(std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault,
                     std::shared_ptr<device::usb::manager> usb, std::shared_ptr<mqtt::manager> mqtt) {
        if (initialized) {
            OSTREL_WARN("HTTP manager is already initialized");
            return false;
        }
        if (!router.init(service, std::move(sleep), std::move(vault), std::move(usb), std::move(mqtt))) {
            OSTREL_WARN("failed to initialize HTTP routes");
            return false;
        }
        return true;
    }

    bool initialized{false};
    ws::handle::manager ws_handle;
    http::service service;
    http::server server;
    http::router<Routes...> router;
};

// The one instance the service runs.
using service_manager = manager<routes::info, routes::v3_5_0, routes::v3_6_0, routes::v3_7_0, routes::v3_8_0,
                                routes::v3_8_1, routes::expert::v3_6_0>;

} // namespace ostrel::gateway::http
