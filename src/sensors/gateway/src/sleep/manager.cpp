#include "ostrel/gateway/sleep/manager.hpp"

#include <asio/post.hpp>

#include "ostrel/common/log.hpp"
#include "ostrel/common/recurrent_timer.hpp"
#include "ostrel/common/sleep_inhibitor.hpp"

namespace ostrel::gateway::sleep {

manager::manager(asio::any_io_executor executor_, std::chrono::milliseconds awake_duration_,
                 std::uint64_t max_number_drifts, std::chrono::milliseconds min_interval,
                 std::chrono::milliseconds update_interval)
    : executor(std::move(executor_)), awake_duration(awake_duration_) {
    // Period = the small minimum interval, gap = the update interval: a fixed
    // pause between ticks. The stop posted by stop() keeps the manager alive
    // until the timer is stopped, so the plain pointer never dangles.
    timer = std::make_shared<common::recurrent_timer>(executor, "awake update", max_number_drifts, min_interval,
                                                      update_interval, false, [this] { tick(); });
    inhibitor = std::make_shared<common::sleep_inhibitor>();
}

manager::~manager() {
    // The owner stops the manager first; a started one is stopped here on the
    // destroying thread, since no shared reference is left to post with.
    if (started.exchange(false)) {
        timer->stop();
    }
}

bool manager::start() {
    if (started) {
        OSTREL_WARN("sleep manager is already started");
        return false;
    }
    timer->start();
    started = true;
    OSTREL_INFO("sleep manager started");
    return true;
}

void manager::stop() {
    if (!started.exchange(false)) {
        return;
    }
    asio::post(executor, [self = shared_from_this()] {
        self->timer->stop();
        self->awake.store(false);
        self->inhibitor->allow();
        OSTREL_INFO("sleep manager stay awake update stopped");
    });
    OSTREL_INFO("sleep manager stopped");
}

// Called for every API request: while sleep is prevented it only moves the
// deadline, so that a request costs no wake-up of the manager's thread.
void manager::stay_awake() {
    deadline.store((std::chrono::steady_clock::now() + awake_duration).time_since_epoch().count());
    if (awake.load() || posted.exchange(true)) {
        return;
    }
    asio::post(executor, [self = shared_from_this()] {
        self->awake.store(true);
        self->posted.store(false);
        self->inhibitor->prevent();
    });
}

void manager::tick() {
    if (!started) {
        return;
    }
    const auto passed = [this] {
        return std::chrono::steady_clock::now().time_since_epoch().count() > deadline.load();
    };
    if (!passed()) {
        return;
    }
    // A stay_awake meanwhile either sees `awake` cleared and posts, or its
    // deadline is seen by the second look.
    awake.store(false);
    if (passed()) {
        inhibitor->allow();
    } else {
        awake.store(true);
    }
}

} // namespace ostrel::gateway::sleep
