// Varnholt device client: the hub and device documents and the value patches.

#include <map>

#include <fmt/format.h>

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/device/varnholt/client.hpp"
#include "ostrel/device/vault/patch.hpp"
#include "ostrel/protocol/api_v1.hpp"
#include "ostrel/protocol/point.hpp"
#include "ostrel/protocol/unit_conversion.hpp"
#include "ostrel/protocol/utils.hpp"
#include "ostrel/varnholt/utils.hpp"

namespace ostrel::device::varnholt {

namespace {

using ostrel::device::vault::replace_operation;
using ostrel::protocol::unit;

constexpr const char* manufacturer = "Ostrel technologies inc.";
constexpr const char* hub_product = "BRINDLOW";
constexpr const char* hub_interface_text = "brindlow";
// The hub is not in the product catalogue; its code is fixed here.
constexpr const char* hub_sku = "730001";
// Every channel entry in a device document reports this period.
constexpr int channel_period_ms = 100;

// "BRINDLOW" gives the model "BRINDLOW/v1".
std::string model_of(const std::string& product) { return fmt::format("{}/v1", product); }

// Patch paths address a member by its name, which may hold "/" or "~".
std::string channel_path(const std::string& name, const char* member) {
    // With JSON pointer escaping, the name "a/b" and the member "value" give
    // "/channels/a~1b/value".
    return fmt::format("/channels/{}/{}", ostrel::common::json::escape_pointer_token(name), member);
}

// The three points are built in the same order as in client::on_data.
ostrel::protocol::points points_of(const ostrel::varnholt::responses::device_calpoints_payload& block) {
    using ostrel::protocol::point;
    return {point::from_words(block.x0, block.y0), point::from_words(block.x1, block.y1),
            point::from_words(block.x2, block.y2)};
}

// internal keeps a channel out of the plain documents and patches. sort_index orders channel_list.
struct channel_info {
    std::string name;
    bool internal = false;
    std::uint16_t sort_index = 0;
};

// number is narrowed to 8 bits for the api_v1 lookups. Of the details returned, only internal and
// the sort index are kept.
channel_info describe(const std::string& product, std::size_t number, ostrel::protocol::channel_type type) {
    channel_info info;
    const auto index = static_cast<std::uint8_t>(number);
    info.name = ostrel::protocol::api_v1::channel_name(product, index, type);
    std::string description;
    std::string type_text;
    bool is_private = false;
    bool removable = false;
    ostrel::protocol::api_v1::channel_details(product, index, type, description, type_text, info.internal, is_private,
                                              removable, info.sort_index);
    return info;
}

// The names come out in ascending sort index, the order in which std::map iterates.
nlohmann::json names_in_order(const std::map<std::uint16_t, std::string>& order) {
    auto list = nlohmann::json::array();
    for (const auto& [index, name] : order) {
        list.push_back(name);
    }
    return list;
}

} // namespace

// The target unit comes from vault.default_unit for the quantity's unit code when that callback is
// set, and is the sensor default otherwise.
nlohmann::json client::value_json(const ostrel::protocol::quantity& q,
                                  std::chrono::system_clock::time_point time) const {
    auto target = unit::sensor_default;
    if (vault.default_unit) {
        target = static_cast<unit>(vault.default_unit(ostrel::protocol::code_of(q.unit)));
    }
    return ostrel::protocol::quantity_to_json(ostrel::protocol::convert_quantity(q, target, false), time);
}

// The hub has no channels, so both documents are the same.
void client::make_hub_document(nlohmann::json& device, nlohmann::json& exhaustive_device) const {
    const nlohmann::json address = {{"host", host}, {"port", port}};
    device = nlohmann::json::object();
    device["model"] = model_of(hub_product);
    device["info"] = {{"vendor", manufacturer},
                      {"product", hub_product},
                      {"serial", hub_serial},
                      {"firmware_version_major", version_maj},
                      {"firmware_version_minor", version_min}};
    device["config"] = {{"protocol", {{"udp", true}, {"tcp", true}}}};
    device["connections"] = {{"udp", address}, {"tcp", address}};
    device["channel_list"] = nlohmann::json::array();
    device["channels"] = nlohmann::json::object();
    exhaustive_device = device;
}

// The product document depends on no client state. Both outputs are always replaced with identical
// objects.
void client::make_hub_product_document(nlohmann::json& product, nlohmann::json& exhaustive_product) {
    product = nlohmann::json::object();
    product["model"] = model_of(hub_product);
    product["info"] = {{"vendor", manufacturer},
                       {"name", hub_product},
                       {"sku", hub_sku},
                       {"interfaces", {{"udp", hub_interface_text}, {"tcp", hub_interface_text}}}};
    product["channels"] = nlohmann::json::object();
    exhaustive_product = product;
}

// When the serial has no reference, both outputs are left untouched. Virtual channels are numbered
// after the real ones: with 3 real and 2 virtual channels, they are described as numbers 3 and 4
// but read from index 0 and 1 of the virtual vectors.
void client::make_device_document(const std::string& serial, nlohmann::json& device,
                                  nlohmann::json& exhaustive_device) const {
    const auto found = references.find(serial);
    if (found == references.end()) {
        OSTREL_WARN("reference is missing serial({})", serial);
        return;
    }
    const auto& r = found->second;
    const auto now = std::chrono::system_clock::now();
    device = nlohmann::json::object();
    device["model"] = model_of(r.product);
    device["info"] = {{"vendor", manufacturer},
                      {"product", r.product},
                      {"serial", serial},
                      {"firmware_version_major", r.header.firmware_version_major},
                      {"firmware_version_minor", r.header.firmware_version_minor}};
    device["config"] = {{"protocol", {{"usb", true}, {"vcp", ostrel::protocol::is_vcp_product(r.product)}}}};
    device["connections"] = {
        {"brindlow", {{"host", host}, {"port", port}, {"device_port", r.header.device_port}, {"serial", hub_serial}}}};

    const bool calibrated = ostrel::protocol::is_calibrated_product(r.product);
    auto plain_channels = nlohmann::json::object();
    auto exhaustive_channels = nlohmann::json::object();
    // emplace keeps the first name under a sort index.
    std::map<std::uint16_t, std::string> plain_order;
    std::map<std::uint16_t, std::string> exhaustive_order;
    const auto add_channel = [&](std::size_t number, ostrel::protocol::channel_type type,
                                 const std::vector<ostrel::protocol::quantity>& values,
                                 const std::vector<ostrel::protocol::quantity>& uncalibrated, std::size_t i,
                                 nlohmann::json calibration) {
        const auto info = describe(r.product, number, type);
        nlohmann::json entry = {{"period_ms", channel_period_ms}};
        if (i < values.size()) {
            entry["value"] = value_json(values[i], now);
        }
        // A channel whose name drops out of channel_list this way still appears in the channels
        // object.
        exhaustive_order.emplace(info.sort_index, info.name);
        auto full = entry;
        if (i < uncalibrated.size()) {
            full["uncalibrated_value"] = value_json(uncalibrated[i], now);
        }
        full["user_calibration"] = std::move(calibration);
        exhaustive_channels[info.name] = std::move(full);
        if (!info.internal) {
            plain_order.emplace(info.sort_index, info.name);
            plain_channels[info.name] = std::move(entry);
        }
    };

    const auto n = r.channel_types.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto type = r.channel_types[i];
        nlohmann::json calibration = nullptr;
        // A calibration block needs a calibrated product, a calpoints block at the same index and
        // a type that supports it. It converts from the sensor default unit to the vault's default
        // unit.
        if (calibrated && i < r.calpoints.size() && ostrel::protocol::supports_user_calibration(true, type)) {
            const auto from = ostrel::protocol::sensor_default_unit(type);
            auto to = from;
            if (vault.default_unit) {
                to = static_cast<unit>(vault.default_unit(ostrel::protocol::code_of(from)));
            }
            calibration = ostrel::protocol::user_calibration_to_json(points_of(r.calpoints[i]), from, to, true);
        }
        add_channel(i, type, r.values, r.uncalibrated_values, i, std::move(calibration));
    }
    for (std::size_t j = 0; j < r.virtual_types.size(); ++j) {
        add_channel(n + j, r.virtual_types[j], r.virtual_values, r.virtual_uncalibrated_values, j, nullptr);
    }

