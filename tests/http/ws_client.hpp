#pragma once

// A raw WebSocket client connection for tests: frames go out exactly as
// written (so they can be malformed), and every wait is bounded.

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "http_client.hpp"

namespace ostrel::test {

class ws_client {
public:
    // A receive buffer of its own size (set before connecting, which also
    // stops the kernel growing it) makes a slow reader fall behind after the
    // same number of bytes on every machine.
    explicit ws_client(std::uint16_t port, int receive_buffer = 0) : socket(io) {
        socket.open(asio::ip::tcp::v4());
        if (receive_buffer > 0) {
            socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        }
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
    }

    // The head of the server's answer to the upgrade request.
    std::string handshake(const std::string& extra_headers = {}, const std::string& path = "/3.8.1/ws/exhaustive",
                          const std::string& host = "127.0.0.1") {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                                    extra_headers + "\r\n";
        asio::write(socket, asio::buffer(request));
        run([&](auto done) { asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", done); });
        const auto end = buffer.find("\r\n\r\n");
        auto head = buffer.substr(0, end);
        buffer.erase(0, end == std::string::npos ? buffer.size() : end + 4);
        return head;
    }

    // A masked client frame, as the protocol demands.
    void send_frame(std::uint8_t first_byte, const std::string& payload) {
        std::string frame;
        frame_into(frame, first_byte, payload);
        send_raw(frame);
    }

    // The same frame appended to `frame`, for several frames in one write.
    static void frame_into(std::string& frame, std::uint8_t first_byte, const std::string& payload) {
        head_into(frame, first_byte, payload.size());
        for (std::size_t i = 0; i < payload.size(); ++i) {
            frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
        }
    }

    // A masked frame header announcing `length` payload bytes, appended to `frame`.
    static void head_into(std::string& frame, std::uint8_t first_byte, std::uint64_t length) {
        frame.push_back(static_cast<char>(first_byte));
        if (length < 126) {
            frame.push_back(static_cast<char>(0x80 | length));
        } else if (length < 65536) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(length >> 8));
            frame.push_back(static_cast<char>(length & 0xFF));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int shift = 56; shift >= 0; shift -= 8) {
                frame.push_back(static_cast<char>((length >> shift) & 0xFF));
            }
        }
        frame.append(mask, 4);
    }

    static constexpr char mask[4] = {0x11, 0x22, 0x33, 0x44};

    void send_text(const std::string& text) { send_frame(0x81, text); }

    // A write the server refuses (it closed the connection) shows in what is read next.
    void send_raw(const std::string& bytes) {
        std::error_code ignored;
        asio::write(socket, asio::buffer(bytes), ignored);
    }

    // (opcode, payload) of the next server frame; opcode 0xFF when none came.
    std::pair<int, std::string> read_frame() {
        if (!fill(2)) return {0xFF, {}};
        const int opcode = static_cast<std::uint8_t>(buffer[0]) & 0x0F;
        std::uint64_t length = static_cast<std::uint8_t>(buffer[1]) & 0x7F;
        std::size_t header = 2;
        if (length >= 126) {
            const std::size_t bytes = length == 126 ? 2 : 8;
            if (!fill(2 + bytes)) return {0xFF, {}};
            length = 0;
            for (std::size_t i = 0; i < bytes; ++i) {
                length = (length << 8) | static_cast<std::uint8_t>(buffer[2 + i]);
            }
            header += bytes;
        }
        if (!fill(header + length)) return {0xFF, {}};
        auto payload = buffer.substr(header, length);
        buffer.erase(0, header + length);
        return {opcode, payload};
    }

    // The payload of the next text frame, empty when another frame or none came.
    std::string read_text() {
        auto [opcode, payload] = read_frame();
        return opcode == 0x1 ? payload : std::string{};
    }

    void close_socket() { socket.close(); }

    // How long a read waits for what it needs.
    std::chrono::seconds read_limit{10};

    // Whether the server ends the connection (end of stream or reset) within
    // `limit`; whatever it sends meanwhile is dropped.
    bool ends_within(std::chrono::milliseconds limit) { return read_until_closed(socket, limit).closed; }

    // Sends `bytes` again and again, ignoring what comes, until the server
    // ends the connection (true) or `limit` passes (false).
    bool flood_until_closed(const std::string& bytes, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        socket.non_blocking(true);
        char sink[65536];
        std::size_t sent = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            const auto n = socket.write_some(asio::buffer(bytes.data() + sent, bytes.size() - sent), ec);
            if (ec && ec != asio::error::would_block) {
                return true;
            }
            sent = (sent + n) % bytes.size();
            socket.read_some(asio::buffer(sink), ec);
            if (ec == asio::error::eof || ec == asio::error::connection_reset) {
                return true;
            }
            if (ec == asio::error::would_block) {
                pollfd ready{socket.native_handle(), POLLIN | POLLOUT, 0};
                ::poll(&ready, 1, 100);
            }
        }
        return false;
    }

private:
    template <typename Start>
    void run(Start start) {
        io.restart();
        start([](const std::error_code&, std::size_t) {});
        io.run_for(read_limit);
    }

    bool fill(std::size_t size) {
        if (buffer.size() < size) {
            run([&](auto done) {
                asio::async_read(socket, asio::dynamic_buffer(buffer), asio::transfer_at_least(size - buffer.size()),
                                 done);
            });
        }
        return buffer.size() >= size;
    }

    asio::io_context io;
    asio::ip::tcp::socket socket;
    std::string buffer;
};

} // namespace ostrel::test
