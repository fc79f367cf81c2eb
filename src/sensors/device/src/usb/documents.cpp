// Device client: the device and product documents and the update patch lists.

#include <map>

#include <fmt/format.h>

#include "ostrel/common/json.hpp"
#include "ostrel/device/usb/client.hpp"
#include "ostrel/device/vault/patch.hpp"
#include "ostrel/protocol/api_v1.hpp"
#include "ostrel/protocol/unit_conversion.hpp"
#include "ostrel/protocol/utils.hpp"

namespace ostrel::device::usb {

namespace {

using ostrel::device::vault::replace_operation;
using ostrel::protocol::unit;

// Patch paths address a member by its name, which may hold "/" or "~".
std::string channel_path(const std::string& name, const char* member) {
    // The escaped name keeps a name holding "/" or "~" as a single path segment.
    return fmt::format("/channels/{}/{}", ostrel::common::json::escape_pointer_token(name), member);
}

} // namespace

// Converts the quantity to the unit that the vault callback picks for the quantity's unit code.
// Without a callback it uses the sensor default unit, then serializes the result with the given
// time.
nlohmann::json client::value_json(const ostrel::protocol::quantity& q,
                                  std::chrono::system_clock::time_point time) const {
    auto target = unit::sensor_default;
    if (vault_handle.default_unit) {
        target = static_cast<unit>(vault_handle.default_unit(ostrel::protocol::code_of(q.unit)));
    }
    return ostrel::protocol::quantity_to_json(ostrel::protocol::convert_quantity(q, target, false), time);
}

// Unlike value_json, this falls back to the calibrated value's own unit when no callback is set.
// The stored points are passed with both units. The channel must be a valid physical index.
nlohmann::json client::user_calibration_json(std::size_t channel) const {
    const auto from = life.calibrated_values[channel].unit;
    auto to = from;
    if (vault_handle.default_unit) {
        to = static_cast<unit>(vault_handle.default_unit(ostrel::protocol::code_of(from)));
    }
    return ostrel::protocol::user_calibration_to_json(life.user_calibration_points[channel], from, to, true);
}

// device gets only non-internal channels with period and value. exhaustive_device gets every
// channel plus the uncalibrated value, calibration points and ASC state. Both are empty objects
// when the client is not ready.
void client::build_device_documents(nlohmann::json& device, nlohmann::json& exhaustive_device) const {
    if (!life.ready) {
        device = nlohmann::json::object();
        exhaustive_device = nlohmann::json::object();
        return;
    }
    // One timestamp for every value, so all values in one document carry the same time.
    const auto now = std::chrono::system_clock::now();
    device = nlohmann::json::object();
    device["model"] = life.model;
    device["info"] = {{"vendor", life.manufacturer},
                      {"product", life.product},
                      {"serial", serial_number},
                      {"firmware_version_major", life.firmware_version_major},
                      {"firmware_version_minor", life.firmware_version_minor}};
    device["config"] = {{"protocol", {{"usb", true}, {"vcp", ostrel::protocol::is_vcp_product(life.product)}}}};
    device["connections"] = {{"usb",
                              {{"bus", life.bus},
                               {"address", life.address},
                               {"vendor_id", fmt::format("{:04X}", life.vendor_id)},
                               {"product_id", fmt::format("{:04X}", life.product_id)}}},
                             {"vcp", nullptr}};

    auto plain_channels = nlohmann::json::object();
    auto exhaustive_channels = nlohmann::json::object();
    // Keyed by channel index, so channel_list is sorted by index whatever the loop order. A
    // duplicate index keeps the first name emplaced.
    std::map<std::uint16_t, std::string> plain_order;
    std::map<std::uint16_t, std::string> exhaustive_order;
    const auto add_channel = [&](const std::string& name, std::uint16_t index, bool internal, nlohmann::json value,
                                 nlohmann::json uncalibrated, nlohmann::json calibration, const nlohmann::json* asc) {
        nlohmann::json entry = {{"period_ms", polling_interval.count()}, {"value", std::move(value)}};
        exhaustive_order.emplace(index, name);
        // The copy is taken before the exhaustive-only members are added, so the plain entry keeps
        // only period and value.
        auto full = entry;
        full["uncalibrated_value"] = std::move(uncalibrated);
        full["user_calibration"] = std::move(calibration);
        if (asc) {
            full["asc_enabled"] = *asc;
        }
        exhaustive_channels[name] = std::move(full);
        if (!internal) {
            plain_order.emplace(index, name);
            plain_channels[name] = std::move(entry);
        }
    };

    // Null until the ASC state has been read. It is attached only when the device supports ASC.
    const nlohmann::json asc = life.asc_enabled ? nlohmann::json(*life.asc_enabled) : nlohmann::json(nullptr);
    for (std::size_t c = 0; c < life.number_channels; ++c) {
        auto u = value_json(life.uncalibrated_values[c], now);
        // Channels with user calibration report the calibrated value, and the others repeat the
        // uncalibrated one.
        auto value = life.has_user_calibration[c] ? value_json(life.calibrated_values[c], now) : u;
        add_channel(life.channel_names[c], life.channel_indexes[c], life.channel_internal[c], std::move(value),
                    std::move(u), life.has_user_calibration[c] ? user_calibration_json(c) : nlohmann::json(nullptr),
                    life.asc_support ? &asc : nullptr);
    }
    for (std::size_t v = 0; v < life.number_virtual_channels; ++v) {
        auto u = value_json(life.uncalibrated_virtual_values[v], now);
        auto value = life.virtual_has_user_calibration[v] ? value_json(life.calibrated_virtual_values[v], now) : u;
        // Virtual channel indexes follow the physical ones in channel_indexes. Virtual entries get
        // a null user_calibration and no asc_enabled.
        add_channel(life.virtual_channel_names[v], life.channel_indexes[life.number_channels + v],
                    life.virtual_channel_internal[v], std::move(value), std::move(u), nlohmann::json(nullptr), nullptr);
    }

    const auto names = [](const std::map<std::uint16_t, std::string>& order) {
        auto list = nlohmann::json::array();
        for (const auto& [index, name] : order) {
            list.push_back(name);
        }
        return list;
    };
    device["channels"] = std::move(plain_channels);
    device["channel_list"] = names(plain_order);
    // The copy is made after the shared members are set, so only channels and channel_list differ
    // between the two documents.
    exhaustive_device = device;
    exhaustive_device["channels"] = std::move(exhaustive_channels);
    exhaustive_device["channel_list"] = names(exhaustive_order);
}

// Emits replace operations on the members that build_device_documents creates, so they fit
// documents of that shape. Both arrays stay empty when the client is not ready.
void client::build_update_patches(nlohmann::json& patch, nlohmann::json& exhaustive_patch) const {
    patch = nlohmann::json::array();
    exhaustive_patch = nlohmann::json::array();
    if (!life.ready) {
        return;
    }
    const auto now = std::chrono::system_clock::now();
    // The value and uncalibrated value of one channel; the plain document gets the value unless internal.
    const auto add_values = [&](const std::string& name, const auto& uncalibrated, const auto& calibrated,
                                bool calibrated_used, bool internal) {
        auto u = value_json(uncalibrated, now);
        auto value = calibrated_used ? value_json(calibrated, now) : u;
        // The operation is copied into the exhaustive patch first, then moved into the plain one.
        auto value_operation = replace_operation(channel_path(name, "value"), std::move(value));
        exhaustive_patch.push_back(value_operation);
        exhaustive_patch.push_back(replace_operation(channel_path(name, "uncalibrated_value"), std::move(u)));
        if (!internal) {
            patch.push_back(std::move(value_operation));
        }
    };
    for (std::size_t c = 0; c < life.number_channels; ++c) {
        const auto& name = life.channel_names[c];
        add_values(name, life.uncalibrated_values[c], life.calibrated_values[c], life.has_user_calibration[c],
                   life.channel_internal[c]);
        if (life.has_user_calibration[c]) {
            exhaustive_patch.push_back(
                replace_operation(channel_path(name, "user_calibration"), user_calibration_json(c)));
        }
        // Emitted for every channel of an ASC-capable device, as null while the state is unknown.
        if (life.asc_support) {
            exhaustive_patch.push_back(
                replace_operation(channel_path(name, "asc_enabled"),
                                  life.asc_enabled ? nlohmann::json(*life.asc_enabled) : nlohmann::json(nullptr)));
        }
    }
    for (std::size_t v = 0; v < life.number_virtual_channels; ++v) {
        add_values(life.virtual_channel_names[v], life.uncalibrated_virtual_values[v],
                   life.calibrated_virtual_values[v], life.virtual_has_user_calibration[v],
                   life.virtual_channel_internal[v]);
    }
}

void client::build_product_documents(nlohmann::json& product_document, nlohmann::json& exhaustive_product) const {
    // Physical chip ids come first, then virtual channel types, so position i describes channel i
    // across both sets.
    std::vector<std::uint16_t> types = life.chip_ids;
    types.insert(types.end(), life.virtual_channel_types.begin(), life.virtual_channel_types.end());
    const bool vcp = ostrel::protocol::is_vcp_product(life.product);
    product_document = ostrel::protocol::api_v1::device_info_json(life.product, life.manufacturer, life.model, true,
                                                                  vcp, types);

    // Physical flags come first, padded with false for each virtual channel. calibration_input is
    // the mirror image, with false for physical channels followed by the virtual flags.
    std::vector<bool> user_calibration = life.has_user_calibration;
    user_calibration.resize(user_calibration.size() + life.number_virtual_channels, false);
    std::vector<bool> calibration_input(life.number_channels, false);
    calibration_input.insert(calibration_input.end(), life.virtual_has_user_calibration.begin(),
                             life.virtual_has_user_calibration.end());
    exhaustive_product = ostrel::protocol::api_v1::device_info_json_extended(
        life.product, life.manufacturer, life.model, true, vcp, types, user_calibration, user_calibration,
        calibration_input);
}

} // namespace ostrel::device::usb
