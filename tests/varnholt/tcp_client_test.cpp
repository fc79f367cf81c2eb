// The TCP client against a scripted fake hub: a real TCP server on 127.0.0.1
// driven from the test. Client and hub share one io_context run by the test
// thread, so every step is deterministic: the test runs the context until
// what it waits for has happened.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <ostrel/common/detached_call.hpp>
#include <ostrel/varnholt/tcp/client.hpp>
#include <ostrel/varnholt/utils.hpp>

#include "ostrel_test/log_capture.hpp"
#include "ostrel_test/queued_completion.hpp"
#include "wire.hpp"

namespace {

namespace vh = ostrel::varnholt;
using namespace varnholt_test;
using namespace std::chrono_literals;
using asio::ip::tcp;

std::string serial_of(const vh::fixed_serial& field) { return vh::utils::from_fixed_serial(field); }

class TcpClient : public testing::Test {
protected:
    asio::io_context io;
    ostrel_test::log_capture log;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
    tcp::socket hub{io};
    std::vector<std::string> events;
    std::shared_ptr<vh::tcp::client> client = make_client("127.0.0.1");

    // Pending handlers hold the client; they must not outlive what its callbacks touch.
    void TearDown() override {
        client->stop();
        settle();
    }

    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    // Runs the shared context until done() holds; false after the deadline.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (io.stopped()) {
                io.restart();
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            io.run_one_for(10ms);
        }
        return true;
    }

    // Runs f on the executor's thread, where the system calls the client.
    void on_executor(const std::function<void()>& f) {
        bool done = false;
        asio::post(io, [&] {
            f();
            done = true;
        });
        ASSERT_TRUE(run_until([&] { return done; }));
    }

    // Lets the client take whatever has arrived.
    void settle() {
        io.restart();
        while (io.poll() > 0) {
        }
    }

    std::shared_ptr<vh::tcp::client> make_client(const std::string& host) {
        auto c = std::make_shared<vh::tcp::client>(io.get_executor(), host, port());
        c->set_connect_callback([this] { events.push_back("connect"); });
        c->set_disconnect_callback([this] { events.push_back("disconnect"); });
        c->set_hello_response_callback([this](const auto& p, const std::string& name) {
            events.push_back(fmt::format("hello {} {}.{}.{} {} name({})", p.protocol, p.version_maj, p.version_min,
                                         p.version_rev, serial_of(p.serial), name));
        });
        c->set_subscribe_response_callback([this](const auto& p) {
            events.push_back(fmt::format("subscribe {} error({})", serial_of(p.serial), p.error));
        });
        c->set_list_response_callback(
            [this](const auto& p, const auto& headers, const auto& names, const auto& channels, const auto& calpoints) {
                std::string text = fmt::format("list {}", p.device_count);
                for (std::size_t i = 0; i < headers.size(); ++i) {
                    text += " " + describe(headers[i], names[i], channels[i], calpoints[i]);
                }
                events.push_back(text);
            });
        c->set_device_connect_callback([this](const auto& p, const auto& header, const std::string& name,
                                              const auto& channels, const auto& calpoints) {
            events.push_back(fmt::format("connect {:#x} {}", p.word, describe(header, name, channels, calpoints)));
        });
        c->set_device_disconnect_callback([this](const auto& p) {
            events.push_back(fmt::format("disconnect {:#x} {}", p.word, serial_of(p.serial)));
        });
        c->set_data_response_callback([this](const auto& p, const auto& devices, const auto& channels) {
            std::string text = fmt::format("data {:#x}", p.word);
            for (std::size_t i = 0; i < devices.size(); ++i) {
                text += " " + serial_of(devices[i].serial) + "[";
                for (const auto& block : channels[i]) {
                    text += fmt::format("({} {} {:#x})", block.unit, block.type, block.value);
                }
                text += "]";
            }
            events.push_back(text);
        });
        c->set_pong_callback([this] { events.push_back("pong"); });
        return c;
    }

    // "SERIAL(name) fw port flags [types] cal(count, x0 of the last)".
    template <typename Header, typename Channel, typename Points>
    static std::string describe(const Header& h, const std::string& name, const std::vector<Channel>& channels,
                                const std::vector<Points>& points) {
        std::vector<std::uint16_t> types;
        for (const auto& c : channels) {
            types.push_back(c.channel_type);
        }
        return fmt::format("{}({}) {}.{} {} {:#x} {} cal({}{})", serial_of(h.serial), name, h.firmware_version_major,
                           h.firmware_version_minor, h.device_port, h.flags, types, points.size(),
                           points.empty() ? "" : fmt::format(" {:#x}", points.back().x0));
    }

    // Starts the client and accepts its connection on the hub side.
    void connect() {
        bool accepted = false;
        acceptor.async_accept(hub, [&](const asio::error_code& error) { accepted = !error; });
        client->start();
        ASSERT_TRUE(run_until([&] { return accepted && !events.empty(); }));
        ASSERT_EQ(events, std::vector<std::string>{"connect"});
        events.clear();
    }

    // The next n bytes the client wrote.
    bytes hub_receives(std::size_t n) {
        bytes got(n);
        asio::read(hub, asio::buffer(got));
        return got;
    }

    // A write the client no longer reads may fail; what the client did is checked instead.
    void hub_sends(const bytes& data) {
        asio::error_code ignored;
        asio::write(hub, asio::buffer(data), ignored);
    }

    bool wait_events(std::size_t n) {
        return run_until([&] { return events.size() >= n; });
    }
};

