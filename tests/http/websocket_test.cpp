#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "ostrel/gateway/http/server.hpp"

namespace {

namespace http = ostrel::gateway::http;

// One raw WebSocket client connection; every wait is bounded.
class ws_client {
public:
    explicit ws_client(std::uint16_t port) : socket(io) { socket.connect({asio::ip::make_address("127.0.0.1"), port}); }

    std::string handshake(const std::string& extra_headers = {}) {
        const std::string request =
            "GET /3.8.1/ws/exhaustive HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
            extra_headers + "\r\n";
        asio::write(socket, asio::buffer(request));
        std::string head;
        run([&](auto done) { asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", done); });
        const auto end = buffer.find("\r\n\r\n");
        head = buffer.substr(0, end);
        buffer.erase(0, end == std::string::npos ? buffer.size() : end + 4);
        return head;
    }

    // A masked client frame, as the protocol demands.
    void send_frame(std::uint8_t first_byte, const std::string& payload) {
        std::string frame;
        frame.push_back(static_cast<char>(first_byte));
        frame.push_back(static_cast<char>(0x80 | payload.size()));
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
        }
        asio::write(socket, asio::buffer(frame));
    }

    // (opcode, payload) of the next server frame; opcode 0xFF when none came.
    std::pair<int, std::string> read_frame() {
        if (!fill(2)) return {0xFF, {}};
        const int opcode = static_cast<std::uint8_t>(buffer[0]) & 0x0F;
        std::size_t length = static_cast<std::uint8_t>(buffer[1]) & 0x7F;
        std::size_t header = 2;
        if (length == 126) {
            if (!fill(4)) return {0xFF, {}};
            length = (static_cast<std::uint8_t>(buffer[2]) << 8) | static_cast<std::uint8_t>(buffer[3]);
            header = 4;
        }
        if (!fill(header + length)) return {0xFF, {}};
        auto payload = buffer.substr(header, length);
        buffer.erase(0, header + length);
        return {opcode, payload};
    }

private:
    template <typename Start>
    void run(Start start) {
        io.restart();
        start([](const std::error_code&, std::size_t) {});
        io.run_for(std::chrono::seconds(10));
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

struct recorder {
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }
    bool wait_for(const std::string& event) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
};

class WebSocketUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        ws.onopen = [this](const http::websocket_channel_ptr&, const std::string& path,
                           const std::map<std::string, std::string>&) { seen.add("open " + path); };
        ws.onmessage = [this](const http::websocket_channel_ptr& channel, const std::string& message) {
            seen.add("message " + message);
            channel->send("echo " + message);
            if (message == "bye") {
                channel->close();
            }
        };
        ws.onclose = [this](const http::websocket_channel_ptr&) { seen.add("close"); };
        server.service = &routes;
        server.ws_service = &ws;
        std::string error;
        for (int attempt = 0; attempt < 20 && !server.running(); ++attempt) {
            server.port = ostrel::test::free_port();
            server.start(error);
        }
        ASSERT_TRUE(server.running()) << error;
    }

    http::service routes;
    http::websocket_service ws;
    http::server server;
    recorder seen;
};

TEST_F(WebSocketUpgrade, CarriesMessagesPingsAndCloses) {
    ws_client client(static_cast<std::uint16_t>(server.port));
    const auto head = client.handshake();
    EXPECT_NE(head.find("101"), std::string::npos) << head;
    EXPECT_NE(head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;
    EXPECT_TRUE(seen.wait_for("open /3.8.1/ws/exhaustive"));

    client.send_frame(0x81, "hello");
    EXPECT_EQ(client.read_frame(), std::make_pair(0x1, std::string("echo hello")));

    // A message in two fragments arrives whole.
    client.send_frame(0x01, "frag");
    client.send_frame(0x80, "ment");
    EXPECT_EQ(client.read_frame(), std::make_pair(0x1, std::string("echo fragment")));

    client.send_frame(0x89, "tick");
    EXPECT_EQ(client.read_frame(), std::make_pair(0xA, std::string("tick")));

    // A close started by the service is reported too.
    client.send_frame(0x81, "bye");
    EXPECT_EQ(client.read_frame(), std::make_pair(0x1, std::string("echo bye")));
    EXPECT_EQ(client.read_frame().first, 0x8);
    EXPECT_TRUE(seen.wait_for("close"));
}

TEST_F(WebSocketUpgrade, ReportsAClosingPeer) {
    ws_client client(static_cast<std::uint16_t>(server.port));
    client.handshake();
    client.send_frame(0x88, std::string("\x03\xe8", 2));
    EXPECT_EQ(client.read_frame().first, 0x8);
    EXPECT_TRUE(seen.wait_for("close"));
}

TEST_F(WebSocketUpgrade, RefusesPagesOfOtherOrigins) {
    ws_client client(static_cast<std::uint16_t>(server.port));
    const auto head = client.handshake("Origin: http://evil.example\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 403", 0), 0u) << head;
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_TRUE(seen.events.empty());
}

} // namespace