    device["channels"] = std::move(plain_channels);
    device["channel_list"] = names_in_order(plain_order);
    // The exhaustive document copies the plain one, then swaps in the full channels object and the
    // full list.
    exhaustive_device = device;
    exhaustive_device["channels"] = std::move(exhaustive_channels);
    exhaustive_device["channel_list"] = names_in_order(exhaustive_order);
}

// The types list the real channels first and then the virtual ones. The scratch run of
// init_virtual_channels, on zero values, is used only for its virtual_flags.
// has_set_user_calibration stays all false.
void client::make_product_document(const std::string& serial, nlohmann::json& product,
                                   nlohmann::json& exhaustive_product) const {
    const auto found = references.find(serial);
    if (found == references.end()) {
        OSTREL_WARN("reference is missing serial({})", serial);
        return;
    }
    const auto& r = found->second;
    const auto model = model_of(r.product);
    const bool calibrated = ostrel::protocol::is_calibrated_product(r.product);
    const bool vcp = ostrel::protocol::is_vcp_product(r.product);
    auto types = r.channel_types;
    types.insert(types.end(), r.virtual_types.begin(), r.virtual_types.end());

    // A computed channel takes calibration input when any of its inputs does.
    std::vector<ostrel::protocol::channel_type> scratch_types;
    std::vector<bool> virtual_flags;
    std::vector<ostrel::protocol::quantity> scratch_values;
    std::vector<ostrel::protocol::virtual_channel_updater> scratch_updaters;
    ostrel::protocol::init_virtual_channels(
        r.channel_types, std::vector<bool>(r.channel_types.size(), calibrated),
        std::vector<ostrel::protocol::quantity>(r.channel_types.size(),
                                                ostrel::protocol::quantity::from_float(unit::raw, 0.0f)),
        scratch_types, virtual_flags, scratch_values, scratch_updaters, sea_level_pressure);

    const auto n = r.channel_types.size();
    std::vector<bool> has_user_calibration(types.size(), false);
    std::vector<bool> has_set_user_calibration(types.size(), false);
    std::vector<bool> has_user_calibration_input(types.size(), false);
    for (std::size_t i = 0; i < n; ++i) {
        const auto type = r.channel_types[i];
        const bool supported = ostrel::protocol::supports_user_calibration(calibrated, type);
        has_user_calibration[i] = supported;
        // An internal channel can still support calibration, but it is not offered as a
        // calibration input.
        has_user_calibration_input[i] = supported && !describe(r.product, i, type).internal;
    }
    for (std::size_t j = 0; j < r.virtual_types.size(); ++j) {
        // The index check on virtual_flags guards against a scratch run that returns fewer flags
        // than virtual_types.
        has_user_calibration_input[n + j] = j < virtual_flags.size() && virtual_flags[j];
    }
    product = ostrel::protocol::api_v1::device_info_json(r.product, manufacturer, model, true, vcp, types);
    exhaustive_product = ostrel::protocol::api_v1::device_info_json_extended(
        r.product, manufacturer, model, true, vcp, types, has_user_calibration, has_set_user_calibration,
        has_user_calibration_input);
}

