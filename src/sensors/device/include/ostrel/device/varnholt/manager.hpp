#pragma once

// The single owner of every connection to a brindlow hub. Learns hub
// addresses from the UDP scan, the clients files and the manual add, keeps
// one device client per address key, decides which address of a hub
// publishes it, and restarts stopped clients with back-off.
//
// Threads: the constructor, init, start and stop run on the caller's (the
// harness's) thread; everything else, every map included, runs on the
// "varnholt thread" executor. start posts its loading and scanning there too,
// so that no map is touched from two threads.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <asio/any_io_executor.hpp>

#include "ostrel/device/vault/handle.hpp"
#include "ostrel/device/varnholt/client.hpp"

namespace ostrel::common {
class recurrent_timer;
}
namespace ostrel::gateway::vault {
class manager;
}
namespace ostrel::varnholt::udp {
class client;
}

namespace ostrel::device::varnholt {

class manager : public std::enable_shared_from_this<manager> {
public:
    using completion = std::function<void(bool success, const std::string& message)>;
    // Called after every arbitration of a client made with it: (hub serial, accepted).
    using role_callback = std::function<void(const std::string& hub_serial, bool accepted)>;

    // Create with std::make_shared. Periods of 0 are raised to 1 ms with a warning.
    manager(asio::any_io_executor executor, std::uint64_t max_number_drifts, std::chrono::milliseconds min_interval,
            std::uint32_t udp_port, std::chrono::milliseconds server_detection_interval,
            std::chrono::milliseconds client_list_interval, std::uint32_t reconnect_backoff_factor,
            std::chrono::milliseconds reconnect_backoff_max, std::chrono::milliseconds ping_interval,
            std::chrono::milliseconds max_pong_response_timeout, std::chrono::milliseconds data_interval,
            bool enable_udp_scan, const std::string& clients_file, bool machine_wide, double sea_level_pressure);
    ~manager();
    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    // False (silently) when already initialised.
    bool init(std::shared_ptr<ostrel::gateway::vault::manager> vault);
    bool start();
    // Posts the shutdown to the executor and returns at once; join it afterwards.
    void stop();

    // Manual add; run on the executor (callers post it). The callback runs on
    // the executor with the outcome of the first arbitration, or (false, "")
    // when nothing was decided within 5 seconds.
    void add_client(const std::string& host, std::uint16_t port, completion callback);

    // Hub addresses served at once (clients file, scan and manual adds
    // together), and the most the clients file is made to hold.
    static constexpr std::size_t max_hub_addresses = 64;

    // The "varnholt thread": where add_client must be posted.
    const asio::any_io_executor& get_executor() const { return executor; }

private:
    struct dropped_key {
        std::string hub_serial;
        std::string host;
        std::uint16_t port = 0;
    };

    void start_on_executor();
    void shutdown();
    std::shared_ptr<client> make_client(const std::string& host, std::uint16_t port, const std::string& label,
                                        role_callback on_role);
    void forget_client(const std::string& key);
    // The registered client of key, or null.
    std::shared_ptr<client> find_client(const std::string& key) const;
    bool direct_link_of(const client& c) const;
    void drop_key(const std::string& key, const std::string& hub_serial, const client& c);
    // Drops key for the hub, stops its client and forgets it; keep_documents as in client::stop.
    void retire(const std::string& key, const std::string& hub_serial, client& c, bool keep_documents);

    // Clients file.
    bool load_persisted_clients(const std::filesystem::path& path);
    // Both files, the primary first.
    void load_clients_files();
    void persist_clients();
    void post_reload();

    // Arbitration.
    client::publish_role arbitrate(const std::string& hub_serial, const std::string& key);
    void hand_over(const std::string& hub_serial);

    // Discovery and sweeps.
    void on_discovered(const std::string& host, std::uint16_t port, const std::string& name, const std::string& serial,
                       std::uint8_t devices);
    void on_server_detection();
    void on_client_list();
    void release_stale_owners();
    void redial_preferred();

    // Set before start, read-only afterwards.
    asio::any_io_executor executor;
    std::uint64_t max_number_drifts;
    std::chrono::milliseconds min_interval;
    std::chrono::milliseconds client_list_interval;
    std::uint32_t reconnect_backoff_factor;
    std::chrono::milliseconds reconnect_backoff_max;
    std::chrono::milliseconds ping_interval;
    std::chrono::milliseconds max_pong_response_timeout;
    std::chrono::milliseconds data_interval;
    bool enable_udp_scan;
    double sea_level_pressure;
    std::filesystem::path primary_clients_file;
    std::filesystem::path secondary_clients_file;
    ostrel::device::vault::handle::manager vault_handle;

    // Harness thread only.
    bool initialized = false;
    bool running = false;

    // "varnholt thread" only.
    bool shut_down = false;
    std::shared_ptr<ostrel::varnholt::udp::client> udp_client;
    std::map<std::string, std::shared_ptr<client>> clients;
    std::map<std::string, std::string> hub_owners;
    std::map<std::string, std::string> hub_standbys;
    std::map<std::string, dropped_key> dropped_keys;
    std::map<std::string, std::uint64_t> failed_attempts;
    std::map<std::string, std::chrono::steady_clock::time_point> retry_times;
    std::map<std::string, std::uint64_t> unready_sweeps;
    // Keys dialled because a scan answer named them, until their hub answers
    // the hello: forgotten after a failed attempt, never persisted.
    std::set<std::string> unconfirmed;
    std::shared_ptr<ostrel::common::recurrent_timer> server_detection_timer;
    std::shared_ptr<ostrel::common::recurrent_timer> client_list_timer;
};

} // namespace ostrel::device::varnholt
