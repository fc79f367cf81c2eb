#pragma once

// Keeps the computer awake while clients use the API: each stay_awake moves
// the deadline to now + awake duration and prevents sleep; the update timer
// allows sleep again once the deadline has passed. The inhibitor is used on
// the manager's executor (the "sleep thread") only, as it requires.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace ostrel::common {
class recurrent_timer;
class sleep_inhibitor;
} // namespace ostrel::common

namespace ostrel::gateway::sleep {

class manager : public std::enable_shared_from_this<manager> {
public:
    manager(asio::any_io_executor executor, std::chrono::milliseconds awake_duration, std::uint64_t max_number_drifts,
            std::chrono::milliseconds min_interval, std::chrono::milliseconds update_interval);
    ~manager();

    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    bool start();
    // Returns at once; the timer is stopped and sleep allowed on the executor.
    void stop();
    // Returns at once; callable from any thread.
    void stay_awake();

    bool is_started() const { return started; }

    // Until when the last stay_awake keeps the computer awake; any thread.
    std::chrono::steady_clock::time_point awake_until() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(deadline.load()));
    }

private:
    void tick();

    asio::any_io_executor executor;
    std::chrono::milliseconds awake_duration;
    std::atomic<bool> started{false};
    std::shared_ptr<common::recurrent_timer> timer;
    std::shared_ptr<common::sleep_inhibitor> inhibitor;
    // Steady clock ticks; set by any thread.
    std::atomic<std::chrono::steady_clock::rep> deadline{0};
    // Set on the executor while sleep is prevented there.
    std::atomic<bool> awake{false};
    // A prevent is posted and has not run yet.
    std::atomic<bool> posted{false};
};

} // namespace ostrel::gateway::sleep
