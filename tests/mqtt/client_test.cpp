// The broker client against real mosquitto brokers: publication with QoS and
// retain, protocol levels, reconnection, time-outs and TLS verification.

#include <memory>
#include <string>

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "broker.hpp"
#include "ostrel/gateway/mqtt/client.hpp"
#include "ostrel_test/log_capture.hpp"

namespace ostrel::test {
namespace {

using gateway::mqtt::client;
using gateway::mqtt::version;

struct client_options {
    std::string host{"127.0.0.1"};
    std::string ca_file;
    bool ssl{false};
    version protocol{version::v3_1_1};
    std::chrono::seconds keep_alive{60};
    std::chrono::milliseconds min_delay{100};
    std::chrono::milliseconds max_delay{400};
    std::chrono::milliseconds connect_timeout{10s};
};

// Made, initialised and destroyed on the loop, as the manager does.
std::shared_ptr<client> make_client(loop_thread& loop, const std::string& name, int port,
                                    const client_options& options = {}) {
    return loop.run([&] {
        auto c = std::make_shared<client>(name, options.host, static_cast<std::uint32_t>(port), options.ssl, "", "",
                                          options.ca_file);
        c->connect_timeout = options.connect_timeout;
        EXPECT_TRUE(c->init(loop.executor(), options.protocol, true, options.keep_alive, true, options.min_delay,
                            options.max_delay, {}, {}, {}));
        return c;
    });
}

void drop(loop_thread& loop, std::shared_ptr<client>& c) {
    loop.run([&] {
        c.reset();
        return 0;
    });
}

bool connected(loop_thread& loop, const std::shared_ptr<client>& c) {
    return loop.run([&] { return c->is_connected(); });
}

TEST(MqttClient, PublishesWithQosAndRetainOnEveryProtocolLevel) {
    broker server;
    for (const auto [protocol, broker_tag] :
         {std::pair{version::v3_1, "p1"}, std::pair{version::v3_1_1, "p2"}, std::pair{version::v5, "p5"}}) {
        SCOPED_TRACE(broker_tag);
        loop_thread loop;
        const std::string topic = std::string("level-") + broker_tag + "/values/S1";
        auto c = make_client(loop, "level", server.port, {.protocol = protocol});
        subscriber live(server.port, topic);
        ASSERT_TRUE(loop.run([&] { return c->start(); }));
        ASSERT_TRUE(eventually([&] { return connected(loop, c); }));
        EXPECT_NE(server.log().find(std::string("(") + broker_tag + ", c1, k60)"), std::string::npos);

        ASSERT_TRUE(loop.run([&] { return c->publish(topic, R"({"a":{"value":1.0}})", 1, true); }));
        const auto seen = live.wait_for(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].topic, topic);
        EXPECT_EQ(seen[0].payload, R"({"a":{"value":1.0}})");
        EXPECT_EQ(seen[0].qos, 1);
        EXPECT_FALSE(seen[0].retain);

        // A subscriber that comes later still gets the last value, marked retained.
        subscriber late(server.port, topic);
        const auto kept = late.wait_for(1);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_TRUE(kept[0].retain);
        EXPECT_EQ(kept[0].payload, R"({"a":{"value":1.0}})");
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

    server.stop();
    ASSERT_TRUE(log.wait_for("MQTT client name(again) reconnecting in 400ms"));
    const auto first = log.index_of("reconnecting in 100ms");
    const auto second = log.index_of("reconnecting in 200ms");
    ASSERT_GE(first, 0);
    EXPECT_LT(first, second);
    EXPECT_LT(second, log.index_of("reconnecting in 400ms"));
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
    ASSERT_TRUE(eventually([&] { return server.log().find("disconnected.") != std::string::npos; }));
    EXPECT_FALSE(connected(loop, c));
    drop(loop, c);
}

TEST(MqttClient, UnresolvableHostIsNotStarted) {
    ostrel_test::log_capture log;
    loop_thread loop;
    auto c = make_client(loop, "nowhere", 1883, {.host = "no-such-host.invalid"});
    EXPECT_FALSE(loop.run([&] { return c->start(); }));
    EXPECT_FALSE(loop.run([&] { return c->is_started(); }));
    EXPECT_TRUE(log.contains("failed to connect MQTT client name(nowhere): error code"));
    drop(loop, c);
}

TEST(MqttClient, BrokerThatNeverAnswersTimesOutAndIsRetried) {
    ostrel_test::log_capture log;
    // Accepts connections and never says a word.
    asio::io_context io;
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<std::shared_ptr<asio::ip::tcp::socket>> accepted;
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
    std::thread server([&] { io.run_for(8s); });

    loop_thread loop;
    auto c = make_client(loop, "mute", silent.local_endpoint().port(), {.connect_timeout = 300ms});
    ASSERT_TRUE(loop.run([&] { return c->start(); }));
    EXPECT_TRUE(log.wait_for("reconnecting in 200ms"));
    EXPECT_GE(log.count("info", "name(mute) connection lost: the broker did not accept the session in time"), 2u);
    EXPECT_FALSE(connected(loop, c));
    drop(loop, c);
    io.stop();
    server.join();
}

TEST(MqttClient, TlsBrokerCertificateMustChainToTheGivenAuthorityAndNameTheHost) {
    ostrel_test::temp_folder folder;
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
        const bool launched = loop.run([&] { return c->start(); });
        if (tc.accepted) {
            ASSERT_TRUE(launched);
            EXPECT_TRUE(eventually([&] { return connected(loop, c); }));
        } else if (launched) {
            // Refused during the handshake and retried on the timer: no busy loop on the dead socket.
            EXPECT_TRUE(log.wait_for("name(secure) reconnecting in 200ms"));
            EXPECT_FALSE(connected(loop, c));
        } else {
            // Refused at once: the owner tries again later.
            EXPECT_TRUE(log.contains("failed to connect MQTT client name(secure): error code 8"));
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
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(eventually([&] { return can_connect(port); }));

    loop_thread loop;
    auto c = make_client(loop, "named", port, {.host = "localhost", .ca_file = files.ca.string(), .ssl = true});
    loop.run([&] { return c->start(); });
    EXPECT_TRUE(
        eventually([&] { return ostrel_test::read_bytes(server_log).find("server name") != std::string::npos; }));
    const auto text = ostrel_test::read_bytes(server_log);
    EXPECT_NE(text.find(".localhost"), std::string::npos) << text;
    drop(loop, c);
}

TEST(MqttClient, SettingsChecks) {
    ostrel_test::log_capture log;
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
    EXPECT_EQ(log.count("", "secret-"), 0u);

    loop_thread loop;
    loop.run([&] {
        auto short_ping = std::make_shared<client>("k", "h", 1883, false, "", "");
        EXPECT_TRUE(short_ping->init(loop.executor(), version::v3_1_1, true, 2s, true, 1s, 2s, {}, {}, {}));
        EXPECT_EQ(short_ping->to_json()["keep_alive"], 5);
        EXPECT_FALSE(short_ping->init(loop.executor(), version::v3_1_1, true, 2s, true, 1s, 2s, {}, {}, {}));
        auto too_long = std::make_shared<client>("k", "h", 1883, false, "", "");
        EXPECT_FALSE(too_long->init(loop.executor(), version::v3_1_1, true, 65536s, true, 1s, 2s, {}, {}, {}));
        return 0;
    });
    EXPECT_TRUE(log.contains("client name(k) keep-alive(2s) raised to 5s"));
    EXPECT_TRUE(log.contains("client name(k) already initialized: skipping..."));
}

} // namespace
} // namespace ostrel::test
