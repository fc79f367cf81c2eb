#pragma once

// The vault's only view of the MQTT manager: a publish function and an owning
// reference. It names no MQTT library type, so holders need not link one.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::gateway::mqtt::handle {

// A topic (without the client's name) and its payload.
struct message {
    std::string topic;
    std::string payload;
};

class manager {
public:
    manager() = default;

    // Binds `publish` to the manager's publish(std::vector<message>) when it
    // has one (a list handed over in one call), else to its
    // publish(const std::string&, const std::string&), called per message.
    template <typename Manager>
    explicit manager(std::shared_ptr<Manager> mqtt) : publish(bind(mqtt)), owner(std::move(mqtt)) {}

    // Publishes each payload on "<client name>/<topic>" on every client, in
    // list order; returns at once.
    std::function<void(std::vector<message> messages)> publish;
    // Keeps the manager alive as long as the handle lives.
    std::shared_ptr<void> owner;

private:
    template <typename Manager>
    static std::function<void(std::vector<message>)> bind(const std::shared_ptr<Manager>& mqtt) {
        if constexpr (requires(std::vector<message> list) { mqtt->publish(std::move(list)); }) {
            return [mqtt](std::vector<message> messages) { mqtt->publish(std::move(messages)); };
        } else {
            return [mqtt](std::vector<message> messages) {
                for (const auto& next : messages) {
                    mqtt->publish(next.topic, next.payload);
                }
            };
        }
    }
};

} // namespace ostrel::gateway::mqtt::handle
