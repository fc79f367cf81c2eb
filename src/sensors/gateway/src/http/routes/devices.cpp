#include "ostrel/gateway/http/routes/devices.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/common/string.hpp"
#include "ostrel/gateway/http/routes/reply.hpp"
#include "ostrel/gateway/sleep/manager.hpp"
#include "ostrel/gateway/vault/json.hpp"
#include "ostrel/gateway/vault/manager.hpp"
#include "ostrel/protocol/quantity.hpp"
#include "ostrel/protocol/unit.hpp"
#include "ostrel/protocol/virtual/formulas.hpp"

namespace ostrel::gateway::http::routes {

namespace {

constexpr double default_sea_level_pressure = 101325.0;
constexpr double sea_level_tolerance = 1.0;
// The computed altitude channel; the only channel an altitude re-expression applies to.
constexpr const char* altitude_channel = "altitude";

std::shared_ptr<const vault::view> devices_of(const handlers::vault_ptr& vault, handlers::family family) {
    return family == handlers::family::usb ? vault->get_usb_device_view() : vault->get_brindlow_device_view();
}

std::shared_ptr<const vault::view> products_of(const handlers::vault_ptr& vault, handlers::family family) {
    return family == handlers::family::usb ? vault->get_usb_product_view() : vault->get_brindlow_product_view();
}

// The texts each view keeps for these routes.
enum text_slot : std::size_t { measurement_body, device_members, device_members_without_hub_serial, product_members };

bool has_hub_serial(const nlohmann::json& device) {
    const auto connections = device.find("connections");
    if (connections == device.end() || !connections->is_object()) {
        return false;
    }
    const auto hub = connections->find("brindlow");
    return hub != connections->end() && hub->is_object() && hub->contains("serial");
}

// Logs why a device has no measurement, as the document-wide extraction does.
void report_unextractable(const std::string& serial, const nlohmann::json& device) {
    nlohmann::json one = nlohmann::json::object();
    one[serial] = device;
    vault::json::extract_measurements(one);
}

// The `"key":{…}` texts of the entries, comma-separated; the hub serial
// left out of device documents when asked.
std::string members_text(const vault::entry_list& entries, bool strip_hub_serial) {
    std::size_t size = 0;
    for (const auto& stored : entries) {
        size += stored->member_text().size() + 1;
    }
    std::string text;
    text.reserve(size);
    for (const auto& stored : entries) {
        if (!text.empty()) {
            text += ',';
        }
        if (strip_hub_serial && has_hub_serial(stored->document())) {
            auto device = stored->document();
            common::json::erase(device, {"/connections/brindlow/serial"}, true);
            text += vault::json::compact(nlohmann::json(stored->key)) + ':' + vault::json::compact(device);
        } else {
            text += stored->member_text();
        }
    }
    return text;
}

// The compact device list body of a devices and a products view, kept for
// the requests that find the same two views.
std::shared_ptr<const std::string> list_body(const std::shared_ptr<const vault::view>& devices,
                                             const std::shared_ptr<const vault::view>& products,
                                             bool strip_hub_serial) {
    struct kept {
        // Weak, so that a kept body keeps no view (and so no entry) alive;
        // an expired view is never taken for a new one.
        std::weak_ptr<const vault::view> devices;
        std::weak_ptr<const vault::view> products;
        bool strip_hub_serial{false};
        std::shared_ptr<const std::string> body;
    };
    static std::mutex mutex;
    static std::array<kept, 2> bodies; // the last two lists asked for
    const auto same = [](const std::weak_ptr<const vault::view>& a, const std::shared_ptr<const vault::view>& b) {
        return !a.owner_before(b) && !b.owner_before(a);
    };
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& one : bodies) {
            if (one.body && one.strip_hub_serial == strip_hub_serial && same(one.devices, devices) &&
                same(one.products, products)) {
                return one.body;
            }
        }
    }
    const auto& device_text = *devices->text(
        strip_hub_serial ? device_members_without_hub_serial : device_members,
        [strip_hub_serial](const vault::entry_list& entries) { return members_text(entries, strip_hub_serial); });
    const auto& product_text = *products->text(
        product_members, [](const vault::entry_list& entries) { return members_text(entries, false); });
    std::string body;
    body.reserve(device_text.size() + product_text.size() + 32);
    body += R"({"devices":{)";
    body += device_text;
    body += R"(},"products":{)";
    body += product_text;
    body += "}}";
    auto shared = std::make_shared<const std::string>(std::move(body));
    std::lock_guard<std::mutex> lock(mutex);
    bodies[1] = std::move(bodies[0]);
    bodies[0] = {devices, products, strip_hub_serial, shared};
    return shared;
}

