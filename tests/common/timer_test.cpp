/*
 * Exercises the recurrent timer and the timer group against real clocks. Timers run on a helper
 * that drives an io_context on one background thread. The test thread starts and stops them
 * through that helper, so timer calls happen on the executor except where a test checks the
 * caller-thread path. Callbacks record timestamps under a mutex, and the test polls until enough
 * runs arrive, then checks spacing, skipped points, restart and self-stop. The group test instead
 * runs its context on the test thread until no member remains.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "ostrel/common/recurrent_timer.hpp"
#include "ostrel/common/timer_group.hpp"
#include "ostrel_test/log_capture.hpp"

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using ostrel::common::recurrent_timer;

namespace {

// A single-thread executor like the managers' pools.
class executor_thread {
public:
    // The work guard keeps run() from returning while the queue is empty. The destructor releases
    // the guard, stops the context and joins, so no handler runs after the helper is gone.
    executor_thread() : guard(asio::make_work_guard(context)), thread([this] { context.run(); }) {}
    ~executor_thread() {
        guard.reset();
        context.stop();
        thread.join();
    }
    asio::any_io_executor executor() { return context.get_executor(); }

    // Runs f on the executor thread and blocks until it returns its result. The task lives on this
    // frame only until get() returns, which happens after the posted handler has run it. Calling
    // this from the executor thread itself would block forever.
    template <typename F>
    auto run(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(context, [&task] { task(); });
        return result.get();
    }

private:
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
};

// Records the instants at which the callback starts and ends.
struct recorder {
    std::mutex mutex;
    std::vector<clock_type::time_point> starts;
    std::vector<clock_type::time_point> ends;
    // Filled by a handler posted from the callback, so it sees the schedule after the timer
    // re-armed.
    std::vector<clock_type::time_point> next; // next expiry as scheduled after each run
    std::promise<void> done;
    std::size_t wanted = 0;
    std::atomic<bool> fulfilled{false};

    std::size_t size() {
        std::lock_guard lock(mutex);
        return starts.size();
    }
};

// Polls every 5 ms until the condition holds, and gives false once the limit has passed.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = clock_type::now() + limit;
    while (!condition()) {
        if (clock_type::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

} // namespace

TEST(RecurrentTimer, FixedRateStaysOnTheGridAndSkipsOverrunPoints) {
    executor_thread ex;
    constexpr auto period = 200ms;
    std::shared_ptr<recurrent_timer> timer;
    recorder rec;
    const auto anchor = clock_type::now();
    timer = std::make_shared<recurrent_timer>(ex.executor(), "grid", 4, period, 1ms, false, [&] {
        const auto start = clock_type::now();
        // The second run sleeps 450 ms. With 200 ms points it starts at 400 and ends near 850, so
        // points 600 and 800 are skipped. The next expiry is then 1000, three periods after the
        // previous one.
        if (rec.size() == 1) {
            std::this_thread::sleep_for(450ms); // overruns two grid points
        }
        std::lock_guard lock(rec.mutex);
        rec.starts.push_back(start);
        rec.ends.push_back(clock_type::now());
        // Runs after the timer re-armed itself.
        asio::post(ex.executor(), [&] {
            std::lock_guard inner(rec.mutex);
            rec.next.push_back(timer->next_expiry_time());
        });
    });
    // The anchor is the origin of the grid: every expiry must be a whole number of periods after
    // it.
    ASSERT_TRUE(ex.run([&] { return timer->start_at(anchor); }));
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(rec.mutex);
        return rec.next.size() >= 4;
    }));
    ex.run([&] {
        timer->stop();
        return 0;
    });

    std::lock_guard lock(rec.mutex);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto offset = rec.next[i] - anchor;
        // Every expiry is a grid point, the first one after the callback ended.
        EXPECT_EQ(offset % period, 0ns) << i;
        EXPECT_GT(rec.next[i], rec.ends[i]) << i;
        // Allows 100 ms of scheduling slack beyond one period.
        EXPECT_LE(rec.next[i] - rec.ends[i], period + 100ms) << i;
        // A callback never starts before its expiry.
        EXPECT_GE(rec.starts[i], i == 0 ? anchor + period : rec.next[i - 1]) << i;
    }
    // The first run is one period after the start, not at once.
    EXPECT_GE(rec.starts[0], anchor + period);
    // The overrun run covered two grid points; they were skipped, not caught up.
    EXPECT_GE(rec.next[1] - rec.next[0], 3 * period);
}

TEST(RecurrentTimer, FixedDelayWaitsTheGapAfterEachRun) {
    executor_thread ex;
    constexpr auto gap = 150ms;
    recorder rec;
    std::shared_ptr<recurrent_timer> timer;
    timer = std::make_shared<recurrent_timer>(ex.executor(), "delay", 4, 1ms, gap, false, [&] {
        const auto start = clock_type::now();
        std::this_thread::sleep_for(50ms);
        std::lock_guard lock(rec.mutex);
        rec.starts.push_back(start);
        rec.ends.push_back(clock_type::now());
    });
    // Taken before start, so the first run must come at least one gap after this instant.
    const auto started = clock_type::now();
    ASSERT_TRUE(ex.run([&] { return timer->start(); }));
    ASSERT_TRUE(wait_for([&] { return rec.size() >= 3; }));
    ex.run([&] {
        timer->stop();
        return 0;
    });
    std::lock_guard lock(rec.mutex);
    EXPECT_GE(rec.starts[0] - started, gap);
    for (std::size_t i = 1; i < 3; ++i) {
        // The gap is measured from the end of the previous run, not its start, so each interval
        // also includes the 50 ms run time.
        EXPECT_GE(rec.starts[i] - rec.ends[i - 1], gap) << i;
    }
}

TEST(RecurrentTimer, RunAtStartAndFutureAnchor) {
    executor_thread ex;
    std::atomic<int> runs{0};
    std::thread::id first_thread;
    std::thread::id later_thread;
    std::shared_ptr<recurrent_timer> timer;
    // With the sixth argument true, the first call happens inside start_at on the calling thread.
    // Here start_at is called directly, not through the executor helper.
    timer = std::make_shared<recurrent_timer>(ex.executor(), "eager", 1, 10s, 0ms, true, [&] {
        if (runs++ == 0) {
            first_thread = std::this_thread::get_id();
        } else {
            later_thread = std::this_thread::get_id();
        }
    });
    // The first call runs on the caller's thread before start returns.
    const auto anchor = clock_type::now() + 1s;
    ASSERT_TRUE(timer->start_at(anchor));
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(first_thread, std::this_thread::get_id());
    // The next expiry is the anchor itself: no minimum gap before it.
    EXPECT_EQ(ex.run([&] { return timer->next_expiry_time(); }), anchor);
    ASSERT_TRUE(wait_for([&] { return runs.load() == 2; }));
    EXPECT_GE(clock_type::now(), anchor);
    EXPECT_NE(later_thread, std::this_thread::get_id());
    ex.run([&] {
        timer->stop();
        return 0;
    });
}

TEST(RecurrentTimer, StartTwiceStopAndRestart) {
    ostrel_test::log_capture logs;
    executor_thread ex;
    std::atomic<int> runs{0};
    auto timer = std::make_shared<recurrent_timer>(ex.executor(), "twice", 1, 50ms, 1ms, false, [&] { ++runs; });

    ex.run([&] {
        timer->stop(); // stopped already: nothing
        // A second start fails, warns once and leaves the scheduled expiry unchanged.
        EXPECT_TRUE(timer->start());
        const auto expiry = timer->next_expiry_time();
        EXPECT_FALSE(timer->start());
        EXPECT_EQ(timer->next_expiry_time(), expiry);
        return 0;
    });
    EXPECT_EQ(logs.count("warning", "timer(twice) is already started"), 1u);
    ASSERT_TRUE(wait_for([&] { return runs.load() >= 2; }));

    ex.run([&] {
        timer->stop();
        EXPECT_FALSE(timer->is_running());
        // After stop, the next expiry reads as the clock's epoch.
        EXPECT_EQ(timer->next_expiry_time(), clock_type::time_point{});
        return 0;
    });
    const int after_stop = runs.load();
    // Six periods without a run show that stop also cancels the pending wait.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runs.load(), after_stop);

    // A fresh grid after a restart.
    ex.run([&] { return timer->start(); });
    ASSERT_TRUE(wait_for([&] { return runs.load() > after_stop; }));
    ex.run([&] {
        timer->stop();
        return 0;
    });
}

TEST(RecurrentTimer, CallbackStopsItsOwnTimerAndOwnerMayLetGo) {
    ostrel_test::log_capture logs;
    executor_thread ex;
    std::atomic<int> runs{0};
    std::weak_ptr<recurrent_timer> weak;
    {
        std::shared_ptr<recurrent_timer> timer;
        timer = std::make_shared<recurrent_timer>(ex.executor(), "self-stop", 1, 20ms, 1ms, false, [&] {
            if (++runs == 3) {
                // The callback stops its own timer through a weak pointer. Once the owner's scope
                // has ended, the pending wait holds the only reference, and stopping releases the
                // timer, as the expired check below shows.
                weak.lock()->stop();
            }
        });
        weak = timer;
        ex.run([&] { return timer->start(); });
        // The owner drops its reference; the pending wait keeps the timer alive.
    }
    ASSERT_TRUE(wait_for([&] { return runs.load() == 3; }));
    ASSERT_TRUE(wait_for([&] { return weak.expired(); }));
    EXPECT_EQ(runs.load(), 3);

    // An empty callback warns at every expiry and keeps its schedule.
    auto empty = std::make_shared<recurrent_timer>(ex.executor(), "empty", 1, 20ms, 1ms, false, nullptr);
    ex.run([&] { return empty->start(); });
    ASSERT_TRUE(wait_for([&] { return logs.count("warning", "timer(empty) callback is nullptr") >= 2; }));
    ex.run([&] {
        empty->stop();
        return 0;
    });
}

TEST(TimerGroup, MembersKeepTheirOwnGridsAndStopCleanly) {
    // Run on this thread: the context runs out of work exactly when no member is left.
    asio::io_context io;
    // io.run below returns only once no member is left, so the removals in the callback must empty
    // the group or the test would hang.
    auto group = std::make_shared<ostrel::common::timer_group>(io.get_executor(), 5ms);
    struct member_case {
        std::chrono::milliseconds period;
        std::chrono::milliseconds offset;
        std::vector<clock_type::time_point> runs{};
        ostrel::common::timer_group::member_id id{};
    };
    // Each member is {period, offset}, and it starts at the shared anchor plus its offset.
    std::vector<member_case> members{{20ms, 0ms}, {30ms, 7ms}, {20ms, 3ms}, {1000ms, 400ms}};
    const auto anchor = clock_type::now() + 10ms;
    for (std::size_t i = 0; i < members.size(); ++i) {
        members[i].id = group->add(anchor + members[i].offset, members[i].period, 1ms, [&, i] {
            auto& m = members[i];
            m.runs.push_back(clock_type::now());
            // Member 2 removes itself at its third run.
            if (i == 2 && m.runs.size() == 3) {
                group->remove(m.id); // from its own callback
            }
            // Member 3 starts 400 ms after the anchor, so it is removed before its first run.
            // Member 1 is removed partway through its schedule, which is why only bounds on its
            // run count are checked.
            if (i == 0 && m.runs.size() == 4) {
                group->remove(members[1].id); // another member
                group->remove(members[3].id); // one that never ran
            }
            // Member 0 removing itself at its eighth run leaves the group empty, which ends
            // io.run.
            if (i == 0 && m.runs.size() == 8) {
                group->remove(m.id);
            }
        });
    }
    EXPECT_EQ(group->size(), 4u);
    io.run();

    EXPECT_EQ(group->size(), 0u);
    EXPECT_EQ(members[0].runs.size(), 8u);
    EXPECT_EQ(members[2].runs.size(), 3u);
    EXPECT_TRUE(members[3].runs.empty());
    EXPECT_GE(members[1].runs.size(), 1u);
    EXPECT_LE(members[1].runs.size(), 4u);
    EXPECT_LE(members[1].runs.back(), members[0].runs[3]);
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& m = members[i];
        const auto start = anchor + m.offset;
        std::int64_t last_point = -1;
        for (const auto when : m.runs) {
            // Never before the member's start; at most one run per point of its own grid.
            ASSERT_GE(when, start) << i;
            // The index of the grid point at or before this run; strictly rising indexes mean no
            // point ran twice.
            const auto point = (when - start) / m.period;
            EXPECT_GT(point, last_point) << i;
            last_point = point;
        }
    }
}
