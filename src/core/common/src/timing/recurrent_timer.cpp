#include "ostrel/common/recurrent_timer.hpp"

#include <algorithm>

#include <asio/error.hpp>

#include "ostrel/common/log.hpp"

namespace ostrel::common {

using clock = std::chrono::steady_clock;

recurrent_timer::recurrent_timer(asio::any_io_executor executor, std::string name, std::uint64_t max_number_drifts,
                                 std::chrono::milliseconds period, std::chrono::milliseconds min_gap,
                                 bool run_at_start, std::function<void()> callback)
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
    const auto now = clock::now();
    const std::chrono::nanoseconds period_ns = period;
    const std::chrono::nanoseconds gap_ns = min_gap;
    clock::time_point expiry;
    if (now < start_time) {
        expiry = start_time;
    } else if (period_ns.count() <= 0) {
        // Without a grid only the gap after the callback is left.
        expiry = now + std::max(gap_ns, std::chrono::nanoseconds::zero());
    } else {
        const auto k = (now - start_time) / period_ns;
        const auto grid_point = start_time + period_ns * (k + 1);
        expiry = std::max(grid_point, now + gap_ns);
    }
    next_expiry = expiry;
    timer.expires_at(expiry);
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
    while (drifts.size() > std::max<std::uint64_t>(max_number_drifts, 1)) {
        drifts.pop_front();
    }
    invoke();
    schedule_next();
}

} // namespace ostrel::common
