#pragma once

// How the WebSocket command "add_varnholt_client" reaches the varnholt device
// manager without the gateway depending on it: a function that hands (host,
// port, completion) to the manager's own thread. The completion may be called
// there, once or more, with (connected, message).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

namespace ostrel::gateway::ws {

using add_client_completion = std::function<void(bool ok, const std::string& message)>;

struct varnholt_link {
    // Returns at once. Empty when the service runs no varnholt manager: the
    // command is then answered as a hub that could not be connected.
    std::function<void(std::string host, std::uint16_t port, add_client_completion completion)> add_client;
};

// Binds the link to a manager with add_client(host, port, completion) that
// must run on `executor` (its "varnholt thread"). The manager is held weakly
// (it owns a vault handle, and the vault owns the WebSocket manager); once it
// is gone the completion answers (false, "").
template <typename Manager>
varnholt_link make_varnholt_link(const std::shared_ptr<Manager>& manager, asio::any_io_executor executor) {
    return {[weak = std::weak_ptr<Manager>(manager),
             executor = std::move(executor)](std::string host, std::uint16_t port, add_client_completion completion) {
        asio::post(executor, [weak, host = std::move(host), port, completion = std::move(completion)] {
            if (const auto target = weak.lock()) {
                target->add_client(host, port, completion);
            } else {
                completion(false, {});
            }
        });
    }};
}

} // namespace ostrel::gateway::ws
