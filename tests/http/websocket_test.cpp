#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "http_client.hpp"
#include "ws_client.hpp"
#include "ostrel/gateway/http/server.hpp"
#include "ostrel_test/eventually.hpp"
#include "ostrel_test/log_capture.hpp"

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
                    ++in_hand[channel->id()];
                    ++handed[channel->id()];
                    std::size_t total = 0;
                    for (const auto& [id, count] : in_hand) {
                        total += count;
                    }
                    most_in_hand = std::max(most_in_hand, total);
                }
                seen.add("message " + message.substr(0, 16));
                return;
            }
            if (message.rfind("reply ", 0) == 0) {
                // An answer of the asked size, held by its client until written.
                seen.add("message reply");
                channel->reply(std::string(std::stoul(message.substr(6)), 'r'));
                channel->received();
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
        ws.onclose = [this](const http::websocket_channel_ptr& channel) {
            {
                std::lock_guard<std::mutex> lock(seen.mutex);
                in_hand.erase(channel->id());
                closed.insert(channel->id());
            }
            seen.add("close");
        };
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
    // Held messages not yet handled, per connection still open; the most at once.
    std::map<std::uint64_t, std::size_t> in_hand;
    std::map<std::uint64_t, std::size_t> handed;
    std::set<std::uint64_t> closed;
    std::size_t most_in_hand{0};
    bool stalled{true};
    http::service routes;
    http::websocket_service ws;
    http::server server;

    void expect_newest_of_each_key_and_every_other_frame_in_order(bool server_thread_busy);

    // Opens `count` clients with a small receive buffer (so that what is
    // queued for them stays in the server), each with its channel.
    void open_clients(std::size_t count, std::vector<std::unique_ptr<ws_client>>& clients,
                      std::vector<http::websocket_channel_ptr>& channels) {
        for (std::size_t i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<ws_client>(static_cast<std::uint16_t>(server.port), 64 * 1024));
            clients.back()->handshake();
            channels.push_back(next_opened());
            ASSERT_TRUE(channels.back());
        }
    }

    // The channel of the connection opened last.
    http::websocket_channel_ptr next_opened() {
        std::unique_lock<std::mutex> lock(seen.mutex);
        if (!seen.changed.wait_for(lock, std::chrono::seconds(10), [&] { return !opened.empty(); })) {
            return nullptr;
        }
        auto channel = opened.back();
        opened.clear();
        return channel;
    }

    // Whether what the WebSocket clients make the server hold comes to pass
    // `wanted` within 10 s.
    bool held_comes_to(const std::function<bool(std::size_t)>& wanted) {
        return ostrel_test::eventually([this, &wanted] { return wanted(server.held_ws_bytes()); });
    }

    // Hands the held message `index` back as handled.
    void handle_held(std::size_t index) {
        http::websocket_channel_ptr channel;
        {
            std::lock_guard<std::mutex> lock(seen.mutex);
            channel = held.at(index);
            if (const auto found = in_hand.find(channel->id()); found != in_hand.end() && found->second > 0) {
                --found->second;
            }
        }
        channel->received();
    }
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
            EXPECT_EQ(answer.head.rfind("HTTP/1.1 426 Upgrade Required\r\n", 0), 0u) << answer.head;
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

