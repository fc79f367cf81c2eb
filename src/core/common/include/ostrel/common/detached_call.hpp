#pragma once

// A blocking library call (a name lookup, a connect that looks one up) run on
// a thread of its own, its result picked up on an executor. The thread is
// detached and shares only the call's own state: a call that hangs holds up
// neither the executor's other work nor the shutdown.

#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/steady_timer.hpp>

namespace ostrel::common {

template <typename Result>
struct detached_call {
    std::atomic<bool> done{false};
    Result result{}; // written by the call's thread before `done`
};

// Starts `call` (returning Result) on a detached thread.
template <typename Result, typename Call>
std::shared_ptr<detached_call<Result>> start_detached(Call call) {
    auto state = std::make_shared<detached_call<Result>>();
    std::thread([state, call = std::move(call)]() mutable {
        state->result = call();
        state->done = true;
    }).detach();
    return state;
}

// Polls on `timer` until the call has returned, then runs `ready(error, result)`
// on the timer's executor; a cancelled timer runs it at once with the error
// and an empty result (the call may still be writing its own).
// `ready` must keep the timer's owner alive or check that it still is.
template <typename Result, typename Ready>
void await_detached(asio::steady_timer& timer, std::shared_ptr<detached_call<Result>> call, Ready ready) {
    constexpr std::chrono::milliseconds poll_interval{10};
    timer.expires_after(call->done ? std::chrono::milliseconds(0) : poll_interval);
    timer.async_wait([&timer, call = std::move(call), ready = std::move(ready)](const std::error_code& error) mutable {
        if (error) {
            ready(error, Result{});
        } else if (!call->done) {
            await_detached(timer, std::move(call), std::move(ready));
        } else {
            ready(error, call->result);
        }
    });
}

} // namespace ostrel::common
