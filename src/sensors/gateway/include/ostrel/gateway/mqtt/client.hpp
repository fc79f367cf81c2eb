#pragma once

// One named connection to one MQTT broker, on libmosquitto. It only
// publishes. Every operation, every socket wait and timer of the connection
// and the library callbacks that reach the client run on the one executor
// given to init (the MQTT manager's "mqtt thread"), so its own state needs no
// lock. The one exception is a connection attempt: its name lookup and
// connect run on a helper thread, which shares only the library's client and
// its last error line (under a mutex) with the loop, and holds the client
// itself not at all. Connection time-out and reconnection delays are our own
// timers, in milliseconds.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

struct mosquitto;
struct mosquitto_message;

namespace ostrel::common {
template <typename Result>
struct detached_call;
} // namespace ostrel::common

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

    // Launches a connection attempt: the name lookup and the connect run on a
    // helper thread, so that a slow lookup holds up no other broker; a failed
    // launch is retried with the reconnection delays, or (without
    // reconnection) leaves the client stopped for the owner to start again.
    bool start();
    // Sends DISCONNECT; no reconnection afterwards.
    void stop();
    // True when the message was queued for the broker; false while not
    // connected, or when it does not fit beside what is already unsent.
    // Value messages (`value`) are dropped, oldest first, to make room.
    bool publish(const std::string& topic, const std::string& payload, std::int32_t qos, bool retain,
                 bool value = false);

    nlohmann::json to_json() const;
    bool is_started() const { return started; }
    bool is_connected() const { return connected; }

    // How long a launched attempt may take until the broker accepts the session.
    std::chrono::milliseconds connect_timeout{10000};
    // Bytes (topics and payloads) that may wait unsent for this broker, ours
    // and the library's together; a quarter of it may be in the library.
    std::size_t max_unsent_bytes{1024 * 1024};
    std::size_t unsent_bytes() const { return waiting_bytes + handed_bytes; }
    std::uint64_t dropped_messages() const { return dropped_total; }
    // The shortest reconnection delay accepted; shorter ones are raised.
    static constexpr std::chrono::milliseconds min_reconnect_delay{100};

private:
    static void on_connect_cb(mosquitto*, void* self, int rc);
    static void on_disconnect_cb(mosquitto*, void* self, int rc);
    static void on_message_cb(mosquitto*, void* self, const mosquitto_message* message);
    static void on_publish_cb(mosquitto*, void* self, int mid);
    static void on_log_cb(mosquitto*, void* self, int level, const char* text);

    struct outgoing {
        std::string topic;
        std::string payload;
        std::int32_t qos;
        bool retain;
        bool value;
        std::size_t size() const { return topic.size() + payload.size(); }
    };
    struct handed_message {
        std::size_t size;
        std::int32_t qos;
    };
    // Hands waiting messages to the library while its share of the bound allows.
    void pump();
    void count_dropped(std::uint64_t count);
    // What the library still holds once its socket is gone: QoS 0 packets are
    // discarded with it, QoS 1 and 2 messages are sent again.
    void forget_unsent();

    struct library;
    struct launch_result;
    // The client that a library callback's user data belongs to, if it still lives.
    static std::shared_ptr<client> owner_of(void* handle);
    void launch(bool first);
    void on_launched(int rc, int error_number);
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
    // The library's client, shared with a launch still running on its helper
    // thread; the library callbacks reach this client through it.
    std::shared_ptr<library> handle;
    mosquitto* mosq{nullptr};
    // The launch running on a helper thread, if any; polled on the loop.
    std::shared_ptr<common::detached_call<launch_result>> launching;
    std::unique_ptr<asio::steady_timer> launch_timer;
    std::unique_ptr<asio::posix::stream_descriptor> socket;
    std::unique_ptr<asio::steady_timer> connect_timer;
    std::unique_ptr<asio::steady_timer> reconnect_timer;
    std::unique_ptr<asio::steady_timer> misc_timer;
    asio::any_io_executor loop;

    // Unsent messages: ours, waiting for room in the library, and the ones
    // the library holds until it reports them published.
    std::deque<outgoing> waiting;
    std::size_t waiting_bytes{0};
    std::map<int, handed_message> handed;
    std::size_t handed_bytes{0};
    std::uint64_t dropped_total{0};
    std::uint64_t dropped_since_log{0};
    std::chrono::steady_clock::time_point last_drop_log{};
};

} // namespace ostrel::gateway::mqtt
