/*
 * Runs a callback repeatedly on an asio executor, on a grid of periods counted from a start time,
 * and keeps at least a minimum gap after each run. start_at may run the callback at once, then
 * schedule_next arms the steady timer for the time next_expiry computes. on_expiry records how
 * late the wake-up was, runs the callback and arms again. stop cancels the wait and clears the
 * schedule and the drift history.
 */
#include "ostrel/common/recurrent_timer.hpp"

#include <algorithm>

#include <asio/error.hpp>

#include "ostrel/common/log.hpp"

namespace ostrel::common {

using clock = std::chrono::steady_clock;

recurrent_timer::recurrent_timer(asio::any_io_executor executor, std::string name, std::uint64_t max_number_drifts,
                                 std::chrono::milliseconds period, std::chrono::milliseconds min_gap, bool run_at_start,
                                 std::function<void()> callback)
    : name(std::move(name)),
      max_number_drifts(max_number_drifts),
      period(period),
      min_gap(min_gap),
      run_at_start(run_at_start),
      callback(std::move(callback)),
      timer(std::move(executor)) {}

recurrent_timer::~recurrent_timer() { stop(); }

bool recurrent_timer::start() { return start_at(clock::now()); }

bool recurrent_timer::start_at(clock::time_point start) {
    if (running) {
        OSTREL_WARN("timer({}) is already started", name);
        return false;
    }
    start_time = start;
    running = true;
    // Runs synchronously before the first wait. If the callback calls stop here, schedule_next
    // does nothing, yet start_at still returns true.
    if (run_at_start) {
        invoke();
    }
    schedule_next();
    return true;
}

void recurrent_timer::stop() {
    if (!running) {
        return;
    }
    running = false;
    timer.cancel();
    start_time = {};
    next_expiry = {};
    drifts.clear();
}

void recurrent_timer::invoke() {
    if (callback) {
        callback();
    } else {
        OSTREL_WARN("timer({}) callback is nullptr", name);
    }
}

void recurrent_timer::schedule_next() {
    if (!running) {
        return;
    }
    // Qualified so that the free function is called rather than the member of the same name that
    // stores its result.
    const auto expiry = ostrel::common::next_expiry(start_time, period, min_gap, clock::now());
    next_expiry = expiry;
    timer.expires_at(expiry);
    // The handler holds a shared pointer to this timer, so the timer must already be owned by a
    // shared_ptr when it is started.
    timer.async_wait([this, self = shared_from_this()](const std::error_code& error) { on_expiry(error); });
}

void recurrent_timer::on_expiry(const std::error_code& error) {
    if (error == asio::error::operation_aborted) {
        return;
    }
    if (error) {
        OSTREL_WARN("timer({}) error: {}", name, error.message());
        return;
    }
    if (!running) {
        return;
    }
    drifts.push_back(clock::now() - next_expiry);
    // Only the newest samples stay; a limit of 0 still keeps one.
    while (drifts.size() > std::max<std::uint64_t>(max_number_drifts, 1)) {
        drifts.pop_front();
    }
    invoke();
    schedule_next();
}

clock::time_point next_expiry(clock::time_point start, clock::duration period, clock::duration min_gap,
                              clock::time_point now) {
    if (now < start) {
        return start;
    }
    if (period <= clock::duration::zero()) {
        // Without a grid only the gap after the callback is left.
        return now + std::max(min_gap, clock::duration::zero());
    }
    // Example: start 0, period 100 ms, gap 30 ms and now 250 ms give k = 2 and max(300, 280) = 300
    // ms. At now 290 ms the gap wins with 320 ms, which is off the grid.
    const auto k = (now - start) / period;
    return std::max(start + period * (k + 1), now + min_gap);
}

} // namespace ostrel::common
