/*
 * Tests the HTTP server and its manager over real loopback sockets. It covers start-up and
 * shutdown, the loopback checks on Host and Origin, and answers to malformed, oversized, pipelined
 * and hostile requests. The limit tests use plain_server, a server with two trivial handlers, so
 * results depend only on the server. These limits are a connection cap where WebSocket connections
 * stay and slow requests give way, a total time per request, a shared budget for request bodies,
 * and resumed accepting after file descriptors run out. Statuses are read from the raw byte
 * stream, so pipelined answers are compared in order.
 */
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "ostrel/gateway/http/server.hpp"
#include "ostrel/gateway/http/service.hpp"
#include "ostrel_test/eventually.hpp"

namespace {

using ostrel::test::gateway_fixture;
using ostrel::test::log_capture;

// Ports 0, -1 and 65536 pass init but make start fail with a log line, and nothing reports a
// start.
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
    // Binding to port 0 takes a free port from the system. The holder keeps it bound while the
    // manager tries it.
    asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = holder.local_endpoint().port();

    log_capture log;
    gateway_fixture g;
    gateway_fixture::http_manager http(port);
    ASSERT_TRUE(http.init(g.sleep, g.vault, nullptr, nullptr, nullptr));
    // Start fails on the taken port and logs it, instead of waiting for the port.
    EXPECT_FALSE(http.start());
    EXPECT_TRUE(log.contains("http server failed to start on port(" + std::to_string(port) + ")"));
}

// start needs a prior init, and init succeeds once per manager.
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

// Shows that the manager serves while it exists, and that destroying it closes the listener
// without waiting for open connections.
TEST(HttpManager, ServesUntilDestroyed) {
    log_capture log;
    gateway_fixture g;
    ASSERT_TRUE(g.start());
    EXPECT_TRUE(log.contains("http server started on port(" + std::to_string(g.port) + ")"));
    EXPECT_EQ(ostrel::test::send_request(g.port, "GET", "/ostrel-service-info").status, 200);

    // An idle keep-alive connection must not hold the shutdown up.
    asio::io_context io;
    // Connected but never sending a request, this connection must not keep the destructor from
    // returning.
    asio::ip::tcp::socket idle(io);
    idle.connect({asio::ip::make_address("127.0.0.1"), g.port});

    // Resetting the fixture's http member destroys the manager.
    g.http.reset();
    EXPECT_TRUE(log.contains("stopping http server"));
    EXPECT_TRUE(log.contains("http server stopped"));
    asio::ip::tcp::socket late(io);
    std::error_code ec;
    // The listener is gone, so a new connection must fail.
    late.connect({asio::ip::make_address("127.0.0.1"), g.port}, ec);
    EXPECT_TRUE(ec);
}

// Destroying a manager that never started still logs both stop lines. Port 11395 is never bound.
TEST(HttpManager, DestroyingAManagerThatNeverRanOnlyLogs) {
    log_capture log;
    { gateway_fixture::http_manager http(11395); }
    EXPECT_TRUE(log.contains("stopping http server"));
    EXPECT_TRUE(log.contains("http server stopped"));
}

// Host accepts localhost in any case, any 127.x.y.z address, bracketed ::1 and an optional,
// possibly empty, port. Origin needs an http or https scheme in any case, a loopback host and
// optional port, with no path or user part. No text in the rows passes both checks.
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
    // Both checks are applied to every text.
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
    // Offset 9 is the length of "HTTP/1.1 ", so atoi reads the status that follows. Searching
    // again from at + 1 finds the next answer.
    std::vector<int> found;
    for (auto at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) {
        found.push_back(std::atoi(raw.c_str() + at + 9));
    }
    return found;
}

// Each chunk is its size in hex, CRLF, the data and CRLF, with a zero-size chunk at the end. For
// example, 300000 bytes give a size line of "493e0" and four chunks carry 1,200,000 bytes.
std::string chunked_body(std::size_t chunk, int count) {
    std::string body;
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk);
    for (int i = 0; i < count; ++i) {
        body += size + std::string(chunk, 'x') + "\r\n";
    }
    return body + "0\r\n\r\n";
}

