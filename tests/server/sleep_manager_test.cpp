/*
 * Drives the gateway sleep manager on a one-thread asio pool and checks only the log lines it
 * writes. A stay_awake call logs "sleep prevented" at once, and a later tick logs "sleep allowed"
 * once the awake duration has passed with no newer notification. Ticks run only between start and
 * stop, and stop allows sleep if it is still prevented. Each test stops the manager and joins the
 * pool before counting lines, so no queued handler can still add to the captured log.
 */
#include <algorithm>
#include <chrono>
#include <memory>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "ostrel_test/log_capture.hpp"
#include "ostrel/gateway/sleep/manager.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel::gateway::sleep::manager;

class SleepManager : public ::testing::Test {
protected:
    std::shared_ptr<manager> make(std::chrono::milliseconds awake) {
        // Only the awake duration varies between tests; the executor and the other fixed arguments
        // are the same for every manager made here.
        return std::make_shared<manager>(asio::any_io_executor(pool.get_executor()), awake, 10, 1ms, 10ms);
    }

    // Members are destroyed in reverse order, so the pool is joined and destroyed while the log
    // capture still exists to receive any last lines.
    ostrel_test::log_capture log;
    asio::thread_pool pool{1};
};

TEST_F(SleepManager, AllowsSleepOnceTheAwakeDurationHasPassed) {
    auto sleep = make(50ms);
    ASSERT_TRUE(sleep->start());
    sleep->stay_awake();
    ASSERT_TRUE(log.wait_for("sleep prevented"));
    ASSERT_TRUE(log.wait_for("sleep allowed"));
    EXPECT_LT(log.index_of("sleep prevented"), log.index_of("sleep allowed"));

    sleep->stop();
    pool.join();
    EXPECT_TRUE(log.contains("sleep manager stopped"));
    EXPECT_TRUE(log.contains("sleep manager stay awake update stopped"));
}

TEST_F(SleepManager, NotificationAfterSleepWasAllowedPreventsItAgain) {
    auto sleep = make(30ms);
    ASSERT_TRUE(sleep->start());
    sleep->stay_awake();
    ASSERT_TRUE(log.wait_for("sleep allowed"));
    log.clear();
    sleep->stay_awake();
    ASSERT_TRUE(log.wait_for("sleep prevented"));
    ASSERT_TRUE(log.wait_for("sleep allowed"));
    sleep->stop();
    pool.join();
}

TEST_F(SleepManager, NotificationsWhileAwakeMoveTheDeadline) {
    auto sleep = make(600ms);
    ASSERT_TRUE(sleep->start());
    // Notifications every 10 ms for 1500 ms, well past the 600 ms awake duration: if a
    // notification did not move the deadline, "sleep allowed" would already be logged when the
    // loop ends.
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        sleep->stay_awake();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(log.contains("sleep allowed"));
    ASSERT_TRUE(log.wait_for("sleep allowed"));
    sleep->stop();
    pool.join();
}

TEST_F(SleepManager, NotificationsKeepItAwakeAndStopAllowsSleep) {
    auto sleep = make(std::chrono::hours(1));
    ASSERT_TRUE(sleep->start());
    sleep->stay_awake();
    sleep->stay_awake();
    ASSERT_TRUE(log.wait_for("sleep prevented"));
    EXPECT_FALSE(log.contains("sleep allowed"));

    sleep->stop();
    ASSERT_TRUE(log.wait_for("sleep allowed"));
    pool.join();

    const auto lines = log.messages();
    // Two notifications while already prevented still give exactly one "sleep prevented" line, so
    // a repeated stay_awake only moves the deadline.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sleep prevented"), 1);
}

TEST_F(SleepManager, StartAndStopAreGuarded) {
    auto sleep = make(1s);
    sleep->stop();
    EXPECT_FALSE(log.contains("sleep manager stopped"));
    ASSERT_TRUE(sleep->start());
    // A second start is refused and logged, and the second stop below adds no second "sleep
    // manager stopped" line.
    EXPECT_FALSE(sleep->start());
    EXPECT_TRUE(log.contains("sleep manager is already started"));
    sleep->stop();
    sleep->stop();
    pool.join();
    const auto lines = log.messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "sleep manager stopped"), 1);
}

TEST_F(SleepManager, NotificationBeforeStartIsAllowedByTheFirstLateTick) {
    auto sleep = make(20ms);
    sleep->stay_awake();
    ASSERT_TRUE(log.wait_for("sleep prevented"));
    // Waiting 60 ms, three times the 20 ms awake duration, shows that the deadline alone allows
    // nothing until start lets a tick run.
    std::this_thread::sleep_for(60ms);
    EXPECT_FALSE(log.contains("sleep allowed")) << "no tick runs before start";
    ASSERT_TRUE(sleep->start());
    EXPECT_TRUE(log.wait_for("sleep allowed"));
    sleep->stop();
    pool.join();
}

} // namespace
