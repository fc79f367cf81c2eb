#pragma once

// Runs one simulated device client per configured definition on its executor (the
// "sim thread"); the clients publish into the vault under the USB interface name.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace ostrel::common {
class recurrent_timer;
class timer_group;
} // namespace ostrel::common
namespace ostrel::gateway::vault {
class manager;
}
namespace ostrel::device::vault::handle {
class manager;
}

namespace ostrel::device::sim {

class client;

class manager : public std::enable_shared_from_this<manager> {
public:
    // devices: validated definitions keyed by serial; an empty object runs no device.
    manager(asio::any_io_executor executor, std::uint64_t max_number_drifts, std::chrono::milliseconds min_interval,
            std::chrono::milliseconds manager_interval, std::chrono::milliseconds tick_interval,
            std::chrono::milliseconds publish_interval, const nlohmann::json& devices, double sea_level_pressure,
            std::uint64_t noise_harmonics, double noise_fast_ratio, std::chrono::milliseconds noise_slow_period);
    ~manager();

    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    bool init(std::shared_ptr<ostrel::gateway::vault::manager> vault);
    bool start();
    // Returns at once; the clients are stopped by work posted to the executor.
    void stop();

private:
    void sweep();
    void shutdown();
    void start_client(client& c);

    asio::any_io_executor executor_;
    std::uint64_t max_number_drifts_;
    std::chrono::milliseconds min_interval_;
    std::chrono::milliseconds tick_interval_;
    std::chrono::milliseconds publish_interval_;
    double sea_level_pressure_;
    std::uint64_t noise_harmonics_;
    double noise_fast_ratio_;
    std::chrono::milliseconds noise_slow_period_;
    nlohmann::json devices_;
    std::unique_ptr<ostrel::device::vault::handle::manager> vault_handle_;
    bool initialized_{false};
    std::atomic<bool> running_{false};
    std::map<std::string, std::shared_ptr<client>> clients_;
    std::mt19937 generator_;
    std::uniform_int_distribution<std::uint64_t> offset_distribution_;
    std::shared_ptr<ostrel::common::recurrent_timer> sweep_timer_;
    // Serves every client's ticks from one timer.
    std::shared_ptr<ostrel::common::timer_group> ticks_;
};

} // namespace ostrel::device::sim
