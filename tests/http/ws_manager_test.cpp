// The WebSocket manager behind the real HTTP server, with a real vault and
// sleep manager, seen by raw WebSocket clients on 127.0.0.1.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "http_client.hpp"
#include "recording_channel.hpp"
#include "ostrel/gateway/ws/events.hpp"
#include "ostrel/gateway/ws/manager.hpp"
#include "ws_client.hpp"

namespace {

using nlohmann::json;
using ostrel::test::ws_client;
using namespace std::chrono_literals;

json product_of(const std::string& product) {
    return {{"channels", {{"temperature", {{"details", {{"has_user_calibration", true}}}, {"unit", "°C"}}}}},
            {"info", {{"name", product}}}};
}

json device_of(const std::string& serial, double value) {
    return {{"info", {{"serial", serial}, {"product", "USB-TH"}}},
            {"model", "USB-TH/v1"},
            {"channel_list", {"temperature"}},
            {"channels", {{"temperature", {{"value", {{"magnitude", value}, {"unit", "°C"}}}}}}}};
}

json update_of(double value) {
    return json::array({{{"op", "replace"},
                         {"path", "/channels/temperature/value"},
                         {"value", {{"magnitude", value}, {"unit", "°C"}}}}});
}

json parsed(const std::string& text) { return json::parse(text, nullptr, false); }

class WebSocketManager : public ::testing::Test {
protected:
    void SetUp() override {
        // The broker password is set before the fixture is built from this config, so the
        // server_info test can check that it comes out masked.
        config["service"]["mqtt"]["clients"]["defaults"]["password"] = "hunter2";
        // The manager is initialized before the vault so that it can be handed to the vault as its
        // event sink. Both devices are added before the manager starts, so every client's replay
        // holds SER1 then SER2.
        gateway = std::make_unique<ostrel::test::gateway_fixture>(config);
        // The manager posts its work to ws_thread, a pool of one thread, so its handlers run one
        // at a time.
        ws = std::make_shared<ostrel::gateway::ws::service_manager>(ws_thread.get_executor(), 10, 1ms, 100ms);
        ASSERT_TRUE(ws->init(gateway->sleep, gateway->vault));
        // The vault's events go to the manager as in the service.
        ASSERT_TRUE(gateway->vault->init(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         std::make_shared<no_mqtt>(), ws));
        gateway->add("SER1", "usbmorel", device_of("SER1", 20.0), product_of("USB-TH"));
        gateway->add("SER2", "usbmorel", device_of("SER2", 21.0), product_of("USB-TH"));
        ASSERT_TRUE(ws->start());
        ASSERT_TRUE(start_http());
    }

    // Stopping the manager and joining its pool first means no handler still runs while the
    // objects below are released.
    void TearDown() override {
        ws->stop();
        ws_thread.join();
        // The vault holds the manager, whose timer belongs to the pool.
        http.reset();
        ws.reset();
        gateway.reset();
    }

