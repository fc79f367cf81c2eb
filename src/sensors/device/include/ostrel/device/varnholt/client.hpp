#pragma once

// One hub address ("host:port"): drives its TCP connection from hello through
// the subscription chain to live values, and publishes the hub and the
// devices behind it into the vault when the manager lets this address own
// the hub. Never reconnects by itself: every loss ends in stop and the
// stopped hook. Every member function, handler, timer and hook runs on the
// manager's executor (the "varnholt thread"): no locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "ostrel/device/vault/handle.hpp"
#include "ostrel/protocol/channel_type.hpp"
#include "ostrel/protocol/quantity.hpp"
#include "ostrel/protocol/virtual/virtual_channels.hpp"
#include "ostrel/varnholt/payloads.hpp"

namespace ostrel::common {
class recurrent_timer;
}
namespace ostrel::varnholt::tcp {
class client;
}

namespace ostrel::device::varnholt {

// What the client knows of one device behind its hub.
struct device_reference {
    std::vector<ostrel::protocol::virtual_channel_updater> virtual_uncalibrated_updaters;
    std::vector<ostrel::protocol::quantity> virtual_uncalibrated_values;
    std::vector<ostrel::protocol::quantity> uncalibrated_values;
    std::vector<ostrel::protocol::virtual_channel_updater> virtual_updaters;
    std::vector<ostrel::protocol::quantity> virtual_values;
    std::vector<ostrel::protocol::channel_type> virtual_types;
    // One per hardware channel, user-calibrated where the hub sent points.
    std::vector<ostrel::protocol::quantity> values;
    // The device name the hub reports; the product name of every lookup.
    std::string product;
    // One block per hardware channel when the header flags have 0x10, else empty.
    std::vector<ostrel::varnholt::responses::device_calpoints_payload> calpoints;
    std::vector<ostrel::protocol::channel_type> channel_types;
    ostrel::varnholt::responses::device_header_block_payload header{};
};

class client : public std::enable_shared_from_this<client> {
public:
    enum class publish_role : int { reject = 0, publish = 1, standby = 2 };

    // Create with std::make_shared; periods must be positive (the manager checks them).
    client(asio::any_io_executor executor, const std::string& host, std::uint16_t port, std::uint64_t max_number_drifts,
           std::chrono::milliseconds min_interval, std::chrono::milliseconds ping_interval,
           std::chrono::milliseconds max_pong_response_timeout, std::chrono::milliseconds data_interval,
           double sea_level_pressure);
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // False (silently) when already initialised.
    bool init(ostrel::device::vault::handle::manager vault_handle);
    bool start();
    // keep_documents: leave what this client published in the vault (hand-over).
    void stop(bool keep_documents);

    // Empty hooks are accepted and skipped.
    void set_publish_role_hook(std::function<publish_role(const std::string& hub_serial)> hook);
    void set_ready_hook(std::function<void()> hook);
    void set_stopped_hook(std::function<void()> hook);

    void set_publishing(bool on) { publishing = on; }
    void request_list();
    void publish_hub();

    std::string peer_address() const;
    std::string local_address() const;
    bool is_started() const { return started; }
    bool is_ready() const { return ready; }
    bool is_publishing() const { return publishing; }
    const std::string& get_hub_serial() const { return hub_serial; }
    const std::string& get_host() const { return host; }
    std::uint16_t get_port() const { return port; }
    const std::string& get_key() const { return key; }

    // Document builders: read the client, change nothing (public for tests).
    void make_hub_document(nlohmann::json& device, nlohmann::json& exhaustive_device) const;
    static void make_hub_product_document(nlohmann::json& product, nlohmann::json& exhaustive_product);
    void make_device_document(const std::string& serial, nlohmann::json& device,
                              nlohmann::json& exhaustive_device) const;
    void make_product_document(const std::string& serial, nlohmann::json& product,
                               nlohmann::json& exhaustive_product) const;
    void make_value_patches(const std::string& serial, nlohmann::json& patch, nlohmann::json& exhaustive_patch) const;

    // Test entry: record a device as a device-connect event would.
    void add_reference(const std::string& serial, device_reference reference);
    void set_hub_identity(const std::string& serial, std::uint8_t major, std::uint8_t minor);

private:
    void init_callbacks();
    void on_connect();
    void on_disconnect();
    void on_hello(const ostrel::varnholt::responses::hello_payload& payload, const std::string& name);
    void on_list(const std::vector<ostrel::varnholt::responses::list_device_header_block_payload>& headers,
                 const std::vector<std::string>& names);
    void on_device_connect(const ostrel::varnholt::responses::device_header_block_payload& header,
                           const std::string& name,
                           const std::vector<ostrel::varnholt::responses::device_channel_block_payload>& channels,
                           const std::vector<ostrel::varnholt::responses::device_calpoints_payload>& calpoints);
    void on_device_disconnect(const ostrel::varnholt::responses::device_disconnect_payload& payload);
    void on_data(const std::vector<ostrel::varnholt::responses::data_device_block_payload>& devices,
                 const std::vector<std::vector<ostrel::varnholt::responses::data_channel_block_payload>>& channels);
    void on_pong();
    void on_ping_tick();
    void on_data_tick();
    void subscribe_next();
    void prepare_virtual_channels(device_reference& reference) const;
    void add_device_to_vault(const std::string& serial);
    nlohmann::json value_json(const ostrel::protocol::quantity& q, std::chrono::system_clock::time_point time) const;

    std::shared_ptr<ostrel::varnholt::tcp::client> tcp_client;
    ostrel::device::vault::handle::manager vault;
    std::string host;
    std::uint16_t port;
    std::string key;
    std::chrono::milliseconds max_pong_response_timeout;
    double sea_level_pressure;

    asio::steady_timer pong_timer;
    std::chrono::steady_clock::time_point pong_deadline{};
    // Cleared by the pong: a time-out whose completion was already queued then does nothing.
    bool pong_pending = false;
    std::shared_ptr<ostrel::common::recurrent_timer> ping_timer;
    std::shared_ptr<ostrel::common::recurrent_timer> data_timer;

    bool initialized = false;
    bool started = false;
    bool ready = false;
    bool publishing = true;

    std::function<publish_role(const std::string&)> publish_role_hook;
    std::function<void()> ready_hook;
    std::function<void()> stopped_hook;

    std::uint8_t protocol = 0;
    std::uint8_t version_maj = 0;
    std::uint8_t version_min = 0;
    std::uint8_t version_rev = 0;
    std::string hub_serial;
    std::string hub_name;

    std::set<std::string> pending_subscriptions;
    // true after a device-connect event, false after a device-disconnect event.
    std::map<std::string, bool> known_devices;
    std::map<std::string, device_reference> references;
};

} // namespace ostrel::device::varnholt
