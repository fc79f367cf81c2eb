#pragma once

// One simulated device: evaluates its channel signals on a tick timer, derives the
// model's virtual channels and publishes the device into the vault like a USB device.
// Every operation runs on the executor it is given; the client takes no lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include <ostrel/device/vault/handle.hpp>
#include <ostrel/protocol/quantity.hpp>
#include <ostrel/protocol/virtual/virtual_channels.hpp>

namespace ostrel::common {
class timer_group;
}

namespace ostrel::device::sim {

class client : public std::enable_shared_from_this<client> {
public:
    // definition: one validated device definition ("model", "channels").
    // ticks: the timer group that serves the ticks of the manager's clients, on the same
    // executor; without one the client ticks on a timer of its own.
    client(asio::any_io_executor executor, ostrel::device::vault::handle::manager vault_handle,
           const std::string& serial, const nlohmann::json& definition, std::uint64_t max_number_drifts,
           std::chrono::milliseconds min_interval, std::chrono::milliseconds tick_interval,
           std::chrono::milliseconds publish_interval, double sea_level_pressure, std::uint64_t noise_harmonics,
           double noise_fast_ratio, std::chrono::milliseconds noise_slow_period,
           std::shared_ptr<ostrel::common::timer_group> ticks = nullptr);
    ~client();

    // The value vectors are referred to by the virtual-channel updaters.
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    // Anchors the tick grid at `anchor`; false when already running.
    bool start(std::chrono::steady_clock::time_point anchor);
    // Stops ticking and withdraws the device when it was published.
    void stop();

    // The interface name under which simulated devices are published.
    static constexpr const char* interface_name = "usbmorel";

private:
    void tick();
    void publish(std::chrono::system_clock::time_point now);

    asio::any_io_executor executor_;
    ostrel::device::vault::handle::manager vault_handle_;
    std::string serial_;
    nlohmann::json definition_;
    std::string model_;
    std::chrono::milliseconds tick_interval_;
    std::chrono::milliseconds publish_interval_;
    double sea_level_pressure_;
    std::uint64_t noise_harmonics_;
    double noise_fast_ratio_;
    std::chrono::milliseconds noise_slow_period_;
    std::chrono::milliseconds min_interval_;
    std::shared_ptr<ostrel::common::timer_group> ticks_;
    std::uint64_t tick_id_{0};
    bool running_{false};
    bool published_{false};
    // Publishing is paced on the steady clock so that a wall-clock step neither stalls
    // nor bunches it; empty means the next tick publishes.
    std::optional<std::chrono::steady_clock::time_point> next_publish_;
    std::mt19937 generator_;
    std::vector<std::string> channel_names_;
    std::vector<std::uint16_t> channel_types_;
    std::vector<std::function<double(std::chrono::milliseconds)>> signals_;
    std::uint64_t publish_count_{0};
    std::vector<ostrel::protocol::quantity> values_;
    std::vector<bool> flags_;
    std::vector<std::string> virtual_channel_names_;
    std::vector<std::uint16_t> virtual_channel_types_;
    std::vector<bool> virtual_flags_;
    std::vector<ostrel::protocol::quantity> virtual_values_;
    std::vector<ostrel::protocol::virtual_channel_updater> virtual_updaters_;
};

} // namespace ostrel::device::sim
