#include "ostrel/gateway/vault/manager.hpp"

#include <chrono>
#include <exception>

#include <asio/post.hpp>

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/gateway/mqtt/messages.hpp"
#include "ostrel/gateway/ws/events.hpp"
#include "ostrel/protocol/unit.hpp"
#include "ostrel/varnholt/utils.hpp"

namespace ostrel::gateway::vault {

namespace {

constexpr std::uint8_t keep_sensor_unit = 0xFF;
constexpr std::uint8_t no_category = 0xFE;

std::size_t category_of(std::uint8_t code) {
    return static_cast<std::size_t>(ostrel::protocol::unit_category_of(static_cast<ostrel::protocol::unit>(code)));
}

template <typename Map>
typename Map::mapped_type find_or(const document<Map>& doc, const std::string& key,
                                  typename Map::mapped_type fallback) {
    std::lock_guard<std::mutex> lock(doc.mutex);
    const auto it = doc.value.find(key);
    return it == doc.value.end() ? fallback : it->second;
}

template <typename Map>
void store(document<Map>& doc, const std::string& key, typename Map::mapped_type value) {
    std::lock_guard<std::mutex> lock(doc.mutex);
    doc.value[key] = std::move(value);
}

template <typename Map>
void erase_key(document<Map>& doc, const std::string& key) {
    std::lock_guard<std::mutex> lock(doc.mutex);
    doc.value.erase(key);
}

void store_member(document<nlohmann::json>& doc, const std::string& key, const nlohmann::json& value) {
    std::lock_guard<std::mutex> lock(doc.mutex);
    doc.value[key] = value;
}

void erase_member(document<nlohmann::json>& doc, const std::string& key) {
    std::lock_guard<std::mutex> lock(doc.mutex);
    if (doc.value.is_object()) {
        doc.value.erase(key);
    }
}

bool has_member(const nlohmann::json& value, const std::string& key) {
    return value.is_object() && value.contains(key);
}

template <typename Sinks, typename... Args>
void notify(const Sinks& sinks, const Args&... args) {
    for (const auto& sink : sinks) {
        if (sink) {
            sink(args...);
        }
    }
}

} // namespace

enum class family_kind { usb, network, hub };

struct manager::family {
    family_kind kind{family_kind::usb};
    json_document* devices{nullptr};  // null for hubs: only their exhaustive documents are kept
    json_document* exhaustive_devices{nullptr};
    json_document* products{nullptr}; // null for hubs
    json_document* exhaustive_products{nullptr};
    count_document* model_count{nullptr};
};

manager::manager(asio::any_io_executor executor_, const std::string& service_name_, nlohmann::json config_)
    : service_name(service_name_), config(std::move(config_)), executor(std::move(executor_)) {
    for (auto& unit : default_units) {
        unit.store(keep_sensor_unit);
    }
}

bool manager::family_of(const std::string& interface, family& out) {
    if (interface == "usbmorel") {
        out = {family_kind::usb,     &usb_devices,     &exhaustive_usb_devices,
               &usb_products,        &exhaustive_usb_products, &usb_model_count};
        return true;
    }
    if (ostrel::varnholt::utils::is_varnholt_interface(interface)) {
        out = {family_kind::network, &brindlow_devices,  &exhaustive_brindlow_devices,
               &brindlow_products,   &exhaustive_brindlow_products, &brindlow_model_count};
        return true;
    }
    if (ostrel::varnholt::utils::is_brindlow_interface(interface)) {
        out = {family_kind::hub, nullptr, &exhaustive_brindlow_hub_devices, nullptr,
               &exhaustive_brindlow_hub_products, &brindlow_hub_model_count};
        return true;
    }
    return false;
}

bool manager::init_impl(std::array<std::uint8_t, 10> units, ostrel::gateway::mqtt::handle::manager mqtt,
                        ostrel::gateway::ws::handle::manager ws) {
    if (initialized) {
        OSTREL_WARN("vault manager is already initialized");
        return false;
    }

    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto code = units[i];
        if (code == keep_sensor_unit ||
            category_of(code) == i + 1) {
            continue;
        }
        switch (i + 1) {
        case 1: OSTREL_WARN("default temperature is not of the right category"); break;
        case 2: OSTREL_WARN("default pressure is not of the right category"); break;
        case 3: OSTREL_WARN("default frequency is not of the right category"); break;
        case 4: OSTREL_WARN("default voltage is not of the right category"); break;
        case 5: OSTREL_WARN("default current is not of the right category"); break;
        case 6: OSTREL_WARN("default power is not of the right category"); break;
        case 7: OSTREL_WARN("default length is not of the right category"); break;
        case 8: OSTREL_WARN("default concentration is not of the right category"); break;
        case 9: OSTREL_WARN("default relative humidity is not of the right category"); break;
        default: OSTREL_WARN("default light intensity is not of the right category"); break;
        }
        return false;
    }