TEST_F(WebSocketUpgrade, FloodersAreHeldToTheSharedBudgetWhileOthersAreServed) {
    const auto port = static_cast<std::uint16_t>(server.port);
    ws_client reader(port);
    reader.handshake();
    const auto reader_channel = next_opened();
    ASSERT_TRUE(reader_channel);

    // Each flooder stays under its own bound of 4 messages ahead; together
    // they would hand over 48 MB.
    constexpr std::size_t flooders = 16;
    constexpr std::size_t messages = 3;
    constexpr std::size_t message_size = 1000000;
    std::string burst;
    for (std::size_t i = 0; i < messages; ++i) {
        ws_client::frame_into(burst, 0x81, "hold " + std::string(message_size - 5, 'x'));
    }
    std::vector<std::unique_ptr<ws_client>> clients;
    for (std::size_t i = 0; i < flooders; ++i) {
        clients.push_back(std::make_unique<ws_client>(port));
        clients.back()->handshake();
    }
    std::vector<std::thread> senders;
    for (auto& client : clients) {
        // Ends early when the service closes the connection.
        senders.emplace_back([&client, &burst] { client->send_raw(burst); });
    }
    ASSERT_TRUE(seen.wait_for_count("message hold", 30));

    // The server thread goes on serving: a reader gets what is sent to it,
    // a client holding nothing gets its answer.
    for (int i = 0; i < 50; ++i) {
        reader_channel->send("event " + std::to_string(i));
    }
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(reader.read_text(), "event " + std::to_string(i));
    }
    ws_client modest(port);
    modest.handshake();
    modest.send_frame(0x81, "ping me");
    EXPECT_EQ(modest.read_frame(), std::make_pair(0x1, std::string("echo ping me")));
    {
        // What the budget (32 MiB) holds, and one frame being read.
        std::lock_guard<std::mutex> lock(seen.mutex);
        EXPECT_LE(most_in_hand, (32u << 20) / message_size + 1);
    }

    // Handled messages make room for the rest: every flooder gets all its
    // messages handed over, unless the budget closed it.
    const auto all_in = [&] { // under seen.mutex
        std::size_t complete = 0;
        for (const auto& [id, count] : handed) {
            complete += count == messages || closed.count(id) > 0 ? 1 : 0;
        }
        for (const auto id : closed) {
            complete += handed.count(id) == 0 ? 1 : 0;
        }
        return complete == flooders;
    };
    std::size_t done = 0;
    while (true) {
        std::size_t available = 0;
        {
            std::unique_lock<std::mutex> lock(seen.mutex);
            ASSERT_TRUE(seen.changed.wait_for(lock, std::chrono::seconds(10),
                                              [&] { return held.size() > done || all_in(); }));
            if (all_in()) {
                break;
            }
            available = held.size();
        }
        while (done < available) {
            handle_held(done++);
        }
    }
    for (auto& sender : senders) {
        sender.join();
    }
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_LT(closed.size(), flooders / 2);
}

