#pragma once

// Log calls of the hot paths go through this gate so that a message the
// logger would drop is never formatted (its arguments are never even built).

#include "ostrel/common/log.hpp"

namespace ostrel::protocol::detail {

inline bool log_enabled(common::severity level) {
    const auto& logger = common::get_logger();
    return logger && logger->should_log(static_cast<spdlog::level::level_enum>(level));
}

} // namespace ostrel::protocol::detail

#define OSTREL_PROTOCOL_LOG(severity_name, macro, ...)                                                          \
    do {                                                                                                       \
        if (::ostrel::protocol::detail::log_enabled(::ostrel::common::severity::severity_name)) {              \
            macro(__VA_ARGS__);                                                                                \
        }                                                                                                      \
    } while (false)

#define PROTO_TRACE(...) OSTREL_PROTOCOL_LOG(trace, OSTREL_TRACE, __VA_ARGS__)
#define PROTO_INFO(...) OSTREL_PROTOCOL_LOG(info, OSTREL_INFO, __VA_ARGS__)
#define PROTO_WARN(...) OSTREL_PROTOCOL_LOG(warning, OSTREL_WARN, __VA_ARGS__)
