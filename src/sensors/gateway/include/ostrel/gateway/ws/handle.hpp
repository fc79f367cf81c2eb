#pragma once

// The vault's (and the HTTP server's) only view of the WebSocket manager: a
// send function, the address of the manager's WebSocket service and an owning
// reference. It names no HTTP library type, so holders need not link one.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace ostrel::gateway::ws::handle {

class manager {
public:
    manager() = default;

    // Binds `send` to the manager's send(std::shared_ptr<const std::string>). `service` is
    // the address of the manager's member named `service` when it has one
    // visible to the handle, else null.
    template <typename Manager>
    explicit manager(std::shared_ptr<Manager> ws)
        : send([ws](std::shared_ptr<const std::string> event) { ws->send(std::move(event)); }),
          service(service_of(ws.get())),
          owner(std::move(ws)) {}

    // Pushes an event, already serialised (compact JSON), to every connected
    // client; returns at once. The text is shared, never copied per client.
    std::function<void(std::shared_ptr<const std::string> event)> send;
    // The manager's WebSocket service (cast back by the one who knows its type).
    void* service{nullptr};
    // Keeps the manager alive as long as the handle lives.
    std::shared_ptr<void> owner;

private:
    template <typename Manager>
    static void* service_of(Manager* ws) {
        if constexpr (requires { ws->service; }) {
            return static_cast<void*>(std::addressof(ws->service));
        } else {
            return nullptr;
        }
    }
};

} // namespace ostrel::gateway::ws::handle
