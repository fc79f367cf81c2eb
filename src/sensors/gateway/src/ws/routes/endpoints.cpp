/*
 * Handles the JSON commands a websocket client sends. dispatch parses each message, requires a
 * string command and an object payload, and hands the payload to one handler per command name.
 * Each device handler first keeps the sleep manager awake, then runs its checks in a fixed order:
 * serial, device lookup in the vault, feature or channel support, then bounded fields. It stops at
 * the first failure after one error reply that echoes command and payload. The device handlers
 * send no success reply themselves, while add_varnholt_client replies later through a completion
 * that holds the channel weakly.
 */
#include "ostrel/gateway/ws/routes/endpoints.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "ostrel/common/json.hpp"
#include "ostrel/gateway/sleep/manager.hpp"
#include "ostrel/gateway/vault/manager.hpp"
#include "ostrel/protocol/point.hpp"
#include "ostrel/protocol/unit.hpp"
#include "ostrel/protocol/utils.hpp"

namespace ostrel::gateway::ws::routes::endpoints {

namespace json = ostrel::common::json;

namespace {

// Inclusive bounds that read_bounded applies to the ppm, value and port members, in that pairing.
constexpr int kz_min = 0;
constexpr int kz_max = 220000;
constexpr int frc_min = 400;
constexpr int frc_max = 2000;
constexpr int port_min = 1025;
constexpr int port_max = 65535;
// Used only in the error text of set_user_calibration; the count itself is judged by
// is_valid_points_json.
constexpr std::size_t max_points = 3;

// Every reply and error goes out as compact JSON text through the channel's reply.
void reply(const channel_ptr& channel, const nlohmann::json& message) { channel->reply(compact(message)); }

void stay_awake(const std::shared_ptr<sleep::manager>& sleep) {
    // A null sleep manager is allowed; the handlers then just skip the stay-awake call.
    if (sleep) {
        sleep->stay_awake();
    }
}

// The number at `pointer` cut toward zero. Values past the 32-bit range are
// held at its ends (never wrapped) so that the bounds check refuses them.
int read_int32(const nlohmann::json& payload, const std::string& pointer) {
    // A missing member reads as 0.0. Truncation goes toward zero, so 3.9 gives 3 and -2.7 gives
    // -2.
    const double value = std::trunc(json::get_number<double>(payload, pointer, 0.0));
    // Comparing as double before the cast keeps an out-of-range value from being converted to int.
    // For example, 3e9 returns 2147483647, which every upper bound in this file refuses.
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<int>(value);
}

// A client's serial or channel as one pointer token: "/" and "~" address
// nothing deeper than the member of that name.
std::string token(const std::string& text) { return json::escape_pointer_token(text); }

// The serial checks of every device command; false after the reply, `serial` set on success.
bool check_serial(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                  std::string& serial) {
    // A number or an absent serial fails here. An empty string passes this check and is refused
    // below.
    if (!json::is_string(payload, {"/serial"}, false)) {
        send_error(channel, command, payload, "missing or invalid 'serial' field");
        return false;
    }
    serial = json::get_string(payload, "/serial", "");
    if (serial.empty()) {
        send_error(channel, command, payload, "empty serial provided");
        return false;
    }
    return true;
}

// The zel commands' steps up to the product: serial, the USB device of that
// serial, and a product that supports the command's feature.
bool find_zel_device(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                     const std::shared_ptr<vault::manager>& vault, bool (*supports)(const std::string&),
                     const char* feature, std::string& serial) {
    if (!check_serial(channel, command, payload, serial)) {
        return false;
    }
    // Without a vault the device map is empty, so every serial ends in the "unable to find" reply.
    const auto devices = vault ? vault->get_usb_devices() : nlohmann::json::object();
    if (!devices.is_object() || !devices.contains(serial)) {
        send_error(channel, command, payload, fmt::format("unable to find serial({})", serial));
        return false;
    }
    // The serial is escaped as one token, so a serial such as "a/b" names one member rather than a
    // nested path. A missing product reads as empty text and goes to supports as such.
    if (!supports(json::get_string(devices, "/" + token(serial) + "/info/product", ""))) {
        send_error(channel, command, payload,
                   fmt::format("device with serial({}) does not support {}", serial, feature));
        return false;
    }
    return true;
}

// A number member within [low, high]; false after the reply.
bool read_bounded(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                  const std::string& member, int low, int high, int& value) {
    // The type is checked before reading, so a string such as "400" is refused rather than read as
    // the default 0.
    if (!json::is_number(payload, {"/" + member}, false)) {
        send_error(channel, command, payload, fmt::format("missing or invalid '{}' field", member));
        return false;
    }
    value = read_int32(payload, "/" + member);
    // Inclusive at both ends: for port, 1025 and 65535 pass and 1024 fails.
    if (value < low || value > high) {
        send_error(channel, command, payload, fmt::format("'{}' must be between {} and {}", member, low, high));
        return false;
    }
    return true;
}

// The calibration commands: the serial checks, then the device in the exhaustive documents.
bool find_exhaustive_device(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                            const std::shared_ptr<vault::manager>& vault, std::string& serial,
                            nlohmann::json& devices) {
    if (!check_serial(channel, command, payload, serial)) {
        return false;
    }
    // Returned through `devices` so set_user_calibration can look up the device's channels and
    // model without fetching the document again.
    devices = vault ? vault->get_exhaustive_usb_devices() : nlohmann::json::object();
    if (!json::contains(devices, {"/" + token(serial)})) {
        send_error(channel, command, payload, fmt::format("unable to find serial({})", serial));
        return false;
    }
    return true;
}

} // namespace

void send_error(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                const std::string& message) {
    // Error replies carry the whole payload and "success": false, so the client can match a
    // failure to its request.
    reply(channel, {{"command", command}, {"message", message}, {"payload", payload}, {"success", false}});
}

void set_zel_kz(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault, const usb_link& usb) {
    stay_awake(sleep);
    std::string serial;
    int ppm = 0;
    if (find_zel_device(channel, command, payload, vault, protocol::is_zel580_product, "kz", serial) &&
        read_bounded(channel, command, payload, "ppm", kz_min, kz_max, ppm) && usb.set_kz_ppm) {
        usb.set_kz_ppm(serial, ppm);
    }
}

void set_zel_asc(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                 std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault, const usb_link& usb) {
    stay_awake(sleep);
    std::string serial;
    if (!find_zel_device(channel, command, payload, vault, protocol::is_zel470_product, "asc", serial)) {
        return;
    }
    // Only a JSON boolean passes; 1 or "true" are refused.
    if (!json::is_boolean(payload, {"/enabled"}, false)) {
        send_error(channel, command, payload, "missing or invalid 'enabled' field");
        return;
    }
    if (usb.set_asc_enabled) {
        usb.set_asc_enabled(serial, json::get_bool(payload, "/enabled", false));
    }
}

void set_zel_frc(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                 std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault, const usb_link& usb) {
    stay_awake(sleep);
    std::string serial;
    int value = 0;
    if (find_zel_device(channel, command, payload, vault, protocol::is_zel470_product, "frc", serial) &&
        read_bounded(channel, command, payload, "value", frc_min, frc_max, value) && usb.set_frc_value) {
        usb.set_frc_value(serial, value);
    }
}

void set_user_calibration(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                          std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault,
                          const usb_link& usb) {
    stay_awake(sleep);
    std::string serial;
    nlohmann::json devices;
    if (!find_exhaustive_device(channel, command, payload, vault, serial, devices)) {
        return;
    }
    if (!json::is_string(payload, {"/channel"}, false)) {
        send_error(channel, command, payload, "missing or invalid 'channel' field");
        return;
    }
    if (!json::is_array(payload, {"/points"}, false)) {
        send_error(channel, command, payload, "missing or invalid 'points' field");
        return;
    }
    // at() cannot throw here, because the is_array check above proved the member exists.
    const auto& points = payload.at("points");
    if (!protocol::is_valid_points_json(points)) {
        send_error(channel, command, payload,
                   fmt::format("'points' must contain between 1 and {} valid entries", max_points));
        return;
    }
    const auto channel_name = json::get_string(payload, "/channel", "");
    // The channel must exist on this device before its name is used to build the product path
    // below.
    if (!json::contains(devices, {"/" + token(serial) + "/channels/" + token(channel_name)})) {
        send_error(channel, command, payload,
                   fmt::format("channel({}) not found for serial({})", channel_name, serial));
        return;
    }
    const auto products = vault ? vault->get_exhaustive_usb_products() : nlohmann::json::object();
    // The capabilities live in the products document under the device's model, not its serial. For
    // example, model "M" and channel "co2" give "/M/channels/co2".
    const auto channel_pointer = "/" + token(json::get_string(devices, "/" + token(serial) + "/model", "")) +
                                 "/channels/" + token(channel_name);
    // A missing flag reads as false and counts as no support.
    if (!json::get_bool(products, channel_pointer + "/details/has_user_calibration", false)) {
        send_error(channel, command, payload,
                   fmt::format("channel({}) does not support user calibration", channel_name));
        return;
    }
    // Only presence is checked here; a non-string unit reads as empty text and must still pass the
    // unknown-unit check.
    if (!payload.contains("unit")) {
        send_error(channel, command, payload, "missing 'unit' field");
        return;
    }
    const auto unit_text = json::get_string(payload, "/unit", "");
    const auto unit = protocol::unit_from_string(protocol::unit_category::unknown, unit_text);
    if (unit == protocol::unit::unknown) {
        send_error(channel, command, payload, fmt::format("invalid 'unit' value({})", unit_text));
        return;
    }
    const auto channel_unit = protocol::unit_from_string(protocol::unit_category::unknown,
                                                         json::get_string(products, channel_pointer + "/unit", ""));
    const auto category = protocol::unit_category_of(channel_unit);
    // A unit from the channel unit's category is accepted even when it differs from that unit. The
    // device then receives the code of the client's unit, not the channel's.
    if (protocol::unit_category_of(unit) != category) {
        send_error(channel, command, payload,
                   fmt::format("unit({}) does not match channel({}) category({})", unit_text, channel_name,
                               protocol::category_to_string(category)));
        return;
    }
    if (usb.set_user_calibration) {
        usb.set_user_calibration(serial, channel_name, points, protocol::code_of(unit));
    }
}

void clear_all_user_calibration(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                                std::shared_ptr<sleep::manager> sleep, std::shared_ptr<vault::manager> vault,
                                const usb_link& usb) {
    stay_awake(sleep);
    std::string serial;
    nlohmann::json devices;
    // Only the device's presence is checked; no channel or capability checks apply to clearing.
    if (!find_exhaustive_device(channel, command, payload, vault, serial, devices)) {
        return;
    }
    if (usb.clear_all_user_calibration) {
        usb.clear_all_user_calibration(serial);
    }
}

void add_varnholt_client(const channel_ptr& channel, const std::string& command, const nlohmann::json& payload,
                         const varnholt_link& varnholt) {
    // No stay-awake call and no vault lookup happen for this command.
    if (!json::is_string(payload, {"/host"}, false)) {
        send_error(channel, command, payload, "missing or invalid 'host' field");
        return;
    }
    auto host = json::get_string(payload, "/host", "");
    if (host.empty()) {
        send_error(channel, command, payload, "empty host provided");
        return;
    }
    int port = 0;
    // The range keeps the uint16_t cast below from changing the value.
    if (!read_bounded(channel, command, payload, "port", port_min, port_max, port)) {
        return;
    }
    // Called on the varnholt thread, possibly after the client left; the hub
    // manager may keep it as long as the hub, so it keeps no connection.
    add_client_completion completion = [weak = std::weak_ptr(channel), command, payload](bool ok,
                                                                                     const std::string& message) {
        // lock() yields null once the channel is destroyed. The result is then dropped, as it is
        // for a channel that is no longer connected.
        const auto channel = weak.lock();
        if (!channel || !channel->is_connected()) {
            return;
        }
        if (ok) {
            reply(channel, {{"command", command}, {"payload", payload}, {"success", true}});
        } else {
            // An empty failure message is replaced so the client always gets text.
            send_error(channel, command, payload, message.empty() ? "unable to connect" : message);
        }
    };
    // In that case the completion runs at once on the calling thread and replies "unable to
    // connect".
    if (!varnholt.add_client) {
        // No varnholt manager runs: the hub cannot be connected.
        completion(false, {});
        return;
    }
    // host and completion are moved out here and must not be used after this call.
    varnholt.add_client(std::move(host), static_cast<std::uint16_t>(port), std::move(completion));
}

void dispatch(const channel_ptr& channel, const std::string& message, const managers& with) {
    nlohmann::json document;
    if (!json::parse(message, document, false)) {
        // Replies sent before the command is known carry only a message, with no command, payload
        // or success member.
        reply(channel, {{"message", "unable to parse input json"}});
        return;
    }
    if (!json::is_string(document, {"/command"}, false)) {
        reply(channel, {{"message", "missing or invalid 'command' field"}});
        return;
    }
    if (!json::is_object(document, {"/payload"}, false)) {
        reply(channel, {{"message", "missing or invalid 'payload' field"}});
        return;
    }
    const auto command = json::get_string(document, "/command", "");
    const auto& payload = document.at("payload");
    // The vault is locked once per message and may be null; each handler treats null as empty
    // documents.
    const auto vault = with.vault.lock();
    if (command == "set_zel_kz") {
        set_zel_kz(channel, command, payload, with.sleep, vault, with.usb);
    } else if (command == "set_zel_asc") {
        set_zel_asc(channel, command, payload, with.sleep, vault, with.usb);
    } else if (command == "set_zel_frc") {
        set_zel_frc(channel, command, payload, with.sleep, vault, with.usb);
    } else if (command == "set_user_calibration") {
        set_user_calibration(channel, command, payload, with.sleep, vault, with.usb);
    } else if (command == "clear_all_user_calibration") {
        clear_all_user_calibration(channel, command, payload, with.sleep, vault, with.usb);
    } else if (command == "add_varnholt_client") {
        add_varnholt_client(channel, command, payload, with.varnholt);
    } else {
        // Unknown commands get the command and payload echoed but no "success" member.
        reply(channel,
              {{"command", command}, {"message", fmt::format("unknown command({})", command)}, {"payload", payload}});
    }
}

} // namespace ostrel::gateway::ws::routes::endpoints
