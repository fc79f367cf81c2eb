#include <memory>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "ostrel/gateway/http/service.hpp"

namespace {

using ostrel::test::gateway_fixture;
using ostrel::test::log_capture;

TEST(HttpManager, RefusesPortsOutsideTheTcpRange) {
    for (const int port : {0, -1, 65536}) {
        SCOPED_TRACE(port);
        log_capture log;
        gateway_fixture g;
        gateway_fixture::http_manager http(port);
        ASSERT_TRUE(http.init(g.sleep, g.vault, nullptr, nullptr, nullptr));
        EXPECT_FALSE(http.start());
        EXPECT_TRUE(log.contains("http server failed to start on port(" + std::to_string(port) + ")"));
        EXPECT_FALSE(log.contains("http server started"));
    }
}

TEST(HttpManager, FailsAtOnceWhenThePortIsTaken) {
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = holder.local_endpoint().port();

    log_capture log;
    gateway_fixture g;
    gateway_fixture::http_manager http(port);
    ASSERT_TRUE(http.init(g.sleep, g.vault, nullptr, nullptr, nullptr));
    EXPECT_FALSE(http.start());
    EXPECT_TRUE(log.contains("http server failed to start on port(" + std::to_string(port) + ")"));
}

TEST(HttpManager, StartsOnlyOnceInitializedAndInitializesOnce) {
    log_capture log;
    gateway_fixture g;
    gateway_fixture::http_manager http(ostrel::test::free_port());
    EXPECT_FALSE(http.start());
    EXPECT_TRUE(log.contains("HTTP manager is not initialized"));

    ASSERT_TRUE(http.init(g.sleep, g.vault, nullptr, nullptr, nullptr));
    EXPECT_FALSE(http.init(g.sleep, g.vault, nullptr, nullptr, nullptr));
    EXPECT_TRUE(log.contains("HTTP manager is already initialized"));
}

TEST(HttpManager, ServesUntilDestroyed) {
    log_capture log;
    gateway_fixture g;
    ASSERT_TRUE(g.start());
    EXPECT_TRUE(log.contains("http server started on port(" + std::to_string(g.port) + ")"));
    EXPECT_EQ(ostrel::test::send_request(g.port, "GET", "/ostrel-service-info").status, 200);

    // An idle keep-alive connection must not hold the shutdown up.
    asio::io_context io;
    asio::ip::tcp::socket idle(io);
    idle.connect({asio::ip::make_address("127.0.0.1"), g.port});

    g.http.reset();
    EXPECT_TRUE(log.contains("stopping http server"));
    EXPECT_TRUE(log.contains("http server stopped"));
    asio::ip::tcp::socket late(io);
    std::error_code ec;
    late.connect({asio::ip::make_address("127.0.0.1"), g.port}, ec);
    EXPECT_TRUE(ec);
}

TEST(HttpManager, DestroyingAManagerThatNeverRanOnlyLogs) {
    log_capture log;
    { gateway_fixture::http_manager http(11395); }
    EXPECT_TRUE(log.contains("stopping http server"));
    EXPECT_TRUE(log.contains("http server stopped"));
}

TEST(LoopbackChecks, AcceptOnlyLoopbackHostsAndOrigins) {
    struct row {
        const char* text;
        bool host;
        bool origin;
    };
    const row rows[] = {
        {"localhost", true, false},
        {"LocalHost:11395", true, false},
        {"127.0.0.1", true, false},
        {"127.1.2.3:80", true, false},
        {"[::1]", true, false},
        {"[::1]:11395", true, false},
        {"localhost:", true, false},
        {"", false, false},
        {"example.com", false, false},
        {"localhost.example.com", false, false},
        {"127.0.0.1.example.com", false, false},
        {"10.0.0.1:11395", false, false},
        {"[::2]:80", false, false},
        {"localhost:99999x", false, false},
        {"::1", false, false},
        {"http://localhost:3000", false, true},
        {"https://127.0.0.1", false, true},
        {"http://[::1]:8080", false, true},
        {"HTTP://LOCALHOST", false, true},
        {"null", false, false},
        {"file://", false, false},
        {"http://evil.example", false, false},
        {"http://localhost.evil.example", false, false},
        {"http://localhost@evil.example", false, false},
        {"ftp://localhost", false, false},
        {"http://localhost/path", false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(ostrel::gateway::http::is_loopback_host(r.text), r.host);
        EXPECT_EQ(ostrel::gateway::http::is_loopback_origin(r.text), r.origin);
    }
}

} // namespace