    for (std::size_t i = 0; i < units.size(); ++i) {
        default_units[i].store(units[i]);
    }

    // A builder that refuses a document leaves nothing to publish; the other
    // messages of the same change still go out.
    mqtt_add_sinks.emplace_back([mqtt](const nlohmann::json& device, const nlohmann::json&) {
        std::string topic;
        std::string payload;
        if (ostrel::gateway::mqtt::utils::make_connected_message(topic, payload, device)) {
            mqtt.publish(topic, payload);
        }
        if (ostrel::gateway::mqtt::utils::make_meta_message(topic, payload, device)) {
            mqtt.publish(topic, payload);
        }
        if (ostrel::gateway::mqtt::utils::make_values_message(topic, payload, device)) {
            mqtt.publish(topic, payload);
        }
    });
    mqtt_remove_sinks.emplace_back([mqtt](const nlohmann::json& device) {
        std::string topic;
        std::string payload;
        if (ostrel::gateway::mqtt::utils::make_disconnected_message(topic, payload, device)) {
            mqtt.publish(topic, payload);
        }
    });
    mqtt_update_sinks.emplace_back([mqtt](const nlohmann::json& device) {
        std::string topic;
        std::string payload;
        if (ostrel::gateway::mqtt::utils::make_values_message(topic, payload, device)) {
            mqtt.publish(topic, payload);
        }
    });
    ws_add_sinks.emplace_back([ws](const nlohmann::json& device, const nlohmann::json& product) {
        nlohmann::json event;
        ostrel::gateway::ws::events::add_event(event, std::chrono::system_clock::now(), device, product);
        ws.send(event);
    });
    replay_functions.emplace_back([this](const sink_function& sink) { replay_all(sink); });
    ws_remove_sinks.emplace_back([ws](const nlohmann::json& device) {
        nlohmann::json event;
        ostrel::gateway::ws::events::remove_event(event, std::chrono::system_clock::now(), device);
        ws.send(event);
    });
    ws_update_sinks.emplace_back([ws](const nlohmann::json& device, const nlohmann::json&) {
        nlohmann::json event;
        ostrel::gateway::ws::events::update_value(event, std::chrono::system_clock::now(), device);
        ws.send(event);
    });

    for (auto* doc : {&usb_devices, &brindlow_devices, &exhaustive_usb_devices, &exhaustive_brindlow_devices,
                      &usb_products, &brindlow_products, &exhaustive_usb_products, &exhaustive_brindlow_products,
                      &exhaustive_brindlow_hub_devices, &exhaustive_brindlow_hub_products}) {
        doc->replace(nlohmann::json::object());
    }
    for (auto* doc : {&usb_model_count, &brindlow_model_count, &brindlow_hub_model_count}) {
        doc->replace({});
    }

    initialized = true;
    return true;
}

std::uint8_t manager::get_default_unit(std::uint8_t unit) const {
    const auto category = category_of(unit);
    if (category < 1 || category > default_units.size()) {
        return no_category;
    }
    return default_units[category - 1].load();
}

nlohmann::json manager::get_usb_devices() const { return usb_devices.copy(); }
nlohmann::json manager::get_brindlow_devices() const { return brindlow_devices.copy(); }
nlohmann::json manager::get_exhaustive_usb_devices() const { return exhaustive_usb_devices.copy(); }
nlohmann::json manager::get_usb_products() const { return usb_products.copy(); }
nlohmann::json manager::get_brindlow_products() const { return brindlow_products.copy(); }
nlohmann::json manager::get_exhaustive_usb_products() const { return exhaustive_usb_products.copy(); }

void manager::add(std::string serial, std::string interface, std::string model, nlohmann::json device,
                  nlohmann::json product, nlohmann::json exhaustive_device, nlohmann::json exhaustive_product) {
    asio::post(executor, [self = shared_from_this(), serial = std::move(serial), interface = std::move(interface),
                          model = std::move(model), device = std::move(device), product = std::move(product),
                          exhaustive_device = std::move(exhaustive_device),
                          exhaustive_product = std::move(exhaustive_product)] {
        self->add_impl(serial, interface, model, device, product, exhaustive_device, exhaustive_product);
    });
}

