#pragma once

// A named periodic timer on one executor. Expiries lie on a grid of `period`
// anchored at the start instant, but never closer than `min_gap` after the
// callback returned: period = interval gives a fixed rate, min_gap = interval
// a fixed delay. Always owned by a std::shared_ptr (std::make_shared).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace ostrel::common {

class recurrent_timer : public std::enable_shared_from_this<recurrent_timer> {
public:
    recurrent_timer(asio::any_io_executor executor, std::string name, std::uint64_t max_number_drifts,
                    std::chrono::milliseconds period, std::chrono::milliseconds min_gap, bool run_at_start,
                    std::function<void()> callback);
    ~recurrent_timer();

    recurrent_timer(const recurrent_timer&) = delete;
    recurrent_timer& operator=(const recurrent_timer&) = delete;

    // start_at(now).
    bool start();
    // False with a warning when already running. With run_at_start the callback
    // runs once on the calling thread before this returns.
    bool start_at(std::chrono::steady_clock::time_point start);
    // Cancels the pending wait; call on the timer's executor.
    void stop();

    // Observers; read them on the timer's executor.
    bool is_running() const { return running; }
    std::chrono::steady_clock::time_point next_expiry_time() const { return next_expiry; }
    const std::string& get_name() const { return name; }

private:
    void invoke();
    void schedule_next();
    void on_expiry(const std::error_code& error);

    std::string name;
    std::uint64_t max_number_drifts;
    std::chrono::milliseconds period;
    std::chrono::milliseconds min_gap;
    bool run_at_start;
    std::function<void()> callback;
    asio::steady_timer timer;
    bool running = false;
    std::chrono::steady_clock::time_point start_time{};
    std::chrono::steady_clock::time_point next_expiry{};
    // How late recent expiries fired, at most max(max_number_drifts, 1) samples.
    std::deque<std::chrono::nanoseconds> drifts;
};

// When a periodic task next runs, at `now` just after its callback returned:
// `start` while that lies ahead, else the next point of the grid
// start + k * period, at least `min_gap` after now (a period of zero or less
// leaves only the gap).
std::chrono::steady_clock::time_point next_expiry(std::chrono::steady_clock::time_point start,
                                                  std::chrono::steady_clock::duration period,
                                                  std::chrono::steady_clock::duration min_gap,
                                                  std::chrono::steady_clock::time_point now);

} // namespace ostrel::common
