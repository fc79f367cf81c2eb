/*
 * Lets each warning key through once, and the set of remembered keys is bounded by max_keys. Once
 * the set is full, unseen keys pass at most once per ten seconds. The key that passes reports
 * through held_back how many were withheld, for held_back_note to append.
 */
#include "ostrel/common/log_once.hpp"

#include <fmt/format.h>

namespace ostrel::common {

bool log_once::first_time(const std::string& key, std::uint64_t& held_back) {
    std::lock_guard lock(mutex);
    held_back = 0;
    if (seen.count(key) != 0) {
        return false;
    }
    if (seen.size() < max_keys) {
        seen.insert(key);
        return true;
    }
    constexpr std::chrono::seconds let_through_every{10};
    const auto now = std::chrono::steady_clock::now();
    if (last_let_through != std::chrono::steady_clock::time_point{} && now - last_let_through < let_through_every) {
        ++withheld;
        return false;
    }
    last_let_through = now;
    held_back = withheld;
    withheld = 0;
    return true;
}

std::string log_once::held_back_note(std::uint64_t held_back) {
    return held_back == 0 ? std::string() : fmt::format(" ({} more such warnings held back)", held_back);
}

} // namespace ostrel::common
