// Varnholt device manager: the clients file that remembers every hub address.

#include <system_error>

#include <asio/post.hpp>

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/device/varnholt/address.hpp"
#include "ostrel/device/varnholt/manager.hpp"

namespace ostrel::device::varnholt {

namespace {

constexpr const char* clients_pointer = "/varnholt/clients";
constexpr int read_silent_when_missing = 1;

} // namespace

bool manager::load_persisted_clients(const std::filesystem::path& path) {
    nlohmann::json document;
    if (path.empty() || !ostrel::common::json::read_file(path, document, read_silent_when_missing)) {
        return false;
    }
    if (!ostrel::common::json::is_object(document, {clients_pointer}, false)) {
        OSTREL_WARN("varnholt manager: invalid clients file({})", path.string());
        return false;
    }
    const auto entries = ostrel::common::json::get_object(document, clients_pointer, nlohmann::json::object());
    if (entries.empty()) {
        OSTREL_INFO("varnholt manager: /varnholt/clients is empty in clients file({}), skipping", path.string());
        return true;
    }
    for (const auto& [name, value] : entries.items()) {
        if (!ostrel::common::json::is_string(value, {"/host"}, false)) {
            OSTREL_WARN("varnholt manager: persisted client key({}) has invalid or missing host, skipping", name);
            continue;
        }
        // A port outside 1..65535 would silently dial another port.
        const auto port_number = ostrel::common::json::get_number<std::int64_t>(value, "/port", -1);
        if (!ostrel::common::json::is_number(value, {"/port"}, false) || port_number < 1 || port_number > 65535) {
            OSTREL_WARN("varnholt manager: persisted client key({}) has invalid or missing port, skipping", name);
            continue;
        }
        const auto host = ostrel::common::json::get_string(value, "/host", "");
        const auto port = static_cast<std::uint16_t>(port_number);
        // The registry is keyed by the address itself, whatever the entry is called.
        const auto key = address_key(host, port);
        if (clients.count(key) != 0) {
            OSTREL_INFO("varnholt manager: persisted client key({}) already loaded, skipping", key);
            continue;
        }
        if (const auto dropped = dropped_keys.find(key); dropped != dropped_keys.end()) {
            OSTREL_INFO("varnholt manager: skipping persisted key({}), hub({}) is already served elsewhere", key,
                        dropped->second.hub_serial);
            continue;
        }
        if (!make_client(host, port, "persisted", {})) {
            continue;
        }
        OSTREL_INFO("varnholt manager: loaded persisted client key({}) from file({}) - link_local({})", key,
                    path.string(), is_link_local_literal(host));
    }
    return true;
}

void manager::persist_clients() {
    nlohmann::json document = nlohmann::json::object();
    std::error_code error;
    if (std::filesystem::exists(primary_clients_file, error)) {
        // Rewriting from an empty document would drop every entry the file holds.
        if (!ostrel::common::json::read_file(primary_clients_file, document, read_silent_when_missing)) {
            OSTREL_WARN("varnholt manager: clients file({}) cannot be read - leaving it unchanged",
                        primary_clients_file.string());
            return;
        }
    }
    if (!document.is_object() || (document.contains("varnholt") && !document["varnholt"].is_object()) ||
        (document.contains("varnholt") && document["varnholt"].contains("clients") &&
         !document["varnholt"]["clients"].is_object())) {
        OSTREL_WARN("varnholt manager: invalid clients file({}) - leaving it unchanged", primary_clients_file.string());
        return;
    }
    bool changed = false;
    for (const auto& [key, c] : clients) {
        auto& entries = document["varnholt"]["clients"];
        if (entries.is_null()) {
            entries = nlohmann::json::object();
        }
        if (entries.contains(key)) {
            continue;
        }
        entries[key] = {{"host", c->get_host()}, {"port", static_cast<std::uint64_t>(c->get_port())}};
        changed = true;
    }
    if (changed && !ostrel::common::json::write_file(primary_clients_file, document, false)) {
        OSTREL_WARN("varnholt manager: failed to write clients file({})", primary_clients_file.string());
    }
}

void manager::post_reload() {
    asio::post(executor, [self = shared_from_this()] {
        self->load_persisted_clients(self->primary_clients_file);
        self->load_persisted_clients(self->secondary_clients_file);
    });
}

} // namespace ostrel::device::varnholt
