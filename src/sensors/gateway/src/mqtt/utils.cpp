/*
 * Turns the /mqtt/clients object of a settings document into client_settings and back, and checks
 * it before use. Each setting is addressed by a JSON pointer built from the client's key and a
 * member name, so reading and checking share member and read_int. check_clients runs a type pass
 * through cj::is_matching and then a bounds pass through check_bounds, in a strict form for a full
 * document and a lenient form where missing members take defaults. read_clients applies the same
 * defaults, and make_clients_json writes live clients back in the keyed shape that read_clients
 * reads.
 */
#include "ostrel/gateway/mqtt/utils.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "ostrel/common/config.hpp"
#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/gateway/mqtt/client.hpp"
#include "ostrel/platform/file.hpp"

namespace ostrel::gateway::mqtt::utils {

namespace {

namespace cj = ostrel::common::json;

// Keys are escaped, so that every name addresses its own entry; names that
// would break topics are refused later by the client's own check.
std::string member(const std::string& key, const char* name) {
    // Only the key is escaped; `name` is appended as it stands, so a name holding a slash reaches
    // a nested member: key "broker" with "reconnect/min_delay" gives
    // "/mqtt/clients/broker/reconnect/min_delay".
    return "/mqtt/clients/" + cj::escape_pointer_token(key) + "/" + name;
}

// Builds one pointer per name, in the order the names are given, for the pointer lists that
// cj::is_matching takes.
std::vector<std::string> members(const std::string& key, std::initializer_list<const char*> names) {
    std::vector<std::string> out;
    for (const char* name : names) {
        out.push_back(member(key, name));
    }
    return out;
}

// Read wide so that values beyond 32 bits are refused, not wrapped.
std::int64_t read_int(const nlohmann::json& document, const std::string& key, const char* name,
                      std::int64_t default_value) {
    return cj::get_number<std::int64_t>(document, member(key, name), default_value);
}

// Clamps to the int32 range instead of wrapping, so an unchecked 5000000000 becomes 2147483647 and
// -5000000000 becomes -2147483648.
std::int32_t narrow(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

bool is_protocol_version(std::int64_t version) { return version >= 3 && version <= 5; }

std::vector<std::string> keys_of(const nlohmann::json& document) {
    std::vector<std::string> keys;
    // An empty object is passed as the default, so a document without /mqtt/clients gives no keys
    // and read_clients returns an empty list.
    const auto clients = cj::get_object(document, "/mqtt/clients", nlohmann::json::object());
    for (const auto& [key, value] : clients.items()) {
        keys.push_back(key);
    }
    return keys;
}

// The bounds shared by both checks, on values with the defaults (if any) applied.
bool check_bounds(const std::string& key, std::int64_t min_delay, std::int64_t max_delay, std::int64_t port,
                  std::int64_t protocol_version, std::int64_t keep_alive, bool strict) {
    // The suffix tells whoever reads the log that a reported value may be a default and not
    // something written in the file.
    const char* const suffix = strict ? "" : " (after defaults applied)";
    // Checks stop at the first failure, so each call logs one problem: with min_delay 5 and
    // max_delay 2 only the ordering message appears, even if the port is also out of range.
    if (max_delay < min_delay) {
        OSTREL_WARN("mqtt client '{}' reconnect max_delay must be >= min_delay{}", key, suffix);
        return false;
    }
    if (min_delay < 0) {
        OSTREL_WARN("mqtt client '{}' reconnect min_delay must be >= 0{}", key, suffix);
        return false;
    }
    if (port < 1) {
        OSTREL_WARN("mqtt client '{}' port must be greater than zero{}", key, suffix);
        return false;
    }
    if (port > max_port) {
        OSTREL_WARN("mqtt client '{}' port must be <= {}{}", key, max_port, suffix);
        return false;
    }
    if (!is_protocol_version(protocol_version)) {
        OSTREL_WARN("mqtt client '{}' protocol_version must be 3, 4, or 5{}", key, suffix);
        return false;
    }
    if (keep_alive < 0) {
        OSTREL_WARN("mqtt client '{}' keep_alive must be >= 0{}", key, suffix);
        return false;
    }
    if (keep_alive > max_keep_alive) {
        OSTREL_WARN("mqtt client '{}' keep_alive must be <= {}{}", key, max_keep_alive, suffix);
        return false;
    }
    return true;
}

bool clients_is_object(const nlohmann::json& document) {
    if (!cj::is_object(document, {"/mqtt/clients"}, false)) {
        OSTREL_WARN("/mqtt/clients must be an object");
        return false;
    }
    return true;
}

// Strict: every member present with its type, the name too (`defaults`
// unused). Lenient: present members have their type, and the bounds hold
// with `defaults` in place of the missing ones.
bool check_clients(const nlohmann::json& document, const client_settings& defaults, bool strict) {
    if (!clients_is_object(document)) {
        return false;
    }
    // Reached only after clients_is_object has accepted this path, so the lookup finds the object
    // just checked.
    const auto& entries = document.at(nlohmann::json::json_pointer("/mqtt/clients"));
    for (const auto& [key, value] : entries.items()) {
        // Anything else has none of the members and would pass with every default.
        if (!value.is_object()) {
            OSTREL_WARN("mqtt client '{}' must be an object", key);
            return false;
        }
        // The name member is required only in strict mode; read_clients takes a client's name from
        // its key and never reads this member.
        auto strings = members(key, {"host", "username", "password"});
        if (strict) {
            strings.push_back(member(key, "name"));
        }
        if (!cj::is_matching(
                document, members(key, {"clean_session", "ssl", "reconnect/enable"}), strings,
                members(key, {"port", "keep_alive", "protocol_version", "reconnect/min_delay", "reconnect/max_delay"}),
                {}, {}, {}, !strict, true)) {
            if (strict) {
                OSTREL_WARN("mqtt client '{}' missing required fields or has incorrect field types", key);
            } else {
                OSTREL_WARN("mqtt client '{}' has fields with incorrect types", key);
            }
            return false;
        }
        // Each bound is checked on the value read, or on the default when the member is absent; in
        // strict mode every member was just required, so the empty defaults from
        // validate_clients_strict never take part.
        if (!check_bounds(key, read_int(document, key, "reconnect/min_delay", defaults.min_delay),
                          read_int(document, key, "reconnect/max_delay", defaults.max_delay),
                          read_int(document, key, "port", defaults.port),
                          read_int(document, key, "protocol_version", defaults.protocol_version),
                          read_int(document, key, "keep_alive", defaults.keep_alive), strict)) {
            return false;
        }
    }
    return true;
}

} // namespace

// Returns an empty path when the folder cannot be created, so callers must treat an empty result
// as failure before opening the file.
std::filesystem::path clients_file_path(const std::string& file_name) {
    const auto folder = common::data_folder(true);
    std::error_code error;
    // The file holds broker passwords: nobody but the service reads the folder it creates.
    if (!platform::create_private_folder(folder, error)) {
        OSTREL_WARN("failed to create path({})", folder.string());
        return {};
    }
    auto path = folder / file_name;
    OSTREL_INFO("using mqtt clients file({})", path.string());
    return path;
}

std::vector<client_settings> read_clients(const nlohmann::json& document, const client_settings& defaults) {
    std::vector<client_settings> out;
    for (const auto& key : keys_of(document)) {
        client_settings entry;
        // The key becomes the client's name, matching how make_clients_json keys its output.
        entry.name = key;
        entry.clean_session = cj::get_bool(document, member(key, "clean_session"), defaults.clean_session);
        entry.host = cj::get_string(document, member(key, "host"), defaults.host);
        // Values are narrowed here without bounds checks, so they keep their bounds only if the
        // document has gone through validate_clients with the same defaults.
        entry.keep_alive = narrow(read_int(document, key, "keep_alive", defaults.keep_alive));
        entry.port = narrow(read_int(document, key, "port", defaults.port));
        entry.protocol_version = narrow(read_int(document, key, "protocol_version", defaults.protocol_version));
        entry.ssl = cj::get_bool(document, member(key, "ssl"), defaults.ssl);
        entry.reconnect_enable = cj::get_bool(document, member(key, "reconnect/enable"), defaults.reconnect_enable);
        entry.min_delay = narrow(read_int(document, key, "reconnect/min_delay", defaults.min_delay));
        entry.max_delay = narrow(read_int(document, key, "reconnect/max_delay", defaults.max_delay));
        entry.username = cj::get_string(document, member(key, "username"), defaults.username);
        entry.password = cj::get_string(document, member(key, "password"), defaults.password);
        out.push_back(std::move(entry));
    }
    return out;
}

// Null entries are skipped, and each live client goes under its map key, giving the same
// {"mqtt":{"clients":{...}}} shape that read_clients and the object validators expect.
nlohmann::json make_clients_json(const std::unordered_map<std::string, std::shared_ptr<client>>& clients) {
    nlohmann::json document{{"mqtt", {{"clients", nlohmann::json::object()}}}};
    auto& entries = document["mqtt"]["clients"];
    for (const auto& [name, entry] : clients) {
        if (entry) {
            entries[name] = entry->to_json();
        }
    }
    return document;
}

// An empty client_settings is passed because strict checking requires every member and so reads no
// defaults.
bool validate_clients_strict(const nlohmann::json& document) { return check_clients(document, {}, true); }

bool validate_clients(const nlohmann::json& document, const client_settings& defaults) {
    return check_clients(document, defaults, false);
}

// Expects a different shape from the other checks: here /mqtt/clients must be a non-empty array of
// client names, not an object of settings.
bool validate_client_names(const nlohmann::json& document) {
    if (!cj::is_string_array(document, {"/mqtt/clients"})) {
        OSTREL_WARN("/mqtt/clients must be an array of strings");
        return false;
    }
    if (cj::get_string_array(document, "/mqtt/clients", {}).empty()) {
        OSTREL_WARN("/mqtt/clients must not be empty");
        return false;
    }
    return true;
}

} // namespace ostrel::gateway::mqtt::utils