// The compact measurement list. A device without a measurement is passed to
// `report` when given; without it the result is empty.
std::string measurements_text(const vault::entry_list& entries,
                              void (*report)(const std::string&, const nlohmann::json&)) {
    std::size_t size = 2;
    for (const auto& stored : entries) {
        size += stored->measurement_text().size() + 1;
    }
    std::string body;
    body.reserve(size);
    body += "[";
    for (const auto& stored : entries) {
        const auto& text = stored->measurement_text();
        if (text.empty()) {
            if (report == nullptr) {
                return {};
            }
            report(stored->key, stored->document());
            continue;
        }
        body += body.size() > 1 ? "," : "";
        body += text;
    }
    body += "]";
    return body;
}

// Digits with an optional sign, point and exponent: what a person writes for a
// pressure. Hexadecimal, "inf" and "nan" are numbers to the parser but not here.
bool is_decimal_number(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789+-.eE \t\n\v\f\r") == std::string::npos;
}

// True, with the two pressures, when the request asks for altitudes at a
// sea-level pressure other than the configured one.
bool requested_sea_level(const context_ptr& ctx, const handlers::vault_ptr& vault, double& reference, double& target) {
    const auto text = ctx->request.get_param("sea_level_pressure", "");
    if (text.empty()) {
        return false;
    }
    double requested = default_sea_level_pressure;
    if (!is_decimal_number(text) || !common::string::to_double(text, requested)) {
        OSTREL_WARN("invalid sea_level_pressure parameter({}): using default({})", text, default_sea_level_pressure);
        requested = default_sea_level_pressure;
    }
    if (requested <= 0.0) {
        // No altitude exists for it: every value keeps what is stored, with one line per request.
        OSTREL_WARN("sea_level_pressure parameter({}) must be above 0: altitudes left as stored", text);
        return false;
    }
    const double configured = configured_sea_level_pressure(vault);
    bool differs = false;
    if (std::isnan(requested) || std::isnan(configured)) {
        differs = true;
    } else if (std::isinf(requested) || std::isinf(configured)) {
        differs = requested != configured;
    } else {
        differs = std::fabs(requested - configured) > sea_level_tolerance;
    }
    reference = configured;
    target = requested;
    return differs;
}

} // namespace

void adjust_altitude(nlohmann::json& value, double reference, double target) {
    if (!common::json::is_number(value, {"/magnitude"}, false) || !common::json::is_string(value, {"/unit"}, false)) {
        return;
    }
    const auto unit = protocol::unit_from_string(protocol::unit_category::length, value["unit"].get<std::string>());
    if (protocol::unit_category_of(unit) != protocol::unit_category::length) {
        return;
    }
    const auto magnitude = static_cast<float>(common::json::get_number<double>(value, "/magnitude", 0.0));
    protocol::quantity result;
    protocol::adjust_altitude(result, protocol::quantity::from_float(unit, magnitude), reference, target);
    if (result.type != protocol::quantity_type::floating) {
        return;
    }
    value["magnitude"] = static_cast<double>(result.float_value());
    value["unit"] = protocol::unit_to_json(result.unit);
}

