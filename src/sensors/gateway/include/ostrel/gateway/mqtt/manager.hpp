#pragma once

// The service's broker connections: named clients loaded from the clients
// file, added, replaced and removed through the REST routes, connected by the
// "mqtt client update" timer, and handed every message that the vault
// publishes. The client map, the clients and their sockets live on the one
// executor given to the constructor (the "mqtt thread"); the public
// operations copy their arguments and post.
//
// Threads: the constructor, init, start, stop and destruction run on the
// harness thread; validate_clients, add_clients and remove_client on the HTTP
// worker thread; publish on the vault's thread (through the handle).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "ostrel/gateway/mqtt/handle.hpp"
#include "ostrel/gateway/mqtt/utils.hpp"

namespace ostrel::common {
class recurrent_timer;
}

namespace ostrel::gateway::mqtt {

class client;

class manager : public std::enable_shared_from_this<manager> {
public:
    // defaults: the members that a clients document may leave out (without a name).
    manager(asio::any_io_executor executor, std::uint64_t max_number_drifts, std::chrono::milliseconds min_interval,
            std::chrono::milliseconds update_interval, const std::string& clients_file, std::int32_t qos, bool retain,
            client_settings defaults);
    ~manager();

    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    // Makes sure the clients file exists and passes the lenient check.
    bool init();
    // Starts the update timer and queues the file's clients.
    bool start();
    // Stops the timer and every client on the executor; join it afterwards.
    void stop();

    // Lenient check, then one queued creation per entry; with persist the
    // file is rewritten after each change.
    bool add_clients(const nlohmann::json& body, bool persist);
    // The lenient check and every entry's own settings check. reason (when
    // given) gets the text for the caller; false means nothing may be added.
    bool validate_clients(const nlohmann::json& body, std::string* reason = nullptr) const;
    void remove_client(const std::string& name, bool persist);
    // "<client name>/<topic>" on every client; posts and returns at once.
    void publish(const std::string& topic, const std::string& payload);
    // The same for each message of the list, in order, with one post for the whole list.
    void publish(std::vector<handle::message> messages);

private:
    void add_client_impl(const client_settings& settings, bool persist);
    void remove_client_impl(const std::string& name, bool persist);
    void publish_impl(const std::string& topic, const std::string& payload);
    void update_clients();
    void write_clients_file();
    bool write_private(const nlohmann::json& document) const;
    bool keep_backup() const;

    // Fixed by the constructor.
    asio::any_io_executor executor;
    std::filesystem::path clients_file_path;
    std::int32_t qos;
    bool retain;
    client_settings defaults;
    struct {
        std::uint64_t max_number_drifts;
        std::chrono::milliseconds min_interval;
        std::chrono::milliseconds update_interval;
    } timer_settings;
    // Created by the first start; stopped on the executor.
    std::shared_ptr<common::recurrent_timer> update_timer;

    // Written by start and stop on the harness thread, read on the executor.
    std::atomic<bool> started{false};

    // "mqtt thread" only.
    std::unordered_map<std::string, std::shared_ptr<client>> clients;
};

} // namespace ostrel::gateway::mqtt
