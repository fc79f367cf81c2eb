/*
 * Runs a libmosquitto client on an asio executor instead of a library network thread. init
 * validates and stores the settings and configures the library client. start hands the connect
 * call to a detached helper thread; after that, watch_socket arms asio waits on the library's
 * socket, and on_socket_event passes readiness to mosquitto_loop_read/write while tick calls
 * mosquitto_loop_misc once a second. publish queues messages under a byte bound, and pump hands
 * them to the library in batches. A lost connection goes through connection_lost, which clears
 * state and may schedule_reconnect with doubling delays; a generation counter bumped on every
 * socket release makes each wait and timer armed for an older socket do nothing.
 */
#include "ostrel/gateway/mqtt/client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <utility>

#include <fmt/format.h>

#include <mosquitto.h>
#include <openssl/crypto.h>

#include "ostrel/common/detached_call.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/platform/socket.hpp"

namespace ostrel::gateway::mqtt {

namespace {

// libmosquitto refuses keep-alive intervals of 1 to 4 seconds.
constexpr std::chrono::seconds min_keep_alive{5};
// The MQTT keep-alive field is 16 bits wide, so 65535 s is the largest value it can carry.
constexpr std::chrono::seconds max_keep_alive{65535};
// Period of tick, which drives keep-alive pings and the detection of a broker that stopped
// answering.
constexpr std::chrono::seconds misc_interval{1};
// Length of the random client id, within the 23 characters that MQTT 3.1.1 brokers must accept.
constexpr std::size_t client_id_length = 20;

// Runs once per process however many clients are created, and may be called from any thread.
void library_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A connection attempt on its helper thread may still be inside the
        // TLS library when the process exits: keep OpenSSL's state to the end
        // rather than have an exit handler free it under that thread.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        mosquitto_lib_init();
    });
}

// sizeof(alphabet) counts the terminating NUL, so the last valid index is sizeof - 2, and the 62
// letters and digits are picked uniformly. A fresh generator is seeded from random_device on each
// call.
std::string random_client_id() {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937 generator(seed());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
    std::string id;
    for (std::size_t i = 0; i < client_id_length; ++i) {
        id.push_back(alphabet[pick(generator)]);
    }
    return id;
}

} // namespace

// The library's client and what its callbacks need; shared with a launch
// running on a helper thread, so that neither outlives the other's use.
struct client::library {
    // Destroyed here rather than by the client, so it lives until the last holder lets go, whether
    // that is the client or a helper thread.
    mosquitto* mosq{nullptr};
    // Lets library callbacks reach the client; lock() yields null once the client is gone, and the
    // callbacks then do nothing.
    std::weak_ptr<client> owner;
    // The library's last error line (OpenSSL's reason for a TLS failure);
    // written from the helper thread too.
    std::mutex mutex;
    std::string last_error;

    ~library() {
        if (mosq != nullptr) {
            mosquitto_destroy(mosq);
        }
    }
    // Returns the latest line and clears it, so a later failure does not report a stale reason.
    std::string take_error() {
        std::lock_guard lock(mutex);
        return std::exchange(last_error, {});
    }
};

// What the helper thread brings back. error_number is errno read on that thread right after the
// call, because errno is per thread.
struct client::launch_result {
    int rc{MOSQ_ERR_SUCCESS};
    int error_number{0};
};

// handle is the library pointer that init passed as user data to mosquitto_new, which the library
// hands back to each callback.
std::shared_ptr<client> client::owner_of(void* handle) {
    return handle == nullptr ? nullptr : static_cast<library*>(handle)->owner.lock();
}

client::client(std::string name_, std::string host_, std::uint32_t port_, bool ssl_, std::string username_,
               std::string password_, std::string ca_file_)
    : name(std::move(name_)),
      host(std::move(host_)),
      port(port_),
      ssl(ssl_),
      username(std::move(username_)),
      password(std::move(password_)),
      ca_file(std::move(ca_file_)) {}

// When stop has sent DISCONNECT, the socket is still watched. Releasing it here detaches the
// descriptor from asio without closing it.
client::~client() {
    stop();
    release_socket();
}