TEST_F(TcpClient, RequestsAreWrittenExactlyAndOnlyWhileConnected) {
    client->send_list(); // before the connection: dropped
    client->set_connect_callback([this] {
        events.push_back("connect");
        client->send_hello(1, 1); // written at once from the connect callback
    });
    connect();
    EXPECT_EQ(hub_receives(5), (bytes{0x00, 0x28, 0x9B, 0x01, 0x01}));

    on_executor([&] {
        client->send_list();
        client->send_subscribe("ABC");
        client->send_subscribe("ABCDEFGHIJ");
        client->send_data();
        client->send_ping();
    });
    EXPECT_EQ(
        hub_receives(1 + 8 + 8 + 1 + 1),
        cat({{0x01}, {0x02, 'A', 'B', 'C', 0, 0, 0, 0}, {0x02, 'A', 'B', 'C', 'D', 'E', 'F', 'G'}, {0x04}, {0x07}}));

    on_executor([&] {
        client->stop();
        client->send_ping(); // after stop: dropped
    });
    asio::error_code error;
    std::uint8_t extra;
    asio::read(hub, asio::buffer(&extra, 1), error);
    EXPECT_EQ(error, asio::error::eof);
}

// One script of every response kind. It checks the device state the data
// responses depend on: only serials both subscribed and announced get a
// block, channel counts come from the last description, a device that left
// the hub is skipped until it is announced again.
bytes full_script() {
    return cat({
        hello("HUB0001", std::string("Hub\0\xff", 5)), // a NUL and invalid UTF-8 pass as they are
        subscription(2, 0, "AAA"),
        subscription(2, 1, "BBB"), // refused: not subscribed
        subscription(2, 0, "CCC"),
        subscription(2, 0, "DDD"), // subscribed, never announced
        device_connect(0x1122, "AAA", 0x10, {0x0105, 0x0001}, "probe"),
        device_connect(0x3344, "CCC", 0x00, {0x0002}, ""),
        device_connect(0x5566, "BBB", 0x00, {0x0003}, "b"), // announced, not subscribed
        cat({{1, 2}, description("EEE", 0x10, {7}, ""), description("AAA", 0x00, {1, 2, 3}, "relisted")}),
        // Hub order C, A; A now has three channels (the list came last).
        cat({{4},
             be(0x99, 8),
             serial("CCC"),
             value(1, 0, float_bits(10.0f)),
             serial("AAA"),
             value(1, 3, 1),
             value(4, 1, 7),
             value(5, 2, 0xFFFFFFFE)}),
        device_disconnect(0x77, "CCC"),
        {7},
        cat({{4}, be(0x9A, 8), serial("AAA"), value(1, 0, 0), value(1, 0, 0), value(1, 0, 0)}),
        subscription(3, 0, "AAA"),
        subscription(3, 0, "ZZZ"), // not subscribed: nothing changes
        cat({{4}, be(0x9B, 8)}),   // no device left: the 9 bytes alone
        device_connect(0x3345, "CCC", 0x00, {0x0002}, ""),
        cat({{4}, be(0x9C, 8), serial("CCC"), value(1, 0, 0)}), // back without a new subscribe
        {7},
    });
}

