#pragma once

// The command side of the exhaustive WebSocket routes: the envelope checks
// and the six device commands. Everything here runs on the "ws thread"
// except the completion of "add_varnholt_client", which answers from the
// varnholt manager's thread. A device command that passes its checks is
// handed to the USB device manager and never answered; a refusal is answered
// with {"command","message","payload","success":false}.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel/gateway/http/routes/common.hpp"
#include "ostrel/gateway/ws/route_handlers.hpp"
#include "ostrel/gateway/ws/usb.hpp"
#include "ostrel/gateway/ws/varnholt.hpp"

namespace ostrel::gateway::ws::routes::endpoints {

// The managers a route hands to the commands; missing ones are skipped.
// The vault and, through their links, the device managers (which own vault
// handles) are held weakly: the vault owns the WebSocket manager through its
// event handle, and owning references back would keep them all alive for ever.
struct managers {
    std::shared_ptr<sleep::manager> sleep;
    std::weak_ptr<vault::manager> vault;
    usb_link usb;
    varnholt_link varnholt;
};

// Parses one received message, checks its envelope and runs its command.
void dispatch(const channel_ptr& channel, const std::string& message, const managers& with);

void send_error(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                const std::string& message);

void set_zel_kz(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault, const usb_link& usb);
void set_zel_asc(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                 std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault, const usb_link& usb);
void set_zel_frc(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                 std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault, const usb_link& usb);
void set_user_calibration(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                          std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault,
                          const usb_link& usb);
void clear_all_user_calibration(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                                std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault,
                                const usb_link& usb);
void add_varnholt_client(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                         const varnholt_link& varnholt);

} // namespace ostrel::gateway::ws::routes::endpoints
