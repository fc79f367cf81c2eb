// Publishes the updates of 100 simulated devices through the real vault and
// MQTT manager at QoS 1 to 3 private mosquitto brokers, and prints the
// messages per second that the brokers delivered and how many were lost.
//
//   bench_mqtt [seconds]   (default 10; needs /usr/sbin/mosquitto)

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>
#include <mosquitto.h>

#include <ostrel/device/sim/manager.hpp>
#include <ostrel/device/sim/utils.hpp>
#include <ostrel/gateway/mqtt/manager.hpp>
#include <ostrel/gateway/vault/manager.hpp>

namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Binds port 0 on loopback so the OS picks an unused port, and returns that number. The acceptor
// closes when the function returns, which frees the port for the broker.
int free_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// A mosquitto that queues without limit, so that the broker itself drops nothing.
pid_t start_broker(const stdfs::path& folder, int port) {
    // Each broker gets its own config file named after its port, so the brokers sharing one folder
    // do not overwrite each other's settings.
    const auto config = folder / fmt::format("broker-{}.conf", port);
    // The temporary ofstream is flushed and closed at the end of this full expression, so the file
    // is complete before fork.
    std::ofstream(config) << "user root\nlistener " << port << " 127.0.0.1\nallow_anonymous true\n"
                          << "max_queued_messages 0\nmax_inflight_messages 0\npersistence false\nlog_dest none\n";
    // In the child, PR_SET_PDEATHSIG kills the broker if the bench process dies. If execl fails,
    // _exit(127) leaves without running the parent's destructors or atexit handlers.
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl("/usr/sbin/mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The tally for one broker's subscriber. Its address is handed to libmosquitto as userdata, so
// main keeps each counter in a unique_ptr to keep that address stable.
struct counter {
    std::atomic<std::uint64_t> values{0};
    std::atomic<bool> probed{false};
    mosquitto* mosq{nullptr};
};

void subscribe(counter& c, int port) {
    c.mosq = mosquitto_new(nullptr, true, &c);
    // Subscribing in the connect callback renews the subscription after any reconnect. "#" at QoS
    // 1 takes every topic the manager publishes.
    mosquitto_connect_callback_set(c.mosq, [](mosquitto* m, void*, int rc) {
        if (rc == 0) {
            mosquitto_subscribe(m, nullptr, "#", 1);
        }
    });
    mosquitto_message_callback_set(c.mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
        auto* c = static_cast<counter*>(self);
        // Probe messages only mark the broker as reachable. They are kept out of values, so the
        // loss figure compares vault messages alone.
        if (std::string(m->topic).find("/probe") != std::string::npos) {
            c->probed = true;
        } else {
            c->values.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // The broker was only just forked, so connecting is retried every 20 ms until it accepts.
    while (mosquitto_connect(c.mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        std::this_thread::sleep_for(20ms);
    }
    // Callbacks run on libmosquitto's own network thread, which is why the counter fields are
    // atomics.
    mosquitto_loop_start(c.mosq);
}

// Counts what the vault hands to the MQTT manager.
struct counting_handle {
    // Handed to the vault in place of the MQTT manager, this counts each message list before
    // forwarding it. Every broker should receive each message, so main expects sent × broker_count
    // deliveries.
    std::shared_ptr<ostrel::gateway::mqtt::manager> mqtt;
    std::atomic<std::uint64_t> sent{0};
    void publish(std::vector<ostrel::gateway::mqtt::handle::message> messages) {
        sent.fetch_add(messages.size(), std::memory_order_relaxed);
        mqtt->publish(std::move(messages));
    }
};
struct ws_sink {
    void send(std::shared_ptr<const std::string>) {}
};

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::stod(argv[1]) : 10.0;
    constexpr int device_count = 100;
    constexpr int broker_count = 3;

    // A folder unique to this process ID. PROGRAMDATA is pointed at it before any manager is
    // created, and the folder is removed at the end.
    const auto root = stdfs::temp_directory_path() / fmt::format("ostrel-bench-mqtt-{}", getpid());
    stdfs::create_directories(root);
    setenv("PROGRAMDATA", root.c_str(), 1);
    mosquitto_lib_init();

    std::vector<int> ports;
    std::vector<pid_t> brokers;
    std::vector<std::unique_ptr<counter>> counters;
    // Maps "broker0", "broker1" and "broker2" to their loopback host and port. It is passed to
    // add_clients under "mqtt"/"clients".
    nlohmann::json clients = nlohmann::json::object();
    for (int i = 0; i < broker_count; ++i) {
        ports.push_back(free_port());
        brokers.push_back(start_broker(root, ports.back()));
        counters.push_back(std::make_unique<counter>());
        subscribe(*counters.back(), ports.back());
        clients[fmt::format("broker{}", i)] = {{"host", "127.0.0.1"}, {"port", ports.back()}};
    }

    asio::thread_pool mqtt_pool{1};
    asio::thread_pool vault_pool{1};
    asio::thread_pool sim_pool{1};
    auto mqtt = std::make_shared<ostrel::gateway::mqtt::manager>(mqtt_pool.get_executor(), 10, 1ms, 100ms,
                                                                 "ostrel-mqtt-clients-config.json", 1, false,
                                                                 ostrel::gateway::mqtt::client_settings{});
    mqtt->init();
    mqtt->start();
    mqtt->add_clients({{"mqtt", {{"clients", clients}}}}, false);
    // Publication is fire-and-forget: measure only once every broker is connected.
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
        // A probe is published every 50 ms until every counter has seen one. After 30 s the
        // benchmark goes on regardless.
        mqtt->publish("probe", "{}");
        std::this_thread::sleep_for(50ms);
        bool all = true;
        for (const auto& c : counters) {
            all = all && c->probed;
        }
        if (all) {
            break;
        }
    }

    const auto defaults = ostrel::device::sim::utils::default_devices();
    nlohmann::json devices = nlohmann::json::object();
    for (int i = 0; i < device_count; ++i) {
        // Even indices copy the SIM0001 definition and odd ones SIM0002. For example, SIM0000 gets
        // SIM0001's settings and SIM0001 gets SIM0002's.
        devices[fmt::format("SIM{:04}", i)] = defaults.at(i % 2 == 0 ? "SIM0001" : "SIM0002");
    }
    auto counted = std::make_shared<counting_handle>();
    counted->mqtt = mqtt;
    auto vault = std::make_shared<ostrel::gateway::vault::manager>(vault_pool.get_executor(), "sondehost",
                                                                   nlohmann::json::object());
    vault->init(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, counted, std::make_shared<ws_sink>());
    auto sim = std::make_shared<ostrel::device::sim::manager>(sim_pool.get_executor(), 10, 1ms, 500ms, 25ms, 50ms,
                                                              devices, 101325.0, 8, 0.2, 30000ms);
    sim->init(vault);
    const auto start = std::chrono::steady_clock::now();
    sim->start();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The sim is stopped and its pool joined first because it feeds the vault. Joining the vault
    // pool then lets it finish queued work, so sent is final before expected is computed.
    sim->stop();
    sim_pool.join();
    vault_pool.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Wait until the brokers have delivered everything that is still on its way.
    const std::uint64_t expected = counted->sent.load() * broker_count;
    auto received = [&] {
        std::uint64_t total = 0;
        for (const auto& c : counters) {
            total += c->values.load();
        }
        return total;
    };
    // The wait ends once everything expected has arrived, or after 5 s without any increase, since
    // each change resets quiet_since. For example, if the count sticks at 2,990 of 3,000, 10 are
    // reported lost.
    std::uint64_t last = 0;
    for (auto quiet_since = std::chrono::steady_clock::now();
         received() < expected && std::chrono::steady_clock::now() - quiet_since < 5s;) {
        std::this_thread::sleep_for(100ms);
        if (received() != last) {
            last = received();
            quiet_since = std::chrono::steady_clock::now();
        }
    }
    const auto delivered = received();
    // This time runs from start to the end of the wait, so the delivery rate includes the tail
    // still in flight.
    const double drained = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("simulated devices:         %d\n", device_count);
    std::printf("brokers:                   %d (QoS 1)\n", broker_count);
    std::printf("messages from the vault:   %llu in %.2f s\n", static_cast<unsigned long long>(counted->sent.load()),
                wall);
    std::printf("messages delivered:        %llu (%.0f per second, all brokers)\n",
                static_cast<unsigned long long>(delivered), static_cast<double>(delivered) / drained);
    // At QoS 1 a broker may deliver a message more than once. The guarded subtraction reports 0
    // for a surplus instead of wrapping around.
    std::printf("messages lost at QoS 1:    %llu\n",
                static_cast<unsigned long long>(expected > delivered ? expected - delivered : 0));

    // Shutdown runs in order: the publisher first, then the subscribers, then each broker is sent
    // SIGTERM and reaped.
    mqtt->stop();
    mqtt_pool.join();
    for (auto& c : counters) {
        mosquitto_disconnect(c->mosq);
        mosquitto_loop_stop(c->mosq, true);
        mosquitto_destroy(c->mosq);
    }
    for (const pid_t pid : brokers) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    stdfs::remove_all(root);
    // Any shortfall in deliveries makes the exit status 1.
    return expected > delivered ? 1 : 0;
}
