/*
 * Fits a polynomial of degree up to two through the valid user calibration points and applies it
 * to a measured quantity. Valid points are first moved to the front in their original order. One,
 * two or three valid points give an offset, a line or a quadratic, and any other count returns
 * default-constructed coefficients. Near-degenerate point sets still produce coefficients, but a
 * warning is logged.
 */
#include <cmath>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/calibration.hpp"

namespace ostrel::protocol {

namespace {
constexpr double epsilon = 1e-6;
}

// Example: valid, invalid, valid becomes valid, valid, invalid, and the function returns 2. When
// every point is valid, the set is left as it was.
std::size_t partition_valid_points(points& set) {
    // A hand-written stable partition: the library's may allocate a buffer.
    points ordered;
    std::size_t valid = 0;
    for (const auto& p : set) {
        if (p.is_valid()) {
            ordered[valid++] = p;
        }
    }
    if (valid == set.size()) {
        return valid;
    }
    for (std::size_t i = valid; i < ordered.size(); ++i) {
        ordered[i].invalidate();
    }
    set = ordered;
    return valid;
}

calibration_coefficients compute_calibration_coefficients(const points& set) {
    points p = set;
    const auto n = partition_valid_points(p);
    calibration_coefficients c;
    if (n == 1) {
        // Example: the point (10, 12) gives c0 = 2, so every reading is shifted up by 2.
        c.c0 = p[0].y - p[0].x;
        if (std::abs(c.c0) <= epsilon) {
            OSTREL_WARN("Calibration with 1 point: a is approximately zero: {} with epsilon 1e-6", c.c0);
        }
    } else if (n == 2) {
        const double dx = p[1].x - p[0].x;
        // Example: (0, 1) and (2, 5) give dx = 2, c1 = 2 and c0 = 1. The division comes before the
        // check, so dx = 0 yields a non-finite slope and a warning.
        c.c1 = (p[1].y - p[0].y) / dx;
        c.c0 = p[0].y - p[0].x * c.c1;
        if (std::abs(dx) <= epsilon) {
            OSTREL_WARN("Calibration with 2 points: x1 and x0 are nearly identical with epsilon 1e-6");
        }
    } else if (n == 3) {
        const double x0 = p[0].x, y0 = p[0].y, x1 = p[1].x, y1 = p[1].y, x2 = p[2].x, y2 = p[2].y;
        // d is the product of the pairwise x differences and is zero whenever two x values are
        // equal.
        const double d = (x0 - x1) * (x0 - x2) * (x1 - x2);
        const double r = 1.0 / d;
        c.c0 = (y0 * x1 * x2 * (x1 - x2) + y1 * x0 * x2 * (x2 - x0) + y2 * x0 * x1 * (x0 - x1)) * r;
        c.c1 = (x0 * x0 * (y2 - y1) + x1 * x1 * (y0 - y2) + x2 * x2 * (y1 - y0)) * (-r);
        c.c2 = (x0 * (y2 - y1) + x1 * (y0 - y2) + x2 * (y1 - y0)) * r;
        if (std::abs(d) <= epsilon) {
            OSTREL_WARN("Calibration with 3 points: denom is approximately zero with epsilon 1e-6");
        }
    }
    return c;
}

quantity apply_user_calibration(const quantity& q, const points& set) {
    if (q.type == quantity_type::error) {
        return q;
    }
    const auto c = compute_calibration_coefficients(set);
    const double v = quantity_value(q);
    // Horner form of c2·v² + c1·v + c0. The coefficients are recomputed on every call, the unit is
    // kept, and the result is stored as a float.
    return quantity::from_float(q.unit, static_cast<float>((c.c2 * v + c.c1) * v + c.c0));
}

} // namespace ostrel::protocol
