#pragma once

// The in-memory store of every published device and product. Device sources
// change it through their vault handle (changes are applied one at a time on
// the vault's own executor); routes read snapshots of its documents on their
// own threads; every change is fanned out to the MQTT and WebSocket sinks.

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "ostrel/gateway/mqtt/handle.hpp"
#include "ostrel/gateway/ws/handle.hpp"

namespace ostrel::gateway::vault {

// A named value guarded by its own mutex; every read and change holds it.
template <typename T>
struct document {
    explicit document(std::string label, T initial = T{}) : name(std::move(label)), value(std::move(initial)) {}

    document(const document&) = delete;
    document& operator=(const document&) = delete;

    T copy() const {
        std::lock_guard<std::mutex> lock(mutex);
        return value;
    }

    void replace(T next) {
        std::lock_guard<std::mutex> lock(mutex);
        value = std::move(next);
    }

    const std::string name;
    T value;
    mutable std::mutex mutex;
};

// One stored device or product document. Readers share it through a
// snapshot and never see it change: the vault changes a document in place only
// while no snapshot holds it, and otherwise stores a changed copy. The compact
// texts are built on first use and then served to every later reader.
class entry {
public:
    entry(std::string key, nlohmann::json document);

    entry(const entry&) = delete;
    entry& operator=(const entry&) = delete;
    ~entry();

    // The serial number or model key the document is stored under.
    const std::string key;

    const nlohmann::json& document() const { return doc; }

    // `"<key>":<document>`, compact, invalid UTF-8 replaced.
    const std::string& member_text() const;

    // The compact measurement object of a device document; empty when it has
    // none (no serial or no channel list).
    const std::string& measurement_text() const;

    // For the vault only, while it holds the one reference: takes the document out.
    nlohmann::json release() { return std::move(doc); }

    // For the vault only: what it keeps with the document while it changes
    // it in place (what the paths of its patches name, how its sink messages
    // are laid out). Moves with the document; a copied or rebuilt document
    // starts without.
    struct in_place;
    std::unique_ptr<in_place> kept;

private:
    nlohmann::json doc;
    mutable std::once_flag member_once;
    mutable std::once_flag measurement_once;
    mutable std::string member;
    mutable std::string measurement;
};

// Key -> snapshot, in ascending key order (the order of a JSON object's members).
using snapshot = std::map<std::string, std::shared_ptr<const entry>>;

// The entries of a kind in ascending key order: one allocation, so that
// taking and dropping one is cheap for the reader and the vault alike.
using entry_list = std::vector<std::shared_ptr<const entry>>;

// A deep copy of the entries' documents as one JSON object, keyed as stored.
nlohmann::json copy_of(const entry_list& entries);

// The documents of one kind as every reader sees them until the next change,
// shared instead of copied per reader, with the texts that readers put
// together from them kept for later readers of the same view.
class view {
public:
    static constexpr std::size_t slots = 4;

    explicit view(entry_list entries_) : entries(std::move(entries_)) {}

    view(const view&) = delete;
    view& operator=(const view&) = delete;

    const entry_list entries;

    // The entry stored under `key`, or null.
    const entry* find(std::string_view key) const;

    // The text in `slot` (below `slots`): made by `make` on first use, the
    // same text for every later call; each slot is meant for one kind of text.
    // Shared on its own, so that a reply still being sent holds no entry.
    template <typename Make>
    const std::shared_ptr<const std::string>& text(std::size_t slot, Make&& make) const {
        std::call_once(once[slot], [&] { texts[slot] = std::make_shared<const std::string>(make(entries)); });
        return texts[slot];
    }

private:
    mutable std::array<std::once_flag, slots> once;
    mutable std::array<std::shared_ptr<const std::string>, slots> texts;
};

class manager : public std::enable_shared_from_this<manager> {
public:
    using sink_function = std::function<void(const nlohmann::json&)>;

    // executor: the "vault Json thread"; service_name and config never change afterwards.
    manager(asio::any_io_executor executor, const std::string& service_name, nlohmann::json config);

    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;
    ~manager() = default;

