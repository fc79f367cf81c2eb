#pragma once

// Timestamp text of channel values and events, built here because the
// protocol layer's quantity_to_json needs it.

#include <chrono>
#include <string>

namespace ostrel::gateway::vault::json {

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, whatever the local time zone.
std::string format_timestamp(std::chrono::system_clock::time_point time);

} // namespace ostrel::gateway::vault::json
