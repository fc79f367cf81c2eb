#pragma once

// Warnings about a condition that outside data repeats on every message (a
// product outside the catalogue, a serial that cannot form a topic): logged
// once per key. Past the bound of remembered keys, the rest are held back and
// let through at most every 10 s with the number held back since.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace ostrel::common {

class log_once {
public:
    explicit log_once(std::size_t max_keys = 1024) : max_keys(max_keys) {}

    // True when the warning for key is to be logged now; `held_back` gets the
    // number of warnings withheld past the bound since the last one let through.
    bool first_time(const std::string& key, std::uint64_t& held_back);
    // " (N more such warnings held back)", or nothing for none.
    static std::string held_back_note(std::uint64_t held_back);

private:
    std::size_t max_keys;
    std::mutex mutex;
    std::set<std::string> seen;
    std::uint64_t withheld = 0;
    std::chrono::steady_clock::time_point last_let_through{};
};

} // namespace ostrel::common
