#pragma once

// Where a log line comes from. A helper that logs on behalf of its callers
// takes `log_site site = log_site::current()` as a defaulted parameter and
// logs through log_from() (log.hpp), so that its lines name the caller's file
// and line, as the caller's own log calls would.

#include <cstdint>

namespace ostrel::common {

struct log_site {
    const char* file;
    std::uint64_t line;

    // The builtins rather than std::source_location: clang-14, which builds
    // the fuzz targets, has no std::source_location with this standard library.
    static constexpr log_site current(const char* file = __builtin_FILE(),
                                      std::uint64_t line = __builtin_LINE()) noexcept {
        return {file, line};
    }
};

} // namespace ostrel::common