const std::vector<std::string> full_script_events = {
    "hello 1 2.3.4 HUB0001 name(" + std::string("Hub\0\xff", 5) + ")",
    "subscribe AAA error(0)",
    "subscribe BBB error(1)",
    "subscribe CCC error(0)",
    "subscribe DDD error(0)",
    "connect 0x1122 AAA(probe) 1.2 9 0x10 [261, 1] cal(2 0x4024000000000000)",
    "connect 0x3344 CCC() 1.2 9 0x0 [2] cal(0)",
    "connect 0x5566 BBB(b) 1.2 9 0x0 [3] cal(0)",
    "list 2 EEE() 1.2 9 0x10 [7] cal(1 0x0) AAA(relisted) 1.2 9 0x0 [1, 2, 3] cal(0)",
    "data 0x99 CCC[(1 0 0x41200000)] AAA[(1 3 0x1)(4 1 0x7)(5 2 0xfffffffe)]",
    "disconnect 0x77 CCC",
    "pong",
    "data 0x9a AAA[(1 0 0x0)(1 0 0x0)(1 0 0x0)]",
    "data 0x9b",
    "connect 0x3345 CCC() 1.2 9 0x0 [2] cal(0)",
    "data 0x9c CCC[(1 0 0x0)]",
    "pong",
};

enum class delivery { whole, byte_by_byte, split_in_the_middle };

class TcpClientDelivery : public TcpClient, public testing::WithParamInterface<delivery> {};

