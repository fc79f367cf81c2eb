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
#include "ostrel_test/queued_completion.hpp"

namespace {

using ostrel::common::await_detached;
using ostrel::common::start_detached;

struct owner {
    explicit owner(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
};

std::shared_ptr<asio::steady_timer> timer_of(const std::shared_ptr<owner>& o) { return {o, &o->timer}; }

// A call that blocks until the test lets it return, or lets go of it.
struct blocked_call {
    std::promise<void> go;
    std::shared_ptr<ostrel::common::detached_call<int>> call = start_detached<int>(
        [released = go.get_future()]() mutable {
            released.wait();
            return 7;
        });
    void release() { go.set_value(); }
};

TEST(DetachedCall, ResultArrivesOnTheExecutorOnceTheCallReturns) {
    asio::io_context io;
    auto o = std::make_shared<owner>(io);
    blocked_call blocked;
    int seen = 0;
    await_detached(timer_of(o), blocked.call, [&](const std::error_code& error, int result) {
        EXPECT_FALSE(error);
        seen = result;
    });
    // Polled again and again while the call blocks.
    io.run_one();
    io.run_one();
    EXPECT_EQ(seen, 0);
    blocked.release();
    while (seen == 0) {
        io.run_one();
    }
    EXPECT_EQ(seen, 7);
}

TEST(DetachedCall, CancelledPollRunsReadyAtOnceWithTheError) {
    asio::io_context io;
    auto o = std::make_shared<owner>(io);
    blocked_call blocked;
    std::error_code seen;
    await_detached(timer_of(o), blocked.call, [&](const std::error_code& error, int result) {
        seen = error;
        EXPECT_EQ(result, 0);
    });
    o->timer.cancel();
    io.run();
    EXPECT_EQ(seen, asio::error::operation_aborted);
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
        blocked_call blocked;
        bool ready_ran = false;
        await_detached(timer_of(o), blocked.call, [&](const std::error_code&, int) { ready_ran = true; });
        if (returned) {
            blocked.release();
            while (!blocked.call->done) {
                std::this_thread::yield();
            }
        }
        std::this_thread::sleep_until(o->timer.expiry());
        ostrel_test::release_before_its_completion_runs(io, o);
        io.poll();
        EXPECT_FALSE(ready_ran);
    }
}

} // namespace
