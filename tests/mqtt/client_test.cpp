// The broker client against real mosquitto brokers: publication with QoS and
// retain, protocol levels, reconnection, time-outs and TLS verification.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "broker.hpp"
#include "ostrel/common/detached_call.hpp"
#include "ostrel/gateway/mqtt/client.hpp"
#include "ostrel_test/log_capture.hpp"
#include "ostrel_test/queued_completion.hpp"

namespace ostrel::test {
namespace {

using gateway::mqtt::client;
using gateway::mqtt::version;

// Drives the MQTT client against live mosquitto brokers and hand-made peers. Each test builds a
// loop_thread, makes the client on it with make_client, starts it, waits through eventually or the
// captured log, then drops it on the same loop. client_options holds the settings that vary
// between tests, filled with designated initialisers so each test names only what it changes.
// Reconnection is observed through log lines such as "reconnecting in 200ms", whose delays follow
// min_delay and max_delay. The two lookup tests run only where OSTREL_TEST_PRIVATE_RESOLVER is
// set, with a silent UDP socket on port 53 as the name server.
struct client_options {
    std::string host{"127.0.0.1"};
    std::string ca_file;
    bool ssl{false};
    version protocol{version::v3_1_1};
    std::chrono::seconds keep_alive{60};
    // Defaults of 100ms and 400ms give the doubling delays 100, 200 and 400ms that the
    // reconnection test expects in that order; 200ms is the second delay, which the retry tests
    // wait for.
    std::chrono::milliseconds min_delay{100};
    std::chrono::milliseconds max_delay{400};
    // Only the silent-broker test lowers this, to 300ms, so that the time-out fires several times
    // within its run.
    std::chrono::milliseconds connect_timeout{10s};
};

// Made, initialised and destroyed on the loop, as the manager does.
std::shared_ptr<client> make_client(loop_thread& loop, const std::string& name, int port,
                                    const client_options& options = {}) {
    // The lambda captures by reference, which holds because loop.run hands back the lambda's own
    // result, so it has run before make_client returns.
    return loop.run([&] {
        auto c = std::make_shared<client>(name, options.host, static_cast<std::uint32_t>(port), options.ssl, "", "",
                                          options.ca_file);
        c->connect_timeout = options.connect_timeout;
        // EXPECT rather than ASSERT because this lambda returns a value; a failed init is recorded
        // and the client is still returned.
        EXPECT_TRUE(c->init(loop.executor(), options.protocol, true, options.keep_alive, true, options.min_delay,
                            options.max_delay, {}, {}, {}));
        return c;
    });
}

void drop(loop_thread& loop, std::shared_ptr<client>& c) {
    loop.run([&] {
        // Releasing the pointer inside loop.run means that, if this was the last owner, the client
        // is destroyed on the loop thread where it was made.
        c.reset();
        return 0;
    });
}

bool connected(loop_thread& loop, const std::shared_ptr<client>& c) {
    // The state is read on the loop thread, where the client's handlers run, since init was given
    // loop.executor().
    return loop.run([&] { return c->is_connected(); });
}

TEST(MqttClient, PublishesWithQosAndRetainOnEveryProtocolLevel) {
    broker server;
    // Each pair is a protocol level and the tag the broker writes for it in its connection log.
    for (const auto [protocol, broker_tag] :
         {std::pair{version::v3_1, "p1"}, std::pair{version::v3_1_1, "p2"}, std::pair{version::v5, "p5"}}) {
        SCOPED_TRACE(broker_tag);
        // A fresh loop for each level, so each client is made, used and dropped on its own thread
        // before the next level starts.
        loop_thread loop;
        // One topic per level, e.g. "level-p5/values/S1", so the retained value of one level
        // cannot reach the late subscriber of another.
        const std::string topic = std::string("level-") + broker_tag + "/values/S1";
        auto c = make_client(loop, "level", server.port, {.protocol = protocol});
        // Subscribed before start, so the first publication is seen live rather than as a retained
        // value.
        subscriber live(server.port, topic);
        ASSERT_TRUE(loop.run([&] { return c->start(); }));
        ASSERT_TRUE(eventually([&] { return connected(loop, c); }));
        // Besides the protocol tag, c1 marks a clean session and k60 the 60-second keep_alive from
        // client_options.
        EXPECT_NE(server.log().find(std::string("(") + broker_tag + ", c1, k60)"), std::string::npos);

        ASSERT_TRUE(loop.run([&] { return c->publish(topic, R"({"a":{"value":1.0}})", 1, true); }));
        const auto seen = live.wait_for(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].topic, topic);
        EXPECT_EQ(seen[0].payload, R"({"a":{"value":1.0}})");
        EXPECT_EQ(seen[0].qos, 1);
        // A subscriber present when the message arrives gets it with retain cleared even though it
        // was published with retain set; only the late subscriber sees the flag.
        EXPECT_FALSE(seen[0].retain);

        // A subscriber that comes later still gets the last value, marked retained.
        subscriber late(server.port, topic);
        const auto kept = late.wait_for(1);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].retain);
        EXPECT_EQ(kept[0].payload, R"({"a":{"value":1.0}})");
        // Dropped on the loop before the loop_thread of this iteration is destroyed.
        drop(loop, c);
    }
}

