#pragma once

// User calibration: a polynomial of degree 0..2 through the valid points.

#include <cstddef>

#include "ostrel/protocol/point.hpp"
#include "ostrel/protocol/quantity.hpp"

namespace ostrel::protocol {

// calibrated(v) = c0 + c1*v + c2*v^2; identity is (0, 1, 0).
struct calibration_coefficients {
    double c0{0.0};
    double c1{1.0};
    double c2{0.0};
};

// Stable-partitions the valid points to the front and unsets the rest; returns their count.
std::size_t partition_valid_points(points& set);

calibration_coefficients compute_calibration_coefficients(const points& set);

// Error quantities pass unchanged; otherwise a floating quantity in the unit of q.
quantity apply_user_calibration(const quantity& q, const points& set);

} // namespace ostrel::protocol
