#pragma once

// The service's broker connections: named clients loaded from the clients
// file, added, replaced and removed through the REST routes, connected by the
// "mqtt client update" timer, and handed every message that the vault
// publishes. The client map, the clients and their sockets live on the one
// executor given to the constructor (the "mqtt thread"); the public
// operations copy their arguments and post.
//
// Threads: the constructor, init, start, stop and destruction run on the
// harness thread; validate_clients and the *_and_save changes on the HTTP
// worker thread; publish on the vault's thread (through the handle).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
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

// What became of a change to the set of clients that the caller waited for.
enum class change_result {
    saved,       // applied, and the clients file holds it
    too_many,    // it would make more clients than the limit: nothing changed
    not_created, // a client could not be initialised: the others were applied and saved
    not_saved,   // applied, but the clients file could not be written
    not_running, // the manager is not started: nothing changed
};

// The number of brokers when the configuration does not say.
inline constexpr std::size_t default_max_clients = 64;

class manager : public std::enable_shared_from_this<manager> {
public:
    // defaults: the members that a clients document may leave out (without a
    // name). max_clients: the most brokers the manager keeps (each holds a
    // socket); more in the file are set aside at init, more by a request refused.
    manager(asio::any_io_executor executor, std::uint64_t max_number_drifts, std::chrono::milliseconds min_interval,
            std::chrono::milliseconds update_interval, const std::string& clients_file, std::int32_t qos, bool retain,
            client_settings defaults, std::size_t max_clients = default_max_clients);
    ~manager();

    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    // Makes sure the clients file exists, passes the lenient check and holds
    // at most max_clients entries.
    bool init();
    // Starts the update timer and queues the file's clients.
    bool start();
    // Stops the timer and every client on the executor; join it afterwards.
    void stop();

    // Lenient check, then the creation of every entry queued as one change;
    // with persist the file is rewritten once, after it. Returns at once.
    bool add_clients(const nlohmann::json& body, bool persist);
    // The same for a body that passed validate_clients, waiting until the
    // change is applied and the file written: an answered change is on disk.
    change_result add_clients_and_save(const nlohmann::json& body);
    // The entry count, the lenient check and every entry's own settings check.
    // reason (when given) gets the text for the caller; false means nothing
    // may be added.
    bool validate_clients(const nlohmann::json& body, std::string* reason = nullptr) const;
    void remove_client(const std::string& name, bool persist);
    // Removes the named clients as one change and waits until the file holds it.
    change_result remove_clients_and_save(const std::vector<std::string>& names);
    std::size_t client_limit() const { return max_clients; }
    // "<client name>/<topic>" on every client; posts and returns at once.
    void publish(const std::string& topic, const std::string& payload);
    // The same for each message of the list, in order, with one post for the whole list.
    void publish(std::vector<handle::message> messages);

private:
    using change = std::function<change_result()>;
    // Posts a change while started (nullopt otherwise). A change posted here
    // runs before the stop work, so the executor's join waits for it.
    std::optional<std::future<change_result>> queue_change(change work);
    // The body's entries (checked before) as one queued change.
    std::optional<std::future<change_result>> queue_add(const nlohmann::json& body, bool persist);
    change_result add_impl(const std::vector<client_settings>& entries, bool persist);
    change_result remove_impl(const std::vector<std::string>& names, bool persist);
    void publish_impl(const std::string& topic, const std::string& payload);
    void update_clients();
    bool write_clients_file();
    bool write_private(const nlohmann::json& document) const;
    bool keep_backup() const;

    // Fixed by the constructor.
    asio::any_io_executor executor;
    std::filesystem::path clients_file_path;
    std::int32_t qos;
    bool retain;
    client_settings defaults;
    std::size_t max_clients;
    struct {
        std::uint64_t max_number_drifts;
        std::chrono::milliseconds min_interval;
        std::chrono::milliseconds update_interval;
    } timer_settings;
    // Created by the first start; stopped on the executor.
    std::shared_ptr<common::recurrent_timer> update_timer;

    // Written by start and stop on the harness thread under `lifecycle`, read
    // on the executor; `lifecycle` also orders a queued change before the stop work.
    std::atomic<bool> started{false};
    std::mutex lifecycle;

    // "mqtt thread" only.
    std::unordered_map<std::string, std::shared_ptr<client>> clients;
};

} // namespace ostrel::gateway::mqtt