TEST(MqttClient, ReconnectsWithDoublingDelaysAfterTheBrokerRestarts) {
    ostrel_test::log_capture log;
    broker server;
    loop_thread loop;
    auto c = make_client(loop, "again", server.port);
    ASSERT_TRUE(loop.run([&] { return c->start(); }));
    ASSERT_TRUE(eventually([&] { return connected(loop, c); }));

    // Losing the broker makes the client retry with delays doubling from min_delay 100ms to the
    // max_delay cap of 400ms.
    server.stop();
    // Waiting blocks until the capped delay shows; the earlier delays are then checked by their
    // positions in the log.
    ASSERT_TRUE(log.wait_for("MQTT client name(again) reconnecting in 400ms"));
    const auto first = log.index_of("reconnecting in 100ms");
    const auto second = log.index_of("reconnecting in 200ms");
    // The 100ms line must be present; the two comparisons then fix the order 100ms, 200ms, 400ms.
    ASSERT_GE(first, 0);
    EXPECT_LT(first, second);
    EXPECT_LT(second, log.index_of("reconnecting in 400ms"));
    // While disconnected, publish reports failure to the caller.
    EXPECT_FALSE(loop.run([&] { return c->publish("again/x", "lost", 0, false); }));

    server.restart();
    ASSERT_TRUE(eventually([&] { return connected(loop, c); }));
    subscriber sub(server.port);
    ASSERT_TRUE(loop.run([&] { return c->publish("again/x", "back", 0, false); }));
    ASSERT_EQ(sub.wait_for(1).size(), 1u);

    // A stopped client stays down, and the broker saw a clean DISCONNECT.
    loop.run([&] {
        c->stop();
        return 0;
    });
    // The broker logs "disconnected." for a client that sent DISCONNECT, unlike a connection that
    // was just cut.
    ASSERT_TRUE(eventually([&] { return server.log().find("disconnected.") != std::string::npos; }));
    EXPECT_FALSE(connected(loop, c));
    drop(loop, c);
}