void adjust_device_altitudes(nlohmann::json& measurement, double reference, double target) {
    if (!common::json::is_object(measurement, {"/values"}, false)) {
        return;
    }
    auto& values = measurement["values"];
    if (const auto it = values.find(altitude_channel); it != values.end()) {
        adjust_altitude(*it, reference, target);
    }
}

void adjust_devices_document_altitudes(nlohmann::json& devices, double reference, double target) {
    if (!devices.is_object()) {
        return;
    }
    for (auto& [serial, device] : devices.items()) {
        if (!common::json::is_object(device, {"/channels"}, false)) {
            continue;
        }
        auto& channels = device["channels"];
        if (const auto it = channels.find(altitude_channel);
            it != channels.end() && common::json::is_object(*it, {"/value"}, false)) {
            adjust_altitude((*it)["value"], reference, target);
        }
    }
}

namespace handlers {

// A body that needs no re-expression and no indentation is put together from
// the texts each stored document keeps; the others are built from a copy.
int device_list(const context_ptr& ctx, const sleep_ptr& sleep, const vault_ptr& vault, options opts) {
    sleep->stay_awake();
    const auto devices = devices_of(vault, opts.documents);
    const auto products = products_of(vault, opts.documents);
    double reference = 0;
    double target = 0;
    const bool adjust = opts.sea_level && requested_sea_level(ctx, vault, reference, target);
    if (adjust || pretty_requested(ctx)) {
        auto copy = vault::copy_of(devices->entries);
        if (opts.strip_hub_serial) {
            for (auto& [serial, device] : copy.items()) {
                common::json::erase(device, {"/connections/brindlow/serial"}, true);
            }
        }
        nlohmann::json body = {{"devices", std::move(copy)}, {"products", vault::copy_of(products->entries)}};
        if (adjust) {
            adjust_devices_document_altitudes(body["devices"], reference, target);
        }
        return reply(body, 200, ctx);
    }

    return reply_text(list_body(devices, products, opts.strip_hub_serial), 200, ctx);
}

int measurement_list(const context_ptr& ctx, const sleep_ptr& sleep, const vault_ptr& vault, options opts) {
    sleep->stay_awake();
    const auto devices = devices_of(vault, opts.documents);
    double reference = 0;
    double target = 0;
    const bool adjust = opts.sea_level && requested_sea_level(ctx, vault, reference, target);
    if (adjust || pretty_requested(ctx)) {
        auto measurements = vault::json::extract_measurements(vault::copy_of(devices->entries));
        if (adjust) {
            for (auto& measurement : measurements) {
                adjust_device_altitudes(measurement, reference, target);
            }
        }
        return reply(measurements, 200, ctx);
    }

    // A view with a device that has no measurement keeps no body: that
    // device is reported on every request.
    const auto& cached = devices->text(
        measurement_body, [](const vault::entry_list& entries) { return measurements_text(entries, nullptr); });
    if (!cached->empty()) {
        return reply_text(cached, 200, ctx);
    }
    return reply_text(measurements_text(devices->entries, report_unextractable), 200, ctx);
}

int device_measurement(const context_ptr& ctx, const sleep_ptr& sleep, const vault_ptr& vault, options opts) {
    sleep->stay_awake();
    const auto serial = ctx->request.get_param("serial", "");
    if (serial.empty()) {
        return reply({{"message", "empty serial provided"}}, 404, ctx);
    }
    const auto devices = devices_of(vault, opts.documents);
    const auto* found = devices->find(serial);
    nlohmann::json measurement;
    if (found == nullptr || !vault::json::extract_measurement(found->document(), measurement)) {
        return reply({{"message", fmt::format("unable to find serial({})", serial)}}, 404, ctx);
    }
    double reference = 0;
    double target = 0;
    if (opts.sea_level && requested_sea_level(ctx, vault, reference, target)) {
        adjust_device_altitudes(measurement, reference, target);
    }
    return reply(measurement, 200, ctx);
}

} // namespace handlers

} // namespace ostrel::gateway::http::routes