// Runs the checks in order; the first failure is logged and, when reason is given, stored there.
// On success reason is left untouched. The password is never printed.
bool client::validate(const std::string& name, const std::string& host, std::uint32_t port, const std::string& username,
                      const std::string& password, std::string* reason) {
    std::string text;
    if (name.empty()) {
        text = "name cannot be empty";
    } else if (name.find_first_of("/+#~") != std::string::npos) {
        // A name is the first topic level and the clients file's key: topic
        // separators, wildcards and pointer escapes would break both.
        text = fmt::format("client name({}) cannot contain '/', '+', '#' or '~'", name);
    } else if (name.front() == '$') {
        // Brokers keep topics that start with '$' to themselves ($SYS).
        text = fmt::format("client name({}) cannot start with '$'", name);
    } else if (name.size() > max_name_length) {
        text = fmt::format("client name is too long with length({}): at most {} bytes", name.size(), max_name_length);
    } else if (mosquitto_validate_utf8(name.data(), static_cast<int>(name.size())) != MOSQ_ERR_SUCCESS) {
        // MQTT refuses control characters in topics: every publication would fail.
        text = fmt::format("client name({}) cannot contain control characters", name);
    } else if (host.empty()) {
        text = "host cannot be empty";
    } else if (port == 0 || port > 65535) {
        text = fmt::format("invalid port: {}", port);
    } else if (host.size() > max_host_length) {
        text = fmt::format("client name({}) host({}) is too long with length({}): maximum length({})", name, host,
                           host.size(), max_host_length + 1);
    } else if (username.size() > max_credential_length) {
        text = fmt::format("client name({}) username({}) is too long with length({}): maximum length({})", name,
                           username, username.size(), max_credential_length + 1);
    } else if (mosquitto_validate_utf8(username.data(), static_cast<int>(username.size())) != MOSQ_ERR_SUCCESS) {
        text = fmt::format("client name({}) username({}) cannot contain control characters", name, username);
    } else if (password.size() > max_credential_length) {
        text = fmt::format("client name({}) password(****) is too long with length({}): maximum length({})", name,
                           password.size(), max_credential_length + 1);
    } else {
        return true;
    }
    OSTREL_WARN("{}", text);
    if (reason != nullptr) {
        *reason = std::move(text);
    }
    return false;
}

