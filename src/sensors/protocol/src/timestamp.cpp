#include <fmt/format.h>

#include "ostrel/gateway/vault/timestamp.hpp"

namespace ostrel::gateway::vault::json {

// Calendar arithmetic on the UTC time line itself: no time zone is consulted,
// so the local TZ setting cannot shift the result.
std::string format_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto millis = floor<milliseconds>(time);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss clock{millis - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                       clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

} // namespace ostrel::gateway::vault::json
