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

// How often await_detached looks whether the call has returned.
inline constexpr std::chrono::milliseconds detached_poll_interval{10};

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
//
// `timer` shares ownership with the timer's owner (an aliasing pointer:
// `std::shared_ptr<asio::steady_timer>(owner, &owner->timer)`) and is held
// weakly: destroying a timer cannot cancel a wait that has already completed,
// so a poll whose owner has gone meanwhile does nothing at all, neither
// re-arming the timer nor running `ready`.
template <typename Result, typename Ready>
void await_detached(std::weak_ptr<asio::steady_timer> timer, std::shared_ptr<detached_call<Result>> call, Ready ready) {
    const auto held = timer.lock();
    if (!held) {
        return;
    }
    held->expires_after(call->done ? std::chrono::milliseconds(0) : detached_poll_interval);
    held->async_wait([timer = std::move(timer), call = std::move(call),
                      ready = std::move(ready)](const std::error_code& error) mutable {
        // The owner stays alive while `ready` runs.
        const auto owner = timer.lock();
        if (!owner) {
            return;
        }
        if (error) {
            ready(error, Result{});
        } else if (!call->done) {
            await_detached(std::move(timer), std::move(call), std::move(ready));
        } else {
            ready(error, call->result);
        }
    });
}

} // namespace ostrel::common
