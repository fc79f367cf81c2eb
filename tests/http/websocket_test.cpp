#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_client.hpp"
#include "ws_client.hpp"
#include "ostrel/gateway/http/server.hpp"

namespace {

namespace http = ostrel::gateway::http;

using ostrel::test::ws_client;

struct recorder {
    void add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }
    bool wait_for(const std::string& event) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return std::find(events.begin(), events.end(), event) != events.end(); });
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

    // Declared before the server: its stop reports the closes still open.
    recorder seen;
    http::service routes;
    http::websocket_service ws;
    http::server server;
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

TEST_F(WebSocketUpgrade, OversizedFramesAndMessagesCloseOnlyTheirConnection) {
    // A header announcing a terabyte, and one megabyte plus one byte.
    std::string huge("\x81\xFF\x00\x00\x01\x00\x00\x00\x00\x00\x11\x22\x33\x44"
                     "ab",
                     16);
    std::string above("\x81\xFF\x00\x00\x00\x00\x00\x10\x00\x01\x11\x22\x33\x44", 14);
    for (const auto& header : {huge, above}) {
        ws_client client(static_cast<std::uint16_t>(server.port));
        client.handshake();
        client.send_raw(header);
        const auto opcode = client.read_frame().first; // dropped, at most with a close frame
        EXPECT_TRUE(opcode == 0x8 || opcode == 0xFF) << opcode;
    }
    // Fragments adding up to more than a megabyte: closed.
    ws_client fragments(static_cast<std::uint16_t>(server.port));
    fragments.handshake();
    const std::string chunk(60000, 'x');
    fragments.send_frame(0x01, chunk);
    for (int i = 0; i < 17; ++i) {
        fragments.send_frame(0x00, chunk);
    }
    EXPECT_EQ(fragments.read_frame().first, 0x8);

    // The server goes on serving.
    ws_client client(static_cast<std::uint16_t>(server.port));
    client.handshake();
    client.send_frame(0x81, "still here");
    EXPECT_EQ(client.read_frame(), std::make_pair(0x1, std::string("echo still here")));
}

TEST_F(WebSocketUpgrade, RefusesPagesOfOtherOrigins) {
    ws_client client(static_cast<std::uint16_t>(server.port));
    const auto head = client.handshake("Origin: http://evil.example\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 403", 0), 0u) << head;
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_TRUE(seen.events.empty());
}

} // namespace