// Each hostile request gets exactly the listed answers, and a normal request still gets 200 right
// after it.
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
    // From these rows, the body limit lies between 5000 and 1,200,000 bytes, and an announced
    // length over it is refused before the body arrives. A tab inside Host or Origin passes
    // parsing but fails the loopback check (403), while NUL and other control characters give 400.
    // HTTP/1.1 needs a field named Host in any case, and HTTP/1.0 does not.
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
        // Statuses of everything the server sent back before closing. Connection: close in the
        // rows ends the read.
        EXPECT_EQ(statuses(send_raw(g.port, r.request).raw), r.answers);
        EXPECT_EQ(send_request(g.port, "GET", "/ostrel-service-info").status, 200);
    }
    // Outside text never starts a log line of its own.
    EXPECT_TRUE(log.contains("invalid sea_level_pressure parameter(x\\n[2026-01-01] [error] FORGED\\x1b[2J)"));
    // Every captured line carries the location marker, which a line begun by a newline from a
    // request would lack.
    for (const auto& line : log.raw()) {
        EXPECT_NE(line.find("|[LOC] "), std::string::npos) << line;
    }
}

// Each malformed head gets its single status, alone or after the answers to two good requests sent
// in the same write. The connection is then closed.
TEST(HostileRequests, MalformedHeadsGetTheirStatusAfterTheAnswersBeforeThem) {
    struct row {
        const char* name;
        std::string head; // up to the end of its header fields
        int status;
    };
    std::string many_fields;
    // 300 fields are above the server's field count, so the head is refused with 431.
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
        // After a malformed head the server closes the connection and says so.
        EXPECT_NE(answer.raw.find("Connection: close"), std::string::npos);
    }
    EXPECT_EQ(send_request(g.port, "GET", "/ostrel-service-info").status, 200);
}

// 20 and 100 requests in one write must each be answered, in the order sent.
TEST(HostileRequests, PipelinedRequestsAreAllAnsweredInOrder) {
    gateway_fixture g;
    ASSERT_TRUE(g.start());
    for (const int count : {20, 100}) {
        SCOPED_TRACE(count);
        std::string requests;
        std::vector<int> expected;
        for (int i = 0; i < count; ++i) {
            // Every third request starting at the second is unknown: for i = 0, 1, 2 the answers
            // are 200, 404 and 200.
            const bool found = i % 3 != 1;
            requests += std::string("GET ") + (found ? "/ostrel-service-info" : "/nowhere") + " HTTP/1.1\r\nHost: localhost\r\n" +
                        (i + 1 == count ? "Connection: close\r\n" : "") + "\r\n";
            expected.push_back(found ? 200 : 404);
        }
        EXPECT_EQ(statuses(send_raw(g.port, requests).raw), expected);
    }
}

// A minimal service: "GET /" answers "ok", "POST /" the size of the body it got.
struct plain_server {
    // The handlers write their body and return the status to send.
    plain_server() {
        svc.GET("/", [](const ostrel::gateway::http::context_ptr& ctx) {
            ctx->response.body = "ok";
            return 200;
        });
        svc.POST("/", [](const ostrel::gateway::http::context_ptr& ctx) {
            ctx->response.body = "got " + std::to_string(ctx->request.body.size());
            return 200;
        });
        // svc is declared before srv, so srv is destroyed first and never outlives the service it
        // points to.
        srv.service = &svc;
    }
    bool start() {
        // A port reported free can be taken before start binds it, so up to 20 ports are tried.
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

// With a cap of three, a fourth connection is closed at once while the three are upgraded
// WebSocket connections. The server takes new ones again after one closes.
TEST(ConnectionLimit, ConnectionsBeyondItAreClosedAtOnceUntilOneEnds) {
    log_capture log;
    plain_server s;
    // WebSocket connections never give way to new ones.
    ostrel::gateway::http::websocket_service ws;
    ws.onmessage = [](const ostrel::gateway::http::websocket_channel_ptr& channel, const std::string&) {
        channel->received();
    };
    s.srv.ws_service = &ws;
    // The cap counts open connections, including upgraded ones.
    s.srv.max_connections = 3;
    ASSERT_TRUE(s.start());

    asio::io_context io;
    const asio::ip::tcp::endpoint at{asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(s.srv.port)};
    std::vector<asio::ip::tcp::socket> kept;
    // Each connection completes a WebSocket upgrade, and its answer starts with status 101.
    for (int i = 0; i < 3; ++i) {
        auto& socket = kept.emplace_back(io);
        socket.connect(at);
        asio::write(socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                                                     "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")));
        std::string answer;
        asio::read_until(socket, asio::dynamic_buffer(answer), "\r\n\r\n");
        EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u);
    }

    asio::ip::tcp::socket extra(io);
    extra.connect(at);
    std::error_code ec;
    char byte;
    // Closed without any data, so the read ends with eof.
    asio::read(extra, asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(log.contains("http server has 3 connections: closing new ones until some end"));

    // Closing one frees a slot, but the server notices on its own thread. The request is retried
    // up to 200 times.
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
    return ostrel::test::read_until_closed(socket, limit).closed;
}

