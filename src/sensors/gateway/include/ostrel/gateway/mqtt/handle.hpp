#pragma once

// The vault's only view of the MQTT manager: a publish function and an owning
// reference. It names no MQTT library type, so holders need not link one.

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace ostrel::gateway::mqtt::handle {

class manager {
public:
    manager() = default;

    // Binds `publish` to the manager's publish(const std::string&, const std::string&).
    template <typename Manager>
    explicit manager(std::shared_ptr<Manager> mqtt)
        : publish([mqtt](const std::string& topic, const std::string& payload) { mqtt->publish(topic, payload); }),
          owner(std::move(mqtt)) {}

    // Publishes the payload on "<client name>/<topic>" on every client; returns at once.
    std::function<void(const std::string& topic, const std::string& payload)> publish;
    // Keeps the manager alive as long as the handle lives.
    std::shared_ptr<void> owner;
};

} // namespace ostrel::gateway::mqtt::handle