TEST_F(WebSocketUpgrade, AFrameSentToManyClientsIsChargedOnceAndNoneOfThemIsClosedForIt) {
    const auto port = static_cast<std::uint16_t>(server.port);
    // Clients that neither read nor send, each with the same six frames of
    // 1 MB queued: 48 MB if each client were charged its own copy.
    constexpr std::size_t clients_count = 8;
    constexpr std::size_t frames = 6;
    constexpr std::size_t frame_size = 1000000;
    std::vector<std::unique_ptr<ws_client>> clients;
    std::vector<http::websocket_channel_ptr> channels;
    ASSERT_NO_FATAL_FAILURE(open_clients(clients_count, clients, channels));
    std::vector<std::shared_ptr<const std::string>> texts;
    for (std::size_t f = 0; f < frames; ++f) {
        texts.push_back(std::make_shared<const std::string>(frame_size, static_cast<char>('a' + f)));
        for (const auto& channel : channels) {
            channel->send(texts.back());
        }
    }
    const auto about_one_copy = [&] {
        const auto held = server.held_ws_bytes();
        EXPECT_GE(held, (frames - 1) * frame_size);
        EXPECT_LE(held, (frames + 2) * frame_size);
    };
    about_one_copy();

    // Far from the budget: a client sending a small message is answered.
    ws_client modest(port);
    modest.handshake();
    modest.send_frame(0x81, "ping me");
    EXPECT_EQ(modest.read_frame(), std::make_pair(0x1, std::string("echo ping me")));
    about_one_copy();

    // None was closed: each reads every frame, in order (all at once, so
    // that none waits on the others past the library's write time limit).
    std::vector<std::size_t> intact(clients_count, 0);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < clients_count; ++i) {
        readers.emplace_back([&, i] {
            for (std::size_t f = 0; f < frames; ++f) {
                const auto frame = clients[i]->read_frame();
                if (frame.first != 0x1 || frame.second != *texts[f]) {
                    return;
                }
                ++intact[i];
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    for (std::size_t i = 0; i < clients_count; ++i) {
        EXPECT_EQ(intact[i], frames) << "client " << i;
    }
}

TEST_F(WebSocketUpgrade, ClientsThatSendNothingAreNeverClosedForTheSharedBudget) {
    const auto port = static_cast<std::uint16_t>(server.port);
    // Clients that neither read nor send, each with six frames of 1 MB of
    // its own queued (under its own bound of 8 MiB): together past the shared
    // budget and its ceiling.
    constexpr std::size_t hogs = 8;
    constexpr std::size_t frames = 6;
    constexpr std::size_t frame_size = 1000000;
    std::vector<std::unique_ptr<ws_client>> clients;
    std::vector<http::websocket_channel_ptr> channels;
    ASSERT_NO_FATAL_FAILURE(open_clients(hogs, clients, channels));
    for (const auto& channel : channels) {
        for (std::size_t f = 0; f < frames; ++f) {
            channel->send(std::make_shared<const std::string>(frame_size, static_cast<char>('a' + f)));
        }
    }
    // A client sending a small message is answered, at the latest once the
    // library's write time limit (5 s) has ended the clients that do not read.
    ws_client modest(port);
    modest.handshake();
    modest.read_limit = std::chrono::seconds(20);
    modest.send_frame(0x81, "ping me");
    EXPECT_EQ(modest.read_frame(), std::make_pair(0x1, std::string("echo ping me")));

    // No close for the budget (1008): a client is read all its frames, or
    // its connection just ends at the write time limit (no close frame, or 1011).
    for (std::size_t i = 0; i < hogs; ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        for (std::size_t texts = 0; texts < frames;) {
            const auto frame = clients[i]->read_frame();
            if (frame.first == 0xFF) {
                break;
            }
            if (frame.first == 0x8) {
                EXPECT_EQ(close_code(frame), 1011);
                break;
            }
            EXPECT_EQ(frame.first, 0x1);
            ++texts;
        }
    }
}

TEST_F(WebSocketUpgrade, AfterEveryKindOfCloseASilentClientsConnectionEndsWithinTheCloseTime) {
    const auto port = static_cast<std::uint16_t>(server.port);
    const auto reply = std::make_shared<const std::string>(1000000, 'r');
    struct row {
        const char* name;
        std::function<void(ws_client&, const http::websocket_channel_ptr&)> provoke;
        int code;
    };
    const auto raw = [](std::string bytes) { return [bytes](ws_client& c, const auto&) { c.send_raw(bytes); }; };
    const std::vector<row> rows{
        {"the service's own close", [](ws_client& c, const auto&) { c.send_text("bye"); }, 1000},
        {"a frame announced above a megabyte",
         raw(std::string("\x81\xFF\x00\x00\x00\x00\x00\x10\x00\x01\x11\x22\x33\x44", 14)), 1009},
        {"a text that is not UTF-8", [](ws_client& c, const auto&) { c.send_text("\xC3\x28 is no text"); }, 1007},
        {"a close payload of one byte", raw(std::string("\x88\x81\x00\x00\x00\x00\x03", 7)), 1002},
        // More than 8 MiB of replies for a client that reads nothing yet.
        {"a client reading too slowly",
         [&reply](ws_client&, const http::websocket_channel_ptr& channel) {
             for (int i = 0; i < 12; ++i) {
                 channel->send(reply);
             }
         },
         1008},
    };
    std::vector<std::unique_ptr<ws_client>> clients;
    std::vector<std::chrono::steady_clock::time_point> closed_at;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        clients.push_back(std::make_unique<ws_client>(port, 64 * 1024));
        auto& client = *clients.back();
        client.handshake();
        const auto channel = next_opened();
        ASSERT_TRUE(channel);
        r.provoke(client, channel);
        auto frame = client.read_frame();
        while (frame.first == 0x1) { // an echo, or what was on its way before the close
            frame = client.read_frame();
        }
        EXPECT_EQ(close_code(frame), r.code);
        closed_at.push_back(std::chrono::steady_clock::now());
    }
    // The clients send nothing more, not even their close: the service ends
    // each connection 3 s after its close frame, all of them meanwhile.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto left = closed_at[i] + std::chrono::seconds(10) - std::chrono::steady_clock::now();
        EXPECT_TRUE(clients[i]->ends_within(std::chrono::duration_cast<std::chrono::milliseconds>(left)));
    }
}

TEST_F(WebSocketUpgrade, AfterItsCloseTheServerHandsOnNoMessageAndEndsTheConnectionOfAClientIgnoringIt) {
    ws_client client(static_cast<std::uint16_t>(server.port));
    client.handshake();
    client.send_frame(0x81, "bye");
    EXPECT_EQ(client.read_frame(), std::make_pair(0x1, std::string("echo bye")));
    EXPECT_EQ(client.read_frame().first, 0x8);
    std::string junk;
    for (int i = 0; i < 100; ++i) {
        ws_client::frame_into(junk, 0x81, "after the close " + std::string(1000, 'j'));
    }
    // Without a deadline of its own the library waits a minute for the client's close.
    EXPECT_TRUE(client.flood_until_closed(junk, std::chrono::seconds(30)));
    EXPECT_EQ(seen.count("message after"), 0u);
}

// Clients that each start a frame of about a megabyte and fall silent fill
// the shared budget (32 MiB) to the limit, just under it, or half of it. A
// new client's small command is answered in each case: one of the silent
// ones is closed when the command does not fit, no more. What a closed
// connection held is given back once it is gone, though its channel is
// still held (here by the test, as a stored completion would).
TEST_F(WebSocketUpgrade, ASmallCommandIsAnsweredWithTheTotalAtTheLimitJustUnderItOrFarUnderIt) {
    const auto port = static_cast<std::uint16_t>(server.port);
    constexpr std::size_t mib = 1 << 20;
    // A text frame announcing `length` bytes, and the first of them.
    const auto begun = [](std::uint64_t length) {
        std::string frame;
        ws_client::head_into(frame, 0x81, length);
        return frame + "x";
    };
    struct row {
        const char* name;
        std::size_t holders;
        std::size_t last_holds; // the others announce a MiB each
        std::size_t closed;
    };
    const std::vector<row> rows{
        {"at the limit", 32, mib, 1},
        {"just under it", 32, mib - 40, 1},
        {"far under it", 16, mib, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto closes_before = seen.count("close");
        std::vector<std::unique_ptr<ws_client>> holders;
        for (std::size_t i = 0; i < r.holders; ++i) {
            holders.push_back(std::make_unique<ws_client>(port));
            holders.back()->handshake();
            holders.back()->send_raw(begun(i + 1 == r.holders ? r.last_holds : mib));
        }
        const auto total = (r.holders - 1) * mib + r.last_holds;
        ASSERT_TRUE(held_comes_to([total](std::size_t held) { return held == total; })) << server.held_ws_bytes();

        ws_client modest(port);
        modest.handshake();
        const auto command = "ping me" + std::string(67, '.'); // 74 bytes: more than the 40 left
        modest.send_frame(0x81, command);
        EXPECT_EQ(modest.read_frame(), std::make_pair(0x1, "echo " + command));
        EXPECT_EQ(seen.count("close") - closes_before, r.closed);

        holders.clear();
        modest.close_socket();
        EXPECT_TRUE(held_comes_to([](std::size_t held) { return held == 0; })) << server.held_ws_bytes();
        ASSERT_TRUE(seen.wait_for_count("close", closes_before + r.holders + 1));
    }
}

// Clients send commands whose answers (4 MB each) they never read: what is
// queued for them alone is theirs, so once they fill the budget and a client
// finds no room for its command, one of them is closed for the budget; never
// the client that sends nothing, whose frames are nobody's.
TEST_F(WebSocketUpgrade, AClientWhoseUnreadRepliesFillTheBudgetIsTheOneClosed) {
    ostrel_test::log_capture log;
    const auto port = static_cast<std::uint16_t>(server.port);
    std::vector<std::unique_ptr<ws_client>> clients;
    std::vector<http::websocket_channel_ptr> channels;
    ASSERT_NO_FATAL_FAILURE(open_clients(6, clients, channels)); // the first one sends nothing
    channels[0]->send(std::make_shared<const std::string>(1000000, 'g'));
    // Two answers each stay under a client's own bound of 8 MiB queued; ten
    // of them pass the budget (32 MiB), in whatever order they come.
    std::string commands;
    for (int i = 0; i < 2; ++i) {
        ws_client::frame_into(commands, 0x81, "reply 4000000");
    }
    for (std::size_t i = 1; i < clients.size(); ++i) {
        clients[i]->send_raw(commands);
    }
    // Past the budget, or one of them closed for it already when its second
    // command came after the others' answers.
    ASSERT_TRUE(held_comes_to([&log](std::size_t held) {
        return held > (32u << 20) || log.contains("holds more than its share");
    })) << server.held_ws_bytes();

    ws_client modest(port);
    modest.handshake();
    modest.send_frame(0x81, "ping me");
    EXPECT_EQ(modest.read_frame(), std::make_pair(0x1, std::string("echo ping me")));
    EXPECT_TRUE(log.contains("holds more than its share"));
    EXPECT_TRUE(channels[0]->is_connected());
    // Its close frame waits behind answers it does not read: the connection
    // ends at the close time.
    for (std::size_t i = 1; i < clients.size(); ++i) {
        if (!channels[i]->is_connected()) {
            SCOPED_TRACE("client " + std::to_string(i));
            EXPECT_TRUE(clients[i]->ends_within(std::chrono::seconds(10)));
        }
    }
}

} // namespace