    // Ten default unit codes in category order (0xFF keeps the sensor's own
    // unit), then the MQTT and WebSocket managers. The vault reaches them only
    // through handles (a publish or send function and an owning reference), so
    // any manager type with publish(topic, payload) / send(shared event text)
    // will do; one with publish(message list) / send(event list) gets each
    // list of messages in one call.
    template <typename MqttManager, typename WsManager>
    bool init(std::uint8_t temperature, std::uint8_t pressure, std::uint8_t frequency, std::uint8_t voltage,
              std::uint8_t current, std::uint8_t power, std::uint8_t length, std::uint8_t concentration,
              std::uint8_t relative_humidity, std::uint8_t light_intensity, std::shared_ptr<MqttManager> mqtt,
              std::shared_ptr<WsManager> ws) {
        return init_impl({temperature, pressure, frequency, voltage, current, power, length, concentration,
                          relative_humidity, light_intensity},
                         ostrel::gateway::mqtt::handle::manager(std::move(mqtt)),
                         ostrel::gateway::ws::handle::manager(std::move(ws)));
    }

    // 0xFE for a unit without category, else the category's default (0xFF:
    // keep the sensor's unit). Lock-free, callable from any thread.
    std::uint8_t get_default_unit(std::uint8_t unit) const;

    // Deep copies, built from a snapshot outside the document's lock.
    nlohmann::json get_usb_devices() const;
    nlohmann::json get_brindlow_devices() const;
    nlohmann::json get_exhaustive_usb_devices() const;
    nlohmann::json get_usb_products() const;
    nlohmann::json get_brindlow_products() const;
    nlohmann::json get_exhaustive_usb_products() const;

    // Snapshots: the document's lock is held only to copy its pointers.
    snapshot get_usb_device_snapshot() const;
    snapshot get_brindlow_device_snapshot() const;
    snapshot get_usb_product_snapshot() const;
    snapshot get_brindlow_product_snapshot() const;

    // Views: one per change of the kind, shared by the readers in between.
    std::shared_ptr<const view> get_usb_device_view() const;
    std::shared_ptr<const view> get_brindlow_device_view() const;
    std::shared_ptr<const view> get_usb_product_view() const;
    std::shared_ptr<const view> get_brindlow_product_view() const;

    // Changes waiting for the vault thread. Past `backlog_bound` waiting
    // changes, an update of a device that already has one waiting is merged
    // into it (the newest value of each path wins) instead of queued, so the
    // backlog holds at most the bound plus one update per device, plus the
    // adds and removes.
    static constexpr std::size_t backlog_bound = 2048;
    std::size_t backlog_size() const;
    // Updates merged into waiting ones since the vault was made.
    std::uint64_t merged_updates() const;

    // Return at once; applied later on the vault's executor in posting order.
    // Throw std::bad_weak_ptr when no shared pointer owns the vault.
    void add(std::string serial, std::string interface, std::string model, nlohmann::json device,
             nlohmann::json product, nlohmann::json exhaustive_device, nlohmann::json exhaustive_product);
    void remove(std::string serial, std::string interface);
    void update(std::string serial, std::string interface, nlohmann::json patch, nlohmann::json exhaustive_patch);

    // Sends one "add_event" per published device to `sink`, on `executor`.
    void replay(asio::any_io_executor executor, sink_function sink);

    const std::string service_name;
    const nlohmann::json config;

private:
    using entry_map = std::map<std::string, std::shared_ptr<entry>>;
    // Its view is made by the first reader after a change; every change drops
    // it (under the lock) before it touches an entry, so that a view kept
    // between changes does not hold entries that could be patched in place.
    struct entry_document : document<entry_map> {
        using document<entry_map>::document;
        mutable std::shared_ptr<const view> shared;
    };
    using count_document = document<std::map<std::string, std::uint64_t>>;
    using text_document = document<std::map<std::string, std::string>>;

    struct family;

    asio::any_io_executor executor;

    bool init_impl(std::array<std::uint8_t, 10> units, ostrel::gateway::mqtt::handle::manager mqtt,
                   ostrel::gateway::ws::handle::manager ws);