// The whole answer to one request on a connection left open.
std::string read_answer(asio::ip::tcp::socket& socket) {
    std::string data;
    std::error_code ec;
    asio::read_until(socket, asio::dynamic_buffer(data), "\r\n\r\n", ec);
    const auto end_of_head = data.find("\r\n\r\n");
    const auto length_at = data.find("Content-Length: ");
    if (ec || end_of_head == std::string::npos || length_at == std::string::npos) {
        return data;
    }
    // 16 is the length of "Content-Length: ". With the head ending at offset 100 and a length of
    // 2, the answer is 100 + 4 + 2 = 106 bytes.
    const auto whole = end_of_head + 4 + std::stoul(data.substr(length_at + 16));
    if (data.size() < whole) {
        asio::read(socket, asio::dynamic_buffer(data), asio::transfer_exactly(whole - data.size()), ec);
    }
    return data;
}

// At the cap of three, each connection holds one unfinished request. A new whole request is served
// by closing the oldest unfinished one, never by refusing the newcomer.
TEST(ConnectionLimit, AtTheCapTheOldestConnectionWhoseRequestIsStillArrivingGivesWayToANewOne) {
    // What a connection has sent of its request, and the rest of it.
    struct request {
        std::string begun;
        std::string rest;
    };
    // The head stops inside a field value and the rest completes it.
    const request head{"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: ", "a\r\nConnection: close\r\n\r\n"};
    // Announces 10 body bytes and sends 5; the rest sends the other 5.
    const request body{"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\nConnection: close\r\n\r\n12345",
                       "67890"};
    struct row {
        const char* name;
        std::vector<request> connections; // oldest first
    };
    const std::vector<row> rows{
        {"heads", {head, head, head}},
        {"bodies", {body, body, body}},
        {"a body older than heads", {body, head, head}},
    };
    // Fresh server per row, so slots freed in one row cannot help the next.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture log;
        plain_server s;
        s.srv.max_connections = 3;
        ASSERT_TRUE(s.start());

        asio::io_context io;
        const asio::ip::tcp::endpoint at{asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(s.srv.port)};
        std::vector<asio::ip::tcp::socket> slow;
        for (const auto& connection : r.connections) {
            // Behind a whole request in the same write: once that one is
            // answered, the server has read the rest too.
            auto& socket = slow.emplace_back(io);
            socket.connect(at);
            asio::write(socket, asio::buffer("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n" + connection.begun));
            // The first answer shows the server has read the partial request sent behind it.
            const auto first = read_answer(socket);
            ASSERT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;
        }
        // A whole request is served; the oldest slow one made room for it
        // (well before the idle limit of 10 s would end it).
        EXPECT_TRUE(s.answers());
        // The oldest unfinished connection must be closed within 5 s, well before the idle limit.
        EXPECT_TRUE(ended_within(slow[0], std::chrono::seconds(5)));
        // The others are still there and get their answers.
        for (std::size_t i = 1; i < slow.size(); ++i) {
            std::error_code ec;
            asio::write(slow[i], asio::buffer(r.connections[i].rest), ec);
            std::string answer;
            asio::read(slow[i], asio::dynamic_buffer(answer), ec);
            EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << i << ": " << answer;
        }
        // Making room never goes through refusing new connections.
        EXPECT_FALSE(log.contains("closing new ones"));
    }
}

