#pragma once

// User-calibration points: up to three (measured, reference) pairs per
// channel, always held as three points; unset points are NaN in both
// coordinates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/protocol/unit.hpp"

namespace ostrel::protocol {

struct point {
    double x{std::numeric_limits<double>::quiet_NaN()};
    double y{std::numeric_limits<double>::quiet_NaN()};

    point() = default;
    point(double x_value, double y_value) : x(x_value), y(y_value) {}

    // Exact bit patterns, no conversion (as the network hub delivers them).
    static point from_words(std::uint64_t x_bits, std::uint64_t y_bits) noexcept;

    void invalidate() noexcept;
    bool is_nan() const noexcept;
    bool is_valid() const noexcept;

    // {"x": x, "y": y}; {"x": null, "y": null} when either is NaN.
    nlohmann::json to_json() const;
};

using points = std::array<point, 3>;

// Size of the device's point block: x0, y0, x1, y1, x2, y2, little-endian doubles.
inline constexpr std::size_t points_block_size = 48;

// Object with "x" and "y"; numbers_only: both numbers, else numbers or null.
bool is_valid_point_json(const nlohmann::json& value, bool numbers_only);
// Array of 1..3 points that pass is_valid_point_json(numbers_only = true).
bool is_valid_points_json(const nlohmann::json& value);
// (x, y) when both are numbers, else unset.
point point_from_json(const nlohmann::json& value);
// Always three elements.
nlohmann::json points_to_json(const points& set);
// {"points", "unit"}: converted to `target` when all three points convert,
// else (warning unless silent) the unconverted points with `source`.
nlohmann::json user_calibration_to_json(const points& set, unit source, unit target, bool silent);
// Exactly 48 bytes: fills the set and returns true; otherwise logs, leaves the set, returns false.
bool points_from_bytes(const std::vector<std::uint8_t>& bytes, points& set);

} // namespace ostrel::protocol
