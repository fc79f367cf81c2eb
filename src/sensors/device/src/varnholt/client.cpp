/*
 * Keeps one TCP connection to a hub address and publishes the hub and its devices into the vault.
 * init must run once on a shared_ptr-owned client, and start comes after it. On connect, a hello
 * is sent and pings begin; the hello reply can reject the client or make it stand by; the list
 * reply queues new serials, which are subscribed one reply at a time. When the queue empties, the
 * client turns ready, starts polling data and publishes the hub. Each data reply refreshes the
 * values and patches the device documents. stop resets all per-connection state, can withdraw the
 * published documents, and then runs the stopped hook.
 */
#include "ostrel/device/varnholt/client.hpp"

#include <cstring>
#include <functional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/common/recurrent_timer.hpp"
#include "ostrel/device/varnholt/address.hpp"
#include "ostrel/protocol/calibration.hpp"
#include "ostrel/protocol/point.hpp"
#include "ostrel/varnholt/tcp/client.hpp"
#include "ostrel/varnholt/utils.hpp"

namespace ostrel::device::varnholt {

namespace responses = ostrel::varnholt::responses;
using ostrel::varnholt::utils::brindlow_interface;
using ostrel::varnholt::utils::from_fixed_serial;
using ostrel::varnholt::utils::varnholt_interface;

namespace {

// Runs handler (a member function or a lambda taking the client first) while
// the client exists. The TCP client keeps only weak references, so a client
// released by the manager is not kept alive by its own connection's handlers.
template <typename Handler>
auto weak_handler(const std::shared_ptr<client>& self, Handler handler) {
    return [weak = std::weak_ptr<client>(self), handler](const auto&... args) {
        // A call that arrives after the client is gone is dropped without effect, and its
        // arguments go to the handler as const references.
        if (const auto strong = weak.lock()) {
            std::invoke(handler, *strong, args...);
        }
    };
}

} // namespace

// Neither timer runs yet: on_connect starts the ping timer, and subscribe_next starts the data
// timer once the client is ready. key is derived from the host and port only.
client::client(asio::any_io_executor executor_, const std::string& host_, std::uint16_t port_,
               std::uint64_t max_number_drifts_, std::chrono::milliseconds min_interval_,
               std::chrono::milliseconds ping_interval_, std::chrono::milliseconds max_pong_response_timeout_,
               std::chrono::milliseconds data_interval_, double sea_level_pressure_)
    : tcp_client(std::make_shared<ostrel::varnholt::tcp::client>(executor_, host_, port_)),
      host(host_),
      port(port_),
      key(address_key(host_, port_)),
      max_pong_response_timeout(max_pong_response_timeout_),
      sea_level_pressure(sea_level_pressure_),
      pong_timer(executor_),
      // The timers call back through a plain pointer: stop ends their calls, and the destructor stops.
      ping_timer(std::make_shared<ostrel::common::recurrent_timer>(executor_, "varnholt ping timeout",
                                                                   max_number_drifts_, ping_interval_, min_interval_,
                                                                   false, [this] { on_ping_tick(); })),
      data_timer(std::make_shared<ostrel::common::recurrent_timer>(executor_, "varnholt data", max_number_drifts_,
                                                                   data_interval_, min_interval_, false,
                                                                   [this] { on_data_tick(); })) {
    // A hub that stops reading is dropped as soon as one that stops answering would be.
    tcp_client->set_write_limits(ostrel::varnholt::tcp::client::default_max_queued_bytes, max_pong_response_timeout);
}

// stop returns at once when the client is not started, so the timers are stopped here as well,
// whatever the state, before the callbacks that hold this can outlive the object.
client::~client() {
    stop(false);
    ping_timer->stop();
    data_timer->stop();
}

// One-shot: a second call returns false and keeps the first vault handle. shared_from_this in
// init_callbacks requires that a shared_ptr already owns this client.
bool client::init(ostrel::device::vault::handle::manager vault_handle) {
    if (initialized) {
        return false;
    }
    vault = std::move(vault_handle);
    init_callbacks();
    initialized = true;
    return true;
}

// Each handler drops the response arguments that the client does not use, such as the leading one
// in every lambda below.
void client::init_callbacks() {
    const auto self = shared_from_this();
    tcp_client->set_connect_callback(weak_handler(self, &client::on_connect));
    tcp_client->set_disconnect_callback(weak_handler(self, &client::on_disconnect));
    tcp_client->set_hello_response_callback(weak_handler(self, &client::on_hello));
    tcp_client->set_list_response_callback(
        weak_handler(self, [](client& c, const auto&, const auto& headers, const auto& names, const auto&,
                              const auto&) { c.on_list(headers, names); }));
    // Each subscribe reply sends the next queued subscription, so at most one is outstanding. When
    // the queue is empty, subscribe_next makes the client ready.
    tcp_client->set_subscribe_response_callback(weak_handler(self, [](client& c, const auto&) {
        if (c.started) {
            c.subscribe_next();
        }
    }));
    tcp_client->set_device_connect_callback(
        weak_handler(self, [](client& c, const auto&, const auto& header, const auto& name, const auto& channels,
                              const auto& calpoints) { c.on_device_connect(header, name, channels, calpoints); }));
    tcp_client->set_device_disconnect_callback(weak_handler(self, &client::on_device_disconnect));
    tcp_client->set_data_response_callback(weak_handler(
        self, [](client& c, const auto&, const auto& devices, const auto& channels) { c.on_data(devices, channels); }));
    tcp_client->set_pong_callback(weak_handler(self, &client::on_pong));
}

// Only the connection is opened here. The hello and the pings follow from on_connect.
bool client::start() {
    if (!initialized) {
        OSTREL_WARN("varnholt client({}): is not initialized", key);
        return false;
    }
    if (started) {
        OSTREL_WARN("varnholt client({}): already started", key);
        return false;
    }
    started = true;
    tcp_client->start();
    OSTREL_INFO("varnholt client({}): started", key);
    return true;
}

// started makes repeated calls harmless. Documents are withdrawn only when keep_documents is false
// and this client published them. A device is removed only while it is marked connected, because
// on_device_disconnect already removed the others. The hub is removed only once ready, because
// publish_hub runs only from that point.
void client::stop(bool keep_documents) {
    if (!started) {
        return;
    }
    started = false;
    pong_pending = false;
    pong_timer.cancel();
    ping_timer->stop();
    data_timer->stop();

    if (!keep_documents && publishing) {
        const auto device_interface = varnholt_interface(hub_serial);
        for (const auto& [serial, reference] : references) {
            const auto known = known_devices.find(serial);
            if (known != known_devices.end() && known->second && vault.remove) {
                vault.remove(serial, device_interface);
            }
        }
        if (ready && vault.remove) {
            const auto hub_interface = brindlow_interface(host, port);
            OSTREL_DEBUG("varnholt client({}): withdrawing hub({}) from interface({})", key, hub_serial, hub_interface);
            vault.remove(hub_serial, hub_interface);
        }
    }
    // The withdrawal above still needs hub_serial, which is cleared only after this.
    tcp_client->stop();

    ready = false;
    // Publishing is the role for the next connection unless the publish role hook on the next
    // hello says otherwise.
    publishing = true;
    hub_serial.clear();
    hub_name.clear();
    protocol = version_maj = version_min = version_rev = 0;
    pending_subscriptions.clear();
    known_devices.clear();
    references.clear();
    OSTREL_INFO("varnholt client({}): stopped", key);
    // The hook runs after every field is reset, so it sees a fully stopped client.
    if (stopped_hook) {
        // A copy: the hook may replace the hooks of this client.
        const auto hook = stopped_hook;
        hook();
    }
}

void client::set_publish_role_hook(std::function<publish_role(const std::string&)> hook) {
    publish_role_hook = std::move(hook);
}
void client::set_ready_hook(std::function<void()> hook) { ready_hook = std::move(hook); }
void client::set_stopped_hook(std::function<void()> hook) { stopped_hook = std::move(hook); }

std::string client::peer_address() const { return tcp_client->peer_address(); }
std::string client::local_address() const { return tcp_client->local_address(); }

void client::request_list() {
    if (started) {
        tcp_client->send_list();
    }
}

// The hello reply drives on_hello, which in turn requests the device list.
void client::on_connect() {
    if (!started) {
        return;
    }
    OSTREL_DEBUG("varnholt client({}): connected - peer({}) local({}) - sending hello", key, tcp_client->peer_address(),
                 tcp_client->local_address());
    tcp_client->send_hello(1, 1);
    ping_timer->start();
}

// Every disconnect, whatever its cause, withdraws the published documents.
void client::on_disconnect() {
    OSTREL_INFO("varnholt client({}): disconnected", key);
    stop(false);
}

// Only one ping is outstanding at a time, and on_pong never moves pong_deadline back. So pings are
// spaced at least the pong timeout apart: with a 1000 ms interval and a 3000 ms timeout, the two
// ticks after a ping are skipped and the next one is sent about 3 s later.
void client::on_ping_tick() {
    if (!started) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (pong_deadline > now) {
        OSTREL_DEBUG("waiting for timeout to finish before sending new ping");
        return;
    }
    pong_deadline = now + max_pong_response_timeout;
    pong_timer.expires_at(pong_deadline);
    pong_pending = true;
    // The completion holds a shared_ptr, so the client lives until the wait either fires or is
    // cancelled.
    pong_timer.async_wait([self = shared_from_this()](const std::error_code& error) {
        // A pong that arrived while this completion was queued has cleared the pending mark.
        if (error || !self->pong_pending) {
            return;
        }
        self->pong_pending = false;
        OSTREL_WARN("varnholt client({}): pong timeout ({}ms) reached - stopping", self->key,
                    self->max_pong_response_timeout.count());
        self->stop(false);
    });
    tcp_client->send_ping();
}

// Cancelling ends the wait with an error, and the timeout branch then returns without stopping.
void client::on_pong() {
    if (pong_pending) {
        pong_pending = false;
        pong_timer.cancel();
    }
}

// Without a role hook, publishing keeps its current value, which stop resets to true. A reject
// stops the client before any list request is sent.
void client::on_hello(const responses::hello_payload& payload, const std::string& name) {
    if (!started) {
        return;
    }
    protocol = payload.protocol;
    version_maj = payload.version_maj;
    version_min = payload.version_min;
    version_rev = payload.version_rev;
    hub_serial = from_fixed_serial(payload.serial);
    hub_name = name;
    OSTREL_INFO("varnholt client({}): hello response - protocol({}) version_maj({}) version_min({}) version_rev({})  "
                "serial({}) name({})",
                key, protocol, version_maj, version_min, version_rev, hub_serial, hub_name);
    if (publish_role_hook) {
        const auto role = publish_role_hook(hub_serial);
        if (role == publish_role::reject) {
            OSTREL_INFO("varnholt client({}): rejected for hub({}) - stopping", key, hub_serial);
            stop(false);
            return;
        }
        publishing = role == publish_role::publish;
        if (!publishing) {
            OSTREL_INFO("varnholt client({}): standing by for hub({})", key, hub_serial);
        }
    }
    // The list is requested only if the client is still started after the role hook has run.
    if (started) {
        tcp_client->send_list();
    }
}

// Serials already in known_devices, whether connected or not, are not queued again. A missing name
// is logged as empty when names is shorter than headers.
void client::on_list(const std::vector<responses::list_device_header_block_payload>& headers,
                     const std::vector<std::string>& names) {
    if (!started) {
        return;
    }
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const auto serial = from_fixed_serial(headers[i].serial);
        if (known_devices.count(serial) == 0) {
            OSTREL_INFO("varnholt client({}): found serial({}) name({})", key, serial,
                        i < names.size() ? names[i] : std::string());
            pending_subscriptions.insert(serial);
        }
    }
    // This is called even when nothing new was queued, so a hub that lists no new device still
    // becomes ready.
    subscribe_next();
}

