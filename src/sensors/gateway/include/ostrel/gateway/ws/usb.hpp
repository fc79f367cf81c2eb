#pragma once

// How the WebSocket device commands reach the USB device manager without the
// gateway depending on it: one function per command, handing its arguments
// to the manager, which copies them, posts the work to its "usb execution
// thread" and returns at once. Called on the "ws thread".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace ostrel::gateway::ws {

struct usb_link {
    // Empty when the service runs no USB device manager: a command that
    // passes its checks is then dropped, as one the manager cannot carry out.
    std::function<void(const std::string& serial, int ppm)> set_kz_ppm;
    std::function<void(const std::string& serial, bool enabled)> set_asc_enabled;
    std::function<void(const std::string& serial, int value)> set_frc_value;
    std::function<void(const std::string& serial, const std::string& channel, const nlohmann::json& points,
                       std::uint8_t unit)>
        set_user_calibration;
    std::function<void(const std::string& serial)> clear_all_user_calibration;
};

// Binds the link to a manager with the five commands above. The manager is
// held weakly (it owns a vault handle, and the vault owns the WebSocket
// manager); once it is gone a command is dropped.
template <typename Manager>
usb_link make_usb_link(const std::shared_ptr<Manager>& manager) {
    if (!manager) {
        return {};
    }
    const auto forward = [weak = std::weak_ptr<Manager>(manager)](auto command) {
        return [weak, command](const auto&... arguments) {
            if (const auto target = weak.lock()) {
                ((*target).*command)(arguments...);
            }
        };
    };
    return {forward(&Manager::set_kz_ppm), forward(&Manager::set_asc_enabled), forward(&Manager::set_frc_value),
            forward(&Manager::set_user_calibration), forward(&Manager::clear_all_user_calibration)};
}

} // namespace ostrel::gateway::ws
