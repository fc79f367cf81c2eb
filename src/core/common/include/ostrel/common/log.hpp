#pragma once

// Logging front end shared by every module: one process-wide logger, set up
// once at program entry; every message carries the calling source location.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>
#include <spdlog/spdlog.h>

#include "ostrel/common/log_site.hpp"

namespace ostrel::common {

enum class severity : std::int32_t { trace = 0, debug = 1, info = 2, warning = 3, error = 4 };

// Absolute, '/'-separated, ending in '/'; supplied by the build.
extern const char* const source_root;
extern const char* const build_root;

std::shared_ptr<spdlog::logger>& get_logger();

std::string relative_source_path(const std::string& source_file, const std::string& source_root,
                                 const std::string& build_root);

bool init_logging(const std::string& stem, const std::string& pattern, bool console, std::uint64_t max_size,
                  bool machine_wide, std::string& out_path);

void set_debug_logging(bool on);
void set_trace_logging(bool on);

// Text the program built itself that may span lines on purpose (an indented
// JSON dump, whose strings are escaped already): logged as it is.
struct verbatim {
    std::string_view text;
};

// Longest text argument kept in a log line; the rest is cut.
inline constexpr std::size_t max_logged_text = 4096;

namespace detail {
void log_unknown_severity(std::int32_t value);

// Control characters escaped ("\n", "\x1b"), so that no value can start a
// line of its own or steer a terminal; cut after max_logged_text bytes.
std::string loggable(std::string_view text);

// Text arguments often carry outside text (request parameters, device and
// file names): each goes through loggable(); other arguments as they are.
template <typename T>
decltype(auto) log_argument(T&& argument) {
    using plain = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<plain, verbatim>) {
        return argument.text;
    } else if constexpr (std::is_pointer_v<plain> && std::is_convertible_v<plain, const char*>) {
        return loggable(argument == nullptr ? std::string_view{} : std::string_view{argument});
    } else if constexpr (std::is_convertible_v<const plain&, std::string_view>) {
        return loggable(std::string_view{argument});
    } else {
        return std::forward<T>(argument);
    }
}
} // namespace detail

// Whether a line at `level` would be written: the macros below ask it before
// they evaluate any argument, so that a dropped line costs no text. (An
// unknown level is written, as a warning, by log().)
inline bool log_enabled(severity level) {
    const auto& logger = get_logger();
    const auto value = static_cast<std::int32_t>(level);
    if (value < 0 || value > 4) {
        return logger != nullptr;
    }
    return logger && logger->should_log(static_cast<spdlog::level::level_enum>(level));
}

namespace detail {
template <typename T>
using log_argument_t = decltype(log_argument(std::declval<T>()));

// Formats and writes one line, "[LOC] <file>#L<line> [MSG] <message>"; out of
// line so that each call site only collects its arguments.
void write_line(severity level, const log_site& site, fmt::string_view format, fmt::format_args args);
} // namespace detail

// Checked at compile time against the arguments as log_argument() passes them on.
template <typename... Args>
using log_format = fmt::format_string<detail::log_argument_t<Args>...>;

// Writes the line whatever the level: the macros and log_from() ask
// log_enabled() first.
template <typename... Args>
void log(severity level, const log_site& site, log_format<Args...> format, Args&&... args) {
    try {
        detail::write_line(level, site, fmt::string_view(format),
                           fmt::make_format_args(detail::log_argument(std::forward<Args>(args))...));
    } catch (...) {
        // A log call never fails towards its caller.
    }
}

// For a helper that logs on behalf of its callers, `site` being the caller's
// (see log_site). The level is checked before any text argument is escaped;
// pass what is at hand and build nothing for the line.
template <typename... Args>
void log_from(const log_site& site, severity level, log_format<Args...> format, Args&&... args) {
    if (log_enabled(level)) {
        log(level, site, format, std::forward<Args>(args)...);
    }
}

} // namespace ostrel::common

// The level is checked first: no argument is evaluated for a line that is dropped.
#define OSTREL_LOG_AT(level, fmt_text, ...)                                                                         \
    (::ostrel::common::log_enabled(level)                                                                           \
         ? ::ostrel::common::log(level, ::ostrel::common::log_site{__FILE__, static_cast<std::uint64_t>(__LINE__)}, \
                                 fmt_text __VA_OPT__(, ) __VA_ARGS__)                                               \
         : void())

#define OSTREL_TRACE(fmt_text, ...) \
    OSTREL_LOG_AT(::ostrel::common::severity::trace, fmt_text __VA_OPT__(, ) __VA_ARGS__)
#define OSTREL_DEBUG(fmt_text, ...) \
    OSTREL_LOG_AT(::ostrel::common::severity::debug, fmt_text __VA_OPT__(, ) __VA_ARGS__)
#define OSTREL_INFO(fmt_text, ...) OSTREL_LOG_AT(::ostrel::common::severity::info, fmt_text __VA_OPT__(, ) __VA_ARGS__)
#define OSTREL_WARN(fmt_text, ...) \
    OSTREL_LOG_AT(::ostrel::common::severity::warning, fmt_text __VA_OPT__(, ) __VA_ARGS__)
#define OSTREL_ERROR(fmt_text, ...) \
    OSTREL_LOG_AT(::ostrel::common::severity::error, fmt_text __VA_OPT__(, ) __VA_ARGS__)
