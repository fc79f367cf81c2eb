/*
 * Runs the client side of the hub connections on one executor: a UDP scan and a recurring
 * client-list timer find hub addresses, and make_client opens one client per host:port key. Each
 * client reports back through three hooks: hub arbitration after its hello, a redial pass after it
 * stops, and a claim of the hub when it becomes ready. The bookkeeping maps (clients, hub_owners,
 * hub_standbys, dropped_keys, unconfirmed, failed_attempts, retry_times) are read and changed by
 * that posted work. The required order is init, start, stop: start posts the loading and the first
 * scan, and stop posts shutdown, which releases every client.
 */
#include "ostrel/device/varnholt/manager.hpp"

#include <mutex>
#include <utility>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "ostrel/common/locker.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/common/recurrent_timer.hpp"
#include "ostrel/device/varnholt/address.hpp"
#include "ostrel/gateway/vault/manager.hpp"
#include "ostrel/varnholt/udp/client.hpp"

namespace ostrel::device::varnholt {

namespace {

using std::chrono::milliseconds;

// How long add_client waits for the first arbitration of a manually added address before it drops
// that client and reports failure.
constexpr std::chrono::seconds add_client_timeout{5};

// A zero period would make a timer spin on its minimum gap.
milliseconds positive_period(milliseconds period, const char* name) {
    // Applied to the server detection, client list, ping and data periods only; for example 0ms or
    // -5ms becomes 1ms with a warning, while 250ms is kept. The other durations are stored as
    // given.
    if (period.count() > 0) {
        return period;
    }
    OSTREL_WARN("varnholt manager: {}({}ms) must be positive: using 1ms", name, period.count());
    return milliseconds(1);
}

} // namespace

// The primary clients file is built from the given scope and the secondary one from the opposite
// scope, so both files are known whichever scope is configured. The timers are only created here;
// nothing runs until start.
manager::manager(asio::any_io_executor executor_, std::uint64_t max_number_drifts_, milliseconds min_interval_,
                 std::uint32_t udp_port, milliseconds server_detection_interval, milliseconds client_list_interval_,
                 std::uint32_t reconnect_backoff_factor_, milliseconds reconnect_backoff_max_,
                 milliseconds ping_interval_, milliseconds max_pong_response_timeout_, milliseconds data_interval_,
                 bool enable_udp_scan_, const std::string& clients_file, bool machine_wide, double sea_level_pressure_)
    : executor(std::move(executor_)),
      max_number_drifts(max_number_drifts_),
      min_interval(min_interval_),
      client_list_interval(positive_period(client_list_interval_, "client_list_interval")),
      reconnect_backoff_factor(reconnect_backoff_factor_),
      reconnect_backoff_max(reconnect_backoff_max_),
      ping_interval(positive_period(ping_interval_, "ping_interval")),
      max_pong_response_timeout(max_pong_response_timeout_),
      data_interval(positive_period(data_interval_, "data_interval")),
      enable_udp_scan(enable_udp_scan_),
      sea_level_pressure(sea_level_pressure_),
      primary_clients_file(clients_file_path(clients_file, machine_wide, true)),
      secondary_clients_file(clients_file_path(clients_file, !machine_wide, false)),
      udp_client(std::make_shared<ostrel::varnholt::udp::client>(executor, udp_port)) {
    // Timer callbacks use a plain pointer: the shutdown stops both timers on
    // the executor, and the owner joins it before releasing the manager.
    server_detection_timer = std::make_shared<ostrel::common::recurrent_timer>(
        executor, "varnholt server detection", max_number_drifts,
        positive_period(server_detection_interval, "server_detection_interval"), min_interval, true,
        [this] { on_server_detection(); });
    // Shares the clamped client_list_interval stored above. Both timers stay idle until
    // start_on_executor starts them.
    client_list_timer = std::make_shared<ostrel::common::recurrent_timer>(
        executor, "varnholt client list", max_number_drifts, client_list_interval, min_interval, false,
        [this] { on_client_list(); });
}

manager::~manager() = default;

// Can run only once; a second call returns false and changes nothing. The stored vault handle is
// what make_client passes to every new client's init.
bool manager::init(std::shared_ptr<ostrel::gateway::vault::manager> vault) {
    if (initialized) {
        return false;
    }
    vault_handle = ostrel::device::vault::handle::manager(std::move(vault));
    // A weak reference: the manager owns the UDP client, which keeps this callback.
    udp_client->init([weak = weak_from_this()](const std::string& host, std::uint16_t port, const std::string& name,
                                               const std::string& serial, std::uint8_t devices) {
        if (const auto self = weak.lock()) {
            self->on_discovered(host, port, name, serial, devices);
        }
    });
    initialized = true;
    return true;
}

// Refuses to run before init or while already running. It returns true as soon as the work is
// posted, before the files are loaded or the scan has begun.
bool manager::start() {
    if (!initialized) {
        OSTREL_WARN("varnholt manager is not initialized");
        return false;
    }
    if (running) {
        OSTREL_WARN("varnholt manager is already running");
        return false;
    }
    running = true;
    // The maps belong to the executor: loading and the first scan run there too.
    asio::post(executor, [self = shared_from_this()] { self->start_on_executor(); });
    return true;
}

// The files are loaded before any timer starts, so the first client-list pass already sees the
// persisted addresses. The UDP client and the detection timer start only when scanning is enabled;
// the client list timer always starts.
void manager::start_on_executor() {
    load_clients_files();
    if (enable_udp_scan) {
        udp_client->start();
        server_detection_timer->start();
    }
    client_list_timer->start();
}

// Does nothing when the manager is not running. The posted lambda holds a shared reference, so the
// manager lives until shutdown has run.
void manager::stop() {
    if (!running) {
        return;
    }
    running = false;
    asio::post(executor, [self = shared_from_this()] { self->shutdown(); });
}

// shut_down is set before anything else, so that a make_client call from work queued behind this
// returns null. The timers and the UDP client stop before the clients, so no new address can
// arrive while the clients are released.
void manager::shutdown() {
    shut_down = true;
    server_detection_timer->stop();
    client_list_timer->stop();
    udp_client->stop();
    // A copy: the stopped hooks post work that may look at the map.
    const auto registered = clients;
    for (const auto& [key, c] : registered) {
        c->stop(false);
        // The hooks own the manager; dropping them breaks that cycle.
        c->set_publish_role_hook({});
        c->set_stopped_hook({});
        c->set_ready_hook({});
    }
    // Once the hooks are emptied, clearing the map drops the manager's own references to the
    // clients.
    clients.clear();
    hub_owners.clear();
    dropped_keys.clear();
    hub_standbys.clear();
    unready_sweeps.clear();
    unconfirmed.clear();
    failed_attempts.clear();
    retry_times.clear();
    OSTREL_INFO("varnholt manager stopped");
}

// Returns null when no client is stored under the key.
std::shared_ptr<client> manager::find_client(const std::string& key) const {
    const auto found = clients.find(key);
    return found == clients.end() ? nullptr : found->second;
}

// Returns null, and stores nothing, when the manager is shut down, when a started client already
// holds the key, when the address cap is reached, or when the client's init or start fails. A
// stored client that has not started is replaced by the new one.
std::shared_ptr<client> manager::make_client(const std::string& host, std::uint16_t port, const std::string& label,
                                             role_callback on_role) {
    const auto key = address_key(host, port);
    // After the shutdown nothing may start a connection the harness would wait for.
    if (shut_down) {
        OSTREL_DEBUG("varnholt manager: stopped - not making {} client key({})", label, key);
        return nullptr;
    }
    // One client per address: a second one would leave the first running unowned.
    const auto existing = find_client(key);
    if (existing && existing->is_started()) {
        OSTREL_WARN("varnholt manager: {} client key({}) already exists - keeping it", label, key);
        return nullptr;
    }
    // Scan answers can be forged in any number: what they open is bounded.
    if (!existing && clients.size() >= max_hub_addresses) {
        OSTREL_DEBUG("varnholt manager: {} hub addresses served already - not making {} client key({})", clients.size(),
                     label, key);
        return nullptr;
    }
    auto c = std::make_shared<client>(executor, host, port, max_number_drifts, min_interval, ping_interval,
                                      max_pong_response_timeout, data_interval, sea_level_pressure);
    if (!c->init(vault_handle)) {
        OSTREL_WARN("varnholt manager: failed to init {} client key({})", label, key);
        return nullptr;
    }
    const auto self = shared_from_this();
    // Runs when the hub answers the hello. It clears the key's failure and retry state, writes the
    // files, and then asks arbitrate whether this address may publish the hub. On a reject,
    // on_role is told false and the client is forgotten.
    c->set_publish_role_hook(
        [self, key, label, on_role = std::move(on_role)](const std::string& hub_serial) -> client::publish_role {
            self->failed_attempts.erase(key);
            self->retry_times.erase(key);
            // A hub answered at this address: only now is it worth remembering.
            self->unconfirmed.erase(key);
            OSTREL_INFO("varnholt manager: {} client key({}) answered the hello - persisting", label, key);
            // This runs after the key has left unconfirmed, so the key is no longer unconfirmed
            // when the list is written.
            self->persist_clients();
            const auto role = self->arbitrate(hub_serial, key);
            if (on_role) {
                on_role(hub_serial, role != client::publish_role::reject);
            }
            if (role == client::publish_role::reject) {
                // forget_client only posts the removal, so the client still receives the reject
                // role returned below before it leaves the map.
                self->forget_client(key);
            }
            return role;
        });
    // The redial pass is posted instead of run inside the hook, so it starts only after the
    // client's own stop handling has returned.
    c->set_stopped_hook([self, key] {
        asio::post(self->executor, [self, key] {
            OSTREL_DEBUG("varnholt manager: key({}) dropped - reconsidering the other addresses", key);
            self->redial_preferred();
        });
    });
    // When the hub is known and has neither an owner nor a standby, this key claims it and starts
    // publishing. For example, hub H1 with no entry in either map gives hub_owners[H1] = key. In
    // every other case, including an empty serial, the choice is left to hand_over.
    c->set_ready_hook([self, key] {
        const auto ready = self->find_client(key);
        if (!ready || ready->is_publishing()) {
            return;
        }
        const auto& hub = ready->get_hub_serial();
        // An owner whose claim a sweep released publishes nothing until it
        // claims the hub again, which it may when nobody else has.
        if (!hub.empty() && self->hub_owners.count(hub) == 0 && self->hub_standbys.count(hub) == 0) {
            OSTREL_INFO("varnholt manager: key({}) is ready and hub({}) has no owner - claiming it", key, hub);
            self->hub_owners[hub] = key;
            self->dropped_keys.erase(key);
            ready->set_publishing(true);
            ready->publish_hub();
            return;
        }
        self->hand_over(hub);
    });
    // A client whose start fails is never stored in the map.
    if (!c->start()) {
        OSTREL_WARN("varnholt manager: failed to start {} client key({})", label, key);
        return nullptr;
    }
    // The client is stored only after start succeeds, and this assignment replaces any client that
    // had not started under the same key.
    clients[key] = c;
    return c;
}

// The first lookup skips keys that have no client. The removal itself is posted, so it runs after
// the handler that asked for it.
void manager::forget_client(const std::string& key) {
    const auto target = find_client(key);
    if (!target) {
        return;
    }
    asio::post(executor, [self = shared_from_this(), key, target] {
        // Forget only the client asked for, not one made since under the same key.
        const auto found = self->clients.find(key);
        if (found == self->clients.end() || found->second != target) {
            return;
        }
        self->clients.erase(found);
        self->unconfirmed.erase(key);
        self->failed_attempts.erase(key);
        self->retry_times.erase(key);
        std::erase_if(self->hub_standbys, [&](const auto& entry) { return entry.second == key; });
        // Each hub this key owned is released. The iterator from erase keeps the loop valid while
        // entries are removed.
        for (auto owner = self->hub_owners.begin(); owner != self->hub_owners.end();) {
            if (owner->second != key) {
                ++owner;
                continue;
            }
            const auto hub = owner->first;
            owner = self->hub_owners.erase(owner);
            // Every dropped_keys entry for a released hub goes, including those recorded under
            // other keys.
            std::erase_if(self->dropped_keys, [&](const auto& entry) { return entry.second.hub_serial == hub; });
        }
        OSTREL_INFO("varnholt manager: forgot client key({})", key);
    });
}

// Answers the callback exactly once. On an early return the locker's unlock answers with success,
// which is true only when the key already exists. Otherwise either the first arbitration answers
// or the time-out answers false.
void manager::add_client(const std::string& host, std::uint16_t port, completion callback) {
    const auto key = address_key(host, port);
    bool success = false;
    // Answers the caller on every early return; emptied once the answer is left to the time-out or the hub.
    common::locker answer({}, [&] {
        if (callback) {
            callback(success, std::string());
        }
    });
    std::lock_guard<common::locker> answer_scope(answer);

    // A key that is already stored counts as success, whether or not that client has started or
    // has been accepted.
    if (clients.count(key) != 0) {
        OSTREL_WARN("varnholt manager: client key({}) already exists", key);
        success = true;
        return;
    }
    // The decision lambda cancels this timer. A completion that was already queued is stopped by
    // the decided flag below.
    auto timer = std::make_shared<asio::steady_timer>(executor);
    timer->expires_after(add_client_timeout);
    // Only the first of the time-out and the first arbitration answers the caller.
    auto timed_out = std::make_shared<bool>(false);
    // There are two possible orders. If the decision comes first, it sets decided, and the
    // time-out completion then returns. If the time-out comes first, it sets timed_out, and a
    // later decision only cancels the timer.
    auto decided = std::make_shared<bool>(false);
    auto on_add_client_decision = [self = shared_from_this(), key, timer, timed_out, decided,
                                   callback](const std::string& hub_serial, bool accepted) {
        timer->cancel();
        if (*timed_out) {
            return;
        }
        *decided = true;
        if (accepted) {
            OSTREL_INFO("varnholt manager: manually added client key({}) is hub({})", key, hub_serial);
            if (callback) {
                callback(true, std::string());
            }
            return;
        }
        // A rejection names the key that owns the hub now, or "another address" when no owner is
        // recorded.
        const auto owner = self->hub_owners.find(hub_serial);
        const auto owner_text = owner == self->hub_owners.end() ? std::string("another address") : owner->second;
        OSTREL_INFO("varnholt manager: manually added client key({}) rejected, hub({}) is served by key({})", key,
                    hub_serial, owner_text);
        if (callback) {
            callback(false, fmt::format("This BrindLow ({}) is already connected at {}.", hub_serial, owner_text));
        }
    };
    // When make_client returns null, returning here lets the locker answer false.
    const auto made = make_client(host, port, "manually added", std::move(on_add_client_decision));
    if (!made) {
        return;
    }
    timer->async_wait([self = shared_from_this(), key, made_weak = std::weak_ptr<client>(made), timed_out, decided,
                       callback](const std::error_code& error) {
        // A decision queued before this completion ran has already answered.
        if (error || *decided) {
            return;
        }
        *timed_out = true;
        OSTREL_WARN("varnholt manager: add_client key({}) timed out", key);
        const auto found = self->clients.find(key);
        // The map entry is erased only when it still holds the client made by this call. The weak
        // reference means a waiting timer does not keep that client alive.
        if (found != self->clients.end() && found->second == made_weak.lock()) {
            auto given_up = found->second;
            self->clients.erase(found);
            given_up->stop(false);
        }
        if (callback) {
            callback(false, std::string());
        }
    });
    // Emptying the local callback disarms the locker's answer on scope exit; the decision lambda
    // and the timer keep their own copies.
    callback = nullptr;
}

} // namespace ostrel::device::varnholt
