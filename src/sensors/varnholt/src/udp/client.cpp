/*
 * Finds hubs on the local network over UDP. A discovery request is broadcast to each IPv4
 * broadcast address, and each answer is parsed and passed to the registered callback. The
 * constructor opens a broadcast-enabled socket on a system-chosen port. init must store the
 * callback, start then arms the first receive, and broadcast works only after start. Each handled
 * datagram re-arms the next receive through receive_locker, while stop cancels the socket so the
 * pending receive ends with operation_aborted and is not re-armed. Handlers hold shared_from_this,
 * so the client must be owned by a shared_ptr.
 */
#include "ostrel/varnholt/udp/client.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "ostrel/common/log.hpp"
#include "ostrel/varnholt/utils.hpp"

namespace ostrel::varnholt::udp {

std::optional<discovery_answer> parse_discovery_answer(std::span<const std::uint8_t> datagram) {
    datagram = datagram.first(std::min(datagram.size(), max_datagram_size));
    responses::discovery_payload record{};
    // A short datagram is copied only as far as it goes and the rest of the record stays zero, so
    // the magic check never reads past the data.
    std::memcpy(&record, datagram.data(), std::min(datagram.size(), sizeof record));
    record = swap_bytes(record);
    // Magic is checked before size, so a short datagram with a foreign magic is logged as a
    // mismatch.
    if (record.magic != protocol_magic) {
        OSTREL_DEBUG("udp client: magic number mismatch: ignoring...");
        return std::nullopt;
    }
    if (datagram.size() < sizeof record) {
        OSTREL_DEBUG("udp client: answer of {} byte(s) is shorter than its {}-byte record: ignoring...",
                     datagram.size(), sizeof record);
        return std::nullopt;
    }
    // The name is everything after the record; when it disagrees with name_len, the received bytes
    // are used.
    const auto name = datagram.subspan(sizeof record);
    if (name.size() != record.name_len) {
        OSTREL_DEBUG("udp client: received name length({}) is not matching expected length({}): using received name "
                     "length",
                     name.size(), record.name_len);
    }
    return discovery_answer{std::string(name.begin(), name.end()), utils::from_fixed_serial(record.serial),
                            record.device_count};
}

client::client(asio::any_io_executor executor, std::uint32_t port) : port(port), socket(executor) {
    asio::error_code error;
    socket.open(asio::ip::udp::v4(), error);
    if (error) {
        throw std::system_error(error, "open");
    }
    // Port 0 lets the system choose the local port that answers come back to.
    socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), error);
    if (error) {
        throw std::system_error(error, "bind");
    }
    socket.set_option(asio::socket_base::broadcast(true), error);
    if (error) {
        throw std::system_error(error, "set_option");
    }
}

// The callback may be set only once, and an empty one is refused, leaving the client
// uninitialized.
bool client::init(discovery_callback_t callback) {
    if (initialized) {
        OSTREL_WARN("udp client: already initialized");
        return false;
    }
    if (!callback) {
        OSTREL_WARN("callback cannot be nullptr");
        return false;
    }
    discovery_callback = std::move(callback);
    initialized = true;
    return true;
}

void client::start() {
    if (!initialized) {
        OSTREL_WARN("udp client: not initialized");
        return;
    }
    if (started) {
        OSTREL_WARN("udp client: already started");
        return;
    }
    started = true;
    // receive_locker is built with receive as its action; the guard in handle_receive relies on it
    // to arm each next receive.
    receive_locker = common::locker(nullptr, [this] { receive(); });
    receive();
}

void client::stop() {
    if (!started) {
        return;
    }
    started = false;
    asio::error_code error;
    socket.cancel(error);
    if (error) {
        // Runs on the executor: a throw here would end the thread that serves every hub.
        OSTREL_ERROR("udp client: cancel error({}) {}", error.value(), error.message());
    }
}

void client::broadcast() {
    if (!started) {
        OSTREL_WARN("udp client: not started");
        return;
    }
    // The same port is used for every broadcast address and is reported to the callback as the
    // hub's port.
    const auto target_port = static_cast<std::uint16_t>(port);
    for (const auto& address : utils::broadcast_addresses()) {
        OSTREL_DEBUG("broadcast addr({}) port({})", address.to_string(), port);
        // Each send gets its own request captured in the handler, so its bytes live until the send
        // completes; self keeps the client alive the same way.
        auto request = std::make_shared<requests::discovery_payload>(
            swap_bytes(requests::discovery_payload{0, protocol_magic, 1, 1}));
        socket.async_send_to(asio::buffer(request.get(), sizeof *request),
                             asio::ip::udp::endpoint(address, target_port),
                             [self = shared_from_this(), request](const asio::error_code& error, std::size_t) {
                                 self->handle_broadcast_sent(error);
                             });
    }
}

void client::receive() {
    // Sender endpoint and buffer live on the heap and in the handler, since the receive completes
    // after this function returns.
    auto sender = std::make_shared<asio::ip::udp::endpoint>();
    auto buffer = std::make_shared<std::array<std::uint8_t, max_datagram_size>>();
    // A longer datagram is cut to the buffer without an error.
    socket.async_receive_from(
        asio::buffer(*buffer), *sender,
        [self = shared_from_this(), sender, buffer](const asio::error_code& error, std::size_t bytes) {
            self->handle_receive(error, bytes, std::span<const std::uint8_t>(buffer->data(), bytes), *sender);
        });
}

void client::handle_receive(const asio::error_code& error, std::size_t, std::span<const std::uint8_t> datagram,
                            const asio::ip::udp::endpoint& sender) {
    if (error) {
        // An aborted receive comes from stop's cancel and ends the receive loop.
        if (error == asio::error::operation_aborted) {
            return;
        }
        OSTREL_ERROR("udp client: receive error({}) {}", error.value(), error.message());
        // One failed receive (an ICMP port-unreachable after a broadcast, say)
        // must not end discovery for the life of the service.
        if (started && socket.is_open()) {
            receive();
        }
        return;
    }
    // Datagrams that arrive after stop are dropped; returning before the guard, they arm no
    // further receive.
    if (!started) {
        return;
    }
    // The next receive is armed when this scope ends, however it ends.
    std::lock_guard<common::locker> guard(receive_locker);
    const auto answer = parse_discovery_answer(datagram);
    // An ignored answer still re-arms the receive, because the guard is already held.
    if (!answer) {
        return;
    }
    const auto host = sender.address().to_string();
    OSTREL_DEBUG("udp client: discovered server host({}) port({}) name({}) serial({}) devices({})", host, port,
                 answer->name, answer->serial, answer->devices);
    // The host is the sender's address as seen on the socket, not a field of the answer.
    discovery_callback(host, static_cast<std::uint16_t>(port), answer->name, answer->serial, answer->devices);
}

void client::handle_broadcast_sent(const asio::error_code& error) {
    if (error) {
        OSTREL_ERROR("udp client: broadcast send error({}) {}", error.value(), error.message());
    }
}

} // namespace ostrel::varnholt::udp
