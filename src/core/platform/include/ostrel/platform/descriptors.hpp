#pragma once

#include <cstdint>

namespace ostrel::platform {

// Raises the process's soft limit of open file descriptors to its hard limit
// and returns the soft limit in force afterwards.
std::uint64_t raise_descriptor_limit();

// The soft limit of open file descriptors in force.
std::uint64_t descriptor_limit();

} // namespace ostrel::platform
