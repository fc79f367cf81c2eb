/*
 * Reads and merges the persisted hub addresses kept in a JSON document under /varnholt/clients, an
 * object that maps each key to a host and a port. read_persisted_clients appends each valid entry
 * to the caller's vector and skips broken ones with a warning. add_persisted_clients adds only
 * keys that are not already present and reports through changed whether the document needs
 * writing.
 */
#include "ostrel/device/varnholt/persisted_clients.hpp"

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"

namespace ostrel::device::varnholt {

namespace {

constexpr const char* clients_pointer = "/varnholt/clients";

// True when the member is absent or is an object, so a missing level can still be created by
// add_persisted_clients.
bool object_or_missing(const nlohmann::json& parent, const char* member) {
    return !parent.contains(member) || parent.at(member).is_object();
}

} // namespace

// Returns false only when /varnholt/clients is not an object. An empty object returns true and
// adds nothing. Valid entries are appended, and out is never cleared first.
bool read_persisted_clients(const nlohmann::json& document, const std::string& source,
                            std::vector<persisted_client>& out) {
    if (!ostrel::common::json::is_object(document, {clients_pointer}, false)) {
        OSTREL_WARN("varnholt manager: invalid clients file({})", source);
        return false;
    }
    const auto& entries = document.at(nlohmann::json::json_pointer(clients_pointer));
    if (entries.empty()) {
        OSTREL_INFO("varnholt manager: /varnholt/clients is empty in clients file({}), skipping", source);
        return true;
    }
    for (const auto& [name, value] : entries.items()) {
        if (!ostrel::common::json::is_string(value, {"/host"}, false)) {
            OSTREL_WARN("varnholt manager: persisted client key({}) has invalid or missing host, skipping", name);
            continue;
        }
        // A port outside 1..65535 would be cut to another port and dial it.
        const auto port = ostrel::common::json::get_number<std::int64_t>(value, "/port", 0);
        // A missing port reads as 0 and is skipped, like 70000; for example 8080 is kept and cast
        // to std::uint16_t.
        if (port < 1 || port > 65535) {
            OSTREL_WARN("varnholt manager: persisted client key({}) has invalid or missing port, skipping", name);
            continue;
        }
        out.push_back({name, ostrel::common::json::get_string(value, "/host", ""), static_cast<std::uint16_t>(port)});
    }
    return true;
}

// A null document becomes an empty object. The call returns false, leaving changed false, when a
// level has the wrong type, for example "varnholt": [] or "clients": "x".
bool add_persisted_clients(nlohmann::json& document,
                           const std::map<std::string, std::pair<std::string, std::uint16_t>>& addresses,
                           bool& changed) {
    changed = false;
    if (document.is_null()) {
        document = nlohmann::json::object();
    }
    if (!document.is_object() || !object_or_missing(document, "varnholt") ||
        (document.contains("varnholt") && !object_or_missing(document.at("varnholt"), "clients"))) {
        return false;
    }
    for (const auto& [key, address] : addresses) {
        // operator[] creates the varnholt and clients levels on the first address. An empty
        // address map therefore leaves the document unchanged.
        auto& entries = document["varnholt"]["clients"];
        if (entries.is_null()) {
            entries = nlohmann::json::object();
        }
        // A stored key keeps its old host and port, even when the new address differs.
        if (entries.contains(key)) {
            continue;
        }
        entries[key] = {{"host", address.first}, {"port", static_cast<std::uint64_t>(address.second)}};
        changed = true;
    }
    return true;
}

} // namespace ostrel::device::varnholt