// Runs only inside the namespace that ctest sets up (see CMakeLists.txt),
// where every lookup goes to the silent name server below.
TEST(MqttLookup, SlowLookupHoldsUpNoOtherBrokerNorTheShutdown) {
    if (std::getenv("OSTREL_TEST_PRIVATE_RESOLVER") == nullptr) {
        GTEST_SKIP() << "needs the private namespace of the mqtt_slow_lookup test";
    }
    ostrel_test::log_capture log;
    // Takes every query and answers none.
    asio::io_context io;
    // Bound on loopback port 53 but never read, so queries stay in its receive buffer, where
    // available() finds them below.
    asio::ip::udp::socket name_server(io, {asio::ip::make_address("127.0.0.1"), 53});
    broker healthy;
    subscriber sub(healthy.port);
    loop_thread loop;
    // slow dials the healthy broker's port, but through a name only the silent server could
    // resolve, so its lookup never finishes.
    auto slow = make_client(loop, "slow", healthy.port, {.host = "broker.example"});
    auto fine = make_client(loop, "fine", healthy.port);
    ASSERT_TRUE(loop.run([&] { return slow->start(); }));
    ASSERT_TRUE(loop.run([&] { return fine->start(); }));
    // fine connects and publishes while slow is still resolving, so the pending lookup does not
    // hold up the shared loop thread.
    ASSERT_TRUE(eventually([&] { return connected(loop, fine); }));
    ASSERT_TRUE(loop.run([&] { return fine->publish("fine/x", "served", 0, false); }));
    EXPECT_EQ(sub.wait_for(1).size(), 1u);
    // The lookup is still running: its query came and was not answered.
    EXPECT_TRUE(eventually([&] { return name_server.available() > 0; }));
    EXPECT_FALSE(connected(loop, slow));
    // No failure is logged for slow: its lookup neither failed nor gave up within this span.
    EXPECT_FALSE(log.contains("failed to connect MQTT client name(slow)"));
    // Dropped while its lookup runs, without waiting for it.
    loop.run([&] {
        // stop and then drop while the lookup is pending; the test ends only if neither call waits
        // for the resolver.
        slow->stop();
        return 0;
    });
    drop(loop, slow);
    drop(loop, fine);
}

// The connection attempt's poll has completed and waits in the queue when
// the client is let go: it must touch neither the freed client nor its timer.
// The loop is run by hand so that this happens every time.
TEST(MqttLookup, ClientLetGoWhileItsPollWaitsInTheQueue) {
    if (std::getenv("OSTREL_TEST_PRIVATE_RESOLVER") == nullptr) {
        GTEST_SKIP() << "needs the private namespace of the mqtt_slow_lookup test";
    }
    ostrel_test::log_capture log;
    asio::io_context io;
    asio::ip::udp::socket name_server(io, {asio::ip::make_address("127.0.0.1"), 53});
    // No loop_thread here: io is run by hand, so no handler of this client runs until io.poll
    // below.
    auto c = std::make_shared<client>("gone", "broker.example", 1883, false, "", "");
    ASSERT_TRUE(c->init(io.get_executor(), version::v3_1_1, true, 60s, true, 100ms, 400ms, {}, {}, {}));
    ASSERT_TRUE(c->start());
    // The lookup hangs; the poll's first wait has expired.
    std::this_thread::sleep_for(2 * common::detached_poll_interval);
    std::weak_ptr<client> weak = c;
    ostrel_test::release_before_its_completion_runs(io, c);
    // weak has expired, so c was the last owner and the queued completion now refers to a freed
    // client.
    EXPECT_TRUE(weak.expired());
    // io.poll runs that queued completion; it must return without logging a connection failure for
    // the freed client.
    io.poll();
    EXPECT_FALSE(log.contains("failed to connect MQTT client name(gone)"));
}

TEST(MqttClient, UnresolvableHostIsRetried) {
    ostrel_test::log_capture log;
    loop_thread loop;
    // Refused at once by the system's resolver: no query leaves the machine.
    auto c = make_client(loop, "nowhere", 1883, {.host = "bad host name"});
    EXPECT_TRUE(loop.run([&] { return c->start(); }));
    // 200ms is the second delay (100ms doubled), so at least two attempts failed and were
    // rescheduled.
    EXPECT_TRUE(log.wait_for("MQTT client name(nowhere) reconnecting in 200ms"));
    // start still returned true; the resolver's refusal is logged with its error code on each
    // attempt.
    EXPECT_TRUE(log.contains("failed to connect MQTT client name(nowhere): error code"));
    EXPECT_FALSE(connected(loop, c));
    drop(loop, c);
}