    // Each attempt takes a fresh free port, because another process can bind the port between
    // free_port and start. A failed init ends the attempts at once, since a new port would not
    // change it.
    bool start_http() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            port = ostrel::test::free_port();
            // Reassigning http releases the server of the previous, failed attempt.
            http = std::make_shared<ostrel::gateway::http::service_manager>(port);
            if (!http->init(gateway->sleep, gateway->vault, nullptr, nullptr, ws)) {
                return false;
            }
            if (http->start()) {
                return true;
            }
        }
        return false;
    }

    // A client through the upgrade, its "server_info" and the replay of both devices read.
    std::unique_ptr<ws_client> connected(const std::string& path = "/3.8.1/ws/exhaustive", int receive_buffer = 0) {
        // receive_buffer is handed to ws_client as is; the slow-reader test passes 64 KiB and
        // every other caller passes 0.
        auto client = std::make_unique<ws_client>(port, receive_buffer);
        // The upgrade must be answered with status 101.
        EXPECT_NE(client->handshake({}, path).find(" 101 "), std::string::npos);
        EXPECT_EQ(parsed(client->read_text()).value("type", ""), "server_info");
        for (const auto* serial : {"SER1", "SER2"}) {
            const auto event = parsed(client->read_text());
            EXPECT_EQ(event.value("type", ""), "add_event");
            EXPECT_EQ(event.value("serial", ""), serial);
        }
        return client;
    }

    // The update is queued in the vault, then drained here on the test thread. restart is needed
    // because an earlier run returned when it ran out of work, which left vault_io stopped.
    // Delivery to clients still happens on ws_thread, so a following read_text blocks until the
    // frame arrives.
    void update(const std::string& serial, double value) {
        gateway->vault->update(serial, "usbmorel", update_of(value), update_of(value));
        gateway->vault_io.restart();
        gateway->vault_io.run();
    }

    // MQTT sink that drops every publish, so the vault's events only reach the WebSocket manager.
    struct no_mqtt {
        void publish(const std::string&, const std::string&) {}
    };

    // Captures log output for the whole test, so that wait_for and contains can find the manager's
    // messages.
    ostrel::test::log_capture log;
    json config = ostrel::test::config_with_sea_level(101325.0);
    std::unique_ptr<ostrel::test::gateway_fixture> gateway;
    asio::thread_pool ws_thread{1};
    std::shared_ptr<ostrel::gateway::ws::service_manager> ws;
    std::shared_ptr<ostrel::gateway::http::service_manager> http;
    std::uint16_t port{0};
};

TEST_F(WebSocketManager, ServerInfoThenReplayThenLiveEvents) {
    ws_client client(port);
    client.handshake();
    // The raw text is read rather than parsed, so that key order and compact form can be checked.
    const auto text = client.read_text();
    // Compact, keys in order, the broker password masked.
    EXPECT_EQ(text.rfind(R"({"config":{)", 0), 0u) << text;
    EXPECT_NE(text.find(R"("features":{"features":{"exhaustive_devices":true,)"), std::string::npos) << text;
    EXPECT_NE(
        text.find(R"("info":{"service_name":"sondehost","status":"ok","version":{"major":3,"minor":8,"patch":1,)"),
        std::string::npos)
        << text;
    // 21 is the length of "type":"server_info"}, so type must be the last key and nothing may
    // follow it.
    EXPECT_EQ(text.substr(text.size() - 21), R"("type":"server_info"})");
    const auto info = parsed(text);
    // The password is masked in the parsed config as well, not only in the raw text.
    EXPECT_EQ(info["config"]["service"]["mqtt"]["clients"]["defaults"]["password"], "****");
    EXPECT_EQ(text.find("hunter2"), std::string::npos);

    for (const auto* serial : {"SER1", "SER2"}) {
        const auto event = parsed(client.read_text());
        EXPECT_EQ(event["type"], "add_event");
        EXPECT_EQ(event["serial"], serial);
        EXPECT_EQ(event["exhaustive_product"], product_of("USB-TH"));
    }
    EXPECT_TRUE(gateway->stayed_awake());

    // vault_io is drained synchronously, but the frame is sent from ws_thread, so this read waits
    // for it.
    update("SER2", 25.5);
    const auto pushed = parsed(client.read_text());
    EXPECT_EQ(pushed["type"], "update_value");
    EXPECT_EQ(pushed["serial"], "SER2");
    EXPECT_EQ(pushed["exhaustive_devices"]["channels"]["temperature"]["value"]["magnitude"], 25.5);

    // Updates applied together reach the client handed over as one list, in posting order.
    for (const double value : {26.5, 27.5}) {
        for (const auto* serial : {"SER2", "SER1"}) {
            // All four updates are queued before vault_io runs, so a single run applies them
            // together.
            gateway->vault->update(serial, "usbmorel", update_of(value), update_of(value));
        }
    }
    gateway->vault_io.restart();
    gateway->vault_io.run();
    // The expected order is value first, then SER2 before SER1, as posted: 26.5 SER2, 26.5 SER1,
    // 27.5 SER2, 27.5 SER1.
    for (const double value : {26.5, 27.5}) {
        for (const auto* serial : {"SER2", "SER1"}) {
            const auto event = parsed(client.read_text());
            EXPECT_EQ(event["serial"], serial);
            EXPECT_EQ(event["exhaustive_devices"]["channels"]["temperature"]["value"]["magnitude"], value);
        }
    }

    gateway->vault->remove("SER1", "usbmorel");
    gateway->vault_io.restart();
    gateway->vault_io.run();
    const auto removed = parsed(client.read_text());
    EXPECT_EQ(removed["type"], "remove_event");
    EXPECT_EQ(removed["serial"], "SER1");
}