// The client must be owned by a std::shared_ptr, because weak_from_this and shared_from_this give
// callbacks and launches their owner. A second call returns false. Any failure also returns false
// with initialised still false, so start refuses the client.
bool client::init(asio::any_io_executor loop_, mqtt::version protocol_, bool clean_session_,
                  std::chrono::seconds keep_alive_, bool reconnect_, std::chrono::milliseconds min_delay_,
                  std::chrono::milliseconds max_delay_, callback on_connect_, callback on_disconnect_,
                  message_callback on_message_) {
    if (initialised) {
        OSTREL_WARN("client name({}) already initialized: skipping...", name);
        return false;
    }
    if (!loop_) {
        OSTREL_WARN("event loop executor cannot be null");
        return false;
    }
    if (!validate(name, host, port, username, password)) {
        return false;
    }
    // 0 is accepted and turns MQTT keep-alive off. 1 to 4 s become 5 s below (for example 3 s → 5
    // s), and negative values or values above 65535 s are refused.
    if (keep_alive_ < std::chrono::seconds(0) || keep_alive_ > max_keep_alive) {
        OSTREL_WARN("client name({}) keep-alive({}s) must be within 0 to {}s", name, keep_alive_.count(),
                    max_keep_alive.count());
        return false;
    }
    if (keep_alive_ > std::chrono::seconds(0) && keep_alive_ < min_keep_alive) {
        OSTREL_WARN("client name({}) keep-alive({}s) raised to {}s, the shortest the MQTT library accepts", name,
                    keep_alive_.count(), min_keep_alive.count());
        keep_alive_ = min_keep_alive;
    }
    // A broker that is away would otherwise be dialled in a tight loop.
    if (min_delay_ < min_reconnect_delay) {
        OSTREL_WARN("client name({}) reconnect min_delay({}ms) raised to {}ms", name, min_delay_.count(),
                    min_reconnect_delay.count());
        min_delay_ = min_reconnect_delay;
    }
    // Compared after min_delay was raised, so the doubling in schedule_reconnect always stays
    // between min_delay and max_delay.
    if (max_delay_ < min_delay_) {
        OSTREL_WARN("client name({}) reconnect max_delay({}ms) raised to min_delay({}ms)", name, max_delay_.count(),
                    min_delay_.count());
        max_delay_ = min_delay_;
    }
    library_init();
    // The library object is shared with launch threads; its raw address is the user data the
    // callbacks receive as obj.
    handle = std::make_shared<library>();
    handle->owner = weak_from_this();
    client_id = random_client_id();
    // An explicit client id lets clean_session false work too.
    mosq = handle->mosq = mosquitto_new(client_id.c_str(), clean_session_, handle.get());
    if (mosq == nullptr) {
        OSTREL_WARN("client name({}) unable to create the MQTT library client", name);
        return false;
    }
    loop = std::move(loop_);
    protocol = protocol_;
    clean_session = clean_session_;
    keep_alive = keep_alive_;
    reconnect = reconnect_;
    min_delay = min_delay_;
    max_delay = max_delay_;
    on_connect = std::move(on_connect_);
    on_disconnect = std::move(on_disconnect_);
    on_message = std::move(on_message_);

    // The version enum's numeric value is passed as the library's protocol number.
    const int level = static_cast<int>(protocol);
    if (const int rc = mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, level); rc != MOSQ_ERR_SUCCESS) {
        OSTREL_WARN("client name({}) MQTT protocol version {} refused: {}", name, level, mosquitto_strerror(rc));
        return false;
    }
    OSTREL_INFO("client name({}) MQTT protocol version set to {}", name, level);
    OSTREL_INFO("client name({}) MQTT clean session set to {}", name, clean_session);
    OSTREL_INFO("client name({}) MQTT keep-alive set to {}s", name, keep_alive.count());
    if (reconnect) {
        OSTREL_INFO("client name({}) MQTT reconnect enabled: min_delay={}ms, max_delay={}ms", name, min_delay.count(),
                    max_delay.count());
    }
    // Credentials are set only when at least one of them is non-empty.
    if (!username.empty() || !password.empty()) {
        if (const int rc = mosquitto_username_pw_set(mosq, username.c_str(), password.c_str());
            rc != MOSQ_ERR_SUCCESS) {
            OSTREL_WARN("client name({}) credentials refused: {}", name, mosquitto_strerror(rc));
            return false;
        }
        OSTREL_INFO("client name({}) using username({}) and password(****)", name, username);
    }
    if (ssl) {
        // The broker's certificate must chain to a trusted authority and name
        // the host we asked for; libmosquitto sends the host as SNI.
        const char* const ca_path = ca_file.empty() ? "/etc/ssl/certs" : nullptr;
        int rc = mosquitto_tls_set(mosq, ca_file.empty() ? nullptr : ca_file.c_str(), ca_path, nullptr, nullptr,
                                   nullptr);
        if (rc == MOSQ_ERR_SUCCESS) {
            // Each step runs only if the previous one succeeded, and one warning below covers all
            // three.
            rc = mosquitto_tls_opts_set(mosq, 1 /* SSL_VERIFY_PEER */, nullptr, nullptr);
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            rc = mosquitto_tls_insecure_set(mosq, false);
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            OSTREL_WARN("client name({}) TLS set-up failed: {}", name, mosquitto_strerror(rc));
            return false;
        }
        OSTREL_INFO("client name({}) TLS with certificate and host name check against({})", name,
                    ca_file.empty() ? ca_path : ca_file);
    }
    // The callbacks are static functions; each recovers the client from obj through owner_of, or
    // works on the shared library part directly.
    mosquitto_connect_callback_set(mosq, &client::on_connect_cb);
    mosquitto_disconnect_callback_set(mosq, &client::on_disconnect_cb);
    mosquitto_message_callback_set(mosq, &client::on_message_cb);
    mosquitto_publish_callback_set(mosq, &client::on_publish_cb);
    mosquitto_log_callback_set(mosq, &client::on_log_cb);

    // Created last, just before initialised is set, so start and stop, which check initialised,
    // always find them.
    connect_timer = std::make_unique<asio::steady_timer>(loop);
    reconnect_timer = std::make_unique<asio::steady_timer>(loop);
    misc_timer = std::make_unique<asio::steady_timer>(loop);
    launch_timer = std::make_unique<asio::steady_timer>(loop);
    initialised = true;
    OSTREL_INFO("MQTT client name({}) initialized for {}:{}", name, host, port);
    return true;
}

