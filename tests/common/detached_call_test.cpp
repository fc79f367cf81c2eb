// A blocking call on a detached thread, picked up on an executor that the
// test runs by hand, so that the poll's completion can be queued and its
// owner let go before it runs, every time.

#include <future>
#include <memory>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "ostrel/common/detached_call.hpp"

namespace {

using ostrel::common::await_detached;
using ostrel::common::start_detached;

struct owner {
    explicit owner(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
};

std::shared_ptr<asio::steady_timer> timer_of(const std::shared_ptr<owner>& o) {
    return {o, &o->timer};
}

// Drops `o` in a handler queued before the poll's completion: once the poll's
// wait has expired, the next run of the reactor queues the completion behind
// the drop.
void drop_before_the_poll_runs(asio::io_context& io, std::shared_ptr<owner>& o) {
    std::this_thread::sleep_until(o->timer.expiry());
    bool dropped = false;
    asio::post(io, [&] {
        o.reset();
        dropped = true;
    });
    while (!dropped) {
        io.run_one();
    }
    io.poll();
}

TEST(DetachedCall, ResultArrivesOnTheExecutorOnceTheCallReturns) {
    asio::io_context io;
    auto o = std::make_shared<owner>(io);
    std::promise<void> go;
    auto call = start_detached<int>([released = go.get_future()]() mutable {
        released.wait();
        return 7;
    });
    int seen = 0;
    await_detached(timer_of(o), call, [&](const std::error_code& error, int result) {
        EXPECT_FALSE(error);
        seen = result;
    });
    // Polled again and again while the call blocks.
    io.run_one();
    io.run_one();
    EXPECT_EQ(seen, 0);
    go.set_value();
    while (seen == 0) {
        io.run_one();
    }
    EXPECT_EQ(seen, 7);
}

TEST(DetachedCall, CancelledPollRunsReadyAtOnceWithTheError) {
    asio::io_context io;
    auto o = std::make_shared<owner>(io);
    std::promise<void> go;
    auto call = start_detached<int>([released = go.get_future()]() mutable {
        released.wait();
        return 7;
    });
    std::error_code seen;
    await_detached(timer_of(o), call, [&](const std::error_code& error, int result) {
        seen = error;
        EXPECT_EQ(result, 0);
    });
    o->timer.cancel();
    io.run();
    EXPECT_EQ(seen, asio::error::operation_aborted);
    go.set_value();
}

// The completion of an expired wait is already queued when the owner goes:
// destroying the timer cannot cancel it. Whether the call has returned by
// then (ready) or not (the poll would re-arm the freed timer), the poll
// touches nothing of the owner.
TEST(DetachedCall, PollQueuedWhenItsOwnerGoesTouchesNothingOfIt) {
    for (const bool returned : {false, true}) {
        SCOPED_TRACE(returned ? "call returned" : "call still running");
        asio::io_context io;
        auto o = std::make_shared<owner>(io);
        std::promise<void> go;
        auto call = start_detached<int>([released = go.get_future()]() mutable {
            released.wait();
            return 7;
        });
        bool ready_ran = false;
        await_detached(timer_of(o), call, [&](const std::error_code&, int) { ready_ran = true; });
        if (returned) {
            go.set_value();
            while (!call->done) {
                std::this_thread::yield();
            }
        }
        drop_before_the_poll_runs(io, o);
        EXPECT_FALSE(ready_ran);
        if (!returned) {
            go.set_value();
        }
    }
}

} // namespace