void manager::remove(std::string serial, std::string interface) {
    asio::post(executor, [self = shared_from_this(), serial = std::move(serial), interface = std::move(interface)] {
        self->remove_impl(serial, interface);
    });
}

void manager::update(std::string serial, std::string interface, nlohmann::json patch,
                     nlohmann::json exhaustive_patch) {
    asio::post(executor, [self = shared_from_this(), serial = std::move(serial), interface = std::move(interface),
                          patch = std::move(patch), exhaustive_patch = std::move(exhaustive_patch)] {
        self->update_impl(serial, interface, patch, exhaustive_patch);
    });
}

void manager::add_impl(const std::string& serial, const std::string& interface, const std::string& model,
                       const nlohmann::json& device, const nlohmann::json& product,
                       const nlohmann::json& exhaustive_device, const nlohmann::json& exhaustive_product) {
    const auto binding = find_or(device_interface, serial, std::string{});
    const bool same = binding == interface;
    if (!binding.empty() && !same) {
        OSTREL_INFO("device({}) re-appearing on interface({}), evicting from interface({})", serial, interface,
                    binding);
        remove_impl(serial, binding);
    }

    store(device_interface, serial, interface);
    store(serial_to_model, serial, model);
    store(exhaustive_device_interface, serial, interface);

    family fam;
    if (!family_of(interface, fam)) {
        OSTREL_WARN("unknown interface({}), ignoring", interface);
        return;
    }
    OSTREL_INFO("added device({}) on interface({})", serial, interface);

    const auto count = find_or(*fam.model_count, model, std::uint64_t{0});
    if (!same) {
        store(*fam.model_count, model, count + 1);
    }

    if (fam.products != nullptr) {
        store_member(*fam.products, model, product);
    }
    store_member(*fam.exhaustive_products, model, exhaustive_product);

    if (count == 0) {
        switch (fam.kind) {
        case family_kind::usb: OSTREL_INFO("added usb product model({})", model); break;
        case family_kind::network: OSTREL_INFO("added brindlow product model({})", model); break;
        case family_kind::hub: OSTREL_INFO("added brindlow hub product model({})", model); break;
        }
    }

    if (fam.devices != nullptr) {
        std::lock_guard<std::mutex> lock(fam.devices->mutex);
        fam.devices->value[serial] = device;
        notify(mqtt_add_sinks, device, product);
    }
    {
        std::lock_guard<std::mutex> lock(fam.exhaustive_devices->mutex);
        fam.exhaustive_devices->value[serial] = exhaustive_device;
        notify(ws_add_sinks, exhaustive_device, exhaustive_product);
    }
}

void manager::remove_impl(const std::string& serial, const std::string& interface) {
    {
        std::lock_guard<std::mutex> lock(device_interface.mutex);
        const auto it = device_interface.value.find(serial);
        if (it == device_interface.value.end()) {
            OSTREL_TRACE("cannot remove: device({}): current interface not found", serial);
            return;
        }
        if (it->second != interface) {
            OSTREL_INFO("cannot remove: device({}) with interface({}): current interface({}) has precedence", serial,
                        interface, it->second);
            return;
        }
    }

    family fam;
    if (!family_of(interface, fam)) {
        OSTREL_WARN("unknown interface({}), ignoring", interface);
        return;
    }

    // Members are erased by key: a serial is a member name, never a path.
    if (fam.devices != nullptr) {
        std::lock_guard<std::mutex> lock(fam.devices->mutex);
        auto& devices = fam.devices->value;
        if (!has_member(devices, serial)) {
            OSTREL_TRACE("cannot remove: device({}) not found", serial);
            return;
        }
        notify(mqtt_remove_sinks, devices.at(serial));
        devices.erase(serial);
        OSTREL_INFO("removed device({}) on interface({})", serial, interface);
    }
    {
        std::lock_guard<std::mutex> lock(fam.exhaustive_devices->mutex);
        auto& devices = fam.exhaustive_devices->value;
        if (!has_member(devices, serial)) {
            OSTREL_TRACE("cannot remove: device({}) not found", serial);
            return;
        }
        notify(ws_remove_sinks, devices.at(serial));
        devices.erase(serial);
        if (fam.kind == family_kind::hub) {
            OSTREL_INFO("removed exhaustive brindlow hub device({}) on interface({})", serial, interface);
        } else {
            OSTREL_INFO("removed exhaustive device({}) on interface({})", serial, interface);
        }
    }

    const auto model = find_or(serial_to_model, serial, std::string{});
    const auto count = find_or(*fam.model_count, model, std::uint64_t{0});
    if (count == 1) {
        store(*fam.model_count, model, std::uint64_t{0});
        if (fam.products != nullptr) {
            erase_member(*fam.products, model);
        }
        erase_member(*fam.exhaustive_products, model);
        switch (fam.kind) {
        case family_kind::usb: OSTREL_INFO("removed usb product model({})", model); break;
        case family_kind::network: OSTREL_INFO("removed brindlow product model({})", model); break;
        case family_kind::hub: OSTREL_INFO("removed brindlow hub product model({})", model); break;
        }
    } else if (count > 1) {
        store(*fam.model_count, model, count - 1);
    } else {
        switch (fam.kind) {
        case family_kind::usb: OSTREL_WARN("unable to remove model({}) usb count is already zero", model); break;
        case family_kind::network:
            OSTREL_WARN("unable to remove model({}) brindlow count is already zero", model);
            break;
        case family_kind::hub:
            OSTREL_WARN("unable to remove model({}) brindlow hub count is already zero", model);
            break;
        }
    }

    erase_key(serial_to_model, serial);
    erase_key(device_interface, serial);
    erase_key(exhaustive_device_interface, serial);
}

