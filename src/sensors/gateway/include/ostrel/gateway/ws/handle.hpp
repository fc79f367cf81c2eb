#pragma once

// The vault's (and the HTTP server's) only view of the WebSocket manager: a
// send function, the address of the manager's WebSocket service and an owning
// reference. It names no HTTP library type, so holders need not link one.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel::gateway::ws::handle {

// Events already serialised (compact JSON), in the order they are sent.
using event_list = std::vector<std::shared_ptr<const std::string>>;

class manager {
public:
    manager() = default;

    // Binds `send` to the manager's send(event_list) when it has one (a list
    // handed over in one call), else to its send(std::shared_ptr<const
    // std::string>), called per event. `service` is the address of the
    // manager's member named `service` when it has one visible to the handle,
    // else null.
    template <typename Manager>
    explicit manager(std::shared_ptr<Manager> ws)
        : send(bind(ws)), service(service_of(ws.get())), owner(std::move(ws)) {}

    // Pushes each event to every connected client, in list order; returns at
    // once. The texts are shared, never copied per client.
    std::function<void(event_list events)> send;
    // The manager's WebSocket service (cast back by the one who knows its type).
    void* service{nullptr};
    // Keeps the manager alive as long as the handle lives.
    std::shared_ptr<void> owner;

private:
    template <typename Manager>
    static std::function<void(event_list)> bind(const std::shared_ptr<Manager>& ws) {
        if constexpr (requires(event_list list) { ws->send(std::move(list)); }) {
            return [ws](event_list events) { ws->send(std::move(events)); };
        } else {
            return [ws](event_list events) {
                for (auto& event : events) {
                    ws->send(std::move(event));
                }
            };
        }
    }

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
