#include "ostrel/common/timer_group.hpp"

#include <algorithm>

#include <asio/error.hpp>

#include "ostrel/common/log.hpp"
#include "ostrel/common/recurrent_timer.hpp"

namespace ostrel::common {

timer_group::timer_group(asio::any_io_executor executor, clock::duration resolution)
    : timer(std::move(executor)), resolution(resolution) {}

timer_group::member_id timer_group::add(clock::time_point start, std::chrono::milliseconds period,
                                        std::chrono::milliseconds min_gap, std::function<void()> callback) {
    const auto id = next_id++;
    const auto expiry = next_expiry(start, period, min_gap, clock::now());
    members.emplace(id, member{start, period, min_gap, std::move(callback), expiry});
    due.emplace(expiry, id);
    arm();
    return id;
}

void timer_group::remove(member_id id) {
    const auto found = members.find(id);
    if (found == members.end()) {
        return;
    }
    if (running == id) {
        // Its callback is on the stack; run_due lets it go once it returned.
        running_removed = true;
        return;
    }
    due.erase({found->second.expiry, id});
    members.erase(found);
    if (due.empty()) {
        arm();
    }
}

void timer_group::run_due() {
    armed.reset();
    // Members rescheduled during this wake-up wait for the next one, so that a
    // callback with neither period nor gap cannot hold the executor.
    const auto now = clock::now();
    while (!due.empty() && due.begin()->first <= now) {
        auto entry = due.extract(due.begin());
        const auto id = entry.value().second;
        running = id;
        running_removed = false;
        auto& m = members.at(id);
        if (m.callback) {
            m.callback();
        } else {
            OSTREL_WARN("timer group member({}) callback is nullptr", id);
        }
        running.reset();
        if (running_removed) {
            members.erase(id);
            continue;
        }
        m.expiry = std::max(next_expiry(m.start, m.period, m.min_gap, clock::now()), now + clock::duration{1});
        entry.value().first = m.expiry;
        due.insert(std::move(entry));
    }
    arm();
}

void timer_group::arm() {
    if (due.empty()) {
        // Nothing left to wake for: the executor may run out of work.
        if (armed) {
            timer.cancel();
            armed.reset();
        }
        return;
    }
    auto wake = due.begin()->first;
    if (resolution > clock::duration::zero()) {
        // Rounded up: no member runs before its own expiry.
        const auto since_epoch = wake.time_since_epoch();
        const auto rounded = (since_epoch + resolution - clock::duration{1}) / resolution * resolution;
        wake = clock::time_point{rounded};
    }
    if (armed && *armed <= wake) {
        return;
    }
    armed = wake;
    timer.expires_at(wake);
    timer.async_wait([self = shared_from_this()](const std::error_code& error) {
        if (error == asio::error::operation_aborted) {
            return;
        }
        if (error) {
            OSTREL_WARN("timer group error: {}", error.message());
            return;
        }
        self->run_due();
    });
}

} // namespace ostrel::common
