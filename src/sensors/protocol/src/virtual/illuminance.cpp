// Illuminance of the two photodiode light sensors from their raw counts.

#include <cmath>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/channel_type.hpp"
#include "ostrel/protocol/unit_conversion.hpp"
#include "ostrel/protocol/virtual/formulas.hpp"
#include "number.hpp"

namespace ostrel::protocol {

namespace {

// Only the exact raw unit is accepted, not merely any unit of the same category.
bool is_raw(const quantity& q) { return q.unit == unit::raw; }

} // namespace

// Channel 0 (ir_visible) and channel 1 (ir) must both be raw counts; anything else resets result.
void calculate_tsl2561_lux(quantity& result, const quantity& ir_visible, const quantity& ir) {
    if (!is_raw(ir_visible)) {
        OSTREL_DEBUG("invalid ir_visible unit for TSL2561 lux calculation: expected raw unit, got {:02X} ({})",
                     ir_visible.unit, unit_to_string(ir_visible.unit));
        result = quantity{};
        return;
    }
    if (!is_raw(ir)) {
        OSTREL_DEBUG("invalid ir unit for TSL2561 lux calculation: expected raw unit, got {:02X} ({})", ir.unit,
                     unit_to_string(ir.unit));
        result = quantity{};
        return;
    }
    if (!virtual_detail::is_number(ir_visible) || !virtual_detail::is_number(ir)) {
        result = quantity{};
        return;
    }
    const double c0 = quantity_value(ir_visible);
    const double c1 = quantity_value(ir);
    // c0 = 0 with c1 > 0 gives an infinite ratio, and every ratio from 1.3 up also falls through
    // to 0 lux.
    const double r = c1 / c0;
    // Piecewise approximation of the data sheet; a NaN ratio passes no test.
    double lux = 0.0;
    if (r < 0.5) {
        // For c0 = 1000 and c1 = 300, r = 0.3 and r^1.4 is about 0.185. That gives 30.4 - 11.5,
        // about 18.9 lux.
        lux = 0.0304 * c0 + (-0.062 * c0) * std::pow(r, 1.4);
    } else if (r < 0.61) {
        lux = 0.0224 * c0 - 0.031 * c1;
    } else if (r < 0.8) {
        lux = 0.0128 * c0 - 0.0153 * c1;
    } else if (r < 1.3) {
        lux = 0.00146 * c0 - 0.00112 * c1;
    }
    const auto target = sensor_default_unit(channel_types::tsl2561_lux);
    double value = 0.0;
    if (!convert_value(value, lux, unit::lux, target, false)) {
        OSTREL_WARN("failed to convert unit to sensor default for tsl2561 calculation");
        result = quantity{};
        return;
    }
    result = quantity::from_float(target, static_cast<float>(value));
}

// All four units are checked up front, but the 16X values must be numbers only when the low-light
// branch uses them.
void calculate_tsl2568_lux(quantity& result, const quantity& ir_visible, const quantity& ir,
                           const quantity& ir_visible_16x, const quantity& ir_16x) {
    const struct {
        const quantity& q;
        const char* name;
    } inputs[] = {{ir_visible, "ir_visible"}, {ir, "ir"}, {ir_visible_16x, "ir_visible_16x"}, {ir_16x, "ir_16x"}};
    for (const auto& input : inputs) {
        if (!is_raw(input.q)) {
            OSTREL_DEBUG("invalid {} unit for TSL2568 lux calculation: expected raw unit, got {:02X} ({})", input.name,
                         input.q.unit, unit_to_string(input.q.unit));
            result = quantity{};
            return;
        }
    }
    if (!virtual_detail::is_number(ir_visible) || !virtual_detail::is_number(ir)) {
        result = quantity{};
        return;
    }
    double c0 = quantity_value(ir_visible);
    double c1 = quantity_value(ir);
    // For example, g0 = 16000 becomes c0 = 1000. If either 16X count is 65535, the 1X counts are
    // kept instead.
    if (c1 < 3000 && c0 < 3000) {
        // Low light: the 16X-gain counts, scaled to 1X, are the finer reading.
        if (!virtual_detail::is_number(ir_visible_16x) || !virtual_detail::is_number(ir_16x)) {
            result = quantity{};
            return;
        }
        const double g0 = quantity_value(ir_visible_16x);
        const double g1 = quantity_value(ir_16x);
        if (g0 != 65535 && g1 != 65535) {
            c0 = g0 * 0.0625;
            c1 = g1 * 0.0625;
        }
    }
    // Saturation marks result as a saturated error instead of resetting it, unlike the other
    // failures.
    if (c0 > 65534 || c1 > 65534) {
        OSTREL_WARN("TSL2568 lux calculation saturated: ch0={}, ch1={}", c0, c1);
        result.set_error(quantity_error::saturated);
        return;
    }
    // As for the TSL2561, a zero c0 or a ratio of 0.85 and above leaves lux at 0.
    const double r = c1 / c0;
    double lux = 0.0;
    if (r < 0.35) {
        lux = 0.00763 * c0 - 0.01031 * c1;
    } else if (r < 0.5) {
        lux = 0.00817 * c0 - 0.01188 * c1;
    } else if (r < 0.6) {
        lux = 0.00723 * c0 - 0.01 * c1;
    } else if (r < 0.72) {
        lux = 0.00573 * c0 - 0.0075 * c1;
    } else if (r < 0.85) {
        lux = 0.00216 * c0 - 0.00254 * c1;
    }
    const auto target = sensor_default_unit(channel_types::tsl2568_lux);
    double value = 0.0;
    if (!convert_value(value, lux, unit::lux, target, false)) {
        OSTREL_WARN("failed to convert unit to sensor default for tsl2568 calculation");
        result = quantity{};
        return;
    }
    result = quantity::from_float(target, static_cast<float>(value));
}

} // namespace ostrel::protocol