bool client::start() {
    if (!initialised) {
        OSTREL_WARN("client name({}) not initialized", name);
        return false;
    }
    if (started) {
        OSTREL_WARN("client name({}) already started: skipping...", name);
        return true;
    }
    OSTREL_INFO("starting MQTT client name({})", name);
    // Resets the backoff, so the first reconnect after a start waits exactly min_delay.
    delay = std::chrono::milliseconds(0);
    started = true;
    launch(true);
    // Starts the once-a-second chain, which runs for as long as started stays true.
    tick();
    OSTREL_INFO("started MQTT client name({})", name);
    return true;
}

void client::stop() {
    // Does nothing unless the client was initialised and started.
    if (!initialised || !started) {
        return;
    }
    OSTREL_INFO("stopping MQTT client name({})", name);
    started = false;
    connected = false;
    connect_timer->cancel();
    reconnect_timer->cancel();
    misc_timer->cancel();
    // A launch still running is not waited for: its connection is closed
    // when it comes.
    if (!launching) {
        // Sends DISCONNECT; the socket waits stay armed until the broker closes.
        const int rc = mosquitto_disconnect(mosq);
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
            OSTREL_WARN("disconnect returned error code {} for client name({})", rc, name);
        }
        // When DISCONNECT could not be sent, no broker close will come to end the socket waits, so
        // the socket is released now.
        if (rc != MOSQ_ERR_SUCCESS) {
            release_socket();
        }
    }
    // Unsent messages are discarded here without being counted as dropped.
    waiting.clear();
    waiting_bytes = 0;
    handed.clear();
    handed_bytes = 0;
    OSTREL_INFO("stopped MQTT client name({})", name);
}

