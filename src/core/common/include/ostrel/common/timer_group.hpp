#pragma once

// Many periodic callbacks on one executor, served by one underlying timer.
// Each member keeps the grid of a recurrent_timer of its own (expiries on
// start + k * period, never closer than min_gap after its callback returned),
// but wake-ups are rounded up to `resolution`: members that fall due within one
// resolution run in one wake-up, each at or after its own expiry, earliest
// first. A thousand devices ticking every few milliseconds then cost a wake-up
// per resolution instead of one per tick. Always owned by a std::shared_ptr
// (std::make_shared); every member function runs on the executor (or once the
// executor is no longer run), callbacks included.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace ostrel::common {

class timer_group : public std::enable_shared_from_this<timer_group> {
public:
    using clock = std::chrono::steady_clock;
    using member_id = std::uint64_t;

    // resolution zero: every member wakes at its own expiry.
    timer_group(asio::any_io_executor executor, clock::duration resolution);

    timer_group(const timer_group&) = delete;
    timer_group& operator=(const timer_group&) = delete;

    // The callback first runs at `start` when that still lies ahead, else at
    // the next point of its grid; never at once.
    member_id add(clock::time_point start, std::chrono::milliseconds period, std::chrono::milliseconds min_gap,
                  std::function<void()> callback);
    // The member's callback runs no more; a member may remove itself from its
    // own callback. Unknown ids are ignored.
    void remove(member_id id);
    std::size_t size() const { return members.size(); }

private:
    struct member {
        clock::time_point start;
        clock::duration period;
        clock::duration min_gap;
        std::function<void()> callback;
        clock::time_point expiry;
    };

    void run_due();
    void arm();

    asio::steady_timer timer;
    clock::duration resolution;
    std::unordered_map<member_id, member> members;
    // (expiry, id) of every member that is not running right now.
    std::set<std::pair<clock::time_point, member_id>> due;
    member_id next_id = 1;
    // The member whose callback runs, and whether it removed itself meanwhile.
    std::optional<member_id> running;
    bool running_removed = false;
    std::optional<clock::time_point> armed;
};

} // namespace ostrel::common
