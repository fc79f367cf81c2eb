#pragma once

// One named connection to one MQTT broker, on libmosquitto. It only
// publishes. Every operation, every socket wait and timer of the connection
// and every library callback runs on the one executor given to init (the MQTT
// manager's "mqtt thread"), so the client needs no lock. Connection time-out
// and reconnection delays are our own timers, in milliseconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

struct mosquitto;
struct mosquitto_message;

namespace ostrel::gateway::mqtt {

// MQTT protocol levels.
enum class version : std::uint8_t { v3_1 = 3, v3_1_1 = 4, v5 = 5 };

class client : public std::enable_shared_from_this<client> {
public:
    using callback = std::function<void()>;
    using message_callback = std::function<void(const mosquitto_message*)>;

    // Longest host, user name and password (bytes) that a client accepts.
    static constexpr std::size_t max_host_length = 255;
    static constexpr std::size_t max_credential_length = 63;
    // The name is the first level of every topic, and a topic has at most
    // 65535 bytes: the rest ("/values/" and a device serial) keeps 256 of them.
    static constexpr std::size_t max_name_length = 65535 - 256;

    // ca_file: the certificate authorities that a TLS broker's certificate
    // must chain to; empty uses the system's store.
    client(std::string name, std::string host, std::uint32_t port, bool ssl, std::string username, std::string password,
           std::string ca_file = {});
    ~client();

    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Once; the client must already be owned by a shared pointer.
    bool init(asio::any_io_executor loop, mqtt::version protocol, bool clean_session, std::chrono::seconds keep_alive,
              bool reconnect, std::chrono::milliseconds min_delay, std::chrono::milliseconds max_delay,
              callback on_connect, callback on_disconnect, message_callback on_message);

    // The settings checks, first failure logged; reason (when given) gets the
    // same text, password masked.
    static bool validate(const std::string& name, const std::string& host, std::uint32_t port,
                         const std::string& username, const std::string& password, std::string* reason = nullptr);

    // Launches a connection attempt; false when it could not even be launched
    // (unresolvable host, no socket): the owner tries again later.
    bool start();
    // Sends DISCONNECT; no reconnection afterwards.
    void stop();
    // True when the library took the message; false while not connected.
    bool publish(const std::string& topic, const std::string& payload, std::int32_t qos, bool retain);

    nlohmann::json to_json() const;
    bool is_started() const { return started; }
    bool is_connected() const { return connected; }

    // How long a launched attempt may take until the broker accepts the session.
    std::chrono::milliseconds connect_timeout{10000};

private:
    static void on_connect_cb(mosquitto*, void* self, int rc);
    static void on_disconnect_cb(mosquitto*, void* self, int rc);
    static void on_message_cb(mosquitto*, void* self, const mosquitto_message* message);

    bool launch(bool first);
    void watch_socket();
    void wait(bool for_write);
    void on_socket_event(std::uint64_t generation, bool for_write);
    void release_socket();
    void connection_lost(const char* why);
    void schedule_reconnect();
    void tick();

    // Settings, fixed by the constructor and init.
    std::string name;
    std::string host;
    std::uint32_t port;
    bool ssl;
    std::string username;
    std::string password;
    std::string ca_file;
    mqtt::version protocol{mqtt::version::v3_1_1};
    bool clean_session{false};
    std::chrono::seconds keep_alive{1};
    bool reconnect{true};
    std::chrono::milliseconds min_delay{200};
    std::chrono::milliseconds max_delay{10000};
    callback on_connect;
    callback on_disconnect;
    message_callback on_message;
    std::string client_id;

    // State, all on the loop executor.
    bool initialised{false};
    bool started{false};
    bool connected{false};
    bool read_pending{false};
    bool write_pending{false};
    std::chrono::milliseconds delay{0}; // last reconnection delay; 0 before the first
    std::uint64_t generation{0};        // bumped for every socket, so stale waits do nothing
    mosquitto* mosq{nullptr};
    // The library callbacks reach the client only through this weak reference.
    std::weak_ptr<client> self;
    std::unique_ptr<asio::posix::stream_descriptor> socket;
    std::unique_ptr<asio::steady_timer> connect_timer;
    std::unique_ptr<asio::steady_timer> reconnect_timer;
    std::unique_ptr<asio::steady_timer> misc_timer;
    asio::any_io_executor loop;
};

} // namespace ostrel::gateway::mqtt
