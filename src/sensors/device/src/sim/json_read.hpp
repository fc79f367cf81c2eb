#pragma once

// Reads of one-level members of a simulated-device definition. The definitions are
// checked with these before anything converts their numbers.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ostrel::device::sim::detail {

inline bool has_number(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) {
        return false;
    }
    const auto found = j.find(key);
    return found != j.end() && found->is_number();
}

inline double number_or(const nlohmann::json& j, const char* key, double fallback) {
    return has_number(j, key) ? j.at(key).get<double>() : fallback;
}

// A member as a signed 64-bit count, a fractional value cut toward zero; nothing when the
// member is missing or its value cannot be held (non-finite or out of range).
inline std::optional<std::int64_t> whole_number(const nlohmann::json& j, const char* key) {
    if (!has_number(j, key)) {
        return std::nullopt;
    }
    const auto& v = j.at(key);
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        return v.get<std::int64_t>();
    }
    const auto d = v.get<double>();
    // -2^63 is exact as a double; 2^63 is the first value past the range.
    constexpr double low = -9223372036854775808.0;
    constexpr double high = 9223372036854775808.0;
    if (!std::isfinite(d) || d < low || d >= high) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
}

} // namespace ostrel::device::sim::detail