TEST_F(WebSocketManager, ASlowReaderGetsTheNewestValueOfEachDeviceAndEveryAddAndRemoveInOrder) {
    // A 64 KiB receive buffer lets the socket fill early, so the server has to hold back frames
    // and replace queued updates.
    auto client = connected("/3.8.1/ws/exhaustive", 64 * 1024);
    std::vector<std::string> membership;
    std::map<std::string, double> last;
    int updates = 0;
    // Returns false when a frame is not a JSON object, which is taken as the end of the stream.
    // Each device's updates must strictly increase: replacement may skip values but never repeat
    // or reorder them. The -1.0 lies below the first pushed value 0. Add and remove events are
    // recorded as "type serial" in arrival order.
    const auto read_one = [&] {
        const auto event = parsed(client->read_text());
        if (!event.is_object()) return false;
        const auto serial = event.value("serial", "");
        if (event["type"] == "update_value") {
            const double value = event["exhaustive_devices"]["channels"]["temperature"]["value"]["magnitude"];
            EXPECT_GT(value, last.count(serial) ? last[serial] : -1.0) << serial;
            last[serial] = value;
            ++updates;
        } else {
            membership.push_back(event["type"].get<std::string>() + " " + serial);
        }
        return true;
    };
    // Far more than the socket and the send budget hold, while the client
    // reads a frame every 10 ms: far slower than frames come, yet each write
    // of the server moves on within its time limit however slowly a loaded
    // machine pushes.
    std::atomic<bool> pushed{false};
    // Written by the reader and read only after join, which orders the two accesses.
    bool stream_ended = false;
    std::thread reader([&] {
        while (!pushed.load()) {
            if (!read_one()) {
                stream_ended = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // 8000 bytes of padding per update: one push of 1500 rounds over two devices posts about 24
    // MB, far beyond the 64 KiB socket buffer.
    const std::string padding(8000, '.');
    constexpr int rounds = 1500;
    // vault_io is drained after each round, so the same value for every listed serial is posted
    // together.
    const auto push = [&](int from, int to, std::initializer_list<const char*> serials) {
        for (int i = from; i < to; ++i) {
            for (const auto* serial : serials) {
                auto patch = update_of(i);
                patch[0]["value"]["padding"] = padding;
                gateway->vault->update(serial, "usbmorel", patch, patch);
            }
            gateway->vault_io.restart();
            gateway->vault_io.run();
        }
    };
    // Phase one posts values 0 to 1499 for SER1 and SER2. Then SER1 is removed and SER3 added.
    // Phase two posts values 1500 to 2999 for SER2 and SER3.
    push(0, rounds, {"SER1", "SER2"});
    gateway->vault->remove("SER1", "usbmorel");
    gateway->add("SER3", "usbmorel", device_of("SER3", 1.0), product_of("USB-TH"));
    gateway->vault_io.restart();
    gateway->vault_io.run();
    push(rounds, 2 * rounds, {"SER2", "SER3"});
    // Said before the last frame is queued: a read waiting in the reader ends with it at the latest.
    pushed = true;
    gateway->vault->remove("SER3", "usbmorel");
    gateway->vault_io.restart();
    gateway->vault_io.run();
    reader.join();
    ASSERT_FALSE(stream_ended) << "the stream ended early";

    // The reader may quit before all three membership events have come in, so reading goes on
    // here. Updates read in between still pass the increase check.
    while (membership.size() < 3) {
        ASSERT_TRUE(read_one()) << "the stream ended early";
    }
    EXPECT_EQ(membership, (std::vector<std::string>{"remove_event SER1", "add_event SER3", "remove_event SER3"}));
    // SER1's newest value, 1499, must arrive before its removal, and SER3's newest, 2999, before
    // its removal.
    EXPECT_EQ(last["SER1"], rounds - 1);
    EXPECT_EQ(last["SER3"], 2 * rounds - 1);
    // SER2 goes on; its newest value comes after the last removal at the latest.
    while (last["SER2"] < 2 * rounds - 1) {
        ASSERT_TRUE(read_one()) << "the stream ended early";
        // No membership event may follow the last removal.
        ASSERT_EQ(membership.size(), 3u);
    }
    // 4 * rounds = 6000 is the number of updates posted (1500 rounds, times two devices, times two
    // phases); fewer arriving shows that queued updates were replaced.
    EXPECT_LT(updates, 4 * rounds); // replaced while waiting, not all sent
}

TEST_F(WebSocketManager, PathsDecideTheRoute) {
    // Both versions, a query and an escaped slash reach a route.
    for (const auto* path : {"/3.8.0/ws/exhaustive", "/3.8.1/ws/exhaustive?pretty=true", "/3.8.1%2Fws/exhaustive"}) {
        SCOPED_TRACE(path);
        // connected() checks server_info and the replay of both devices, which proves that the
        // path reached a route.
        connected(path);
    }
    // Anything else is accepted, then closed, without a client entry.
    for (const auto* path : {"/3.8.1/ws/exhaustive/", "/3.8.1/WS/exhaustive", "/", "/3.8.2/ws/exhaustive"}) {
        SCOPED_TRACE(path);
        ws_client client(port);
        EXPECT_NE(client.handshake({}, path).find(" 101 "), std::string::npos);
        // Opcode 0x8 is a close frame.
        EXPECT_EQ(client.read_frame().first, 0x8);
        EXPECT_TRUE(log.wait_for(std::string("unknown path(") + path + "), closing"));
    }
    // When the routeless connection closes, the manager finds no client for it.
    EXPECT_TRUE(log.wait_for("ws: on_close: unknown client("));
}

TEST_F(WebSocketManager, PagesOfOtherSitesCannotConnect) {
    // Each row has either a foreign Origin, including the literal null, or a foreign Host, with or
    // without a port. Each must be refused with 403 before any upgrade.
    for (const auto& [headers, host] : std::vector<std::pair<std::string, std::string>>{
             {"Origin: http://evil.example\r\n", "127.0.0.1"},
             {"Origin: null\r\n", "127.0.0.1"},
             {"", "evil.example"},
             {"", "evil.example:" + std::to_string(port)},
         }) {
        SCOPED_TRACE(headers + host);
        ws_client client(port);
        const auto head = client.handshake(headers, "/3.8.1/ws/exhaustive", host);
        EXPECT_EQ(head.rfind("HTTP/1.1 403", 0), 0u) << head;
    }
    // A loopback page may.
    ws_client client(port);
    EXPECT_NE(client.handshake("Origin: http://localhost:8080\r\n").find(" 101 "), std::string::npos);
}

TEST_F(WebSocketManager, CommandsPingsAndFragments) {
    auto client = connected();
    // An unknown serial is answered with success false, the command and payload echoed back, and
    // keys in sorted order.
    client->send_text(R"({"command":"set_zel_kz","payload":{"serial":"NOPE"}})");
    EXPECT_EQ(
        client->read_text(),
        R"j({"command":"set_zel_kz","message":"unable to find serial(NOPE)","payload":{"serial":"NOPE"},"success":false})j");
    // 0x89 is a ping with FIN set; the reply must be a pong (0xA) carrying the same payload.
    client->send_frame(0x89, "tick");
    EXPECT_EQ(client->read_frame(), std::make_pair(0xA, std::string("tick")));
    // A command in three fragments with a ping between them.
    client->send_frame(0x01, R"({"command":"set)");
    client->send_frame(0x00, R"(_zel_asc","payload")");
    client->send_frame(0x89, "");
    client->send_frame(0x80, R"(:{"serial":""}})");
    EXPECT_EQ(client->read_frame(), std::make_pair(0xA, std::string()));
    EXPECT_EQ(client->read_text(),
              R"({"command":"set_zel_asc","message":"empty serial provided","payload":{"serial":""},"success":false})");
}

TEST_F(WebSocketManager, APeerThatVanishesLeavesTheOthersServed) {
    auto first = connected();
    auto second = connected();
    update("SER1", 1.0);
    EXPECT_EQ(parsed(first->read_text())["type"], "update_value");
    EXPECT_EQ(parsed(second->read_text())["type"], "update_value");

    // Mid-stream, without a close frame.
    first->close_socket();
    // Waiting until the server has noticed the loss makes sure the later updates are sent with one
    // client already gone.
    EXPECT_TRUE(log.wait_for("disconnected"));
    for (int i = 2; i < 6; ++i) {
        update("SER1", i);
        const auto event = parsed(second->read_text());
        EXPECT_EQ(event["exhaustive_devices"]["channels"]["temperature"]["value"]["magnitude"], i);
    }
}

TEST_F(WebSocketManager, StopClosesEveryClient) {
    auto first = connected("/3.8.0/ws/exhaustive");
    auto second = connected();
    // Both routes' clients must get a close frame from one stop.
    ws->stop();
    EXPECT_EQ(first->read_frame().first, 0x8);
    EXPECT_EQ(second->read_frame().first, 0x8);
    EXPECT_TRUE(log.wait_for("ws manager clients closed"));
    EXPECT_TRUE(log.wait_for("disconnected"));
    // Pushes after the stop reach nobody, and nothing fails.
    update("SER1", 3.0);
}

TEST(WebSocketManagerLifecycle, RefusalsAndDestructionWhileStarted) {
    ostrel::test::log_capture log;
    asio::thread_pool pool(1);
    auto ws = std::make_shared<ostrel::gateway::ws::service_manager>(pool.get_executor(), 10, 1ms, 100ms);
    // start before init is refused, and stop before start logs nothing; init accepts null sleep
    // and vault managers. A second init and a second start are each refused, with a log line.
    EXPECT_FALSE(ws->start());
    EXPECT_TRUE(log.contains("WS manager is not initialized"));
    ws->stop();
    EXPECT_FALSE(log.contains("ws manager stopped"));
    EXPECT_TRUE(ws->init(nullptr, nullptr));
    EXPECT_FALSE(ws->init(nullptr, nullptr));
    EXPECT_TRUE(log.contains("WS manager is already initialized"));
    EXPECT_TRUE(ws->start());
    EXPECT_FALSE(ws->start());
    EXPECT_TRUE(log.contains("WS manager is already started"));
    // Released while started: stops without an owning reference.
    ws.reset();
    // The pool is joined after the reset, so work posted while the manager stops still runs before
    // the pool goes away.
    pool.join();
}

// What a slow client's queue keys an event by: updates of one device replace
// each other, its add and remove are never replaced.
TEST(WebSocketEvents, AnEventIsKnownByItsTypeAndSerial) {
    const auto now = std::chrono::system_clock::now();
    struct row {
        const char* name;
        std::string text;
        std::string type;
        std::string serial;
    };
    // Builds an update text from a minimal device that holds only info.serial and channels.
    const auto update = [&](const std::string& serial, json channels) {
        return ostrel::gateway::ws::events::update_value_text(
            now, {{"info", {{"serial", serial}}}, {"channels", std::move(channels)}});
    };
    json added;
    ostrel::gateway::ws::events::add_event(added, now, device_of("SER1", 1.0), product_of("USB-TH"));
    json removed;
    ostrel::gateway::ws::events::remove_event(removed, now, device_of("SER1", 1.0));
    // Rows cover: a serial with quotes, which must come back in its escaped form as it appears in
    // the text; keys inside channels, which must not count as the serial; and non-events and
    // truncated text, which give an empty type and serial.
    const std::vector<row> rows{
        {"update", update("SER1", {{"t", 1}}), "update_value", "SER1"},
        {"serial with quotes and a forged member", update(R"(A","timestamp":"x","type":"y)", json::object()),
         "update_value", R"(A\",\"timestamp\":\"x\",\"type\":\"y)"},
        {"channels naming a serial", update("SER2", {{"serial", "other"}, {",\"serial\":\"", 2}}), "update_value",
         "SER2"},
        {"add event", ostrel::gateway::ws::compact(added), "add_event", "SER1"},
        {"remove event", ostrel::gateway::ws::compact(removed), "remove_event", "SER1"},
        {"not an event", R"({"message":"x"})", "", ""},
        {"cut short", update("SER1", json::object()).substr(0, 40), "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const auto head = ostrel::gateway::ws::events::event_of(r.text);
        EXPECT_EQ(head.type, r.type) << r.text;
        EXPECT_EQ(head.serial, r.serial) << r.text;
    }
}


// What was sent besides the route's greeting.
std::vector<std::string> answers(ostrel::test::recording_channel& channel) {
    std::vector<std::string> found;
    for (auto& text : channel.take()) {
        // Drops every greeting and keeps the rest in the order the channel recorded it.
        if (text.find(R"("type":"server_info")") == std::string::npos) {
            found.push_back(std::move(text));
        }
    }
    return found;
}

// The manager's callbacks fed by hand, its "ws thread" run only once every
// event is queued: messages still waiting at their client's close, or at the
// stop, are dropped unhandled, yet each is reported received (so that the
// server gives its bytes back).
TEST(WebSocketManagerInbox, MessagesWaitingAtACloseOrAStopAreDroppedYetReportedReceived) {
    // Each one is answered when handled.
    const std::vector<std::string> messages{
        "not json",
        R"({"payload":{}})",
        R"({"command":"nope","payload":{}})",
        R"({"command":"set_zel_asc","payload":{"serial":""}})",
    };
    enum class ending { none, close, stop };
    struct row {
        const char* name;
        ending end;
        std::size_t answers;
    };
    const std::vector<row> rows{
        {"still open", ending::none, messages.size()},
        {"closed", ending::close, 0},
        {"stopped", ending::stop, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The context is not run until every callback has been fed, so each callback only queues
        // work.
        asio::io_context ws_thread;
        auto ws = std::make_shared<ostrel::gateway::ws::service_manager>(ws_thread.get_executor(), 10, 1ms, 100ms);
        ASSERT_TRUE(ws->init(nullptr, nullptr));
        // Only the stop row starts the manager; the lifecycle test shows that stop before start
        // logs nothing.
        if (r.end == ending::stop) {
            ASSERT_TRUE(ws->start());
        }
        const auto channel = std::make_shared<ostrel::test::recording_channel>();
        ws->service.onopen(channel, "/3.8.1/ws/exhaustive", {});
        for (const auto& message : messages) {
            ws->service.onmessage(channel, message);
        }
        // Counts every message handed to onmessage; each must show up in receipts, even when it is
        // dropped unanswered.
        std::size_t handed = messages.size();
        if (r.end == ending::close) {
            ws->service.onclose(channel);
        } else if (r.end == ending::stop) {
            ws->stop();
            // One more from the server before it learns of the stop.
            ws->service.onmessage(channel, messages.front());
            ++handed;
        }
        // Returns once the queue is empty (the stop stops the manager's timer).
        ws_thread.run();
        // The open row gets one answer per message, four in all; the closed and stopped rows get
        // none.
        EXPECT_EQ(answers(*channel).size(), r.answers);
        EXPECT_EQ(channel->receipts.load(), handed);
    }
}

} // namespace