TEST(MqttClient, BrokerThatNeverAnswersTimesOutAndIsRetried) {
    ostrel_test::log_capture log;
    // Accepts connections and never says a word.
    asio::io_context io;
    // Port 0 lets the system pick a free port, read back through local_endpoint when the client is
    // made.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> accepted;
    // accept re-arms itself after each success, so every retry is accepted; the sockets are kept
    // in accepted so that their connections stay open and silent instead of closing.
    std::function<void()> accept = [&] {
        auto s = std::make_shared<asio::ip::tcp::socket>(io);
        silent.async_accept(*s, [&, s](const std::error_code& e) {
            if (!e) {
                accepted.push_back(s);
                accept();
            }
        });
    };
    accept();
    // run_for bounds the server thread to 8s.
    std::thread server([&] { io.run_for(8s); });

    loop_thread loop;
    // With a 300ms time-out and delays of 100ms then 200ms, the 200ms line follows the second
    // time-out, hence at least two "did not accept" lines.
    auto c = make_client(loop, "mute", silent.local_endpoint().port(), {.connect_timeout = 300ms});
    ASSERT_TRUE(loop.run([&] { return c->start(); }));
    EXPECT_TRUE(log.wait_for("reconnecting in 200ms"));
    EXPECT_GE(log.count("info", "name(mute) connection lost: the broker did not accept the session in time"), 2u);
    EXPECT_FALSE(connected(loop, c));
    drop(loop, c);
    // Stopping io ends run_for early, so join does not wait out the 8s.
    io.stop();
    server.join();
}

