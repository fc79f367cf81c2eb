#pragma once

// The client end of one TCP connection to one hub address: resolves the host,
// connects, writes the five requests and reads the responses one after the
// other, reporting each to the callback its owner registered. It never
// reconnects by itself: a lost or failed connection is reported through the
// disconnect callback.
//
// Threads: everything runs on the executor handed to the constructor (the
// "varnholt thread"): every public operation is called there, and every
// completion and callback runs there. Requests are queued and written
// asynchronously, so a hub that stops reading cannot stall the thread: a
// queue past its bound, or a write that makes no progress for the stall
// time-out, ends the connection. At most one read is pending, and each
// callback returns before the next message code is read. Create with
// std::make_shared only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "ostrel/varnholt/payloads.hpp"
#include "ostrel/varnholt/tcp/response_reader.hpp"

namespace ostrel::varnholt::tcp {

class client : public std::enable_shared_from_this<client> {
public:
    using connect_callback_t = std::function<void()>;
    using disconnect_callback_t = std::function<void()>;
    using hello_response_callback_t = std::function<void(const responses::hello_payload&, const std::string& name)>;
    using list_response_callback_t = std::function<void(
        const responses::list_payload&, const std::vector<responses::list_device_header_block_payload>&,
        const std::vector<std::string>& names, const std::vector<std::vector<responses::list_channel_block_payload>>&,
        const std::vector<std::vector<responses::list_calpoints_payload>>&)>;
    using data_response_callback_t =
        std::function<void(const responses::data_payload&, const std::vector<responses::data_device_block_payload>&,
                           const std::vector<std::vector<responses::data_channel_block_payload>>&)>;
    using subscribe_response_callback_t = std::function<void(const responses::subscribe_payload&)>;
    using device_connect_callback_t =
        std::function<void(const responses::device_connect_payload&, const responses::device_header_block_payload&,
                           const std::string& name, const std::vector<responses::device_channel_block_payload>&,
                           const std::vector<responses::device_calpoints_payload>&)>;
    using device_disconnect_callback_t = std::function<void(const responses::device_disconnect_payload&)>;
    using pong_callback_t = std::function<void()>;

    static constexpr std::uint8_t disconnected = 0;
    static constexpr std::uint8_t connected = 1;

    // No I/O; host is an IP literal or a host name.
    client(asio::any_io_executor executor, const std::string& host, std::uint16_t port);
    // Runs stop first.
    ~client();
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Resolves the host and connects to the first address that accepts. Each
    // call starts a new attempt; a failure ends in the disconnect callback.
    // A host name is looked up on a helper thread of its own, so that a slow
    // lookup holds up neither the executor nor its shutdown.
    void start();
    // Closes the socket in any state; a connected client reports the
    // disconnection once. Also abandons a name resolution still running.
    void stop();

    // An empty callback is refused with a warning; the stored one stays.
    void set_connect_callback(connect_callback_t callback);
    void set_disconnect_callback(disconnect_callback_t callback);
    void set_hello_response_callback(hello_response_callback_t callback);
    void set_list_response_callback(list_response_callback_t callback);
    void set_data_response_callback(data_response_callback_t callback);
    void set_subscribe_response_callback(subscribe_response_callback_t callback);
    void set_device_connect_callback(device_connect_callback_t callback);
    void set_device_disconnect_callback(device_disconnect_callback_t callback);
    void set_pong_callback(pong_callback_t callback);

    // Bytes that may wait unwritten, and how long a write may make no progress,
    // before the connection is dropped as stalled.
    static constexpr std::size_t default_max_queued_bytes = 64 * 1024;
    static constexpr std::chrono::milliseconds default_stall_timeout{10000};
    void set_write_limits(std::size_t max_queued_bytes, std::chrono::milliseconds stall_timeout);
    // Bytes queued and not yet taken by the socket.
    std::size_t queued_bytes() const { return sending.size() - sent + outgoing.size(); }

    // Written at once when the socket takes it, else queued; dropped silently
    // unless connected.
    void send_hello(std::uint8_t first, std::uint8_t second);
    void send_list();
    void send_subscribe(const std::string& serial);
    void send_data();
    void send_ping();

    // Address texts without port; empty while disconnected.
    std::string peer_address() const;
    std::string local_address() const;

private:
    struct lookup_result;
    void on_resolved(asio::error_code error, const std::vector<asio::ip::tcp::endpoint>& endpoints,
                     std::uint64_t attempt);
    void on_connected(asio::error_code error, const asio::ip::tcp::endpoint& endpoint, std::uint64_t attempt);
    // Queues the code byte and the records.
    template <typename... Record>
    void write(std::uint8_t code, const Record&... record);
    // Hands the queued bytes to the socket unless a write is in flight.
    void write_next();
    void on_written(const asio::error_code& error, std::size_t count, std::uint64_t connection);
    void arm_stall_timer();
    // Arms the read of the next block the reader wants.
    void read_header();
    void on_read(const asio::error_code& error, std::uint64_t connection, std::span<const std::uint8_t> bytes);
    // Logs the error and stops, unless the failed operation belonged to an earlier connection.
    void on_error(const asio::error_code& error, std::uint64_t connection);
    void handle(response& message);

    asio::ip::tcp::socket socket;
    asio::steady_timer lookup_timer;
    // Bytes in the write in flight (never touched while it runs; `sent` of
    // them are gone) and bytes queued behind it.
    std::vector<std::uint8_t> sending;
    std::size_t sent = 0;
    std::vector<std::uint8_t> outgoing;
    bool writing = false;
    std::size_t max_queued_bytes = default_max_queued_bytes;
    std::chrono::milliseconds stall_timeout = default_stall_timeout;
    asio::steady_timer stall_timer;
    std::string host;
    std::uint16_t port;
    std::string endpoint_name;
    std::uint8_t state = disconnected;
    // Bumped by every stop, so that completions of an earlier attempt or
    // connection (a resolution that was running, a read that was aborted)
    // cannot act on the current one.
    std::uint64_t generation = 0;
    std::string peer;
    std::string local;
    // Message framing and the device state of this connection (channel
    // counts, subscribed and announced serials); emptied by stop.
    response_reader reader;

    connect_callback_t connect_callback;
    disconnect_callback_t disconnect_callback;
    hello_response_callback_t hello_response_callback;
    list_response_callback_t list_response_callback;
    data_response_callback_t data_response_callback;
    subscribe_response_callback_t subscribe_response_callback;
    device_connect_callback_t device_connect_callback;
    device_disconnect_callback_t device_disconnect_callback;
    pong_callback_t pong_callback;
};

} // namespace ostrel::varnholt::tcp
