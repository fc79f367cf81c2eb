// Varnholt device manager: the clients file that remembers every hub address.

#include <system_error>

#include <asio/post.hpp>

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/device/varnholt/address.hpp"
#include "ostrel/device/varnholt/manager.hpp"
#include "ostrel/device/varnholt/persisted_clients.hpp"

namespace ostrel::device::varnholt {

namespace {

constexpr int read_silent_when_missing = 1;

} // namespace

// Returns false for an empty path, an unreadable file or invalid content, and true otherwise, even
// when every entry is skipped. An entry is skipped when its address already has a client, when its
// key is in dropped_keys, or when make_client fails.
bool manager::load_persisted_clients(const std::filesystem::path& path) {
    nlohmann::json document;
    if (path.empty() || !ostrel::common::json::read_file(path, document, read_silent_when_missing)) {
        return false;
    }
    std::vector<persisted_client> entries;
    if (!read_persisted_clients(document, path.string(), entries)) {
        return false;
    }
    for (const auto& entry : entries) {
        // The registry is keyed by the address itself, whatever the entry is called.
        const auto key = address_key(entry.host, entry.port);
        if (clients.count(key) != 0) {
            OSTREL_INFO("varnholt manager: persisted client key({}) already loaded, skipping", key);
            continue;
        }
        if (const auto dropped = dropped_keys.find(key); dropped != dropped_keys.end()) {
            OSTREL_INFO("varnholt manager: skipping persisted key({}), hub({}) is already served elsewhere", key,
                        dropped->second.hub_serial);
            continue;
        }
        if (!make_client(entry.host, entry.port, "persisted", {})) {
            continue;
        }
        OSTREL_INFO("varnholt manager: loaded persisted client key({}) from file({}) - link_local({})", key,
                    path.string(), is_link_local_literal(entry.host));
    }
    return true;
}

// Only new addresses are added: a client whose hub has answered, whose key is not unconfirmed and
// not already in the file. A missing file starts from an empty document. With a bound of 8 and 6
// held entries, room is 2, so a third new address logs a warning and ends the loop. The file is
// written only when add_persisted_clients reports a change.
void manager::persist_clients() {
    nlohmann::json document;
    std::error_code error;
    // Rewriting from an empty document would drop every entry the file holds.
    if (std::filesystem::exists(primary_clients_file, error) &&
        !ostrel::common::json::read_file(primary_clients_file, document, read_silent_when_missing)) {
        OSTREL_WARN("varnholt manager: clients file({}) cannot be read - leaving it unchanged",
                    primary_clients_file.string());
        return;
    }
    // Only addresses where a hub answered, and never past the bound.
    const nlohmann::json::json_pointer entries("/varnholt/clients");
    const auto held = ostrel::common::json::is_object(document, {entries.to_string()}, false)
                          ? document.at(entries)
                          : nlohmann::json::object();
    std::size_t room = held.size() < max_hub_addresses ? max_hub_addresses - held.size() : 0;
    std::map<std::string, std::pair<std::string, std::uint16_t>> addresses;
    for (const auto& [key, c] : clients) {
        if (c->get_hub_serial().empty() || unconfirmed.count(key) != 0 || held.contains(key)) {
            continue;
        }
        if (room == 0) {
            OSTREL_WARN("varnholt manager: clients file({}) holds {} addresses already - not adding key({})",
                        primary_clients_file.string(), max_hub_addresses, key);
            break;
        }
        --room;
        addresses.emplace(key, std::make_pair(c->get_host(), c->get_port()));
    }
    bool changed = false;
    if (!add_persisted_clients(document, addresses, changed)) {
        OSTREL_WARN("varnholt manager: invalid clients file({}) - leaving it unchanged", primary_clients_file.string());
        return;
    }
    if (changed && !ostrel::common::json::write_file(primary_clients_file, document, false)) {
        OSTREL_WARN("varnholt manager: failed to write clients file({})", primary_clients_file.string());
    }
}

// The primary file loads first, so when a key appears in both files, the secondary entry is
// skipped as already loaded.
void manager::load_clients_files() {
    load_persisted_clients(primary_clients_file);
    load_persisted_clients(secondary_clients_file);
}

// The reload runs on the manager's executor, and the captured shared_ptr keeps the manager alive
// until it does.
void manager::post_reload() {
    asio::post(executor, [self = shared_from_this()] { self->load_clients_files(); });
}

} // namespace ostrel::device::varnholt