TEST_P(TcpClientDelivery, EveryResponseArrivesHowEverTheStreamIsCut) {
    connect();
    const auto script = full_script();
    switch (GetParam()) {
    case delivery::whole: hub_sends(script); break;
    case delivery::byte_by_byte:
        for (const auto b : script) {
            hub_sends({b});
            settle();
        }
        break;
    case delivery::split_in_the_middle:
        hub_sends(bytes(script.begin(), script.begin() + 300));
        settle();
        hub_sends(bytes(script.begin() + 300, script.end()));
        break;
    }
    ASSERT_TRUE(wait_events(full_script_events.size()));
    EXPECT_EQ(events, full_script_events);
    // The loop goes on: the next message is still read.
    hub_sends({7});
    ASSERT_TRUE(wait_events(full_script_events.size() + 1));
    EXPECT_EQ(log.count("warning"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Stream, TcpClientDelivery,
                         testing::Values(delivery::whole, delivery::byte_by_byte, delivery::split_in_the_middle));

TEST_F(TcpClient, TraceLinesNameEachMessage) {
    connect();
    hub_sends(cat({hello("HUB0001", ""),
                   subscription(2, 0, "AAA"),
                   {1, 0},
                   device_connect(1, "AAA", 0, {1}, ""),
                   cat({{4}, be(0, 8), serial("AAA"), value(1, 0, 0)}),
                   device_disconnect(0, "AAA"),
                   subscription(3, 0, "AAA")}));
    ASSERT_TRUE(run_until([&] { return log.contains("unsubscribe response"); }));
    const std::string prefix = fmt::format("tcp client(127.0.0.1:{}): ", port());
    EXPECT_EQ(log.messages("trace"), (std::vector<std::string>{
                                         prefix + "hello response from serial(HUB0001)",
                                         prefix + "subscribe response for serial(AAA) error(0)",
                                         prefix + "list response with 0 device(s)",
                                         prefix + "device connect for serial(AAA)",
                                         prefix + "data response with 1 device(s)",
                                         prefix + "device disconnect for serial(AAA)",
                                         prefix + "unsubscribe response for serial(AAA) error(0)",
                                     }));
}

TEST_F(TcpClient, UnknownCodeEndsTheConnection) {
    connect();
    hub_sends({7, 8, 7});
    ASSERT_TRUE(wait_events(2));
    EXPECT_EQ(events, (std::vector<std::string>{"pong", "disconnect"}));
    EXPECT_TRUE(log.contains(fmt::format("tcp client(127.0.0.1:{}): unknown header code: 8", port())));
    // The hub sees the close (a reset: the last pong was left unread).
    asio::error_code error;
    std::uint8_t extra;
    asio::read(hub, asio::buffer(&extra, 1), error);
    EXPECT_TRUE(error);
}

TEST_F(TcpClient, HubClosingMidMessageDropsItAndDisconnects) {
    const struct {
        const char* label;
        bytes sent;
    } cases[] = {
        {"hello name cut", cat({{0, 1, 2, 3, 4}, serial("HUB0001"), {5}, text("Hub")})},
        {"list entry cut", cat({{1, 1}, first(description("AAA", 0x10, {1, 2}, "x"), 40)})},
        {"second of three data blocks cut", cat({subscription(2, 0, "A"),
                                                 subscription(2, 0, "B"),
                                                 subscription(2, 0, "C"),
                                                 device_connect(0, "A", 0, {1}, ""),
                                                 device_connect(0, "B", 0, {1, 2}, ""),
                                                 device_connect(0, "C", 0, {1}, ""),
                                                 {4},
                                                 be(0, 8),
                                                 serial("A"),
                                                 value(1, 0, 0),
                                                 serial("B"),
                                                 value(1, 0, 0)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        connect();
        hub_sends(c.sent);
        hub.close();
        ASSERT_TRUE(run_until([&] { return !events.empty() && events.back() == "disconnect"; }));
        for (const auto& e : events) {
            EXPECT_TRUE(e.rfind("subscribe", 0) == 0 || e.rfind("connect ", 0) == 0 || e == "disconnect") << e;
        }
        EXPECT_TRUE(log.contains(fmt::format("tcp client(127.0.0.1:{}): error: End of file", port())));
        events.clear();
        log.clear();
    }
}

TEST_F(TcpClient, StopWhileReadingReportsOnceWithTheStateAlreadyCleared) {
    connect();
    std::vector<std::string> seen;
    client->set_disconnect_callback([&] {
        seen.push_back(fmt::format("peer({}) local({})", client->peer_address(), client->local_address()));
        client->stop(); // silent: already disconnected
    });
    EXPECT_EQ(client->peer_address(), "127.0.0.1");
    EXPECT_EQ(client->local_address(), "127.0.0.1");
    client->stop();
    client->stop();
    EXPECT_EQ(seen, std::vector<std::string>{"peer() local()"});
    // The aborted read is reported after the disconnection and ends nothing more.
    ASSERT_TRUE(run_until([&] { return log.contains("error: "); }));
    const auto name = fmt::format("tcp client(127.0.0.1:{}): ", port());
    EXPECT_EQ(log.messages("info").back(), name + "disconnected");
    EXPECT_EQ(log.count("info", "disconnected"), 1u);
    EXPECT_EQ(seen.size(), 1u);
    // A header byte that arrives now is never handled.
    hub_sends({7});
    settle();
    EXPECT_TRUE(events.empty());
}

TEST_F(TcpClient, StopDuringNameResolutionPreventsTheConnection) {
    client->start();
    client->stop();
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(events, std::vector<std::string>{"disconnect"});
    EXPECT_TRUE(log.contains(fmt::format("tcp client(127.0.0.1:{}): resolve failed: ", port())));
    // No connection was attempted: nothing waits at the hub.
    acceptor.non_blocking(true);
    asio::error_code error;
    acceptor.accept(hub, error);
    EXPECT_EQ(error, asio::error::would_block);
    EXPECT_FALSE(log.contains("connected - "));
}

// Runs only inside the namespace of the varnholt_slow_lookup test (see
// CMakeLists.txt), where every lookup goes to a silent name server.
class TcpLookup : public TcpClient {};

// The lookup's poll has completed and waits in the queue when the client is
// let go: the client is freed at once, and the poll touches nothing of it.
TEST_F(TcpLookup, ClientLetGoWhileItsPollWaitsInTheQueue) {
    if (std::getenv("OSTREL_TEST_PRIVATE_RESOLVER") == nullptr) {
        GTEST_SKIP() << "needs the private namespace of the varnholt_slow_lookup test";
    }
    asio::ip::udp::socket name_server(io, {asio::ip::make_address("127.0.0.1"), 53});
    auto slow = make_client("hub.example");
    slow->start();
    // The lookup hangs; the poll's first wait has expired.
    std::this_thread::sleep_for(2 * ostrel::common::detached_poll_interval);
    std::weak_ptr<vh::tcp::client> weak = slow;
    ostrel_test::release_before_its_completion_runs(io, slow);
    EXPECT_TRUE(weak.expired());
    settle();
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(log.contains("tcp client(hub.example"));
}

TEST_F(TcpClient, StopFromACallbackArmsNoFurtherRead) {
    connect();
    client->set_hello_response_callback([this](const auto&, const std::string&) {
        events.push_back("hello");
        client->stop();
    });
    hub_sends(cat({hello("HUB0001", ""), {7}}));
    ASSERT_TRUE(wait_events(2));
    settle();
    EXPECT_EQ(events, (std::vector<std::string>{"hello", "disconnect"}));
    EXPECT_FALSE(log.contains("error: "));
}

TEST_F(TcpClient, RefusedConnectionIsReportedWithoutADisconnectLine) {
    const auto closed_port = port();
    acceptor.close();
    auto refused = std::make_shared<vh::tcp::client>(io.get_executor(), "127.0.0.1", closed_port);
    refused->set_disconnect_callback([this] { events.push_back("disconnect"); });
    refused->start();
    ASSERT_TRUE(wait_events(1));
    EXPECT_TRUE(log.contains(fmt::format("tcp client(127.0.0.1:{}): connect failed: Connection refused", closed_port)));
    EXPECT_FALSE(log.contains("disconnected"));
}

TEST_F(TcpClient, HostNameConnectsToTheAddressThatAccepts) {
    // localhost may resolve to ::1 first, where nothing listens.
    client = make_client("localhost");
    connect();
    EXPECT_EQ(client->peer_address(), "127.0.0.1");
    EXPECT_TRUE(log.contains(fmt::format("tcp client(localhost:{}): connected - asked(localhost) peer(127.0.0.1) "
                                         "local(127.0.0.1)",
                                         port())));
}

TEST_F(TcpClient, EmptyCallbackIsRefusedAndTheOldOneStays) {
    client->set_pong_callback(nullptr);
    EXPECT_TRUE(log.contains(fmt::format("tcp client(127.0.0.1:{}): pong callback is nullptr", port())));
    connect();
    hub_sends({7});
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(events, std::vector<std::string>{"pong"});
}

// A hub that stops reading must not stall the thread that writes to it: what
// waits is bounded, and a write that makes no progress ends the connection.
TEST_F(TcpClient, HubThatStopsReadingIsDroppedWithoutBlocking) {
    struct limit_case {
        const char* name;
        std::size_t max_queued_bytes;
        std::chrono::milliseconds stall_timeout;
        const char* line;
    };
    const limit_case cases[] = {
        {"queue bound", 4096, 60s, "bytes wait unwritten - the hub does not read: dropping the connection"},
        {"no progress", 64 * 1024, 200ms, "no write progress for 200ms - the hub does not read"},
    };
    // The hub's window stays small, so the kernel soon takes no more.
    acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        hub = tcp::socket(io);
        client->set_write_limits(c.max_queued_bytes, c.stall_timeout);
        connect();
        std::size_t most_queued = 0;
        // Rounds of requests the hub never reads, each handed to the socket
        // before the next; ends well before the loopback buffers' largest sizes.
        for (int round = 0; round < 2000 && events.empty(); ++round) {
            on_executor([&] {
                for (int i = 0; i < 1000 && events.empty(); ++i) {
                    client->send_subscribe("ABCDEFGH");
                    most_queued = std::max(most_queued, client->queued_bytes());
                }
            });
            run_until([&] { return !events.empty() || client->queued_bytes() == 0; });
        }
        ASSERT_TRUE(wait_events(1));
        EXPECT_EQ(events, std::vector<std::string>{"disconnect"});
        EXPECT_LE(most_queued, c.max_queued_bytes);
        EXPECT_EQ(client->queued_bytes(), 0u);
        EXPECT_TRUE(log.contains(c.line));
    }
}

} // namespace
