// Discovery against fake hubs: real UDP sockets. The address table is
// replaced by loopback rows, so no request ever leaves the machine; the
// NetworkNamespace tests use the real table, run by ctest inside a private
// network namespace of their own.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostrel/platform/network.hpp>
#include <ostrel/varnholt/udp/client.hpp>

#include "ostrel_test/log_capture.hpp"
#include "wire.hpp"

namespace {

namespace vh = ostrel::varnholt;
using namespace varnholt_test;
using namespace std::chrono_literals;
using asio::ip::udp;

// Builds a hub's answer: a fixed seven-byte header whose last byte is the device count, the 7-byte
// serial field, a one-byte name length, then the name. With an empty name that comes to 7 + 7 + 1
// = 15 bytes, the record size the client's log message names.
bytes answer(std::uint8_t devices, const std::string& hub_serial, const std::string& name) {
    return cat(
        {{0x28, 0x9B, 0, 0, 0, 0, devices}, serial(hub_serial), {static_cast<std::uint8_t>(name.size())}, text(name)});
}

// A hub that records the requests it receives and the endpoint they came from.
struct fake_hub {
    // Bound when the hub is built; port 0 lets the system pick a free port, which the tests read
    // back from local_endpoint().
    udp::socket socket;
    std::vector<bytes> requests;
    // Overwritten by every receive, so reply() always answers whoever sent the latest request.
    udp::endpoint client;

    fake_hub(asio::io_context& io, const udp::endpoint& at) : socket(io, at) { listen(); }

    void listen() {
        // The buffer lives in a shared_ptr captured by the handler, so it stays alive after
        // listen() returns while the receive is still pending.
        auto buffer = std::make_shared<bytes>(64);
        socket.async_receive_from(
            asio::buffer(*buffer), client, [this, buffer](const asio::error_code& e, std::size_t n) {
                // On any error, such as the socket being closed when the hub is destroyed, the hub
                // stops listening instead of re-arming.
                if (!e) {
                    requests.emplace_back(buffer->begin(), buffer->begin() + static_cast<long>(n));
                    // Re-arms after each datagram, so a hub keeps collecting every request that
                    // reaches it.
                    listen();
                }
            });
    }

    // Synchronous send to the last sender's endpoint; it only reaches the client after at least
    // one request has arrived.
    void reply(const bytes& datagram) { socket.send_to(asio::buffer(datagram), client); }
};

class Discovery : public testing::Test {
protected:
    asio::io_context io;
    ostrel_test::log_capture log;
    std::vector<std::string> found;

    // Puts back the platform's own address source, so rows set by use_rows never reach a later
    // test, which matters for the namespace test that reads the real table.
    void TearDown() override { ostrel::platform::set_ipv4_address_source(nullptr); }

    // Runs at most one handler per 10 ms step until done() holds, and returns false after 10 s so
    // an ASSERT fails instead of hanging. restart() is needed because the context stops each time
    // it runs out of work.
    bool run_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            io.restart();
            io.run_one_for(10ms);
        }
        return true;
    }

    std::shared_ptr<vh::udp::client> make_client(std::uint32_t port) {
        auto client = std::make_shared<vh::udp::client>(io.get_executor(), port);
        EXPECT_TRUE(client->init([this](const std::string& host, std::uint16_t p, const std::string& name,
                                        const std::string& serial, std::uint8_t devices) {
            found.push_back(fmt::format("{}:{} {}({}) {}", host, p, serial, name, devices));
        }));
        return client;
    }

    static void use_rows(std::vector<ostrel::platform::ipv4_address_row> rows) {
        // Rows are captured by value; the source copies them into the caller's table and always
        // reports success.
        ostrel::platform::set_ipv4_address_source([rows](auto& out) {
            out = rows;
            return true;
        });
    }
};

const bytes discovery_request{0x00, 0x28, 0x9B, 0x01, 0x01};