// A byte a second never lets the idle limit end a request, but its total time from its first byte
// still does, both for a head and for a body.
TEST(SlowRequests, ARequestIsClosedAtItsTotalTimeHoweverSteadilyItsHeadOrBodyComes) {
    using clock = std::chrono::steady_clock;
    plain_server s;
    ASSERT_TRUE(s.start());
    struct row {
        const char* name;
        std::string begun; // then a byte at a time
    };
    const std::vector<row> rows{
        {"head", "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: "},
        {"body", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n"},
    };
    // A byte a second keeps the idle limit (10 s without a byte) from ever
    // ending the request; its total time (10 s from its first byte) does.
    // Gives how long the connection lasted; none when it outlived the trickle.
    const auto trickle = [port = static_cast<std::uint16_t>(s.srv.port)](const std::string& begun) {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        const auto start = clock::now();
        asio::write(socket, asio::buffer(begun));
        // Gives up after 20 s, twice the total request time.
        while (clock::now() - start < std::chrono::seconds(20)) {
            std::error_code ec;
            asio::write(socket, asio::buffer(std::string("a")), ec);
            // A failed write or a close within the next second both count as the end.
            if (ec || ended_within(socket, std::chrono::seconds(1))) {
                return std::optional<clock::duration>(clock::now() - start);
            }
        }
        return std::optional<clock::duration>();
    };
    // Together, so that the test lasts one total time, not one per row.
    std::vector<std::future<std::optional<clock::duration>>> runs;
    for (const auto& r : rows) {
        // Rows run at once so the test takes one request time, not one per row.
        runs.push_back(std::async(std::launch::async, trickle, r.begun));
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const auto lasted = runs[i].get();
        ASSERT_TRUE(lasted.has_value()) << "still open after 20 s";
        // Total time of 10 s plus margin for the one-second steps.
        EXPECT_LT(*lasted, std::chrono::seconds(18));
    }
    EXPECT_TRUE(s.answers());
}

// Servers whose request bodies share a budget of a few largest bodies.
struct body_budget_server : plain_server {
    explicit body_budget_server(std::size_t budget) { srv.body_budget = budget; }

    // The held count changes on the server's thread, so it is polled until it matches.
    bool held_becomes(std::size_t wanted) {
        return ostrel_test::eventually([this, wanted] { return srv.held_body_bytes() == wanted; });
    }

    // A connection that has sent the head of a POST announcing `length`
    // bytes and the first `sent` of them.
    asio::ip::tcp::socket posting(std::size_t length, std::size_t sent, const char* connection = "close") {
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(srv.port)});
        asio::write(socket, asio::buffer("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                         std::to_string(length) + "\r\nConnection: " + connection + "\r\n\r\n" +
                                         std::string(sent, 'b')));
        return socket;
    }

    asio::io_context io;
};

// 1 MiB, 1048576 bytes, which the answers below report as "got 1048576".
constexpr std::size_t largest_body = 1 << 20; // the default

// A keep-alive connection idle for most of its idle limit sends a POST whose
// (chunked) body finds no room, and nobody holds more than a share to close
// for it: it waits until another body is handled, within its own request
// time, not the idle time its connection had left.
TEST(RequestBodies, ABodyWaitsForRoomWithinItsOwnRequestTimeUntilAnotherIsHandled) {
    // 2.5 MiB budget. The holder's 1 MiB plus the 2 MiB given to a chunked body makes 3 MiB, so
    // the chunked body must wait.
    body_budget_server s(2 * largest_body + largest_body / 2);
    ASSERT_TRUE(s.start());
    asio::ip::tcp::socket late(s.io);
    late.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(s.srv.port)});
    // After this answer the keep-alive connection is idle; its idle time counts from here.
    asio::write(late, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")));
    ASSERT_NE(read_answer(late).find("ok"), std::string::npos);
    const auto idle_from = std::chrono::steady_clock::now();

    // Most of the 10 s idle limit passes before the holder and then the late POST arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(8500));
    auto holder = s.posting(largest_body, largest_body / 2);
    ASSERT_TRUE(s.held_becomes(largest_body)) << s.srv.held_body_bytes();
    std::this_thread::sleep_until(idle_from + std::chrono::milliseconds(9000));
    // A chunked body is given room for twice the largest body.
    asio::write(late, asio::buffer(std::string("POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
                                               "Connection: close\r\n\r\n64\r\n") +
                                   std::string(100, 'l') + "\r\n0\r\n\r\n"));
    // Past the end of the connection's idle time: waiting, neither answered nor cut.
    const auto early = ostrel::test::read_until_closed(late, std::chrono::milliseconds(2500));
    EXPECT_FALSE(early.closed);
    EXPECT_EQ(early.data, "") << "answered while the budget was full";
    EXPECT_LE(s.srv.held_body_bytes(), s.srv.body_budget);

    // Completing the holder's body lets it be handled, which frees its 1 MiB for the waiting body.
    asio::write(holder, asio::buffer(std::string(largest_body / 2, 'h')));
    const auto first = ostrel::test::read_until_closed(holder, std::chrono::seconds(10));
    EXPECT_NE(first.data.find("got 1048576"), std::string::npos) << first.data;
    const auto answered = ostrel::test::read_until_closed(late, std::chrono::seconds(10));
    EXPECT_EQ(answered.data.rfind("HTTP/1.1 200", 0), 0u) << answered.data;
    // The chunk size 64 in hex is the 100 bytes the handler reports.
    EXPECT_NE(answered.data.find("got 100"), std::string::npos) << answered.data;
    EXPECT_TRUE(s.held_becomes(0)) << s.srv.held_body_bytes();
}

