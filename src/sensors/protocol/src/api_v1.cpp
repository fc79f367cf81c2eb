/*
 * Builds the API v1 JSON description of a device: product info with interfaces and SKU, plus one
 * entry per channel keyed by its label. Names, channel definitions and SKUs come from catalogue
 * tables keyed by product name. When an entry is missing, the name falls back to the chip name,
 * the definition to the channel type's name, and the SKU to an empty string, with a warning logged
 * once per key. Both public builders share build; only the extended form fills each channel's
 * details block and lists internal channels.
 */
#include <algorithm>
#include <limits>
#include <string>

#include "ostrel/common/log.hpp"
#include "ostrel/common/log_once.hpp"
#include "ostrel/protocol/api_v1.hpp"
#include "ostrel/protocol/definitions.hpp"
#include "ostrel/protocol/unit.hpp"
#include "ostrel/protocol/utils.hpp"

namespace ostrel::protocol::api_v1 {

namespace {

// Names are looked up on every data response: a product outside the catalogue
// is reported once per product and channel, not per response.
common::log_once& warnings() {
    // Function-local static: one log_once shared by every lookup in this file, created on first
    // use.
    static common::log_once instance;
    return instance;
}

} // namespace

// False when the product is not catalogued or the index is past its name list; name is then left
// untouched.
bool find_channel_name(const std::string& product, std::uint8_t channel_index, std::string& name) {
    const auto found = product_channel_names.find(product);
    if (found == product_channel_names.end() || channel_index >= found->second.size()) {
        return false;
    }
    name = found->second[channel_index];
    return true;
}

std::string channel_name(const std::string& product, std::uint8_t channel_index, channel_type type) {
    std::string name;
    if (find_channel_name(product, channel_index, name)) {
        return name;
    }
    std::uint64_t skipped = 0;
    // The key holds product, index and type, so each distinct triple warns once. first_time fills
    // skipped, and held_back_note turns that count into the suffix of the message.
    if (warnings().first_time(fmt::format("channel {} {} {}", product, channel_index, type), skipped)) {
        OSTREL_WARN("product_name({}), channel_index({}) and chip_id({}) has no API v1 channel name set{}", product,
                    channel_index, type, common::log_once::held_back_note(skipped));
    }
    return chip_name(type);
}

// The catalogue entry is a tuple unpacked by std::tie in the same order as the out-parameters.
void channel_details(const std::string& product, std::uint8_t channel_index, channel_type type,
                     std::string& description, std::string& type_text, bool& internal, bool& is_private,
                     bool& removable, std::uint16_t& index) {
    const auto found = product_channel_definitions.find(product);
    if (found != product_channel_definitions.end() && channel_index < found->second.size()) {
        std::tie(description, type_text, internal, is_private, removable, index) = found->second[channel_index];
        return;
    }
    // The fallback gives description and type text the same type name, marks only the three
    // internal types as internal, and uses the channel's own position as its index.
    description = channel_type_name(type);
    type_text = description;
    internal = type == channel_types::internal_temperature || type == channel_types::internal_relative_humidity ||
               type == channel_types::internal_dew_point;
    is_private = false;
    removable = false;
    index = channel_index;
}

bool find_sku(const std::string& product, std::string& sku) {
    const auto found = product_skus.find(product);
    if (found == product_skus.end()) {
        return false;
    }
    sku = found->second;
    return true;
}

std::string product_sku(const std::string& product) {
    std::string sku;
    if (!find_sku(product, sku)) {
        std::uint64_t skipped = 0;
        // The "sku " prefix keeps these keys apart from the "channel" keys in the shared log_once.
        if (warnings().first_time("sku " + product, skipped)) {
            OSTREL_WARN("unable to get sku for product name({}){}", product, common::log_once::held_back_note(skipped));
        }
    }
    return sku;
}

namespace {

// Channel indexes are 8-bit: at most 255 channels are described.
constexpr std::size_t max_channels = std::numeric_limits<std::uint8_t>::max();

// A flag vector shorter than the channel list reads as false for the missing positions.
bool flag_at(const std::vector<bool>& flags, std::size_t index) { return index < flags.size() && flags[index]; }

// Holds references only; it is built on the stack in device_info_json_extended and lives only for
// that one build call.
struct extended_flags {
    const std::vector<bool>& has_user_calibration;
    const std::vector<bool>& has_set_user_calibration;
    const std::vector<bool>& has_user_calibration_input;
};

// A null extended selects the plain form: internal channels are omitted and details holds only
// "virtual".
nlohmann::json build(const std::string& product, const std::string& vendor, const std::string& model, bool usb,
                     bool vcp, const std::vector<channel_type>& types, const extended_flags* extended) {
    nlohmann::json interfaces = nlohmann::json::object();
    if (usb) {
        interfaces["usb"] = "morelusb";
    }
    if (vcp) {
        interfaces["vcp"] = "morelvcp";
    }
    nlohmann::json info = nlohmann::json::object();
    info["name"] = product;
    info["vendor"] = vendor;
    info["interfaces"] = std::move(interfaces);
    info["sku"] = product_sku(product);

    nlohmann::json channels = nlohmann::json::object();
    // With 300 types, only indices 0 through 254 get entries; the rest are ignored.
    const std::size_t count = std::min(types.size(), max_channels);
    for (std::size_t i = 0; i < count; ++i) {
        const auto index = static_cast<std::uint8_t>(i);
        const channel_type type = types[i];
        const std::string name = channel_name(product, index, type);
        std::string description;
        std::string type_text;
        bool internal = false;
        bool is_private = false;
        bool removable = false;
        std::uint16_t definition_index = 0;
        channel_details(product, index, type, description, type_text, internal, is_private, removable,
                        definition_index);
        const unit native = sensor_default_unit(type);
        // Name lookup and channel_details run before this skip, so a skipped internal channel can
        // still log a missing-name warning.
        if (extended == nullptr && internal) {
            continue;
        }
        nlohmann::json details = nlohmann::json::object();
        details["virtual"] = is_virtual_channel_type(type);
        if (extended != nullptr) {
            // ASC and FRC support both follow the ZEL470 product check, while kz support also
            // depends on the channel type.
            const bool co2_features = is_zel470_product(product);
            const std::string version = zel_version(product);
            details["has_asc_support"] = co2_features;
            details["has_frc_support"] = co2_features;
            details["has_kz_support"] = has_kz_support(product, type);
            details["has_set_user_calibration"] = flag_at(extended->has_set_user_calibration, i);
            details["has_user_calibration"] = flag_at(extended->has_user_calibration, i);
            details["has_user_calibration_input"] = flag_at(extended->has_user_calibration_input, i);
            details["internal"] = internal;
            details["private"] = is_private;
            details["removable"] = removable;
            // An empty version is written as JSON null rather than an empty string.
            details["zel_version"] = version.empty() ? nlohmann::json(nullptr) : nlohmann::json(version);
        }
        nlohmann::json entry = nlohmann::json::object();
        entry["description"] = std::move(description);
        entry["details"] = std::move(details);
        entry["label"] = name;
        entry["type"] = std::move(type_text);
        entry["unit"] = unit_to_string(native, false, false);
        // Entries are keyed by label, so when two channels share a label the later one replaces
        // the earlier.
        channels[name] = std::move(entry);
    }
    return nlohmann::json{{"channels", std::move(channels)}, {"info", std::move(info)}, {"model", model}};
}

} // namespace

nlohmann::json device_info_json(const std::string& product, const std::string& vendor, const std::string& model,
                                bool usb, bool vcp, const std::vector<channel_type>& channel_types) {
    return build(product, vendor, model, usb, vcp, channel_types, nullptr);
}

nlohmann::json device_info_json_extended(const std::string& product, const std::string& vendor,
                                         const std::string& model, bool usb, bool vcp,
                                         const std::vector<channel_type>& channel_types,
                                         const std::vector<bool>& has_user_calibration,
                                         const std::vector<bool>& has_set_user_calibration,
                                         const std::vector<bool>& has_user_calibration_input) {
    const extended_flags flags{has_user_calibration, has_set_user_calibration, has_user_calibration_input};
    return build(product, vendor, model, usb, vcp, channel_types, &flags);
}

} // namespace ostrel::protocol::api_v1
