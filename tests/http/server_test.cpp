#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "ostrel/gateway/http/server.hpp"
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
    using namespace std::string_literals;
    struct row {
        std::string text;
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
        // The address parsers stop at a NUL; no control character passes.
        {"127.0.0.1\0.evil.com"s, false, false},
        {"localhost\r\nX-Forged: 1", false, false},
        {"127.0.0.1\x01", false, false},
        {"http://127.0.0.1\0.evil.com"s, false, false},
        {"http://localhost\x7f", false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(ostrel::gateway::http::is_loopback_host(r.text), r.host);
        EXPECT_EQ(ostrel::gateway::http::is_loopback_origin(r.text), r.origin);
    }
}

namespace hostile {

using ostrel::test::send_raw;
using ostrel::test::send_request;

// The status of every answer in the stream, in order.
std::vector<int> statuses(const std::string& raw) {
    std::vector<int> found;
    for (auto at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) {
        found.push_back(std::atoi(raw.c_str() + at + 9));
    }
    return found;
}

std::string chunked_body(std::size_t chunk, int count) {
    std::string body;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk);
    for (int i = 0; i < count; ++i) {
        body += size + std::string(chunk, 'x') + "\r\n";
    }
    return body + "0\r\n\r\n";
}

TEST(HostileRequests, GetTheirAnswerAndLeaveTheServerServing) {
    using namespace std::string_literals;
    struct row {
        const char* name;
        std::string request;
        std::vector<int> answers; // none: the connection is closed unanswered
    };
    const std::string get = "GET /ostrel-service-info HTTP/1.1\r\n";
    const std::string host = "Host: localhost\r\n";
    const std::string close = "Connection: close\r\n\r\n";
    const std::vector<row> rows{
        {"body longer than the limit, by its length",
         "POST /nowhere HTTP/1.1\r\nHost: localhost\r\nContent-Length: 300000000\r\n\r\n" + std::string(4096, 'x'),
         {413}},
        {"body longer than the limit, in chunks",
         "POST /nowhere HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n" + close +
             chunked_body(300000, 4),
         {413}},
        {"body within the limit",
         "POST /nowhere HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5000\r\n" + close + std::string(5000, 'x'),
         {501}},
        {"three pipelined requests",
         get + host + "\r\nGET /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\nGET /3.8.1/devices/usb HTTP/1.1\r\nHost: localhost\r\n" + close,
         {200, 404, 200}},
        {"pipelined after a refused one", get + host + "Origin: null\r\n\r\n" + get + host + close, {403, 200}},
        {"forged log line in a parameter",
         "GET /3.8.1/devices/usb/measurements?sea_level_pressure=x%0A%5B2026-01-01%5D%20%5Berror%5D%20FORGED%1b%5B2J "
         "HTTP/1.1\r\nHost: localhost\r\n" +
             close,
         {200}},
        {"NUL in Host", get + "Host: 127.0.0.1\0.evil.com\r\n"s + close, {400}},
        {"NUL in Origin", get + host + "Origin: http://localhost\0.evil.com\r\n"s + close, {400}},
        {"control character in Host", get + "Host: 127.0.0.1\x01.evil.com\r\n" + close, {400}},
        {"tab inside Host", get + "Host: 127.0.0.1\t.evil.com\r\n" + close, {403}},
        {"tab inside Origin", get + host + "Origin: http://localhost\t.evil.com\r\n" + close, {403}},
        {"HTTP/1.1 without Host", get + close, {400}},
        {"HTTP/1.1 with a field named like Host", get + "Hostname: localhost\r\n" + close, {400}},
        {"HTTP/1.1 with Host in lower case", get + "host: localhost\r\n" + close, {200}},
        {"HTTP/1.0 without Host", "GET /ostrel-service-info HTTP/1.0\r\n" + close, {200}},
    };

    log_capture log;
    gateway_fixture g;
    ASSERT_TRUE(g.start());
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(statuses(send_raw(g.port, r.request).raw), r.answers);
        EXPECT_EQ(send_request(g.port, "GET", "/ostrel-service-info").status, 200);
    }
    // Outside text never starts a log line of its own.
    EXPECT_TRUE(log.contains("invalid sea_level_pressure parameter(x\\n[2026-01-01] [error] FORGED\\x1b[2J)"));
    for (const auto& line : log.raw()) {
        EXPECT_NE(line.find("|[LOC] "), std::string::npos) << line;
    }
}

