#pragma once

// The MQTT clients file and the documents of its shape: where it lives, how
// its entries are read with the configured defaults, how it is built from the
// live clients, and its checks. Stateless; runs on the caller's thread (the
// harness thread, the HTTP worker thread and the "mqtt thread").
//
// Clients document: {"mqtt":{"clients":{<name>:{entry},...}}}; names document
// (remove requests): {"mqtt":{"clients":[<name>,...]}}.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::gateway::mqtt {

class client;

// One client entry with every member filled in. Without a name it serves as
// the configured defaults of the members that a document leaves out.
struct client_settings {
    std::string name;
    std::string host{"localhost"};
    std::int32_t port{1883};
    bool ssl{false};
    std::string username;
    std::string password;
    std::int32_t protocol_version{4};
    bool clean_session{true};
    std::int32_t keep_alive{60}; // seconds
    bool reconnect_enable{true};
    std::int32_t min_delay{1000};  // milliseconds
    std::int32_t max_delay{60000}; // milliseconds
};

namespace utils {

// Largest port and keep-alive (seconds) that an MQTT connection can carry.
inline constexpr std::int64_t max_port = 65535;
inline constexpr std::int64_t max_keep_alive = 65535;

// The machine-wide data folder joined with file_name (an absolute name stands
// alone); the folder is created owner-only when missing. Empty when it cannot
// be created.
std::filesystem::path clients_file_path(const std::string& file_name);

// Every entry of "/mqtt/clients", in ascending key order, members missing or
// of another type taken from defaults. Checks nothing: run a check first.
std::vector<client_settings> read_clients(const nlohmann::json& document, const client_settings& defaults);

// {"mqtt":{"clients":{<key>: client::to_json()}}} of every live client.
nlohmann::json make_clients_json(const std::unordered_map<std::string, std::shared_ptr<client>>& clients);

// Every member present with its type and within its bounds; guards the file at start.
bool validate_clients_strict(const nlohmann::json& document);

// Present members have their type; the bounds hold after the defaults are applied.
bool validate_clients(const nlohmann::json& document, const client_settings& defaults);

// "/mqtt/clients" is a non-empty array of strings.
bool validate_client_names(const nlohmann::json& document);

} // namespace utils
} // namespace ostrel::gateway::mqtt
