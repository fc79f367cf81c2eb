#pragma once

// Hub discovery: broadcast sends the 5-byte discovery request to the
// discovery port of every local IPv4 broadcast address, and one receive stays
// pending on the same socket for the hubs' answers; every answer that carries
// the protocol's magic reaches the discovery callback. It neither remembers
// hubs nor filters repeated answers.
//
// Threads: init and start may be called on the owner's thread before the
// executor runs anything of this client; stop, broadcast and every completion
// (and so the callback) run on the executor handed to the constructor.
// Create with std::make_shared only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "ostrel/common/locker.hpp"
#include "ostrel/varnholt/payloads.hpp"

namespace ostrel::varnholt::udp {

// What one discovery answer says.
struct discovery_answer {
    std::string name; // raw bytes as received, NUL bytes and invalid UTF-8 included
    std::string serial;
    std::uint8_t devices = 0;
};

// The 15-byte answer record, then at most this many name bytes; longer datagrams are cut.
inline constexpr std::size_t max_name_length = 127;
inline constexpr std::size_t max_datagram_size = sizeof(responses::discovery_payload) + max_name_length;

// Parses one datagram (at most max_datagram_size bytes). Without the magic,
// or shorter than the answer record, it is refused with a debug line. A name
// length field that disagrees with the bytes received is logged and the
// received bytes win.
std::optional<discovery_answer> parse_discovery_answer(std::span<const std::uint8_t> datagram);

class client : public std::enable_shared_from_this<client> {
public:
    using discovery_callback_t =
        std::function<void(const std::string& host, std::uint16_t port, const std::string& name,
                           const std::string& serial, std::uint8_t devices)>;

    // Opens an IPv4 socket on an ephemeral port with broadcasting allowed;
    // throws std::system_error naming the failed step ("open", "bind", "set_option").
    client(asio::any_io_executor executor, std::uint32_t port);
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Stores the callback for good; false on a second call or an empty callback.
    bool init(discovery_callback_t callback);
    // Arms the receive loop.
    void start();
    // Cancels what is pending; the socket stays bound, so start listens again on the same port.
    void stop();
    // One request to every local broadcast address, port = low 16 bits of the configured port.
    void broadcast();

private:
    void receive();
    void handle_receive(const asio::error_code& error, std::size_t bytes, std::span<const std::uint8_t> datagram,
                        const asio::ip::udp::endpoint& sender);
    void handle_broadcast_sent(const asio::error_code& error);

    std::uint32_t port;
    bool initialized = false;
    bool started = false;
    // Its unlock action arms the next receive; held around the handling of
    // each datagram so that the loop goes on whatever happens in between.
    common::locker receive_locker{nullptr, nullptr};
    asio::ip::udp::socket socket;
    discovery_callback_t discovery_callback;
};

} // namespace ostrel::varnholt::udp
