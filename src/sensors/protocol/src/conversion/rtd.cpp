// Platinum resistance thermometers: the element's resistance from the
// converter readings, then the temperature by the inverse Callendar-Van
// Dusen equation.

#include <cmath>

#include "converter_support.hpp"
#include "ostrel/protocol/conversion/converters.hpp"

namespace ostrel::protocol {

using namespace conversion_detail;

namespace {

// Coefficients A, B and C of the forward equation. The three constants after them are A squared,
// -4B and 2B, worked out in advance for the quadratic inverse.
constexpr double cvd_a = 0.003908;
constexpr double cvd_b = -5.8019e-7;
constexpr double cvd_c = -4.2735e-12;
constexpr double cvd_a_squared = 1.5272464e-5;
constexpr double cvd_minus_4b = 2.32076e-6;
constexpr double cvd_2b = -1.16038e-6;
// Returned by the grid search when no point from -274 degC up to 1000 degC fits the resistance.
constexpr double no_temperature = -999.0;

// Resistance at t degC for a nominal r0: the quadratic alone above 0 degC, with the C term added
// at or below it. For r0 = 100 and t = 100 this gives 138.49981 ohm.
double callendar_van_dusen(double r0, double t) {
    if (t > 0.0) {
        return r0 * (1.0 + cvd_a * t + cvd_b * t * t);
    }
    return r0 * (1.0 + cvd_a * t + cvd_b * t * t + cvd_c * (t - 100.0) * t * t * t);
}

// Above R0 the positive root of the quadratic; at or below it the largest
// point of a refining grid (steps 100 .. 1e-5 degC from -274 degC) whose
// resistance does not exceed r.
double platinum_temperature(double r, double r0) {
    // Above r0 the temperature is positive, so it is the root (sqrt(A^2 - 4B(1 - r/r0)) - A) / 2B
    // of the quadratic: 138.49981 ohm on r0 = 100 gives 100.0 degC. Once r/r0 passes about 7.58, d
    // turns negative and the result is NaN.
    if (r > r0) {
        const double d = (1.0 - r / r0) * cvd_minus_4b + cvd_a_squared;
        return (std::sqrt(d) - cvd_a) / cvd_2b;
    }
    // Each pass walks up by step until the resistance exceeds r, steps back once and divides step
    // by ten, so the first check can only fail on the first pass. For r = r0 = 100 the walk is
    // -274 .. 26, back to -74, then -64 .. 6, back to -4, and it settles at 0.
    double t = -274.0;
    double step = 100.0;
    for (;;) {
        if (callendar_van_dusen(r0, t) > r) {
            return no_temperature;
        }
        if (step < 1e-5) {
            return t;
        }
        if (t >= 1000.0) {
            return no_temperature;
        }
        for (;;) {
            if (callendar_van_dusen(r0, t) > r) {
                break;
            }
            t = t + step;
            if (t >= 1000.0) {
                return no_temperature;
            }
        }
        t = t - step;
        step = step / 10.0;
    }
}

// A zero excitation current or an open element gives a resistance or a
// temperature that is not finite: that is a failed reading, never a value.
bool store_temperature(quantity& out, double resistance, double temperature) {
    if (!std::isfinite(resistance) || !std::isfinite(temperature)) {
        OSTREL_TRACE("no finite temperature for resistance: {}", resistance);
        return store_error(out, quantity_error::invalid_data);
    }
    return store_float(out, static_cast<float>(temperature));
}

// Bytes 0-2 hold an unsigned code, bytes 3-4 a whole multiplier and bytes 6-7 a signed fraction in
// 1/8192, and byte 5's high nibble is n. The result is code * multiplier / 2^(23 + n), so code
// 0x400000 with multiplier 400 and n = 1 gives 100 ohm.
double three_wire_resistance(const std::uint8_t* raw) {
    const double code = be24(raw);
    const double whole = be16(raw + 3);
    const double fraction = be16_signed(raw + 6);
    const int n = raw[5] >> 4;
    return code * (whole + fraction / 8192.0) / std::ldexp(1.0, 23 + n);
}

} // namespace

double pt100_temperature(double resistance) { return platinum_temperature(resistance, 100.0); }

double pt1000_temperature(double resistance) { return platinum_temperature(resistance, 1000.0); }

bool convert_pt100_rtd(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size, const std::uint8_t* cal,
                       std::uint8_t cal_size) {
    write_unit(out, unit::celsius);
    OSTREL_REQUIRE_RAW(out, raw_size, 6);
    // A single cal byte cannot hold the 16-bit correction. With no cal bytes at all, the nominal 1
    // mA below is kept.
    if (cal_size == 1) {
        OSTREL_TRACE("invalid cal data length: cal({}), expected cal(2)", static_cast<unsigned>(cal_size));
        return store_error(out, quantity_error::invalid_data);
    }
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    OSTREL_REQUIRE_CAL_DATA(out, cal);

    // Excitation current in ampere, corrected in steps of 0.1 uA.
    double current = 0.001;
    if (cal_size != 0) {
        // Signed little-endian word in steps of 0.1 uA: a value of -50 gives 0.000995 A.
        const auto k = static_cast<std::int16_t>(static_cast<std::uint16_t>(le16(cal)));
        current = k / 1e7 + 0.001;
    }
    // Two 18-bit readings, each led by the low two bits of byte 0 or byte 3.
    const double a = ((raw[0] & 0x03U) << 16) | be16(raw + 1);
    const double b = ((raw[3] & 0x03U) << 16) | be16(raw + 4);
    // The b term counts twice and is never positive. For a = 12800 and b = 0 at 1 mA: 0.2 * 0.5 /
    // 0.001 = 100 ohm.
    const double r = (a * 1.5625e-5 * 0.5) / current + 2 * ((b * 1.5625e-5 * (-0.125)) / current);
    return store_temperature(out, r, pt100_temperature(r));
}

bool convert_pt100_3wire(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::celsius);
    OSTREL_REQUIRE_RAW(out, raw_size, 8);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    const double r = three_wire_resistance(raw);
    return store_temperature(out, r, pt100_temperature(r));
}

bool convert_pt100_2wire(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::celsius);
    OSTREL_REQUIRE_RAW(out, raw_size, 6);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    // The low nibble of byte 5 picks the excitation current and the high nibble a gain of 2^0 ..
    // 2^15. The 24-bit code divided by 2^23, divided by the gain and multiplied by 2.5 gives
    // volts.
    const unsigned index = raw[5] & 0x0FU;
    if (index >= excitation_currents_ua.size()) {
        OSTREL_TRACE("invalid iref index: {}, expected < 10", index);
        return store_error(out, quantity_error::invalid_data);
    }
    const double code = be24(raw);
    const auto gain = static_cast<double>(1 << (raw[5] >> 4));
    const double r = ((code * 0x1p-23) / gain * 2.5) / (excitation_currents_ua[index] / 1e6);
    return store_temperature(out, r, pt100_temperature(r));
}

bool convert_pt1000_3wire(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::celsius);
    OSTREL_REQUIRE_RAW(out, raw_size, 8);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    const double r = three_wire_resistance(raw);
    return store_temperature(out, r, pt1000_temperature(r));
}

} // namespace ostrel::protocol