// A broker that accepts the session and then stops reading: what waits for it
// stays within the bound, oldest values leave first, an event still gets in,
// and a healthy broker on the same thread keeps receiving.
TEST(MqttClient, BrokerThatStopsReadingCostsNoMoreThanItsBound) {
    ostrel_test::log_capture log;
    asio::io_context io;
    asio::ip::tcp::acceptor stalled(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Small buffers, so that the kernel soon takes no more either.
    stalled.set_option(asio::socket_base::receive_buffer_size(4096));
    asio::ip::tcp::socket peer(io);
    std::thread server([&] {
        // Accepts a single connection, reads the client's first packet once without checking it,
        // writes a fixed four-byte reply, and never reads again.
        stalled.accept(peer);
        std::array<std::uint8_t, 256> connect{};
        peer.read_some(asio::buffer(connect));
        const std::array<std::uint8_t, 4> connack{0x20, 0x02, 0x00, 0x00};
        asio::write(peer, asio::buffer(connack));
    });
    broker healthy;
    subscriber sub(healthy.port);
    loop_thread loop;
    auto slow = make_client(loop, "slow", stalled.local_endpoint().port());
    auto fine = make_client(loop, "fine", healthy.port);
    // Over 20 rounds of 50 publications of 1000 bytes, slow is offered about 1,000,000 bytes, far
    // beyond this bound plus the small kernel buffers.
    constexpr std::size_t bound = 64 * 1024;
    loop.run([&] {
        slow->max_unsent_bytes = bound;
        return slow->start() && fine->start();
    });
    ASSERT_TRUE(eventually([&] { return connected(loop, slow) && connected(loop, fine); }));
    // Joining makes sure the reply was sent and the peer has stopped reading before publishing
    // starts.
    server.join();

    const std::string payload(1000, 'v');
    std::size_t most_unsent = 0;
    for (int round = 0; round < 20; ++round) {
        loop.run([&] {
            for (int i = 0; i < 50; ++i) {
                // The trailing true marks these as values, the kind that gives way first; the
                // event below passes false.
                slow->publish("slow/values/S", payload, 1, false, true);
                // Sampled after every publication, so most_unsent is the peak seen on the loop
                // thread.
                most_unsent = std::max(most_unsent, slow->unsent_bytes());
            }
            // One numbered message per round to fine, 20 in all, which sub counts at the end.
            return fine->publish("fine/values/S", std::to_string(round), 1, false, true);
        });
    }
    EXPECT_LE(most_unsent, bound);
    EXPECT_GT(loop.run([&] { return slow->dropped_messages(); }), 0u);
    // A single warning for the whole stall, not one per dropped message.
    EXPECT_EQ(log.count("warning", "client name(slow) the broker does not take messages fast enough"), 1u);
    // Values make room for an event.
    EXPECT_TRUE(loop.run([&] { return slow->publish("slow/events/S", std::string(2000, 'e'), 1, false, false); }));
    EXPECT_LE(loop.run([&] { return slow->unsent_bytes(); }), bound);
    // All 20 messages to fine arrive, so the stalled broker did not hold up the shared loop.
    EXPECT_EQ(sub.wait_for(20).size(), 20u);
    drop(loop, slow);
    drop(loop, fine);
}

// Zero reconnection delays would dial an absent broker in a tight loop.
TEST(MqttClient, ShortReconnectDelaysAreRaised) {
    ostrel_test::log_capture log;
    loop_thread loop;
    // The raised delays are already logged by init, before start is called.
    auto c = make_client(loop, "eager", ostrel_test::free_tcp_port(), {.min_delay = 0ms, .max_delay = 0ms});
    EXPECT_TRUE(log.contains("client name(eager) reconnect min_delay(0ms) raised to 100ms"));
    EXPECT_TRUE(log.contains("client name(eager) reconnect max_delay(0ms) raised to min_delay(100ms)"));
    const auto settings = loop.run([&] { return c->to_json(); });
    // to_json reports the raised values, in milliseconds.
    EXPECT_EQ(settings["reconnect"]["min_delay"], 100);
    EXPECT_EQ(settings["reconnect"]["max_delay"], 100);
    drop(loop, c);
}

TEST(MqttClient, TlsBrokerCertificateMustChainToTheGivenAuthorityAndNameTheHost) {
    ostrel_test::temp_folder folder;
    // Two independent authorities, both issuing for localhost; the broker presents the certificate
    // from good.
    const auto good = make_test_ca(folder.path(), "localhost", "good");
    const auto other = make_test_ca(folder.path(), "localhost", "other");
    broker server(good);

    struct tls_case {
        const char* label;
        std::string host;
        std::string ca_file;
        bool accepted;
    };
    const std::vector<tls_case> cases{
        {"the test authority, matching host", "localhost", good.ca.string(), true},
        {"system store only", "localhost", "", false},
        {"another authority", "localhost", other.ca.string(), false},
        {"certificate for another name", "127.0.0.1", good.ca.string(), false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.label);
        ostrel_test::log_capture log;
        loop_thread loop;
        auto c = make_client(loop, "secure", server.port, {.host = tc.host, .ca_file = tc.ca_file, .ssl = true});
        ASSERT_TRUE(loop.run([&] { return c->start(); }));
        if (tc.accepted) {
            EXPECT_TRUE(eventually([&] { return connected(loop, c); }));
        } else {
            // Refused and retried on the timer: no busy loop on the dead socket.
            EXPECT_TRUE(log.wait_for("name(secure) reconnecting in 200ms"));
            EXPECT_FALSE(connected(loop, c));
            // With the TLS library's own reason.
            EXPECT_TRUE(log.contains("certificate verify failed"));
        }
        drop(loop, c);
    }
}

TEST(MqttClient, TlsHandshakeNamesTheBrokerHost) {
    ostrel_test::temp_folder folder;
    const auto files = make_test_ca(folder.path(), "localhost", "sni");
    const int port = ostrel_test::free_tcp_port();
    const auto server_log = folder / "s_server.log";
    // A bare TLS server that prints the client's extensions (the readiness probe is its first
    // connection); its input stays open while it waits.
    const std::string command = "(sleep 10 | timeout 10 openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                                " -cert " + files.cert.string() + " -key " + files.key.string() +
                                " -tlsextdebug -naccept 2 > " + server_log.string() +
                                " 2>&1) </dev/null >/dev/null 2>&1 &";
    // The subshell is put in the background with &, so system returns at once; timeout ends
    // s_server after 10s at most, and -naccept 2 serves the can_connect probe and then the client.
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return can_connect(port); }));

    loop_thread loop;
    auto c = make_client(loop, "named", port, {.host = "localhost", .ca_file = files.ca.string(), .ssl = true});
    loop.run([&] { return c->start(); });
    // -tlsextdebug makes s_server print the client's hello extensions once the client connects.
    EXPECT_TRUE(
        eventually([&] { return ostrel_test::read_bytes(server_log).find("server name") != std::string::npos; }));
    const auto text = ostrel_test::read_bytes(server_log);
    // The dump must contain the host given to the client; the whole log is printed if it does not.
    EXPECT_NE(text.find(".localhost"), std::string::npos) << text;
    drop(loop, c);
}

