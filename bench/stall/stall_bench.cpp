// Peers that stop reading: a hub and an MQTT broker on loopback that take the
// connection and then read nothing. Prints how long the hub client takes to
// drop such a hub, what waited for it at most, and what a broker client
// holds (and the process's memory) while a stalled broker is sent values.
//
//   bench_stall [seconds]   (default 10: how long values go to the broker)

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <functional>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <ostrel/gateway/mqtt/client.hpp>
#include <ostrel/varnholt/tcp/client.hpp>

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

// A listener on 127.0.0.1 whose connections are never read.
struct deaf_peer {
    tcp::acceptor acceptor;
    tcp::socket socket;
    explicit deaf_peer(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}), socket(io) {
        acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
        acceptor.async_accept(socket, [](const asio::error_code&) {});
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// The hub client writes a data request every 2 ms to a hub that reads none;
// the time from the first write the socket no longer takes to the drop.
void hub_case(std::chrono::milliseconds stall_timeout, std::size_t bound, int per_tick) {
    asio::io_context io;
    deaf_peer hub(io);
    auto client = std::make_shared<ostrel::varnholt::tcp::client>(io.get_executor(), "127.0.0.1", hub.port());
    client->set_write_limits(bound, stall_timeout);
    bool dropped = false;
    std::size_t most = 0;
    clock_type::time_point stalled{};
    clock_type::time_point gone{};
    client->set_disconnect_callback([&] {
        dropped = true;
        gone = clock_type::now();
    });
    asio::steady_timer tick(io);
    std::function<void()> next = [&] {
        for (int i = 0; i < per_tick && !dropped; ++i) {
            client->send_subscribe("ABCDEFGH");
        }
        if (dropped) {
            return;
        }
        const auto queued = client->queued_bytes();
        if (queued > 0 && stalled == clock_type::time_point{}) {
            stalled = clock_type::now();
        } else if (queued == 0) {
            stalled = {};
        }
        most = std::max(most, queued);
        tick.expires_after(2ms);
        tick.async_wait([&](const asio::error_code& error) {
            if (!error) {
                next();
            }
        });
    };
    client->set_connect_callback([&] { next(); });
    client->start();
    io.run_for(60s);
    client->stop();
    fmt::print("hub that stops reading ({} request bytes per 2 ms, bound {} bytes, stall time-out {} ms): dropped "
               "{} ms after the socket stopped taking bytes; at most {} bytes queued\n",
               per_tick * 9, bound, stall_timeout.count(),
               dropped ? std::chrono::duration_cast<std::chrono::milliseconds>(gone - stalled).count() : -1, most);
}

// A broker that takes the session, then reads nothing: values of 1 kB for
// 100 devices every 100 ms at QoS 1.
void broker_case(std::chrono::seconds duration, std::size_t bound) {
    asio::io_context io;
    tcp::acceptor broker(io, {asio::ip::make_address("127.0.0.1"), 0});
    broker.set_option(asio::socket_base::receive_buffer_size(4096));
    tcp::socket session(io);
    std::array<std::uint8_t, 256> connect{};
    // The CONNACK once the CONNECT arrived; nothing is read after it.
    broker.async_accept(session, [&](const asio::error_code& error) {
        if (error) {
            return;
        }
        session.async_read_some(asio::buffer(connect), [&](const asio::error_code& error, std::size_t) {
            if (!error) {
                static const std::array<std::uint8_t, 4> connack{0x20, 0x02, 0x00, 0x00};
                asio::write(session, asio::buffer(connack));
            }
        });
    });
    auto client = std::make_shared<ostrel::gateway::mqtt::client>("bench", "127.0.0.1", broker.local_endpoint().port(),
                                                                  false, "", "");
    client->max_unsent_bytes = bound;
    client->init(io.get_executor(), ostrel::gateway::mqtt::version::v3_1_1, true, 60s, true, 100ms, 1000ms, {}, {}, {});
    const long before = rss_kib();
    client->start();
    asio::steady_timer tick(io);
    const std::string payload(1000, 'v');
    const auto end = clock_type::now() + duration;
    std::size_t most = 0;
    std::uint64_t offered = 0;
    std::function<void()> next = [&] {
        if (client->is_connected()) {
            for (int device = 0; device < 100; ++device) {
                client->publish(fmt::format("bench/values/D{:03}", device), payload, 1, false, true);
                ++offered;
            }
        }
        most = std::max(most, client->unsent_bytes());
        if (clock_type::now() < end) {
            tick.expires_after(100ms);
            tick.async_wait([&](const asio::error_code& error) {
                if (!error) {
                    next();
                }
            });
        }
    };
    next();
    io.run_for(duration + 2s);
    const long after = rss_kib();
    fmt::print("broker that stops reading ({} s, {} values of 1 kB offered, bound {} bytes): at most {} bytes unsent, "
               "{} dropped; process memory {} -> {} KiB\n",
               duration.count(), offered, bound, most, client->dropped_messages(), before, after);
    client->stop();
}

} // namespace

int main(int argc, char** argv) {
    const auto seconds = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 10);
    hub_case(2000ms, ostrel::varnholt::tcp::client::default_max_queued_bytes, 1);
    hub_case(2000ms, ostrel::varnholt::tcp::client::default_max_queued_bytes, 100);
    broker_case(seconds, 1024 * 1024);
    return 0;
}