// Bodies announced whole and hardly sent fill the budget: a small one is
// given room at once by closing one of them, one that sent least; the
// others, one sending among them, go on within their own time.
TEST(RequestBodies, ASmallBodyIsNotKeptWaitingByLargeOnesThatHardlyArrive) {
    // 3 MiB budget, filled by three 1 MiB announcements.
    body_budget_server s(3 * largest_body);
    ASSERT_TRUE(s.start());
    std::vector<asio::ip::tcp::socket> holders;
    // The first holder has sent half its body, the other two have sent none or one byte.
    holders.push_back(s.posting(largest_body, largest_body / 2));
    holders.push_back(s.posting(largest_body, 0));
    holders.push_back(s.posting(largest_body, 1));
    ASSERT_TRUE(s.held_becomes(3 * largest_body)) << s.srv.held_body_bytes();

    // A 100-byte body must be answered without waiting for the large ones.
    auto late = s.posting(100, 100);
    const auto answered = ostrel::test::read_until_closed(late, std::chrono::seconds(10));
    EXPECT_NE(answered.data.find("got 100"), std::string::npos) << answered.data;
    EXPECT_LE(s.srv.held_body_bytes(), s.srv.body_budget);
    // Exactly one of the two holders that had sent almost nothing is closed to make room.
    const auto cut = static_cast<int>(ended_within(holders[1], std::chrono::milliseconds(200))) +
                     static_cast<int>(ended_within(holders[2], std::chrono::milliseconds(200)));
    EXPECT_EQ(cut, 1);

    // The holder that was sending is kept and can finish its body.
    asio::write(holders[0], asio::buffer(std::string(largest_body / 2, 'h')));
    const auto first = ostrel::test::read_until_closed(holders[0], std::chrono::seconds(10));
    EXPECT_NE(first.data.find("got 1048576"), std::string::npos) << first.data;
    // Closing the client sockets must give their held room back.
    holders.clear(); // gone connections give their room back, as handled bodies do
    EXPECT_TRUE(s.held_becomes(0)) << s.srv.held_body_bytes();
}

// Restores the descriptor limit of the test process on the way out.
struct descriptor_limit_guard {
    descriptor_limit_guard() { ::getrlimit(RLIMIT_NOFILE, &saved); }
    ~descriptor_limit_guard() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    rlimit saved{};
};

// Counts the entries of /proc/self/fd, the descriptors this process holds.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// Once accept fails for lack of descriptors, the server logs, retries, and resumes accepting when
// descriptors are back.
TEST(ConnectionLimit, AcceptingResumesOnceDescriptorsRunOutAndComeBack) {
    log_capture log;
    plain_server s;
    // Set high so the connection cap cannot be what stops accepting.
    s.srv.max_connections = 1000; // far above what the descriptors allow here
    ASSERT_TRUE(s.start());
    // Every kind of object on the way met once while descriptors are plenty:
    // the checked build's type checks need a descriptor for a new kind.
    ASSERT_TRUE(s.answers());
    // The test logs the same warning itself and waits for it, so the logging path has also run
    // before descriptors run short. Clearing afterwards leaves only the server's own warning to
    // wait for.
    OSTREL_WARN("http server cannot accept connections: {}: retrying", std::strerror(EMFILE));
    ASSERT_TRUE(log.wait_for("retrying"));
    log.clear();

    // Client sockets made first: connecting them needs no further descriptor,
    // so only the server's accepts run out.
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> clients;
    // Opened before the limit is lowered, since connecting an already open socket needs no new
    // descriptor.
    for (int i = 0; i < 40; ++i) {
        clients.emplace_back(io).open(asio::ip::tcp::v4());
    }
    {
        descriptor_limit_guard guard;
        rlimit low = guard.saved;
        // Five descriptors above those open: the 40 connections soon make the server's accepts
        // fail.
        low.rlim_cur = open_descriptors() + 5;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        for (auto& client : clients) {
            client.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(s.srv.port)});
        }
        const bool refused = log.wait_for("http server cannot accept connections: Too many open files: retrying");
        // Closed before the assertion, so descriptors come back whether or not the warning
        // appeared. The guard then restores the limit at the end of the block.
        clients.clear();
        ASSERT_TRUE(refused);
    }
    // With descriptors back, a new request is served and the server logs that it accepts again.
    EXPECT_TRUE(s.answers());
    EXPECT_TRUE(log.contains("http server accepts connections again"));
}

} // namespace hostile

} // namespace
