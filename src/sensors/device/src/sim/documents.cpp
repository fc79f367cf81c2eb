/*
 * Builds the JSON documents and patch lists that simulated devices hand to the vault: product and
 * device documents in plain and exhaustive form, and replace patches for channel values. Every
 * builder walks the model's channel-name row, so documents and patches list channels in that row's
 * order, and a model without a row yields no channels and empty patches.
 */
#include <string_view>

#include <fmt/format.h>

#include <ostrel/device/sim/utils.hpp>
#include <ostrel/device/vault/patch.hpp>

#include "protocol_tables.hpp"

namespace ostrel::device::sim::utils {

const std::string manufacturer = "Ostrel technologies inc.";

namespace {

const std::vector<std::string>& channel_list(const std::string& model) {
    static const std::vector<std::string> none;
    const auto* names = detail::channel_names(model);
    return names != nullptr ? *names : none;
}

bool has_value(const nlohmann::json& values, const std::string& name) {
    return values.is_object() && values.contains(name);
}

std::string model_key(const std::string& model) { return fmt::format("{}/v1", model); }

// One "replace" of /channels/<name>/<leaf>; the names need no escaping.
nlohmann::json replace_operation(const std::string& name, std::string_view leaf, nlohmann::json value) {
    std::string path;
    // 11 covers "/channels/" (10 characters) and the separating slash; name "temperature" with
    // leaf "value" gives "/channels/temperature/value".
    path.reserve(name.size() + leaf.size() + 11);
    path.append("/channels/").append(name).append(1, '/').append(leaf);
    return ostrel::device::vault::replace_operation(std::move(path), std::move(value));
}

} // namespace

nlohmann::json make_product_document(const std::string& model) {
    return detail::device_info_json(model, manufacturer, model_key(model), true, true, model_channel_types(model));
}

nlohmann::json make_exhaustive_product_document(const std::string& model) {
    const auto types = model_channel_types(model);
    // One all-false vector, as long as the type list, is passed for all three flag lists.
    const std::vector<bool> none(types.size(), false);
    return detail::device_info_json_extended(model, manufacturer, model_key(model), true, true, types, none, none,
                                             none);
}

nlohmann::json make_device_document(const std::string& serial, const std::string& model, const nlohmann::json& values,
                                    std::chrono::milliseconds period) {
    nlohmann::json document = nlohmann::json::object();
    document["model"] = model_key(model);
    document["info"] = {{"firmware_version_major", 0},
                        {"firmware_version_minor", 0},
                        {"product", model},
                        {"serial", serial},
                        {"vendor", manufacturer}};
    document["config"] = nlohmann::json::object();
    // Only the vcp flag depends on the model; usb is always false and both connections are null.
    document["config"]["protocol"] = {{"usb", false}, {"vcp", detail::is_vcp_product(model)}};
    document["connections"] = {{"usb", nullptr}, {"vcp", nullptr}};
    auto channels = nlohmann::json::object();
    auto names = nlohmann::json::array();
    for (const auto& name : channel_list(model)) {
        nlohmann::json entry = nlohmann::json::object();
        entry["period_ms"] = period.count();
        // A channel missing from values, or every channel when values is not an object, is written
        // with a null value; members of values outside the model's row are ignored.
        entry["value"] = has_value(values, name) ? values.at(name) : nlohmann::json(nullptr);
        channels[name] = std::move(entry);
        names.push_back(name);
    }
    document["channels"] = std::move(channels);
    document["channel_list"] = std::move(names);
    return document;
}

nlohmann::json make_exhaustive_device_document(const std::string& serial, const std::string& model,
                                               const nlohmann::json& values, std::chrono::milliseconds period) {
    auto document = make_device_document(serial, model, values, period);
    for (auto& [name, entry] : document["channels"].items()) {
        // The exhaustive form copies value into uncalibrated_value, so both carry the same
        // reading, and sets user_calibration to null.
        entry["uncalibrated_value"] = entry["value"];
        entry["user_calibration"] = nullptr;
    }
    return document;
}

// values is taken by value so each channel's value can be moved into its operation; members
// outside the model's row are dropped, and a non-object yields an empty list.
nlohmann::json make_value_patch(const std::string& model, nlohmann::json values) {
    const auto& names = channel_list(model);
    auto patch = nlohmann::json::array();
    if (!values.is_object()) {
        return patch;
    }
    patch.get_ref<nlohmann::json::array_t&>().reserve(names.size());
    for (const auto& name : names) {
        if (const auto found = values.find(name); found != values.end()) {
            patch.push_back(replace_operation(name, "value", std::move(*found)));
        }
    }
    return patch;
}

nlohmann::json make_exhaustive_value_patch(const std::string& model, const nlohmann::json& values) {
    const auto& names = channel_list(model);
    auto patch = nlohmann::json::array();
    if (!values.is_object()) {
        return patch;
    }
    // Two operations per present channel, value and uncalibrated_value, each a copy because values
    // is only borrowed here.
    patch.get_ref<nlohmann::json::array_t&>().reserve(2 * names.size());
    for (const auto& name : names) {
        if (const auto found = values.find(name); found != values.end()) {
            patch.push_back(replace_operation(name, "value", *found));
            patch.push_back(replace_operation(name, "uncalibrated_value", *found));
        }
    }
    return patch;
}

} // namespace ostrel::device::sim::utils
