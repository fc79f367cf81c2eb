#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <iterator>
#include <memory>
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
    std::size_t count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::size_t>(std::count_if(
            events.begin(), events.end(), [&](const std::string& event) { return event.rfind(prefix, 0) == 0; }));
    }
    bool wait_for_count(const std::string& prefix, std::size_t wanted) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const std::string& event) {
                       return event.rfind(prefix, 0) == 0;
                   })) >= wanted;
        });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
};

class WebSocketUpgrade : public ::testing::Test {
protected:
    void SetUp() override {
        ws.onmessage = [this](const http::websocket_channel_ptr& channel, const std::string& message) {
            if (message == "stall") {
                // Keeps the server thread here until the test lets it go.
                seen.add("message stall");
                std::unique_lock<std::mutex> lock(seen.mutex);
                seen.changed.wait(lock, [this] { return !stalled; });
                channel->received();
                return;
            }
            if (message.rfind("hold", 0) == 0) {
                // Left for the test to finish.
                {
                    std::lock_guard<std::mutex> lock(seen.mutex);
                    held.push_back(channel);
                }
                seen.add("message " + message);
                return;
            }
            seen.add("message " + message);
            channel->send("echo " + message);
            if (message == "bye") {
                channel->close();
            }
            channel->received();
        };
        ws.onopen = [this](const http::websocket_channel_ptr& channel, const std::string& path,
                           const std::map<std::string, std::string>&) {
            {
                std::lock_guard<std::mutex> lock(seen.mutex);
                opened.push_back(channel);
            }
            seen.add("open " + path);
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

    void TearDown() override {
        // A failed check must not leave the server thread stalled.
        std::lock_guard<std::mutex> lock(seen.mutex);
        stalled = false;
        seen.changed.notify_all();
    }

    // Declared before the server: its stop reports the closes still open.
    recorder seen;
    // Guarded by seen.mutex.
    std::vector<http::websocket_channel_ptr> opened;
    std::vector<http::websocket_channel_ptr> held;
    bool stalled{true};
    http::service routes;
    http::websocket_service ws;
    http::server server;

    void expect_newest_of_each_key_and_every_other_frame_in_order(bool server_thread_busy);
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

// The status code of a close frame's payload, 0 when it has none.
int close_code(const std::pair<int, std::string>& frame) {
    if (frame.first != 0x8 || frame.second.size() < 2) {
        return 0;
    }
    return static_cast<std::uint8_t>(frame.second[0]) << 8 | static_cast<std::uint8_t>(frame.second[1]);
}

TEST_F(WebSocketUpgrade, RefusedFramesCloseOnlyTheirConnectionWithTheirCode) {
    struct row {
        const char* name;
        std::string bytes;
        int code;
    };
    const std::string chunk(60000, 'x');
    const std::vector<row> rows{
        {"header announcing a terabyte",
         std::string("\x81\xFF\x00\x00\x01\x00\x00\x00\x00\x00\x11\x22\x33\x44"
                     "ab",
                     16),
         1009},
        {"header announcing a megabyte and one byte",
         std::string("\x81\xFF\x00\x00\x00\x00\x00\x10\x00\x01\x11\x22\x33\x44", 14), 1009},
        {"a whole message before the oversized header",
         std::string("\x81\x80\x00\x00\x00\x00"
                     "\x81\xFF\x00\x00\x00\x00\x00\x10\x00\x01\x11\x22\x33\x44",
                     20),
         1009},
        {"close payload of one byte", std::string("\x88\x81\x00\x00\x00\x00\x03", 7), 1002},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ws_client client(static_cast<std::uint16_t>(server.port));
        client.handshake();
        client.send_raw(r.bytes);
        auto frame = client.read_frame();
        if (frame.first == 0x1) {
            frame = client.read_frame(); // the echo of the message before
        }
        EXPECT_EQ(close_code(frame), r.code);
    }
    // Fragments adding up to more than a megabyte, each of them small.
    ws_client fragmented(static_cast<std::uint16_t>(server.port));
    fragmented.handshake();
    fragmented.send_frame(0x01, chunk);
    for (int i = 0; i < 17; ++i) {
        fragmented.send_frame(0x00, chunk);
    }
    EXPECT_EQ(close_code(fragmented.read_frame()), 1009);

    // The server goes on serving.
    ws_client client(static_cast<std::uint16_t>(server.port));
    client.handshake();
    client.send_frame(0x81, "still here");
    EXPECT_EQ(client.read_frame(), std::make_pair(0x1, std::string("echo still here")));
}

TEST_F(WebSocketUpgrade, RefusesMalformedHandshakes) {
    struct row {
        const char* name;
        std::string method;
        std::string version;
        std::string key;
        int status;
    };
    const std::string good_key = "dGhlIHNhbXBsZSBub25jZQ==";
    const std::vector<row> rows{
        {"version 8", "GET", "8", good_key, 426},
        {"no version", "GET", "", good_key, 426},
        {"POST", "POST", "13", good_key, 400},
        {"no key", "GET", "13", "", 400},
        {"key of 15 bytes", "GET", "13", "dGhlIHNhbXBsZSBub25j", 400},
        {"key of 17 bytes", "GET", "13", "dGhlIHNhbXBsZSBub25jZXM=", 400},
        {"key with bits past its 16 bytes", "GET", "13", "dGhlIHNhbXBsZSBub25jZR==", 400},
        {"key not in base64", "GET", "13", "dGhlIHNhbXBsZSBub25j*Q==", 400},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string request = r.method + " /3.8.1/ws/exhaustive HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Upgrade: websocket\r\nConnection: Upgrade\r\n";
        if (!r.version.empty()) {
            request += "Sec-WebSocket-Version: " + r.version + "\r\n";
        }
        if (!r.key.empty()) {
            request += "Sec-WebSocket-Key: " + r.key + "\r\n";
        }
        const auto answer = ostrel::test::send_raw(static_cast<std::uint16_t>(server.port), request + "\r\n");
        EXPECT_EQ(answer.status, r.status) << answer.raw;
        if (r.status == 426) {
            EXPECT_NE(answer.head.find("Sec-WebSocket-Version: 13"), std::string::npos) << answer.head;
        }
    }
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_TRUE(seen.events.empty());
}

TEST_F(WebSocketUpgrade, AClientAheadOfItsHandlerIsReadNoFurtherWhileOthersAreServed) {
    ws_client flooder(static_cast<std::uint16_t>(server.port));
    flooder.handshake();
    std::string burst;
    for (int i = 0; i < 12; ++i) {
        ws_client::frame_into(burst, 0x81, "hold " + std::to_string(i));
    }
    flooder.send_raw(burst);
    ASSERT_TRUE(seen.wait_for("message hold 3"));

    ws_client other(static_cast<std::uint16_t>(server.port));
    other.handshake();
    other.send_frame(0x81, "ping me");
    EXPECT_EQ(other.read_frame(), std::make_pair(0x1, std::string("echo ping me")));
    EXPECT_EQ(seen.count("message hold"), 4u);

    // Each handled message lets one more in, in order.
    for (std::size_t done = 0; done < 12; ++done) {
        ASSERT_TRUE(seen.wait_for_count("message hold", std::min<std::size_t>(done + 4, 12)));
        http::websocket_channel_ptr channel;
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            channel = held.at(done);
        }
        channel->received();
    }
    ASSERT_TRUE(seen.wait_for("message hold 11"));
    std::lock_guard<std::mutex> lock(seen.mutex);
    std::vector<std::string> holds;
    std::copy_if(seen.events.begin(), seen.events.end(), std::back_inserter(holds),
                 [](const std::string& event) { return event.rfind("message hold", 0) == 0; });
    ASSERT_EQ(holds.size(), 12u);
    for (std::size_t i = 0; i < holds.size(); ++i) {
        EXPECT_EQ(holds[i], "message hold " + std::to_string(i));
    }
}

TEST_F(WebSocketUpgrade, ASlowReaderGetsTheNewestOfEachKeyAndEveryOtherFrameInOrder) {
    // Whether or not the server thread gets to run while the frames are queued.
    for (const bool server_thread_busy : {false, true}) {
        SCOPED_TRACE(server_thread_busy ? "server thread busy" : "server thread free");
        expect_newest_of_each_key_and_every_other_frame_in_order(server_thread_busy);
        if (HasFatalFailure()) {
            return;
        }
    }
}

void WebSocketUpgrade::expect_newest_of_each_key_and_every_other_frame_in_order(bool server_thread_busy) {
    ws_client reader(static_cast<std::uint16_t>(server.port), 64 * 1024);
    reader.handshake();
    http::websocket_channel_ptr channel;
    {
        std::unique_lock<std::mutex> lock(seen.mutex);
        ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !opened.empty(); }));
        channel = opened.back();
        opened.clear();
        stalled = true;
    }
    if (server_thread_busy) {
        reader.send_frame(0x81, "stall");
        ASSERT_TRUE(seen.wait_for("message stall"));
    }
    // Far more than the socket and the send budget hold, while the client reads nothing.
    constexpr int rounds = 2000;
    const std::string padding(8000, '.');
    for (int i = 0; i < rounds; ++i) {
        for (const auto* key : {"A", "B"}) {
            channel->send_latest(
                std::make_shared<const std::string>(std::string(key) + " " + std::to_string(i) + " " + padding), key);
        }
        if (i % 100 == 0) {
            channel->send("ordered " + std::to_string(i / 100));
        }
    }
    channel->send("end");
    {
        std::lock_guard<std::mutex> lock(seen.mutex);
        stalled = false;
        seen.changed.notify_all();
    }

    std::map<std::string, int> last{{"A", -1}, {"B", -1}};
    std::vector<std::string> ordered;
    std::size_t updates = 0;
    for (std::string text = reader.read_text(); text != "end"; text = reader.read_text()) {
        ASSERT_FALSE(text.empty()) << "the stream ended before its last frame";
        if (text.rfind("ordered", 0) == 0) {
            ordered.push_back(text);
            continue;
        }
        const auto key = text.substr(0, 1);
        const int value = std::atoi(text.c_str() + 2);
        EXPECT_GT(value, last[key]) << key;
        last[key] = value;
        ++updates;
    }
    EXPECT_EQ(last["A"], rounds - 1);
    EXPECT_EQ(last["B"], rounds - 1);
    EXPECT_LT(updates, static_cast<std::size_t>(2 * rounds)); // replaced while waiting, not all sent
    ASSERT_EQ(ordered.size(), static_cast<std::size_t>(rounds / 100));
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        EXPECT_EQ(ordered[i], "ordered " + std::to_string(i));
    }
}

TEST_F(WebSocketUpgrade, RefusesPagesOfOtherOrigins) {
    ws_client client(static_cast<std::uint16_t>(server.port));
    const auto head = client.handshake("Origin: http://evil.example\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 403", 0), 0u) << head;
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_TRUE(seen.events.empty());
}

} // namespace