TEST(HostileRequests, MalformedHeadsGetTheirStatusAfterTheAnswersBeforeThem) {
    struct row {
        const char* name;
        std::string head; // up to the end of its header fields
        int status;
    };
    std::string many_fields;
    for (int i = 0; i < 300; ++i) {
        many_fields += "X-Field-" + std::to_string(i) + ": v\r\n";
    }
    const std::vector<row> rows{
        {"unknown method", "BREW /ostrel-service-info HTTP/1.1\r\nHost: localhost\r\n", 501},
        {"path without a slash", "GET ostrel-service-info HTTP/1.1\r\nHost: localhost\r\n", 400},
        {"request line above the limit", "GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\n", 414},
        {"field value above the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n", 431},
        {"head above the parser's limit",
         "GET / HTTP/1.1\r\nX-A: " + std::string(50 * 1024, 'a') + "\r\nX-B: " + std::string(50 * 1024, 'b') + "\r\n",
         431},
        {"300 header fields", "GET / HTTP/1.1\r\n" + many_fields, 431},
        {"Content-Length not a number", "POST /nowhere HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1x\r\n", 400},
        {"Content-Length and Transfer-Encoding",
         "POST /nowhere HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n", 400},
        {"HTTP/9.9", "GET /ostrel-service-info HTTP/9.9\r\n", 505},
        {"HTTP/2.0", "GET /ostrel-service-info HTTP/2.0\r\n", 505},
        {"HTTP/1.x", "GET /ostrel-service-info HTTP/1.x\r\n", 400},
    };
    gateway_fixture g;
    ASSERT_TRUE(g.start());
    const std::string good =
        "GET /ostrel-service-info HTTP/1.1\r\nHost: localhost\r\n\r\nGET /nowhere HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Alone, and behind two requests sent in the same write.
        EXPECT_EQ(statuses(send_raw(g.port, r.head + "\r\n").raw), std::vector<int>{r.status});
        const auto answer = send_raw(g.port, good + r.head + "\r\n");
        EXPECT_EQ(statuses(answer.raw), (std::vector<int>{200, 404, r.status}));
        EXPECT_NE(answer.raw.find("Connection: close"), std::string::npos);
    }
    EXPECT_EQ(send_request(g.port, "GET", "/ostrel-service-info").status, 200);
}

TEST(HostileRequests, PipelinedRequestsAreAllAnsweredInOrder) {
    gateway_fixture g;
    ASSERT_TRUE(g.start());
    for (const int count : {20, 100}) {
        SCOPED_TRACE(count);
        std::string requests;
        std::vector<int> expected;
        for (int i = 0; i < count; ++i) {
            const bool found = i % 3 != 1;
            requests += std::string("GET ") + (found ? "/ostrel-service-info" : "/nowhere") + " HTTP/1.1\r\nHost: localhost\r\n" +
                        (i + 1 == count ? "Connection: close\r\n" : "") + "\r\n";
            expected.push_back(found ? 200 : 404);
        }
        EXPECT_EQ(statuses(send_raw(g.port, requests).raw), expected);
    }
}

// A minimal service: "GET /" answers "ok".
struct plain_server {
    plain_server() {
        svc.GET("/", [](const ostrel::gateway::http::context_ptr& ctx) {
            ctx->response.body = "ok";
            return 200;
        });
        srv.service = &svc;
    }
    bool start() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            srv.port = ostrel::test::free_port();
            std::string error;
            if (srv.start(error)) {
                return true;
            }
        }
        return false;
    }
    bool answers() { return send_request(static_cast<std::uint16_t>(srv.port), "GET", "/").status == 200; }

    ostrel::gateway::http::service svc;
    ostrel::gateway::http::server srv;
};

TEST(ConnectionLimit, ConnectionsBeyondItAreClosedAtOnceUntilOneEnds) {
    log_capture log;
    plain_server s;
    s.srv.max_connections = 3;
    ASSERT_TRUE(s.start());

    asio::io_context io;
    const asio::ip::tcp::endpoint at{asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(s.srv.port)};
    std::vector<asio::ip::tcp::socket> kept;
    for (int i = 0; i < 3; ++i) {
        // A whole exchange first, so the server surely counts the connection;
        // then a request whose body is under way: no connection waits for a
        // head, so none gives way.
        auto& socket = kept.emplace_back(io);
        socket.connect(at);
        asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")));
        std::string answer;
        asio::read(socket, asio::dynamic_buffer(answer), asio::transfer_at_least(1));
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u);
        asio::write(socket, asio::buffer(std::string("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\n12345")));
    }

    asio::ip::tcp::socket extra(io);
    extra.connect(at);
    std::error_code ec;
    char byte;
    asio::read(extra, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(log.contains("http server has 3 connections: closing new ones until some end"));

    kept.front().close();
    // The server learns of the close on its own thread: try until it did.
    bool served = false;
    for (int attempt = 0; attempt < 200 && !served; ++attempt) {
        served = s.answers();
    }
    EXPECT_TRUE(served);
    EXPECT_TRUE(log.contains("http server takes new connections again"));
}