TEST(MqttClient, SettingsChecks) {
    ostrel_test::log_capture log;
    // 255 is the longest host accepted and 63 the longest username or password; the rows below
    // fail at one character more.
    const std::string host255(255, 'h');
    const std::string text63(63, 'u');
    struct check {
        std::string name, host;
        std::uint32_t port;
        std::string username, password;
        bool ok;
        std::string reason;
    };
    const std::vector<check> checks{
        {"a", host255, 1883, text63, text63, true, ""},
        {"", "", 0, "", "", false, "name cannot be empty"},
        {"a", "", 1883, "", "", false, "host cannot be empty"},
        {"a", "h", 0, "", "", false, "invalid port: 0"},
        {"a", "h", 65536, "", "", false, "invalid port: 65536"},
        {"a", host255 + "h", 1883, "", "", false, "host(" + host255 + "h) is too long with length(256)"},
        {"a", "h", 1883, text63 + "u", "", false, "username(" + text63 + "u) is too long with length(64)"},
        {"a", "h", 1883, "", "secret-" + text63, false, "password(****) is too long with length(70)"},
        {"a/b", "h", 1883, "", "", false, "cannot contain"},
        {"a+", "h", 1883, "", "", false, "cannot contain"},
        {"#", "h", 1883, "", "", false, "cannot contain"},
        {"a~1", "h", 1883, "", "", false, "cannot contain"},
        {"a\x01", "h", 1883, "", "", false, "cannot contain control characters"},
        {"a", "h", 1883,
         "s\x7f"
         "nde",
         "", false, "cannot contain control characters"},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.port));
        std::string reason;
        EXPECT_EQ(client::validate(c.name, c.host, c.port, c.username, c.password, &reason), c.ok);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
    // The password row reports its value as **** with length 70 (7 + 63), and no logged line
    // carries its text.
    EXPECT_EQ(log.count("", "secret-"), 0u);

    loop_thread loop;
    loop.run([&] {
        // Made inside loop.run so that the client lives on the loop; init is then called twice on
        // the same object.
        auto short_ping = std::make_shared<client>("k", "h", 1883, false, "", "");
        EXPECT_TRUE(short_ping->init(loop.executor(), version::v3_1_1, true, 2s, true, 1s, 2s, {}, {}, {}));
        // A keep-alive of 2s is raised to 5s, and to_json reports the raised value.
        EXPECT_EQ(short_ping->to_json()["keep_alive"], 5);
        // A second init on the same client returns false and logs that it is skipped.
        EXPECT_FALSE(short_ping->init(loop.executor(), version::v3_1_1, true, 2s, true, 1s, 2s, {}, {}, {}));
        auto too_long = std::make_shared<client>("k", "h", 1883, false, "", "");
        // 65536s is one past 65535, the largest keep_alive the clients file accepts; init refuses
        // it too.
        EXPECT_FALSE(too_long->init(loop.executor(), version::v3_1_1, true, 65536s, true, 1s, 2s, {}, {}, {}));
        return 0;
    });
    EXPECT_TRUE(log.contains("client name(k) keep-alive(2s) raised to 5s"));
    EXPECT_TRUE(log.contains("client name(k) already initialized: skipping..."));
}

} // namespace
} // namespace ostrel::test
