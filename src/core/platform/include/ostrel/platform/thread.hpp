#pragma once

#include <cstddef>
#include <string>

namespace ostrel::platform {

// The system keeps at most 15 bytes of a thread name; longer names are cut.
inline constexpr std::size_t max_thread_name_length = 15;

void set_current_thread_name(const char* name);
std::string current_thread_name();

} // namespace ostrel::platform