    // One waiting add, remove or update; an update carries its two patches
    // in `device` and `exhaustive_device`.
    struct change {
        enum class kind { add, remove, update } what{kind::update};
        std::string serial;
        std::string interface;
        std::string model;
        nlohmann::json device;
        nlohmann::json product;
        nlohmann::json exhaustive_device;
        nlohmann::json exhaustive_product;
    };

    void enqueue(change next);
    void apply_backlog();
    // Hands the collected messages to the sinks.
    void flush_sinks();

    void add_impl(const std::string& serial, const std::string& interface, const std::string& model,
                  nlohmann::json device, nlohmann::json product, nlohmann::json exhaustive_device,
                  nlohmann::json exhaustive_product);
    void remove_impl(const std::string& serial, const std::string& interface);
    void update_impl(const std::string& serial, const std::string& interface, const nlohmann::json& patch,
                     const nlohmann::json& exhaustive_patch);

    // Sorts an interface name into its family; false, after a warning, for an unknown name.
    bool family_of(const std::string& interface, family& out);
    // The family of a remove or update of `serial` through `interface`; false,
    // after the line that says why, unless `serial` is bound to that interface
    // and it is known.
    bool bound_family(change::kind what, const std::string& serial, const std::string& interface, family& out);
    void replay_all(const sink_function& sink);

    bool initialized{false};

    // backlog_mutex guards every member from `backlog` to `merged_report_time`.
    mutable std::mutex backlog_mutex;
    std::vector<change> backlog;
    // Lists of changes applied, freed by the next producer rather than by
    // the vault thread: their memory comes from the producers' allocators,
    // and freeing it elsewhere costs the vault thread dearly. A list is
    // applied only after a producer posted it, so at most the two last
    // lists wait here.
    std::vector<std::vector<change>> spent;
    // Serial -> index in `backlog` of its waiting update, while nothing else of it waits after.
    std::unordered_map<std::string, std::size_t> waiting_update;
    bool backlog_posted{false};
    std::uint64_t merged{0};
    std::uint64_t merged_reported{0};
    std::chrono::steady_clock::time_point merged_report_time{};

    // Each document is guarded by its own `mutex` (document::mutex), held
    // alone, never two at once. After init, only the vault thread changes them.
    // Devices and products: also read on other threads, as snapshots or copies.
    entry_document usb_devices{"vault usb devices"};
    entry_document brindlow_devices{"vault brindlow devices"};
    entry_document exhaustive_usb_devices{"vault exhaustive usb devices"};
    entry_document exhaustive_brindlow_devices{"vault exhaustive brindlow devices"};
    entry_document usb_products{"vault usb products"};
    entry_document brindlow_products{"vault brindlow products"};
    entry_document exhaustive_usb_products{"vault exhaustive usb products"};
    entry_document exhaustive_brindlow_products{"vault exhaustive brindlow products"};
    entry_document exhaustive_brindlow_hub_devices{"vault exhaustive brindlow hub devices"};
    entry_document exhaustive_brindlow_hub_products{"vault exhaustive brindlow hub products"};
    // Counts and texts: vault thread only, so their locks are never contended.
    count_document usb_model_count{"vault usb model count"};
    count_document brindlow_model_count{"vault brindlow model count"};
    count_document brindlow_hub_model_count{"vault brindlow hub model count"};
    text_document serial_to_model{"vault serial to model"};
    text_document device_interface{"vault device interface"};
    text_document exhaustive_device_interface{"vault exhaustive device interface"};

    // Categories 1..10: temperature, pressure, frequency, voltage, current,
    // power, length, concentration, relative humidity, light intensity.
    std::array<std::atomic<std::uint8_t>, 10> default_units;

    // Set by init. The messages of the changes applied are collected (vault
    // thread only) and handed to each sink as one list when the waiting
    // changes are applied, or sooner after an add or remove: one wake-up of
    // a sink's thread per list, not per message.
    ostrel::gateway::mqtt::handle::manager mqtt_sink;
    ostrel::gateway::ws::handle::manager ws_sink;
    std::vector<ostrel::gateway::mqtt::handle::message> mqtt_out;
    ostrel::gateway::ws::handle::event_list ws_out;
    std::vector<std::function<void(const sink_function&)>> replay_functions;
};

} // namespace ostrel::gateway::vault
