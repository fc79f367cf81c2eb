// Varnholt device manager: which address publishes a hub, discovery answers,
// the client-list sweep and the reconnect back-off.

#include <set>

#include <fmt/format.h>

#include "ostrel/common/log.hpp"
#include "ostrel/device/varnholt/address.hpp"
#include "ostrel/device/varnholt/manager.hpp"
#include "ostrel/varnholt/udp/client.hpp"

namespace ostrel::device::varnholt {

namespace {

// Consecutive sweeps an unready owner may keep its hub claim. The count is incremented before the
// check, so the fifth unready sweep releases it.
constexpr std::uint64_t max_unready_sweeps = 4;

} // namespace

// Direct means both the peer address and the local address of the live connection are link-local
// literals.
bool manager::direct_link_of(const client& c) const { return is_direct_link(c.peer_address(), c.local_address()); }

// The record holds the hub, host and port. on_discovered uses it to ignore the key, and
// redial_preferred uses it to dial the key again.
void manager::drop_key(const std::string& key, const std::string& hub_serial, const client& c) {
    dropped_keys[key] = dropped_key{hub_serial, c.get_host(), c.get_port()};
}

// Records the drop before stopping and forgetting, so the key can still be redialled later;
// keep_documents is passed through to the client's stop.
void manager::retire(const std::string& key, const std::string& hub_serial, client& c, bool keep_documents) {
    drop_key(key, hub_serial, c);
    c.stop(keep_documents);
    forget_client(key);
}

// Decides whether key publishes its hub, stands by to take it over, or is rejected. Keys with no
// hub serial always publish. A missing owner, the same owner, or an owner client that no longer
// exists gives publish. Otherwise the challenger is compared with any other standby and then with
// the incumbent, and the losing key is dropped.
client::publish_role manager::arbitrate(const std::string& hub_serial, const std::string& key) {
    using role = client::publish_role;
    if (hub_serial.empty()) {
        return role::publish;
    }
    const auto publish = [&] {
        // A standby of another key would otherwise stay connected in no map.
        if (const auto standby = hub_standbys.find(hub_serial);
            standby != hub_standbys.end() && standby->second != key) {
            const auto standby_key = standby->second;
            hub_standbys.erase(standby);
            if (const auto standby_client = find_client(standby_key)) {
                OSTREL_INFO("varnholt manager: key({}) publishes hub({}) again - dropping the standby key({})", key,
                            hub_serial, standby_key);
                retire(standby_key, hub_serial, *standby_client, false);
            }
        }
        // Becoming owner clears this key's drop record and any standby for the hub.
        hub_owners[hub_serial] = key;
        dropped_keys.erase(key);
        hub_standbys.erase(hub_serial);
        return role::publish;
    };

    const auto owner = hub_owners.find(hub_serial);
    if (owner == hub_owners.end()) {
        // A new owner starts with a fresh unready count instead of inheriting its predecessor's.
        unready_sweeps.erase(hub_serial);
        return publish();
    }
    const auto owner_key = owner->second;
    if (owner_key == key) {
        return publish();
    }
    const auto incumbent = find_client(owner_key);
    if (!incumbent) {
        unready_sweeps.erase(hub_serial);
        return publish();
    }
    const auto challenger = find_client(key);
    if (!challenger) {
        // A challenger with no client cannot be compared, so it is rejected without a drop record.
        return role::reject;
    }
    const bool challenger_direct = direct_link_of(*challenger);
    const bool incumbent_direct = direct_link_of(*incumbent);

    // Only one standby per hub exists. The challenger must beat the current standby before it is
    // compared with the incumbent, and the loser is dropped.
    if (const auto standby = hub_standbys.find(hub_serial); standby != hub_standbys.end() && standby->second != key) {
        if (const auto standby_client = find_client(standby->second)) {
            const auto standby_key = standby->second;
            if (!is_preferred(challenger->get_host(), challenger_direct, standby_client->get_host(),
                              direct_link_of(*standby_client))) {
                OSTREL_INFO("varnholt manager: key({}) is hub({}) but key({}) is already standing by and is preferred "
                            "- dropping it",
                            key, hub_serial, standby_key);
                drop_key(key, hub_serial, *challenger);
                return role::reject;
            }
            OSTREL_INFO("varnholt manager: key({}) outranks standby key({}) for hub({}) - dropping the standby", key,
                        standby_key, hub_serial);
            retire(standby_key, hub_serial, *standby_client, false);
            hub_standbys.erase(hub_serial);
        }
    }

    OSTREL_INFO("varnholt manager: hub({}) arbitration - challenger key({}) peer({}) local({}) direct({}) vs incumbent "
                "key({}) peer({}) local({}) direct({})",
                hub_serial, key, challenger->peer_address(), challenger->local_address(), challenger_direct, owner_key,
                incumbent->peer_address(), incumbent->local_address(), incumbent_direct);
    // Whether the incumbent's link is down or the challenger is preferred, the challenger becomes
    // standby, not publisher. The switch happens in hand_over once the standby is ready.
    if (!incumbent->is_started()) {
        OSTREL_INFO("varnholt manager: hub({}) incumbent key({}) link is down - key({}) takes over", hub_serial,
                    owner_key, key);
    } else if (!is_preferred(challenger->get_host(), challenger_direct, incumbent->get_host(), incumbent_direct)) {
        OSTREL_INFO("varnholt manager: key({}) is hub({}) already served by preferred key({}) - dropping it", key,
                    hub_serial, owner_key);
        drop_key(key, hub_serial, *challenger);
        return role::reject;
    }
    OSTREL_INFO("varnholt manager: key({}) is hub({}) and is preferred over key({}) - standing by to take over", key,
                hub_serial, owner_key);
    hub_standbys[hub_serial] = key;
    dropped_keys.erase(key);
    return role::standby;
}

// Promotes the hub's standby to owner. A standby whose client is gone is discarded. A standby that
// is not ready stays recorded, so a later call can promote it. The previous owner is retired with
// its documents kept before the new owner starts publishing.
void manager::hand_over(const std::string& hub_serial) {
    const auto standby = hub_standbys.find(hub_serial);
    if (standby == hub_standbys.end()) {
        return;
    }
    const auto standby_key = standby->second;
    const auto next = find_client(standby_key);
    if (!next) {
        hub_standbys.erase(standby);
        return;
    }
    if (!next->is_ready()) {
        return;
    }
    hub_standbys.erase(standby);
    if (const auto owner = hub_owners.find(hub_serial); owner != hub_owners.end()) {
        const auto owner_key = owner->second;
        if (const auto previous = find_client(owner_key)) {
            OSTREL_INFO("varnholt manager: hub({}) handing over from key({}) to key({})", hub_serial, owner_key,
                        standby_key);
            // The new owner's adds rebind every serial; nothing is withdrawn in between.
            retire(owner_key, hub_serial, *previous, true);
        }
    }
    hub_owners[hub_serial] = standby_key;
    dropped_keys.erase(standby_key);
    unready_sweeps.erase(hub_serial);
    // Publishing is enabled before publish_hub, so the new owner's adds go out as the publishing
    // client.
    next->set_publishing(true);
    next->publish_hub();
}

void manager::on_server_detection() {
    if (!enable_udp_scan) {
        return;
    }
    // Scanned addresses where no hub answered are let go just before the
    // sweep that can name them again: the room is free as its answers come
    // in, in their order, whatever the phase of the other timers.
    for (const auto& key : std::set<std::string>(unconfirmed)) {
        if (const auto c = find_client(key); c && !c->is_started()) {
            OSTREL_DEBUG("varnholt manager: no hub answered at scanned key({}) - forgetting it", key);
            forget_client(key);
        }
    }
    udp_client->broadcast();
}

void manager::on_discovered(const std::string& host, std::uint16_t port, const std::string&, const std::string& serial,
                            std::uint8_t) {
    const auto key = address_key(host, port);
    // A known address answering a scan clears its back-off, so the next client-list sweep dials it
    // at once if it is down.
    if (clients.count(key) != 0) {
        if (failed_attempts.count(key) != 0 || retry_times.count(key) != 0) {
            OSTREL_DEBUG("varnholt manager: key({}) seen again in scan - resetting reconnect backoff", key);
            failed_attempts.erase(key);
            retry_times.erase(key);
        }
        return;
    }
    if (const auto dropped = dropped_keys.find(key); dropped != dropped_keys.end()) {
        OSTREL_TRACE("varnholt manager: ignoring key({}), hub({}) is already served elsewhere", key,
                     dropped->second.hub_serial);
        return;
    }
    if (const auto owner = hub_owners.find(serial); owner != hub_owners.end()) {
        const auto owner_client = find_client(owner->second);
        // The candidate's directness is judged from its host alone, since it has no connection
        // yet. It is ignored only when the owner is ready and this address would not be preferred
        // over it.
        if (owner_client && owner_client->is_ready() &&
            !is_preferred(host, is_link_local_literal(host), owner_client->get_host(), direct_link_of(*owner_client))) {
            OSTREL_TRACE("varnholt manager: ignoring key({}), hub({}) is served by preferred key({})", key, serial,
                         owner->second);
            return;
        }
    }
    if (make_client(host, port, "new server", {})) {
        OSTREL_INFO("varnholt manager: discovered new server key({})", key);
        // Marked unconfirmed until a hub answers on it. The client-list sweep does not redial it,
        // and the next detection tick forgets it if it never started.
        unconfirmed.insert(key);
    }
}

void manager::on_client_list() {
    // Stale owners are released first, so the redial and the sweep below see the claims and
    // standbys that remain.
    release_stale_owners();
    redial_preferred();
    const auto now = std::chrono::steady_clock::now();
    // A copy: starting a client can fail at once and reach the hooks.
    const auto registered = clients;
    for (const auto& [key, c] : registered) {
        if (c->is_started()) {
            if (c->is_ready()) {
                c->request_list();
            }
            continue;
        }
        // An address only a scan answer named, where no hub answered: not
        // redialled, the next sweep lets it go.
        if (unconfirmed.count(key) != 0) {
            continue;
        }
        // A key still inside its back-off window is skipped for this sweep.
        if (const auto retry = retry_times.find(key); retry != retry_times.end() && now < retry->second) {
            continue;
        }
        // The count is read before it is incremented, so the first try uses attempts 0 and waits
        // the plain interval. With a 5000ms interval and factor 2, the next tries are spaced 5000,
        // 10000, 20000ms and so on until the maximum. Only a scan answer resets it.
        const auto attempts = failed_attempts[key];
        failed_attempts[key] = attempts + 1;
        const auto delay = backoff_delay(attempts, client_list_interval, reconnect_backoff_factor,
                                         reconnect_backoff_max);
        retry_times[key] = now + delay;
        if (attempts > 0) {
            OSTREL_DEBUG("varnholt manager: retrying key({}) after {} failed attempts, next in {}ms", key, attempts,
                         delay.count());
        }
        c->start();
    }
}

// Releases each hub claim whose owner client is gone or has been unready for more than
// max_unready_sweeps consecutive sweeps; a ready owner resets its count. Released hubs are handed
// to their standbys after the loop, and a reload is posted if any claim was released.
void manager::release_stale_owners() {
    std::set<std::string> released;
    for (auto owner = hub_owners.begin(); owner != hub_owners.end();) {
        const auto& [hub, owner_key] = *owner;
        const auto c = find_client(owner_key);
        std::string reason;
        if (!c) {
            reason = "is gone";
        } else if (c->is_ready()) {
            unready_sweeps.erase(hub);
            ++owner;
            continue;
        } else {
            const auto count = ++unready_sweeps[hub];
            if (count <= max_unready_sweeps) {
                ++owner;
                continue;
            }
            reason = fmt::format("unready for {} sweeps", count);
        }
        OSTREL_INFO("varnholt manager: hub({}) owner key({}) {} - releasing its claim", hub, owner_key, reason);
        // A released owner must not keep publishing beside the next one.
        if (c) {
            // The released owner stops publishing before any standby takes over, so two keys never
            // publish the hub together.
            c->set_publishing(false);
        }
        const auto hub_serial = hub;
        unready_sweeps.erase(hub_serial);
        // Drop records for the hub are erased, so those addresses can be rediscovered and
        // arbitrated again.
        std::erase_if(dropped_keys, [&](const auto& entry) { return entry.second.hub_serial == hub_serial; });
        released.insert(hub_serial);
        // erase returns the next iterator, which keeps the loop valid while entries are removed.
        owner = hub_owners.erase(owner);
    }
    // Handing over happens after the loop, so the changes hand_over makes to hub_owners do not
    // occur while hub_owners is being iterated.
    for (const auto& hub : released) {
        hand_over(hub);
    }
    if (!released.empty()) {
        post_reload();
    }
}

// Dials dropped keys again for hubs whose owner is down, or whose owner would lose to the dropped
// address. Hubs with a standby, with an owner that has no client, or with an owner that is started
// but not ready are skipped.
void manager::redial_preferred() {
    std::map<std::string, std::pair<std::string, std::uint16_t>> to_dial;
    for (const auto& [hub, owner_key] : hub_owners) {
        const auto owner = find_client(owner_key);
        if (!owner || hub_standbys.count(hub) != 0 || (owner->is_started() && !owner->is_ready())) {
            continue;
        }
        const bool owner_up = owner->is_started();
        const bool owner_direct = owner_up && direct_link_of(*owner);
        const auto owner_tier = address_tier(owner->get_host(), owner_direct);
        for (const auto& [key, dropped] : dropped_keys) {
            if (dropped.hub_serial != hub) {
                continue;
            }
            if (!owner_up) {
                OSTREL_INFO("varnholt manager: hub({}) owner key({}) link is down - dialling key({}) again", hub,
                            owner_key, key);
                to_dial[key] = {dropped.host, dropped.port};
                continue;
            }
            // The candidate has no connection yet, so the route lookup in is_link_local_route
            // estimates whether it would be a direct link.
            const bool candidate_direct = is_link_local_route(dropped.host, dropped.port);
            if (is_preferred(dropped.host, candidate_direct, owner->get_host(), owner_direct)) {
                OSTREL_INFO("varnholt manager: hub({}) owner key({}) is tier({}) but key({}) would be tier({}) and is "
                            "preferred - dialling it again",
                            hub, owner_key, owner_tier, key, address_tier(dropped.host, candidate_direct));
                to_dial[key] = {dropped.host, dropped.port};
            }
        }
    }
    // Keys are collected first and dialled afterwards, because erasing drop records inside the
    // loop over dropped_keys would invalidate it.
    for (const auto& [key, address] : to_dial) {
        dropped_keys.erase(key);
        make_client(address.first, address.second, "reconsidered", {});
    }
}

} // namespace ostrel::device::varnholt