void manager::update_impl(const std::string& serial, const std::string& interface, const nlohmann::json& patch,
                          const nlohmann::json& exhaustive_patch) {
    {
        std::lock_guard<std::mutex> lock(device_interface.mutex);
        const auto it = device_interface.value.find(serial);
        if (it == device_interface.value.end()) {
            OSTREL_TRACE("unable to update device({}) with interface({}): no bound interface", serial, interface);
            return;
        }
        if (it->second != interface) {
            OSTREL_INFO("unable to update device({}) with interface({}): current interface({}) has precedence",
                        serial, interface, it->second);
            return;
        }
    }

    family fam;
    if (!family_of(interface, fam)) {
        OSTREL_WARN("unknown interface({}), ignoring", interface);
        return;
    }
    if (fam.kind == family_kind::hub) {
        return;
    }

    {
        std::lock_guard<std::mutex> lock(fam.devices->mutex);
        auto& devices = fam.devices->value;
        if (!has_member(devices, serial)) {
            OSTREL_TRACE("cannot update: device({}) not found", serial);
            return;
        }
        auto& stored = devices.at(serial);
        stored = ostrel::common::json::apply_patch(stored, patch, false);
        notify(mqtt_update_sinks, stored);
    }
    {
        std::lock_guard<std::mutex> lock(fam.exhaustive_devices->mutex);
        auto& devices = fam.exhaustive_devices->value;
        if (has_member(devices, serial)) {
            auto& stored = devices.at(serial);
            stored = ostrel::common::json::apply_patch(stored, exhaustive_patch, false);
            notify(ws_update_sinks, stored, exhaustive_patch);
        }
    }
    OSTREL_TRACE("updated device({}) on interface({})", serial, interface);
}

void manager::replay(asio::any_io_executor target, sink_function sink) {
    asio::post(target, [self = shared_from_this(), sink = std::move(sink)] {
        for (const auto& function : self->replay_functions) {
            if (function) {
                function(sink);
            }
        }
    });
}

void manager::replay_all(const sink_function& sink) {
    const auto now = std::chrono::system_clock::now();
    const std::array<std::pair<const json_document*, const json_document*>, 3> pairs{{
        {&exhaustive_usb_devices, &exhaustive_usb_products},
        {&exhaustive_brindlow_hub_devices, &exhaustive_brindlow_hub_products},
        {&exhaustive_brindlow_devices, &exhaustive_brindlow_products},
    }};
    for (std::size_t group = 0; group < pairs.size(); ++group) {
        const auto devices = pairs[group].first->copy();
        const auto products = pairs[group].second->copy();
        if (!devices.is_object()) {
            continue;
        }
        for (const auto& [serial, device] : devices.items()) {
            const auto model = ostrel::common::json::get_string(device, "/model", "");
            if (!has_member(products, model)) {
                switch (group) {
                case 0: OSTREL_WARN("replay: skipping usb device({}) - no product for model({})", serial, model); break;
                case 1: OSTREL_WARN("replay: skipping brindlow hub({}) - no product for model({})", serial, model); break;
                default:
                    OSTREL_WARN("replay: skipping brindlow device({}) - no product for model({})", serial, model);
                    break;
                }
                continue;
            }
            nlohmann::json event;
            ostrel::gateway::ws::events::add_event(event, now, device, products.at(model));
            sink(event);
        }
    }
}

} // namespace ostrel::gateway::vault