// Nothing is queued while disconnected. The result is false then, and also when the new message
// itself had to be dropped. value marks a message that later ones may displace.
bool client::publish(const std::string& topic, const std::string& payload, std::int32_t qos, bool retain, bool value) {
    if (!initialised) {
        OSTREL_WARN("client name({}) not initialized", name);
        return false;
    }
    if (!connected) {
        OSTREL_DEBUG("client name({}) not connected", name);
        return false;
    }
    OSTREL_TRACE("client name({}) publishing to topic({}): payload length({}), qos({}), retain({})", name, topic,
                 payload.size(), qos, retain);
    outgoing next{topic, payload, qos, retain, value};
    // A broker that takes nothing costs at most the bound: the oldest values
    // make room first, events and meta only leave when nothing else can.
    std::uint64_t dropped = 0;
    // Example: with a bound of 1000 bytes, 950 bytes unsent and a 100-byte message, value entries
    // are erased from the oldest until the unsent total plus 100 is at most 1000. Entries not
    // marked value are skipped, and bytes already handed to the library cannot be reclaimed here.
    for (auto it = waiting.begin(); unsent_bytes() + next.size() > max_unsent_bytes && it != waiting.end();) {
        if (it->value) {
            waiting_bytes -= it->size();
            it = waiting.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    const bool fits = unsent_bytes() + next.size() <= max_unsent_bytes;
    if (fits) {
        waiting_bytes += next.size();
        waiting.push_back(std::move(next));
    } else {
        // If no room could be made, the new message itself is dropped, whatever its kind.
        ++dropped;
    }
    count_dropped(dropped);
    pump();
    return fits;
}

void client::pump() {
    // Hands messages over only while handed_bytes is below a quarter of the bound; on_publish_cb
    // frees room as the library reports messages done. A publish the library refuses is discarded
    // and not counted as dropped.
    while (connected && !waiting.empty() && handed_bytes < max_unsent_bytes / 4) {
        auto next = std::move(waiting.front());
        waiting.pop_front();
        waiting_bytes -= next.size();
        int mid = 0;
        const int rc = mosquitto_publish(mosq, &mid, next.topic.c_str(), static_cast<int>(next.payload.size()),
                                         next.payload.data(), next.qos, next.retain);
        if (rc != MOSQ_ERR_SUCCESS) {
            OSTREL_DEBUG("client name({}) publishing to topic({}) refused: {}", name, next.topic,
                         mosquitto_strerror(rc));
            continue;
        }
        // Keyed by the library's message id, so that on_publish_cb can release the message's
        // bytes.
        handed[mid] = {next.size(), next.qos};
        handed_bytes += next.size();
    }
    // What did not fit into the socket goes out when it is writable.
    if (socket && mosquitto_want_write(mosq)) {
        wait(true);
    }
}

// Every count goes into both totals, but the warning is logged at most once per 10 s and reports
// what was dropped since the last warning.
void client::count_dropped(std::uint64_t count) {
    if (count == 0) {
        return;
    }
    dropped_total += count;
    dropped_since_log += count;
    constexpr std::chrono::seconds log_every{10};
    const auto now = std::chrono::steady_clock::now();
    if (now - last_drop_log < log_every) {
        return;
    }
    OSTREL_WARN("client name({}) the broker does not take messages fast enough: {} message(s) dropped, oldest values "
                "first ({} bytes unsent, bound {})",
                name, dropped_since_log, unsent_bytes(), max_unsent_bytes);
    dropped_since_log = 0;
    last_drop_log = now;
}

// Called when the connection is lost. Every waiting message is counted as dropped, and handed QoS
// 0 entries are forgotten. Entries with a higher QoS stay in handed_bytes until on_publish_cb
// removes them.
void client::forget_unsent() {
    count_dropped(waiting.size());
    waiting.clear();
    waiting_bytes = 0;
    for (auto it = handed.begin(); it != handed.end();) {
        if (it->second.qos == 0) {
            handed_bytes -= it->second.size;
            it = handed.erase(it);
        } else {
            ++it;
        }
    }
}

// Serialises only the configuration, not the connection state or the drop counters.
nlohmann::json client::to_json() const {
    return {
        {"name", name},
        {"host", host},
        {"port", port},
        {"ssl", ssl},
        {"username", username},
        {"password", password},
        {"protocol_version", static_cast<int>(protocol)},
        {"clean_session", clean_session},
        {"keep_alive", keep_alive.count()},
        {"reconnect", {{"enable", reconnect}, {"min_delay", min_delay.count()}, {"max_delay", max_delay.count()}}},
    };
}

// first selects mosquitto_connect_async with host, port and keep-alive; later launches use
// mosquitto_reconnect_async, which reuses what the first call stored. Host, port and keep-alive
// are copied into the lambda, so the helper thread reads no member of the client.
void client::launch(bool first) {
    // One call into the library at a time: a running launch serves a restart too.
    if (launching) {
        return;
    }
    handle->take_error();
    // The call looks the host up: a lookup that hangs must not hold up the
    // loop. The thread keeps the library's client alive until the call returns.
    launching = common::start_detached<launch_result>(
        [keep = handle, first, host = host, port = port, keep_alive = keep_alive] {
            launch_result result;
            result.rc = first ? mosquitto_connect_async(keep->mosq, host.c_str(), static_cast<int>(port),
                                                        static_cast<int>(keep_alive.count()))
                              : mosquitto_reconnect_async(keep->mosq);
            result.error_number = errno;
            return result;
        });
    // The poll holds the client only weakly: a client let go meanwhile is
    // freed at once, and its timer with it.
    common::await_detached(
        std::shared_ptr<asio::steady_timer>(shared_from_this(), launch_timer.get()), launching,
        [weak = weak_from_this(), state = launching](const std::error_code& error, const launch_result& result) {
            auto self = weak.lock();
            // A result whose token is no longer launching belongs to a superseded launch and is
            // ignored. The token is reset before on_launched runs, so on_launched may start a new
            // launch.
            if (error || !self || self->launching != state) {
                return;
            }
            self->launching.reset();
            self->on_launched(result.rc, result.error_number);
        });
}

void client::on_launched(int rc, int error_number) {
    // Runs on the loop with the helper thread's results. For MOSQ_ERR_ERRNO the reason is the
    // saved errno; for any other code it is the library's last logged line.
    if (!started) {
        // Stopped meanwhile: the new connection is not wanted.
        mosquitto_disconnect(mosq);
        return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        const auto reason = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(error_number)) : handle->take_error();
        OSTREL_WARN("failed to connect MQTT client name({}): error code {} ({}){}", name, rc, mosquitto_strerror(rc),
                    reason.empty() ? std::string() : ": " + reason);
        if (reconnect) {
            schedule_reconnect();
        } else {
            // The owner starts it again later.
            started = false;
        }
        return;
    }
    watch_socket();
    const auto armed = generation;
    // The timer is tied to this socket's generation. If the socket is replaced or dropped, or
    // CONNACK arrives, before connect_timeout, the timer does nothing; otherwise connection_lost
    // starts over.
    connect_timer->expires_after(connect_timeout);
    connect_timer->async_wait([weak = weak_from_this(), armed](const std::error_code& error) {
        auto self = weak.lock();
        if (error || !self || self->generation != armed || self->connected) {
            return;
        }
        self->connection_lost("the broker did not accept the session in time");
    });
}

void client::watch_socket() {
    // Releasing the old socket first bumps generation, so its waits are stranded. A negative
    // descriptor means the library has no socket, and nothing is watched then.
    release_socket();
    const int fd = mosquitto_socket(mosq);
    if (fd < 0) {
        return;
    }
    // The descriptor belongs to libmosquitto: released, never closed, by us.
    socket = std::make_unique<asio::posix::stream_descriptor>(loop, fd);
    wait(false);
    if (mosquitto_want_write(mosq)) {
        wait(true);
    }
}

void client::wait(bool for_write) {
    // At most one wait per direction is outstanding; the pending flags stop duplicates and are
    // cleared when the wait completes. A completion from an older generation touches nothing,
    // because release_socket already reset the flags.
    bool& pending = for_write ? write_pending : read_pending;
    if (!socket || pending) {
        return;
    }
    pending = true;
    const auto armed = generation;
    socket->async_wait(for_write ? asio::posix::stream_descriptor::wait_write
                                 : asio::posix::stream_descriptor::wait_read,
                       [weak = weak_from_this(), armed, for_write](const std::error_code& error) {
                           auto self = weak.lock();
                           if (!self || self->generation != armed) {
                               return;
                           }
                           (for_write ? self->write_pending : self->read_pending) = false;
                           if (!error) {
                               self->on_socket_event(armed, for_write);
                           }
                       });
}

void client::on_socket_event(std::uint64_t armed, bool for_write) {
    // fd is read before the library call because the library may close or replace the socket
    // inside it; the comparison with mosquitto_socket afterwards detects that.
    const int fd = socket ? socket->native_handle() : -1;
    const int rc = for_write ? mosquitto_loop_write(mosq, 1) : mosquitto_loop_read(mosq, 1);
    if (generation != armed) {
        return; // a callback already replaced or dropped the socket
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        connection_lost(mosquitto_strerror(rc));
        return;
    }
    if (mosquitto_socket(mosq) != fd) {
        connection_lost("closed by the library");
        return;
    }
    // libmosquitto 2.0.11 reports success on a refused TLS connection and
    // leaves the dead socket readable, which would spin: look for ourselves.
    if (!connected && !for_write && platform::socket_peer_closed(fd)) {
        connection_lost("closed by the broker before the session was accepted");
        return;
    }
    // The read wait is re-armed on every event; a write wait is armed again only when pump finds
    // output pending.
    wait(false);
    // Room the library made (sent or acknowledged messages) takes the next waiting ones.
    pump();
}

void client::release_socket() {
    // Bumping generation first invalidates every wait and connect timer armed for the old socket.
    // release hands the descriptor back to the library without closing it.
    ++generation;
    read_pending = false;
    write_pending = false;
    if (socket) {
        socket->release();
        socket.reset();
    }
}

void client::connection_lost(const char* why) {
    // Releases the socket before any callback runs, so nothing armed for it fires.
    release_socket();
    connect_timer->cancel();
    forget_unsent();
    // connected is read before it is cleared, so on_disconnect runs only for a session the broker
    // had accepted, and not a second time when on_disconnect_cb already cleared connected.
    const bool was_connected = connected;
    connected = false;
    // The library's own reason (OpenSSL's, for a TLS refusal) says more than its error code.
    if (const auto reason = handle->take_error(); reason.empty()) {
        OSTREL_INFO("MQTT client name({}) connection lost: {}", name, why);
    } else {
        OSTREL_INFO("MQTT client name({}) connection lost: {} ({})", name, why, reason);
    }
    if (was_connected && on_disconnect) {
        on_disconnect();
    }
    if (started && reconnect) {
        schedule_reconnect();
    }
}

void client::schedule_reconnect() {
    // Doubling from the minimum up to the maximum; not reset by a success, so
    // a broker that keeps failing is not hammered.
    delay = delay.count() == 0 ? min_delay : std::min(delay * 2, max_delay);
    // Guards against a zero wait, which would relaunch at once.
    const auto wait_for = std::max(delay, std::chrono::milliseconds(1));
    OSTREL_INFO("MQTT client name({}) reconnecting in {}ms", name, wait_for.count());
    reconnect_timer->expires_after(wait_for);
    reconnect_timer->async_wait([weak = weak_from_this()](const std::error_code& error) {
        auto self = weak.lock();
        if (error || !self || !self->started) {
            return;
        }
        self->launch(false);
    });
}

void client::tick() {
    // The chain ends when stop sets started to false, when the timer is cancelled or when the
    // client is gone.
    if (!started) {
        return;
    }
    if (socket) {
        const int fd = socket->native_handle();
        // Keep-alive pings, and the loss of a broker that stopped answering them.
        mosquitto_loop_misc(mosq);
        // A different descriptor after loop_misc means the library closed the connection during
        // its keep-alive handling.
        if (mosquitto_socket(mosq) != fd) {
            connection_lost("keep-alive expired");
        } else if (mosquitto_want_write(mosq)) {
            wait(true);
        }
    }
    misc_timer->expires_after(misc_interval);
    misc_timer->async_wait([weak = weak_from_this()](const std::error_code& error) {
        if (auto self = weak.lock(); self && !error) {
            self->tick();
        }
    });
}

// Runs inside mosquitto_loop_read, called from on_socket_event. A non-zero rc is the broker's
// CONNACK refusal and is only logged; the still-armed connect timer or the socket's close ends the
// attempt. If the client was stopped meanwhile, the accepted session is closed at once.
void client::on_connect_cb(mosquitto*, void* obj, int rc) {
    auto self = owner_of(obj);
    if (!self) {
        return;
    }
    if (rc != 0) {
        OSTREL_WARN("MQTT client name({}) connection refused by the broker: {}", self->name,
                    mosquitto_connack_string(rc));
        return;
    }
    if (!self->started) {
        mosquitto_disconnect(self->mosq);
        return;
    }
    self->connected = true;
    self->connect_timer->cancel();
    OSTREL_INFO("MQTT client name({}) connected with client id({})", self->name, self->client_id);
    if (self->on_connect) {
        self->on_connect();
    }
}

// Clears connected so that the later connection_lost from the socket watch does not call
// on_disconnect again. Reconnecting is left to connection_lost.
void client::on_disconnect_cb(mosquitto*, void* obj, int) {
    auto self = owner_of(obj);
    if (!self) {
        return;
    }
    const bool was_connected = self->connected;
    self->connected = false;
    OSTREL_INFO("MQTT client name({}) disconnected with client id({})", self->name, self->client_id);
    if (was_connected && self->on_disconnect) {
        self->on_disconnect();
    }
}

// An id that is not in handed, for example after stop cleared the map, is ignored.
void client::on_publish_cb(mosquitto*, void* obj, int mid) {
    auto self = owner_of(obj);
    if (!self) {
        return;
    }
    // Sent (QoS 0) or acknowledged: the library no longer holds it.
    if (const auto found = self->handed.find(mid); found != self->handed.end()) {
        self->handed_bytes -= found->second.size;
        self->handed.erase(found);
    }
}

void client::on_log_cb(mosquitto*, void* obj, int level, const char* text) {
    // Keeps only error and warning lines, truncated to 512 bytes, each replacing the one before.
    // on_launched and connection_lost read the line through take_error.
    if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || text == nullptr) {
        return;
    }
    // May run on a launch's helper thread: only the shared part is touched.
    auto* shared = static_cast<library*>(obj);
    if (shared == nullptr) {
        return;
    }
    constexpr std::size_t longest = 512;
    std::lock_guard lock(shared->mutex);
    shared->last_error = std::string(text).substr(0, longest);
}

void client::on_message_cb(mosquitto*, void* obj, const mosquitto_message* message) {
    auto self = owner_of(obj);
    if (!self) {
        return;
    }
    OSTREL_INFO("MQTT client name({}) with client id({}) received message", self->name, self->client_id);
    if (self->on_message) {
        // The library's message pointer is passed on to on_message as it is.
        self->on_message(message);
    }
}

} // namespace ostrel::gateway::mqtt
