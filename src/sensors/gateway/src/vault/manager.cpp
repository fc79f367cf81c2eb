/*
 * Keeps devices and products per interface family, each in a locked document of entries, along
 * with bindings from serial to interface and to model and a per-model device count. add, remove
 * and update only queue a change. One task posted to the executor applies the queued batch on the
 * vault thread, storing entries and collecting MQTT messages and WebSocket events that flush_sinks
 * hands to the sinks. Readers on other threads get deep copies, snapshots of entry pointers, or a
 * shared view that is built lazily and dropped under the document's lock whenever that document
 * changes. init_impl sets default units and sinks and empties the documents, and succeeds only
 * once.
 */
#include "ostrel/gateway/vault/manager.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <string_view>
#include <utility>

#include <asio/post.hpp>

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/gateway/mqtt/messages.hpp"
#include "ostrel/gateway/vault/json.hpp"
#include "ostrel/gateway/ws/events.hpp"
#include "ostrel/protocol/unit.hpp"
#include "ostrel/varnholt/utils.hpp"

#include "patch.hpp"

namespace ostrel::gateway::vault {

namespace {

// Marks a category as having no configured default. init_impl accepts it in any slot without a
// category check.
constexpr std::uint8_t keep_sensor_unit = 0xFF;
// Returned by get_default_unit for a unit whose category lies outside 1 to 10.
constexpr std::uint8_t no_category = 0xFE;

// Category number of a unit code. default_units is indexed by this number minus one.
std::size_t category_of(std::uint8_t code) {
    return static_cast<std::size_t>(ostrel::protocol::unit_category_of(static_cast<ostrel::protocol::unit>(code)));
}

// Returns a copy of the value, taken under the document's lock, so the caller can use it after the
// lock is released. A missing key gives `fallback`.
template <typename Map>
typename Map::mapped_type find_or(const document<Map>& doc, const std::string& key,
                                  typename Map::mapped_type fallback) {
    std::lock_guard<std::mutex> lock(doc.mutex);
    const auto it = doc.value.find(key);
    return it == doc.value.end() ? fallback : it->second;
}

// Drops the readers' view of a kind that changes; called under its lock.
template <typename Doc>
void drop_view(Doc& doc) {
    // Only document kinds with a `shared` member cache a view; for any other kind this compiles to
    // nothing.
    if constexpr (requires { doc.shared; }) {
        doc.shared.reset();
    }
}

// The cached view is dropped before the write, under the same lock, so no reader can be handed a
// view that lacks the new value.
template <typename Doc, typename Value>
void store(Doc& doc, const std::string& key, Value value) {
    std::lock_guard<std::mutex> lock(doc.mutex);
    drop_view(doc);
    doc.value[key] = std::move(value);
}

template <typename Doc>
void erase_key(Doc& doc, const std::string& key) {
    std::lock_guard<std::mutex> lock(doc.mutex);
    drop_view(doc);
    doc.value.erase(key);
}

// Each WebSocket event is serialised once here and shared by every client.
std::shared_ptr<const std::string> shared_text(const nlohmann::json& event) {
    return std::make_shared<const std::string>(json::compact(event));
}

// A builder that refuses a document leaves nothing to publish; the other
// messages of the same change still go out.
template <typename Builder>
void add_message(std::vector<ostrel::gateway::mqtt::handle::message>& out, Builder build,
                 const nlohmann::json& device) {
    std::string topic;
    std::string payload;
    if (build(topic, payload, device)) {
        out.push_back({std::move(topic), std::move(payload)});
    }
}

} // namespace

entry::entry(std::string key_, nlohmann::json document_) : key(std::move(key_)), doc(std::move(document_)) {}

entry::~entry() = default;

const std::string& entry::member_text() const {
    // Builds the text `"key":document` on the first call and then returns it by reference.
    // std::call_once makes concurrent first calls build it only once.
    std::call_once(member_once, [this] { member = json::compact(nlohmann::json(key)) + ':' + json::compact(doc); });
    return member;
}

const std::string& entry::measurement_text() const {
    // Same lazy pattern for the measurement text. An empty string means the document yielded no
    // measurement.
    std::call_once(measurement_once, [this] { measurement = json::measurement_text(doc); });
    return measurement;
}

enum class family_kind { usb, network, hub };

// Pointers to the manager's own documents for one interface family, filled in by family_of.
struct manager::family {
    family_kind kind{family_kind::usb};
    entry_document* devices{nullptr}; // null for hubs: only their exhaustive documents are kept
    entry_document* exhaustive_devices{nullptr};
    entry_document* products{nullptr}; // null for hubs
    entry_document* exhaustive_products{nullptr};
    count_document* model_count{nullptr};
};

manager::manager(asio::any_io_executor executor_, const std::string& service_name_, nlohmann::json config_)
    : service_name(service_name_), config(std::move(config_)), executor(std::move(executor_)) {
    // Every category starts with keep_sensor_unit until init_impl stores the configured units.
    for (auto& unit : default_units) {
        unit.store(keep_sensor_unit);
    }
}

bool manager::family_of(const std::string& interface, family& out) {
    // The checks run in this order, so an interface that both is_varnholt_interface and
    // is_brindlow_interface accept is taken as the network family.
    if (interface == "usbmorel") {
        out = {family_kind::usb,         &usb_devices,    &exhaustive_usb_devices, &usb_products,
               &exhaustive_usb_products, &usb_model_count};
        return true;
    }
    if (ostrel::varnholt::utils::is_varnholt_interface(interface)) {
        out = {family_kind::network,          &brindlow_devices,    &exhaustive_brindlow_devices, &brindlow_products,
               &exhaustive_brindlow_products, &brindlow_model_count};
        return true;
    }
    if (ostrel::varnholt::utils::is_brindlow_interface(interface)) {
        out = {family_kind::hub,
               nullptr,
               &exhaustive_brindlow_hub_devices,
               nullptr,
               &exhaustive_brindlow_hub_products,
               &brindlow_hub_model_count};
        return true;
    }
    OSTREL_WARN("unknown interface({}), ignoring", interface);
    return false;
}

bool manager::bound_family(change::kind what, const std::string& serial, const std::string& interface, family& out) {
    {
        std::lock_guard<std::mutex> lock(device_interface.mutex);
        const auto it = device_interface.value.find(serial);
        // A serial that is unbound, or bound to another interface, is refused. A device reported
        // by two interfaces is therefore changed only through the one it was last added on.
        if (it == device_interface.value.end()) {
            if (what == change::kind::remove) {
                OSTREL_TRACE("cannot remove: device({}): current interface not found", serial);
            } else {
                OSTREL_TRACE("unable to update device({}) with interface({}): no bound interface", serial, interface);
            }
            return false;
        }
        if (it->second != interface) {
            if (what == change::kind::remove) {
                OSTREL_INFO("cannot remove: device({}) with interface({}): current interface({}) has precedence",
                            serial, interface, it->second);
            } else {
                OSTREL_INFO("unable to update device({}) with interface({}): current interface({}) has precedence",
                            serial, interface, it->second);
            }
            return false;
        }
    }
    // The bindings lock is already released here; family_of reads only the interface name.
    return family_of(interface, out);
}

bool manager::init_impl(std::array<std::uint8_t, 10> units, ostrel::gateway::mqtt::handle::manager mqtt,
                        ostrel::gateway::ws::handle::manager ws) {
    if (initialized) {
        OSTREL_WARN("vault manager is already initialized");
        return false;
    }

    // Slot i must hold a unit of category i + 1, or keep_sensor_unit. The first mismatch is logged
    // and init_impl returns before storing any unit or sink, so a failed call changes nothing and
    // may be made again.
    for (std::size_t i = 0; i < units.size(); ++i) {
        const auto code = units[i];
        if (code == keep_sensor_unit || category_of(code) == i + 1) {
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

    mqtt_sink = std::move(mqtt);
    ws_sink = std::move(ws);
    // replay runs every registered function. This one sends the current devices to the given sink.
    replay_functions.emplace_back([this](const sink_function& sink) { replay_all(sink); });

    // Each entry document is replaced with an empty value and its cached view dropped, so readers
    // rebuild their views from the emptied documents.
    for (auto* doc : {&usb_devices, &brindlow_devices, &exhaustive_usb_devices, &exhaustive_brindlow_devices,
                      &usb_products, &brindlow_products, &exhaustive_usb_products, &exhaustive_brindlow_products,
                      &exhaustive_brindlow_hub_devices, &exhaustive_brindlow_hub_products}) {
        doc->replace({});
        std::lock_guard<std::mutex> lock(doc->mutex);
        drop_view(*doc);
    }
    for (auto* doc : {&usb_model_count, &brindlow_model_count, &brindlow_hub_model_count}) {
        doc->replace({});
    }

    initialized = true;
    return true;
}

std::uint8_t manager::get_default_unit(std::uint8_t unit) const {
    const auto category = category_of(unit);
    // For example, a code of category 3 reads default_units[2], while category 0 or above 10 gives
    // no_category.
    if (category < 1 || category > default_units.size()) {
        return no_category;
    }
    return default_units[category - 1].load();
}

namespace {

template <typename Map>
snapshot snapshot_of(const document<Map>& doc) {
    std::lock_guard<std::mutex> lock(doc.mutex);
    // The snapshot copies the map of entry pointers, not the documents, and stays usable after the
    // lock is released while the vault goes on changing the map.
    return snapshot(doc.value.begin(), doc.value.end());
}

template <typename Map>
entry_list listed(const Map& entries) {
    entry_list list;
    list.reserve(entries.size());
    for (const auto& [key, stored] : entries) {
        list.push_back(stored);
    }
    return list;
}

template <typename Map>
entry_list list_of(const document<Map>& doc) {
    std::lock_guard<std::mutex> lock(doc.mutex);
    return listed(doc.value);
}

// The vault thread holds a document's lock for one change at a time, mostly
// for microseconds: a reader that finds it taken spins about that long
// before it sleeps, since the sleep and the wake-up behind it cost the
// request and the vault thread far more.
void lock_soon(std::unique_lock<std::mutex>& lock) {
    constexpr int tries = 1000;
    for (int i = 0; i < tries; ++i) {
        if (lock.try_lock()) {
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        // On x86 the pause instruction eases the spin; other targets spin without it.
        __builtin_ia32_pause();
#endif
    }
    lock.lock();
}

template <typename Doc>
std::shared_ptr<const view> view_of(const Doc& doc) {
    std::unique_lock<std::mutex> lock(doc.mutex, std::defer_lock);
    lock_soon(lock);
    // The first reader after a change builds the view, and later readers share it until the next
    // store, erase or update drops it. `shared` is written under the lock even though the document
    // is reached as const.
    if (!doc.shared) {
        doc.shared = std::make_shared<const view>(listed(doc.value));
    }
    return doc.shared;
}

} // namespace

const entry* view::find(std::string_view key) const {
    // Binary search, so the entries must be in ascending key order, as listed gives them when the
    // map iterates by key.
    const auto it = std::lower_bound(entries.begin(), entries.end(), key,
                                     [](const auto& stored, std::string_view wanted) { return stored->key < wanted; });
    return it != entries.end() && (*it)->key == key ? it->get() : nullptr;
}

// Copies every document, so the result does not follow later changes, and its cost grows with the
// size of all the documents.
nlohmann::json copy_of(const entry_list& entries) {
    nlohmann::json result = nlohmann::json::object();
    for (const auto& stored : entries) {
        result[stored->key] = stored->document();
    }
    return result;
}

nlohmann::json manager::get_usb_devices() const { return copy_of(list_of(usb_devices)); }
nlohmann::json manager::get_brindlow_devices() const { return copy_of(list_of(brindlow_devices)); }
nlohmann::json manager::get_exhaustive_usb_devices() const { return copy_of(list_of(exhaustive_usb_devices)); }
nlohmann::json manager::get_usb_products() const { return copy_of(list_of(usb_products)); }
nlohmann::json manager::get_brindlow_products() const { return copy_of(list_of(brindlow_products)); }
nlohmann::json manager::get_exhaustive_usb_products() const { return copy_of(list_of(exhaustive_usb_products)); }

snapshot manager::get_usb_device_snapshot() const { return snapshot_of(usb_devices); }
snapshot manager::get_brindlow_device_snapshot() const { return snapshot_of(brindlow_devices); }
snapshot manager::get_usb_product_snapshot() const { return snapshot_of(usb_products); }
snapshot manager::get_brindlow_product_snapshot() const { return snapshot_of(brindlow_products); }

std::shared_ptr<const view> manager::get_usb_device_view() const { return view_of(usb_devices); }
std::shared_ptr<const view> manager::get_brindlow_device_view() const { return view_of(brindlow_devices); }
std::shared_ptr<const view> manager::get_usb_product_view() const { return view_of(usb_products); }
std::shared_ptr<const view> manager::get_brindlow_product_view() const { return view_of(brindlow_products); }

std::size_t manager::backlog_size() const {
    std::lock_guard<std::mutex> lock(backlog_mutex);
    return backlog.size();
}

std::uint64_t manager::merged_updates() const {
    std::lock_guard<std::mutex> lock(backlog_mutex);
    return merged;
}

void manager::add(std::string serial, std::string interface, std::string model, nlohmann::json device,
                  nlohmann::json product, nlohmann::json exhaustive_device, nlohmann::json exhaustive_product) {
    enqueue({change::kind::add, std::move(serial), std::move(interface), std::move(model), std::move(device),
             std::move(product), std::move(exhaustive_device), std::move(exhaustive_product)});
}

void manager::remove(std::string serial, std::string interface) {
    enqueue({change::kind::remove, std::move(serial), std::move(interface), {}, {}, {}, {}, {}});
}

void manager::update(std::string serial, std::string interface, nlohmann::json patch, nlohmann::json exhaustive_patch) {
    // For an update, the patch travels in the change's device slot and the exhaustive patch in its
    // exhaustive_device slot, which is where enqueue and apply_backlog read them.
    enqueue({change::kind::update,
             std::move(serial),
             std::move(interface),
             {},
             std::move(patch),
             {},
             std::move(exhaustive_patch),
             {}});
}

// Changes wait in one list that the vault thread takes whole; one task is
// posted per list, so a change is applied before anything posted to the
// executor after it.
void manager::enqueue(change next) {
    // The posted task holds the manager alive until it has run.
    auto self = shared_from_this();
    // Batches the vault thread has finished with are taken here. Declared before the lock, to_free
    // is destroyed after the lock is released, on the caller's thread.
    std::vector<std::vector<change>> to_free; // destroyed after the lock is released
    std::lock_guard<std::mutex> lock(backlog_mutex);
    to_free.swap(spent);
    if (next.what == change::kind::update) {
        const auto waiting = waiting_update.find(next.serial);
        // Merging starts only once the backlog has reached backlog_bound. A new update then folds
        // into the one already waiting for the same serial instead of growing the list.
        if (backlog.size() >= backlog_bound && waiting != waiting_update.end()) {
            auto& older = backlog[waiting->second];
            // Only array patches for the same interface are merged; anything else is queued as
            // usual.
            if (older.interface == next.interface && older.device.is_array() && next.device.is_array() &&
                older.exhaustive_device.is_array() && next.exhaustive_device.is_array()) {
                merge_patch(older.device, std::move(next.device));
                merge_patch(older.exhaustive_device, std::move(next.exhaustive_device));
                ++merged;
                const auto now = std::chrono::steady_clock::now();
                // At most one warning every ten seconds, counting the merges since the previous
                // warning.
                if (now - merged_report_time >= std::chrono::seconds(10)) {
                    OSTREL_WARN("vault backlog at its bound({}): {} updates merged into waiting ones", backlog.size(),
                                merged - merged_reported);
                    merged_reported = merged;
                    merged_report_time = now;
                }
                // No task is posted, because the update merged into is still queued, so a task is
                // already pending.
                return;
            }
        }
        // Set before push_back, so it is the index the new change receives, and a later update
        // merges into it there.
        waiting_update[next.serial] = backlog.size();
    } else {
        // An add or a remove ends merging into earlier updates for that serial, so no update is
        // moved across it.
        waiting_update.erase(next.serial);
    }
    backlog.push_back(std::move(next));
    // Only the first change of a list posts a task; later ones are applied with it once
    // apply_backlog takes the list.
    if (!backlog_posted) {
        backlog_posted = true;
        asio::post(executor, [self = std::move(self)] { self->apply_backlog(); });
    }
}

void manager::apply_backlog() {
    std::vector<change> batch;
    {
        std::lock_guard<std::mutex> lock(backlog_mutex);
        // After the swap and the flag reset, a new enqueue starts a fresh list and posts its own
        // task, which runs after this one.
        batch.swap(backlog);
        waiting_update.clear();
        backlog_posted = false;
    }
    for (auto& next : batch) {
        switch (next.what) {
        case change::kind::add:
            add_impl(next.serial, next.interface, next.model, std::move(next.device), std::move(next.product),
                     std::move(next.exhaustive_device), std::move(next.exhaustive_product));
            // Connections and disconnections go out at once, as they did
            // before updates were collected.
            flush_sinks();
            break;
        case change::kind::remove:
            remove_impl(next.serial, next.interface);
            flush_sinks();
            break;
        // Update messages collect until the end of the batch, or until the next add or remove
        // flushes them together with its own.
        case change::kind::update: update_impl(next.serial, next.interface, next.device, next.exhaustive_device); break;
        }
    }
    flush_sinks();
    std::lock_guard<std::mutex> lock(backlog_mutex);
    // The batch, with its moved-from documents, is freed by the next enqueue rather than on the
    // vault thread.
    spent.push_back(std::move(batch));
}

void manager::flush_sinks() {
    if (!mqtt_out.empty()) {
        // std::exchange hands over the collected messages and leaves the list empty for the next
        // batch.
        mqtt_sink.publish(std::exchange(mqtt_out, {}));
    }
    if (!ws_out.empty()) {
        ws_sink.send(std::exchange(ws_out, {}));
    }
}

void manager::add_impl(const std::string& serial, const std::string& interface, const std::string& model,
                       nlohmann::json device, nlohmann::json product, nlohmann::json exhaustive_device,
                       nlohmann::json exhaustive_product) {
    const auto binding = find_or(device_interface, serial, std::string{});
    const bool same = binding == interface;
    // A device seen on a new interface is first removed from the old one, which queues its
    // disconnection before the connection messages below.
    if (!binding.empty() && !same) {
        OSTREL_INFO("device({}) re-appearing on interface({}), evicting from interface({})", serial, interface,
                    binding);
        remove_impl(serial, binding);
    }

    // The bindings are stored even when family_of then rejects the interface.
    store(device_interface, serial, interface);
    store(serial_to_model, serial, model);
    store(exhaustive_device_interface, serial, interface);

    family fam;
    if (!family_of(interface, fam)) {
        return;
    }
    OSTREL_INFO("added device({}) on interface({})", serial, interface);

    const auto count = find_or(*fam.model_count, model, std::uint64_t{0});
    // A repeated add on the same interface replaces the entries but does not count the device
    // twice. `count` is the value from before any increment, so the log below fires only for a
    // model's first device.
    if (!same) {
        store(*fam.model_count, model, count + 1);
    }

    // The product entries are replaced on every add, so the documents from the latest add of a
    // model are kept.
    auto stored_product = std::make_shared<entry>(model, std::move(product));
    auto stored_exhaustive_product = std::make_shared<entry>(model, std::move(exhaustive_product));
    if (fam.products != nullptr) {
        store(*fam.products, model, stored_product);
    }
    store(*fam.exhaustive_products, model, stored_exhaustive_product);

    if (count == 0) {
        switch (fam.kind) {
        case family_kind::usb: OSTREL_INFO("added usb product model({})", model); break;
        case family_kind::network: OSTREL_INFO("added brindlow product model({})", model); break;
        case family_kind::hub: OSTREL_INFO("added brindlow hub product model({})", model); break;
        }
    }

    if (fam.devices != nullptr) {
        auto stored = std::make_shared<entry>(serial, std::move(device));
        std::lock_guard<std::mutex> lock(fam.devices->mutex);
        drop_view(*fam.devices);
        fam.devices->value[serial] = stored;
        // Messages are queued only when the MQTT sink has a publish function.
        if (mqtt_sink.publish) {
            namespace mu = ostrel::gateway::mqtt::utils;
            add_message(mqtt_out, mu::make_connected_message, stored->document());
            add_message(mqtt_out, mu::make_meta_message, stored->document());
            add_message(mqtt_out, mu::make_values_message, stored->document());
        }
    }
    {
        auto stored = std::make_shared<entry>(serial, std::move(exhaustive_device));
        std::lock_guard<std::mutex> lock(fam.exhaustive_devices->mutex);
        drop_view(*fam.exhaustive_devices);
        fam.exhaustive_devices->value[serial] = stored;
        if (ws_sink.send) {
            nlohmann::json event;
            // The add event pairs the exhaustive device with the exhaustive product stored just
            // above.
            ostrel::gateway::ws::events::add_event(event, std::chrono::system_clock::now(), stored->document(),
                                                   stored_exhaustive_product->document());
            ws_out.push_back(shared_text(event));
        }
    }
}

void manager::remove_impl(const std::string& serial, const std::string& interface) {
    family fam;
    if (!bound_family(change::kind::remove, serial, interface, fam)) {
        return;
    }

    // Members are erased by key: a serial is a member name, never a path.
    if (fam.devices != nullptr) {
        std::lock_guard<std::mutex> lock(fam.devices->mutex);
        auto& devices = fam.devices->value;
        const auto it = devices.find(serial);
        if (it == devices.end()) {
            OSTREL_TRACE("cannot remove: device({}) not found", serial);
            // A serial missing from the devices document ends the removal here, leaving the
            // exhaustive entry, the bindings and the model count as they were.
            return;
        }
        if (mqtt_sink.publish) {
            // The disconnection message is built from the stored document before that document is
            // erased.
            add_message(mqtt_out, ostrel::gateway::mqtt::utils::make_disconnected_message, it->second->document());
        }
        drop_view(*fam.devices);
        devices.erase(it);
        OSTREL_INFO("removed device({}) on interface({})", serial, interface);
    }
    {
        std::lock_guard<std::mutex> lock(fam.exhaustive_devices->mutex);
        auto& devices = fam.exhaustive_devices->value;
        const auto it = devices.find(serial);
        if (it == devices.end()) {
            OSTREL_TRACE("cannot remove: device({}) not found", serial);
            return;
        }
        if (ws_sink.send) {
            nlohmann::json event;
            ostrel::gateway::ws::events::remove_event(event, std::chrono::system_clock::now(), it->second->document());
            ws_out.push_back(shared_text(event));
        }
        drop_view(*fam.exhaustive_devices);
        devices.erase(it);
        if (fam.kind == family_kind::hub) {
            OSTREL_INFO("removed exhaustive brindlow hub device({}) on interface({})", serial, interface);
        } else {
            OSTREL_INFO("removed exhaustive device({}) on interface({})", serial, interface);
        }
    }

    // The model comes from serial_to_model. Without an entry there, the count of the empty model
    // name is read.
    const auto model = find_or(serial_to_model, serial, std::string{});
    const auto count = find_or(*fam.model_count, model, std::uint64_t{0});
    // For example, a count of 1 drops to 0 and removes the model's products, a count of 3 becomes
    // 2, and a count of 0 is only logged. A zero count stays stored as a key.
    if (count == 1) {
        store(*fam.model_count, model, std::uint64_t{0});
        if (fam.products != nullptr) {
            erase_key(*fam.products, model);
        }
        erase_key(*fam.exhaustive_products, model);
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

    // The bindings go last, after the entries and counts that were found through them.
    erase_key(serial_to_model, serial);
    erase_key(device_interface, serial);
    erase_key(exhaustive_device_interface, serial);
}

void manager::update_impl(const std::string& serial, const std::string& interface, const nlohmann::json& patch,
                          const nlohmann::json& exhaustive_patch) {
    family fam;
    if (!bound_family(change::kind::update, serial, interface, fam)) {
        return;
    }
    // Hub updates are dropped here; hubs are only added and removed.
    if (fam.kind == family_kind::hub) {
        return;
    }

    {
        std::lock_guard<std::mutex> lock(fam.devices->mutex);
        auto& devices = fam.devices->value;
        const auto it = devices.find(serial);
        if (it == devices.end()) {
            OSTREL_TRACE("cannot update: device({}) not found", serial);
            return;
        }
        drop_view(*fam.devices);
        // The cached view was dropped first, so readers rebuild from the patched entry that now
        // fills the slot.
        it->second = patched(std::move(it->second), patch);
        if (mqtt_sink.publish) {
            auto& kept = *it->second->kept;
            // The values layout is built once and kept with the entry. While it cannot be built,
            // it is tried again on each update and no values message goes out.
            if (!kept.values_ready) {
                kept.values_ready = ostrel::gateway::mqtt::utils::make_values_layout(kept.values,
                                                                                     it->second->document());
            }
            if (kept.values_ready) {
                std::string payload;
                ostrel::gateway::mqtt::utils::write_values(payload, kept.values);
                mqtt_out.push_back({kept.values.topic, std::move(payload)});
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(fam.exhaustive_devices->mutex);
        auto& devices = fam.exhaustive_devices->value;
        // A device missing from the exhaustive document is skipped without a log, unlike in the
        // devices document above.
        if (const auto it = devices.find(serial); it != devices.end()) {
            drop_view(*fam.exhaustive_devices);
            it->second = patched(std::move(it->second), exhaustive_patch);
            if (ws_sink.send) {
                const auto& device = it->second->document();
                auto& kept = *it->second->kept;
                const auto now = std::chrono::system_clock::now();
                // With a channels layout, the event's channels text comes from the kept pieces,
                // rewriting only the stale ones. A document with no channels object gets the full
                // update text each time.
                if (kept.channels.ready || lay_out_channels(kept.channels, device)) {
                    ws_out.push_back(std::make_shared<const std::string>(
                        ostrel::gateway::ws::events::update_value_text(now, device, channels_text(kept.channels))));
                } else {
                    ws_out.push_back(std::make_shared<const std::string>(
                        ostrel::gateway::ws::events::update_value_text(now, device)));
                }
            }
        }
    }
    OSTREL_TRACE("updated device({}) on interface({})", serial, interface);
}

void manager::replay(asio::any_io_executor target, sink_function sink) {
    // Runs on `target`, not the vault thread. The replay functions read the documents only through
    // snapshots taken under their locks.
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
    // Groups are replayed in this order: usb, hub, then network. Each group pairs exhaustive
    // devices with exhaustive products.
    const std::array<std::pair<const entry_document*, const entry_document*>, 3> pairs{{
        {&exhaustive_usb_devices, &exhaustive_usb_products},
        {&exhaustive_brindlow_hub_devices, &exhaustive_brindlow_hub_products},
        {&exhaustive_brindlow_devices, &exhaustive_brindlow_products},
    }};
    for (std::size_t group = 0; group < pairs.size(); ++group) {
        // Devices and products are snapshotted separately, so a change between the two can leave a
        // device without its product, and such a device is skipped below.
        const auto devices = snapshot_of(*pairs[group].first);
        const auto products = snapshot_of(*pairs[group].second);
        for (const auto& [serial, stored] : devices) {
            const auto& device = stored->document();
            // The product is found through the device document's own "/model" member, not through
            // serial_to_model.
            const auto model = ostrel::common::json::get_string(device, "/model", "");
            const auto product = products.find(model);
            if (product == products.end()) {
                switch (group) {
                case 0: OSTREL_WARN("replay: skipping usb device({}) - no product for model({})", serial, model); break;
                case 1:
                    OSTREL_WARN("replay: skipping brindlow hub({}) - no product for model({})", serial, model);
                    break;
                default:
                    OSTREL_WARN("replay: skipping brindlow device({}) - no product for model({})", serial, model);
                    break;
                }
                continue;
            }
            nlohmann::json event;
            ostrel::gateway::ws::events::add_event(event, now, device, product->second->document());
            // One add event per device, handed to the sink as a JSON value rather than as shared
            // text.
            sink(event);
        }
    }
}

} // namespace ostrel::gateway::vault