// With serials A and B queued, A is sent here, the reply to A sends B, and the reply to B finds
// the queue empty. The ready block below then runs once per connection, because ready stays true
// until stop.
void client::subscribe_next() {
    if (!pending_subscriptions.empty()) {
        const auto serial = *pending_subscriptions.begin();
        pending_subscriptions.erase(pending_subscriptions.begin());
        tcp_client->send_subscribe(serial);
        return;
    }
    if (ready) {
        return;
    }
    ready = true;
    data_timer->start();
    if (publishing) {
        publish_hub();
    } else {
        OSTREL_DEBUG("varnholt client({}): ready as standby for hub({}) - publishing nothing", key, hub_serial);
    }
    if (ready_hook) {
        ready_hook();
    }
}

// Data is polled only after every listed device has been subscribed.
void client::on_data_tick() {
    if (started && ready) {
        tcp_client->send_data();
    }
}

// The hub goes in first. Then each connected device that has a reference is added again, which
// covers devices that connected before the hub was published.
void client::publish_hub() {
    nlohmann::json device;
    nlohmann::json exhaustive_device;
    nlohmann::json product;
    nlohmann::json exhaustive_product;
    make_hub_document(device, exhaustive_device);
    make_hub_product_document(product, exhaustive_product);
    const auto hub_interface = brindlow_interface(host, port);
    OSTREL_DEBUG("varnholt client({}): publishing hub({}) on interface({}) - {}", key, hub_serial, hub_interface,
                 exhaustive_device.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const auto model = ostrel::common::json::get_string(device, "/model", "");
    vault.add(hub_serial, hub_interface, model, std::move(device), std::move(product), std::move(exhaustive_device),
              std::move(exhaustive_product));
    for (const auto& [serial, connected] : known_devices) {
        if (connected && references.count(serial) != 0) {
            add_device_to_vault(serial);
        }
    }
}

// The device interface is derived from hub_serial, so the hub's hello must already have set it.
void client::add_device_to_vault(const std::string& serial) {
    nlohmann::json device;
    nlohmann::json exhaustive_device;
    nlohmann::json product;
    nlohmann::json exhaustive_product;
    make_device_document(serial, device, exhaustive_device);
    make_product_document(serial, product, exhaustive_product);
    const auto model = ostrel::common::json::get_string(device, "/model", "");
    vault.add(serial, varnholt_interface(hub_serial), model, std::move(device), std::move(product),
              std::move(exhaustive_device), std::move(exhaustive_product));
}

// Every channel gets the same calibration flag, taken from the header. The second call builds the
// updaters for the uncalibrated values; the types it yields are the same ones and are thrown away,
// and its virtual_flags overwrite those of the first call and are not kept either.
void client::prepare_virtual_channels(device_reference& r) const {
    const std::vector<bool> flags(
        r.channel_types.size(), ostrel::varnholt::has_flag(r.header.flags, ostrel::varnholt::calibration_points_flag));
    std::vector<bool> virtual_flags;
    ostrel::protocol::init_virtual_channels(r.channel_types, flags, r.values, r.virtual_types, virtual_flags,
                                            r.virtual_values, r.virtual_updaters, sea_level_pressure);
    std::vector<ostrel::protocol::channel_type> unused_types;
    ostrel::protocol::init_virtual_channels(r.channel_types, flags, r.uncalibrated_values, unused_types, virtual_flags,
                                            r.virtual_uncalibrated_values, r.virtual_uncalibrated_updaters,
                                            sea_level_pressure);
}

// A device that connects again replaces its earlier reference, values included. It is added to the
// vault while publishing even before the client is ready.
void client::on_device_connect(const responses::device_header_block_payload& header, const std::string& name,
                               const std::vector<responses::device_channel_block_payload>& channels,
                               const std::vector<responses::device_calpoints_payload>& calpoints) {
    if (!started) {
        return;
    }
    const auto serial = from_fixed_serial(header.serial);
    OSTREL_INFO("varnholt client({}): device connected serial({}) name({})", key, serial, name);
    known_devices[serial] = true;
    device_reference reference;
    reference.product = name;
    for (const auto& channel : channels) {
        reference.channel_types.push_back(channel.channel_type);
    }
    reference.calpoints = calpoints;
    reference.header = header;
    add_reference(serial, std::move(reference));
    if (publishing) {
        add_device_to_vault(serial);
    }
}

// Both value lists match channel_types in length, which on_data and make_value_patches rely on.
// The virtual channels are prepared on the stored map entry, after the values are set.
void client::add_reference(const std::string& serial, device_reference reference) {
    // Every channel starts as six zero bytes: a float 0 without unit.
    const auto zero = ostrel::protocol::quantity::from_float(ostrel::protocol::unit::raw, 0.0f);
    reference.values.assign(reference.channel_types.size(), zero);
    reference.uncalibrated_values.assign(reference.channel_types.size(), zero);
    auto& stored = references[serial];
    stored = std::move(reference);
    prepare_virtual_channels(stored);
}

// The identity is set without a hello: the revision, the name and the protocol keep their values.
void client::set_hub_identity(const std::string& serial, std::uint8_t major, std::uint8_t minor) {
    hub_serial = serial;
    version_maj = major;
    version_min = minor;
}

// The reference is kept, but since the device is marked disconnected, publish_hub does not add it
// back and stop does not remove it again.
void client::on_device_disconnect(const responses::device_disconnect_payload& payload) {
    if (!started) {
        return;
    }
    const auto serial = from_fixed_serial(payload.serial);
    OSTREL_INFO("varnholt client({}): device disconnected serial({})", key, serial);
    known_devices[serial] = false;
    if (publishing) {
        vault.remove(serial, varnholt_interface(hub_serial));
    }
}

// Device blocks and channel lists pair up by index, and the shorter list bounds the loop: 3 device
// blocks with 2 channel lists leave the third device unread. Each known device gets its raw
// values, its calibrated values, its virtual channels recomputed and one vault update.
void client::on_data(const std::vector<responses::data_device_block_payload>& devices,
                     const std::vector<std::vector<responses::data_channel_block_payload>>& channels) {
    if (!started || !ready || !publishing) {
        return;
    }
    const auto device_interface = varnholt_interface(hub_serial);
    for (std::size_t d = 0; d < devices.size() && d < channels.size(); ++d) {
        const auto serial = from_fixed_serial(devices[d].serial);
        const auto found = references.find(serial);
        if (found == references.end()) {
            // Nothing was published for a device the hub never described.
            continue;
        }
        auto& r = found->second;
        const bool calibrated = ostrel::varnholt::has_flag(r.header.flags, ostrel::varnholt::calibration_points_flag);
        const auto& blocks = channels[d];
        // The hub's description and its data block may disagree in length; read neither beyond its end.
        for (std::size_t c = 0; c < r.values.size() && c < blocks.size(); ++c) {
            ostrel::protocol::quantity q;
            // The same six bytes in the same layout; the cast only quiets g++ about quantity's member defaults.
            static_assert(sizeof(q) == sizeof(blocks[c]) && std::is_trivially_copyable_v<ostrel::protocol::quantity>);
            std::memcpy(static_cast<void*>(&q), &blocks[c], sizeof q);
            r.uncalibrated_values[c] = q;
            r.values[c] = q;
            // A channel past the end of calpoints keeps its raw value as its calibrated value.
            if (calibrated && c < r.calpoints.size()) {
                const auto& b = r.calpoints[c];
                const ostrel::protocol::points set{ostrel::protocol::point::from_words(b.x0, b.y0),
                                                   ostrel::protocol::point::from_words(b.x1, b.y1),
                                                   ostrel::protocol::point::from_words(b.x2, b.y2)};
                r.values[c] = ostrel::protocol::apply_user_calibration(q, set);
            }
        }
        // The updaters run after every real channel is filled, so a computed channel sees this
        // block's values.
        for (const auto& update : r.virtual_uncalibrated_updaters) {
            update(r.uncalibrated_values, r.virtual_uncalibrated_values);
        }
        for (const auto& update : r.virtual_updaters) {
            update(r.values, r.virtual_values);
        }
        nlohmann::json patch;
        nlohmann::json exhaustive_patch;
        make_value_patches(serial, patch, exhaustive_patch);
        vault.update(serial, device_interface, std::move(patch), std::move(exhaustive_patch));
    }
}

} // namespace ostrel::device::varnholt
