// Runs 1,000 simulated devices against the real vault and prints the CPU time the
// process spends per simulated second (and the sim and vault threads' shares, per
// update handed over) and its resident memory.
//
//   bench_sim [seconds]   (default 10)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <pthread.h>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include <ostrel/device/sim/manager.hpp>
#include <ostrel/device/sim/utils.hpp>
#include <ostrel/gateway/vault/manager.hpp>

namespace {

using namespace std::chrono_literals;
namespace utils = ostrel::device::sim::utils;

// Counts publishes whose topic starts with "values/". It is a global so that mqtt_counter needs no
// state of its own.
std::atomic<std::uint64_t> value_messages{0};

struct mqtt_counter {
    // rfind with position 0 works as a prefix test.
    void publish(const std::string& topic, const std::string&) {
        if (topic.rfind("values/", 0) == 0) {
            value_messages.fetch_add(1, std::memory_order_relaxed);
        }
    }
};
struct ws_sink {
    void send(std::shared_ptr<const std::string>) {}
};

// The second field of /proc/self/statm is the resident page count, converted here with a 4096-byte
// page. For example, 25600 pages give 100 MiB. If the file cannot be read, both fields stay 0.
double resident_mebibytes() {
    std::ifstream statm("/proc/self/statm");
    long pages_total = 0;
    long pages_resident = 0;
    statm >> pages_total >> pages_resident;
    return static_cast<double>(pages_resident) * 4096.0 / (1024.0 * 1024.0);
}

// std::clock measures CPU time for the whole process across all its threads.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// The CPU clock of the one thread of a pool, read from any thread.
clockid_t pool_thread_clock(asio::thread_pool& pool) {
    // The task is posted to the pool so that pthread_self names that pool's only thread. Waiting
    // on the future blocks until it has run, and the clock ID can then be read from main.
    std::promise<clockid_t> clock;
    asio::post(pool, [&clock] {
        clockid_t id{};
        pthread_getcpuclockid(pthread_self(), &id);
        clock.set_value(id);
    });
    return clock.get_future().get();
}

// Converts the clock to seconds: tv_sec 2 with tv_nsec 500000000 gives 2.5.
double cpu_seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Seconds since the value timestamp ("2024-03-05T07:08:09.045Z") of each
// device's first channel, as the REST measurement list serves it; the oldest.
double oldest_value_age(const ostrel::gateway::vault::manager& vault) {
    // One "now" is shared by every device, so the ages are comparable.
    const auto now = std::chrono::system_clock::now();
    double oldest = 0;
    for (const auto& [serial, stored] : vault.get_usb_device_snapshot()) {
        // Parsing without exceptions turns bad text into a non-object. That yields an empty
        // string, sscanf then fails, and the device is skipped.
        const auto measurement = nlohmann::json::parse(stored->measurement_text(), nullptr, false);
        const auto text = measurement.is_object() ? measurement.value("timestamp", "") : std::string{};
        std::tm parts{};
        int milliseconds = 0;
        // All seven fields must match. The fraction "045" is read with %d as 45 milliseconds.
        if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                        &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &milliseconds) != 7) {
            continue;
        }
        // struct tm counts years from 1900 and months from 0, so 2024-03 becomes tm_year 124 and
        // tm_mon 2. timegm reads the fields as UTC, matching the Z suffix.
        parts.tm_year -= 1900;
        parts.tm_mon -= 1;
        const auto stamp = std::chrono::system_clock::from_time_t(timegm(&parts)) +
                           std::chrono::milliseconds(milliseconds);
        // Keeps the largest age. The result stays 0 if no device had a readable timestamp.
        oldest = std::max(oldest, std::chrono::duration<double>(now - stamp).count());
    }
    return oldest;
}

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::stod(argv[1]) : 10.0;
    // 1000 devices at one publish per 50 ms is the configured rate of 20,000 updates/s printed
    // below.
    constexpr int device_count = 1000;
    constexpr auto publish_interval = 50ms;

    const auto defaults = utils::default_devices();
    nlohmann::json devices = nlohmann::json::object();
    for (int i = 0; i < device_count; ++i) {
        devices[fmt::format("SIM{:04}", i)] = defaults.at(i % 2 == 0 ? "SIM0001" : "SIM0002");
    }
    // The definitions are checked before any manager is built, with the same timing values given
    // to the sim manager. A failure exits with 1.
    if (!utils::validate_settings(500ms, 25ms, publish_interval, 0.2, 30000ms, devices)) {
        std::fprintf(stderr, "device definitions are invalid\n");
        return 1;
    }

    asio::thread_pool vault_pool{1};
    asio::thread_pool sim_pool{1};
    auto vault = std::make_shared<ostrel::gateway::vault::manager>(vault_pool.get_executor(), "sondehost",
                                                                   nlohmann::json::object());
    vault->init(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, std::make_shared<mqtt_counter>(),
                std::make_shared<ws_sink>());
    auto sim = std::make_shared<ostrel::device::sim::manager>(sim_pool.get_executor(), 10, 1ms, 500ms, 25ms,
                                                              publish_interval, devices, 101325.0, 8, 0.2, 30000ms);
    // Taken after the managers are constructed but before the devices are created, so the
    // difference shows the cost of the devices.
    const double rss_before = resident_mebibytes();
    sim->init(vault);
    sim->start();

    // Measure once every device is in the vault.
    const auto setup_deadline = std::chrono::steady_clock::now() + 60s;
    // Waits at most 60 s for all devices to reach the vault. If that times out, published shows
    // how many did, and the measurement still runs.
    while (vault->get_usb_devices().size() < device_count && std::chrono::steady_clock::now() < setup_deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const auto published = vault->get_usb_devices().size();
    // Every baseline below is read after set-up, so the start-up work is left out of the CPU and
    // message figures.
    const auto sim_clock = pool_thread_clock(sim_pool);
    const auto vault_clock = pool_thread_clock(vault_pool);
    const double cpu_start = cpu_seconds();
    const double sim_start = cpu_seconds(sim_clock);
    const double vault_start = cpu_seconds(vault_clock);
    const auto messages_start = value_messages.load();
    const auto merged_start = vault->merged_updates();
    const auto wall_start = std::chrono::steady_clock::now();
    // Resident memory and the age of the values served, once a second.
    double rss_low = resident_mebibytes();
    double rss_high = rss_low;
    double age_high = 0;
    // The loop sleeps 1 s after each check, so it can run past the requested time. wall is
    // measured afterwards, so the rates stay consistent.
    while (std::chrono::steady_clock::now() - wall_start < std::chrono::duration<double>(seconds)) {
        std::this_thread::sleep_for(1s);
        rss_low = std::min(rss_low, resident_mebibytes());
        rss_high = std::max(rss_high, resident_mebibytes());
        age_high = std::max(age_high, oldest_value_age(*vault));
    }
    const double cpu = cpu_seconds() - cpu_start;
    const double sim_cpu = cpu_seconds(sim_clock) - sim_start;
    const double vault_cpu = cpu_seconds(vault_clock) - vault_start;
    const auto messages = value_messages.load() - messages_start;
    // What the devices handed over: applied on their own, or merged into a waiting update.
    const auto handed = static_cast<double>(messages + (vault->merged_updates() - merged_start));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double rss = resident_mebibytes();

    // Whatever the vault has not applied yet is a backlog that the figures above leave out.
    sim->stop();
    // With the sim joined, nothing new arrives. Joining the vault pool then lets it apply what is
    // queued, and backlog counts the value messages that came out during that drain.
    sim_pool.join();
    const auto drain_start = std::chrono::steady_clock::now();
    const auto messages_before_drain = value_messages.load();
    vault_pool.join();
    const double drain = std::chrono::duration<double>(std::chrono::steady_clock::now() - drain_start).count();
    const auto backlog = value_messages.load() - messages_before_drain;

    // Each value message is one publish, which advances its device's signal time by one interval.
    const double simulated = static_cast<double>(messages) * std::chrono::duration<double>(publish_interval).count() /
                             device_count;
    std::printf("simulated devices:            %d (%zu in the vault)\n", device_count, published);
    std::printf("wall time measured:           %.2f s\n", wall);
    std::printf("simulated time per device:    %.2f s\n", simulated);
    // The comparison with 0 avoids dividing by zero when no value message arrived.
    std::printf("CPU time per simulated second: %.1f ms\n", simulated > 0 ? cpu / simulated * 1000.0 : 0.0);
    std::printf("resident memory:              %.1f MiB (%.1f MiB before the devices)\n", rss, rss_before);
    std::printf("resident memory, each second: %.1f to %.1f MiB\n", rss_low, rss_high);
    std::printf("CPU cores busy:               %.2f\n", cpu / wall);
    std::printf("  on the sim thread:          %.2f (%.1f us per update)\n", sim_cpu / wall,
                handed > 0 ? sim_cpu / handed * 1e6 : 0.0);
    std::printf("  on the vault thread:        %.2f (%.1f us per update)\n", vault_cpu / wall,
                handed > 0 ? vault_cpu / handed * 1e6 : 0.0);
    std::printf("updates handed to the vault:  %.0f/s (%.0f/s at the configured rate)\n", handed / wall,
                device_count / std::chrono::duration<double>(publish_interval).count());
    std::printf("oldest value served:          %.2f s old at most (sampled each second)\n", age_high);
    // This prints the total merged since the vault was created, not just within the measured
    // window.
    std::printf("updates merged at the bound:  %llu\n", static_cast<unsigned long long>(vault->merged_updates()));
    std::printf("vault backlog at the end:     %llu updates, applied in %.2f s\n",
                static_cast<unsigned long long>(backlog), drain);
    return 0;
}