// Whether the server ended the connection within `limit`; what it sent is dropped.
bool ended_within(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) {
        return false;
    }
    char sink[4096];
    std::error_code ec;
    while (!ec) {
        socket.read_some(asio::buffer(sink), ec);
    }
    return true;
}

TEST(ConnectionLimit, AtTheCapTheOldestConnectionWaitingForAHeadGivesWayToANewOne) {
    log_capture log;
    plain_server s;
    s.srv.max_connections = 3;
    ASSERT_TRUE(s.start());

    asio::io_context io;
    const asio::ip::tcp::endpoint at{asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(s.srv.port)};
    std::vector<asio::ip::tcp::socket> slow;
    for (int i = 0; i < 3; ++i) {
        auto& socket = slow.emplace_back(io);
        socket.connect(at);
        asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")));
    }
    // A whole request is served; the oldest slow head made room for it.
    EXPECT_TRUE(s.answers());
    EXPECT_TRUE(ended_within(slow[0], std::chrono::seconds(5)));
    // The others are still there and get their answers.
    for (std::size_t i = 1; i < slow.size(); ++i) {
        asio::write(slow[i], asio::buffer(std::string("a\r\nConnection: close\r\n\r\n")));
        std::string answer;
        std::error_code ec;
        asio::read(slow[i], asio::dynamic_buffer(answer), ec);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << i;
    }
    EXPECT_FALSE(log.contains("closing new ones"));
}

TEST(SlowHeads, AHeadIsClosedAtItsTotalTimeHoweverSteadilyItComes) {
    plain_server s;
    ASSERT_TRUE(s.start());
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(s.srv.port)});
    asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ")));
    // A byte every 2 s keeps the idle limit (10 s without a byte) from ever
    // ending it; the head's total time (10 s) does.
    int bytes = 0;
    bool ended = false;
    while (!ended && bytes < 20) {
        std::error_code ec;
        asio::write(socket, asio::buffer(std::string("a")), ec);
        ++bytes;
        ended = ec || ended_within(socket, std::chrono::seconds(2));
    }
    EXPECT_TRUE(ended);
    EXPECT_LT(bytes, 10);
    EXPECT_TRUE(s.answers());
}

// Restores the descriptor limit of the test process on the way out.
struct descriptor_limit_guard {
    descriptor_limit_guard() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~descriptor_limit_guard() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    rlimit saved{};
};

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST(ConnectionLimit, AcceptingResumesOnceDescriptorsRunOutAndComeBack) {
    log_capture log;
    plain_server s;
    s.srv.max_connections = 1000; // far above what the descriptors allow here
    ASSERT_TRUE(s.start());
    // Every kind of object on the way met once while descriptors are plenty:
    // the checked build's type checks need a descriptor for a new kind.
    ASSERT_TRUE(s.answers());
    OSTREL_WARN("http server cannot accept connections: {}: retrying", std::strerror(EMFILE));
    ASSERT_TRUE(log.wait_for("retrying"));
    log.clear();

    // Client sockets made first: connecting them needs no further descriptor,
    // so only the server's accepts run out.
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> clients;
    for (int i = 0; i < 40; ++i) {
        clients.emplace_back(io).open(asio::ip::tcp::v4());
    }
    {
        descriptor_limit_guard guard;
        rlimit low = guard.saved;
        low.rlim_cur = open_descriptors() + 5;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (auto& client : clients) {
            client.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(s.srv.port)});
        }
        const bool refused = log.wait_for("http server cannot accept connections: Too many open files: retrying");
        clients.clear();
        ASSERT_TRUE(refused);
    }
    EXPECT_TRUE(s.answers());
    EXPECT_TRUE(log.contains("http server accepts connections again"));
}

} // namespace hostile

} // namespace