// Each channel adds a replace operation for value and one for uncalibrated_value to the exhaustive
// patch. Only non-internal channels put their value operation in the plain patch, so 2 channels
// with one internal give 4 exhaustive operations and 1 plain one.
void client::make_value_patches(const std::string& serial, nlohmann::json& patch,
                                nlohmann::json& exhaustive_patch) const {
    const auto found = references.find(serial);
    if (found == references.end()) {
        OSTREL_WARN("reference is missing serial({})", serial);
        return;
    }
    const auto& r = found->second;
    patch = nlohmann::json::array();
    exhaustive_patch = nlohmann::json::array();
    const auto now = std::chrono::system_clock::now();
    const auto add_values = [&](std::size_t number, ostrel::protocol::channel_type type,
                                const ostrel::protocol::quantity& value,
                                const ostrel::protocol::quantity& uncalibrated) {
        const auto info = describe(r.product, number, type);
        auto value_operation = replace_operation(channel_path(info.name, "value"), value_json(value, now));
        exhaustive_patch.push_back(value_operation);
        exhaustive_patch.push_back(
            replace_operation(channel_path(info.name, "uncalibrated_value"), value_json(uncalibrated, now)));
        if (!info.internal) {
            patch.push_back(std::move(value_operation));
        }
    };
    // The lists are sized together when the reference is made; the bounds keep a short one harmless.
    const auto n = r.channel_types.size();
    for (std::size_t i = 0; i < n && i < r.values.size() && i < r.uncalibrated_values.size(); ++i) {
        add_values(i, r.channel_types[i], r.values[i], r.uncalibrated_values[i]);
    }
    for (std::size_t j = 0;
         j < r.virtual_types.size() && j < r.virtual_values.size() && j < r.virtual_uncalibrated_values.size(); ++j) {
        add_values(n + j, r.virtual_types[j], r.virtual_values[j], r.virtual_uncalibrated_values[j]);
    }
}

} // namespace ostrel::device::varnholt