TEST_F(Discovery, EveryBroadcastAddressIsAskedAndEveryHubAnswers) {
    // Two hubs on one port at two loopback addresses; 127.0.0.1 itself is never asked.
    fake_hub first(io, {asio::ip::make_address_v4("127.0.0.2"), 0});
    // The second hub reuses this system-chosen port on another loopback address, so one broadcast
    // port reaches both hubs.
    const auto port = first.socket.local_endpoint().port();
    fake_hub second(io, {asio::ip::make_address_v4("127.0.0.3"), port});
    // Rows are an address and a mask as 32-bit values. The expected debug log below lists only the
    // two full-mask rows, whose broadcast address is the address itself.
    use_rows({{0x7F000001, 0xFF000000}, {0x7F000002, 0xFFFFFFFF}, {0x7F000003, 0xFFFFFFFF}});

    // Only the low 16 bits of the configured port are a port number.
    const std::uint32_t configured = 65536u + port;
    // With port 40000, configured is 105536. Requests still reach port 40000, while both log lines
    // print 105536 unchanged.
    auto client = make_client(configured);
    client->start();
    client->broadcast();
    ASSERT_TRUE(run_until([&] { return !first.requests.empty() && !second.requests.empty(); }));
    EXPECT_EQ(first.requests, std::vector<bytes>{discovery_request});
    EXPECT_EQ(second.requests, std::vector<bytes>{discovery_request});
    EXPECT_EQ(log.messages("debug"),
              (std::vector<std::string>{fmt::format("broadcast addr(127.0.0.2) port({})", configured),
                                        fmt::format("broadcast addr(127.0.0.3) port({})", configured)}));

    // A malformed answer is dropped and the next one still arrives.
    first.reply({0x28, 0x9B, 0x00});
    first.reply(answer(2, "HUB0001", "first"));
    second.reply(answer(0, "HUB0002", ""));
    ASSERT_TRUE(run_until([&] { return found.size() == 2; }));
    EXPECT_EQ(found, (std::vector<std::string>{fmt::format("127.0.0.2:{} HUB0001(first) 2", port),
                                               fmt::format("127.0.0.3:{} HUB0002() 0", port)}));
    EXPECT_TRUE(log.contains("udp client: answer of 3 byte(s) is shorter than its 15-byte record: ignoring..."));
    // The log carries the configured 32-bit value, while the callback's port is the truncated one
    // checked in found above.
    EXPECT_TRUE(log.contains(fmt::format(
        "udp client: discovered server host(127.0.0.2) port({}) name(first) serial(HUB0001) devices(2)", configured)));
    client->stop();
}

TEST_F(Discovery, StopCancelsSilentlyAndStartListensAgainOnTheSamePort) {
    fake_hub hub(io, {asio::ip::make_address_v4("127.0.0.2"), 0});
    use_rows({{0x7F000002, 0xFFFFFFFF}});
    auto client = make_client(hub.socket.local_endpoint().port());
    client->start();
    client->broadcast();
    ASSERT_TRUE(run_until([&] { return !hub.requests.empty(); }));

    // The poll runs the cancelled receive handler; the later check that no error is logged shows
    // that the cancellation stays silent.
    client->stop();
    io.restart();
    io.poll();
    // Clearing first leaves only the warning caused by broadcasting while stopped.
    log.clear();
    client->broadcast();
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"udp client: not started"});

    client->start();
    // The hub replies to the endpoint of the earlier request, so this only arrives if the
    // restarted client listens on the same port again.
    hub.reply(answer(1, "HUB0001", "again"));
    ASSERT_TRUE(run_until([&] { return !found.empty(); }));
    EXPECT_EQ(log.count("error"), 0u);
    client->stop();
}

TEST_F(Discovery, MisuseIsRefusedWithAWarning) {
    auto client = std::make_shared<vh::udp::client>(io.get_executor(), 10395);
    // The expected warnings follow these calls in order: start before init, then broadcast while
    // not started, then the null callback, then the second init. Of the two starts, only the
    // second warns. stop adds nothing.
    client->start();
    client->broadcast();
    EXPECT_FALSE(client->init(nullptr));
    EXPECT_TRUE(client->init([](auto&&...) {}));
    EXPECT_FALSE(client->init([](auto&&...) {}));
    client->start();
    client->start();
    client->stop();
    EXPECT_EQ(log.warnings(), (std::vector<std::string>{"udp client: not initialized", "udp client: not started",
                                                        "callback cannot be nullptr", "udp client: already initialized",
                                                        "udp client: already started"}));
}

// Runs only inside the private network namespace that ctest sets up (see
// CMakeLists.txt): there the system's own table holds the test's addresses.
TEST_F(Discovery, NetworkNamespaceBroadcastUsesTheSystemTable) {
    if (std::getenv("OSTREL_TEST_NETNS") == nullptr) {
        GTEST_SKIP() << "needs the private network namespace of the varnholt_discovery_netns test";
    }
    // Bound to any address so that broadcasts to both of the namespace's subnets arrive; exactly
    // two requests are expected, one per table row.
    fake_hub hub(io, {asio::ip::address_v4::any(), 0});
    const auto port = hub.socket.local_endpoint().port();
    auto client = make_client(port);
    client->start();
    client->broadcast();
    ASSERT_TRUE(run_until([&] { return hub.requests.size() == 2; }));
    EXPECT_EQ(log.messages("debug"),
              (std::vector<std::string>{fmt::format("broadcast addr(10.99.0.255) port({})", port),
                                        fmt::format("broadcast addr(10.88.255.255) port({})", port)}));
    hub.reply(answer(4, "HUB0009", "ns"));
    ASSERT_TRUE(run_until([&] { return found.size() == 1; }));
    // Only the text from the first space on is compared, because the host part depends on the
    // namespace's addresses.
    EXPECT_EQ(found.front().substr(found.front().find(' ')), " HUB0009(ns) 4");
    client->stop();
}

} // namespace
