// MS5611 barometer (the datasheet's integer compensation, second order
// included) and the differential-pressure chip.

#include "converter_support.hpp"
#include "ostrel/protocol/conversion/converters.hpp"

namespace ostrel::protocol {

using namespace conversion_detail;

namespace {

struct ms5611_prom {
    std::int64_t c1, c2, c3, c4, c5, c6;
};

// Expects 12 calibration bytes: six little-endian 16-bit coefficients held as int64 so the
// products below cannot overflow 32 bits.
ms5611_prom read_prom(const std::uint8_t* cal) {
    return {le16(cal), le16(cal + 2), le16(cal + 4), le16(cal + 6), le16(cal + 8), le16(cal + 10)};
}

// Signed 64-bit division truncates toward zero, as the datasheet's
// arithmetic expects for negative operands too.
constexpr std::int64_t pow2(int n) { return std::int64_t{1} << n; }

} // namespace

bool convert_ms5611_pressure(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size, const std::uint8_t* cal,
                             std::uint8_t cal_size) {
    write_unit(out, unit::pascal);
    OSTREL_REQUIRE_RAW_AND_CAL(out, raw_size, cal_size, 6, 12);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    OSTREL_REQUIRE_CAL_DATA(out, cal);

    // D1 is in bytes 0-2 and D2 in bytes 3-5, both little-endian 24-bit.
    const std::int64_t d1 = le24(raw);
    const std::int64_t d2 = le24(raw + 3);
    const auto c = read_prom(cal);

    const std::int64_t dt = d2 - c.c5 * pow2(8);
    std::int64_t off = c.c2 * pow2(16) + (c.c4 * dt) / pow2(7);
    std::int64_t sens = c.c1 * pow2(15) + (c.c3 * dt) / pow2(8);
    // x / 2^23 is the temperature minus 20.00 degrees in hundredths, as in the temperature
    // converter below.
    const std::int64_t x = c.c6 * dt;
    // Second-order correction below 20 degrees: true exactly when x / 2^23 is -1 or less.
    if (x <= -pow2(23)) {
        const std::int64_t t = x / pow2(23);
        std::int64_t off2 = 5 * t * t / 2;
        std::int64_t sens2 = 5 * t * t / 4;
        // Extra term below about -15 degrees, where t is -3501 or less; u is then (t + 3500)
        // squared.
        if (x <= -3501 * pow2(23)) {
            const std::int64_t u = (t + 3500) * (t + 3500);
            off2 = off2 + 7 * u;
            sens2 = sens2 + 11 * u / 2;
        }
        off = off - off2;
        sens = sens - sens2;
    }
    const std::int64_t p = ((d1 * sens) / pow2(21) - off) / pow2(15);
    return store_signed(out, static_cast<std::int32_t>(static_cast<std::uint32_t>(p)));
}

bool convert_ms5611_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size, const std::uint8_t* cal,
                                std::uint8_t cal_size) {
    write_unit(out, unit::celsius);
    OSTREL_REQUIRE_RAW_AND_CAL(out, raw_size, cal_size, 3, 12);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    OSTREL_REQUIRE_CAL_DATA(out, cal);

    const std::int64_t d2 = le24(raw);
    const auto c = read_prom(cal);
    const std::int64_t dt = d2 - c.c5 * pow2(8);
    const std::int64_t x = c.c6 * dt;
    // Second-order term only below 20 degrees, with the same test as the pressure code.
    const std::int64_t t2 = x <= -pow2(23) ? dt * dt / pow2(31) : 0;
    // Temperature in hundredths of a degree: x / 2^23 = 500 gives 2500, stored as 25.00.
    const std::int64_t temp = x / pow2(23) - t2 + 2000;
    return store_float(out, static_cast<float>(static_cast<double>(temp) / 100.0));
}

bool convert_differential_pressure(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::pascal);
    // Unlike the other checks, a longer buffer is rejected too.
    OSTREL_REQUIRE_RAW_EXACTLY(out, raw_size, 4);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    // Single precision, in this order: +-29491.2 counts span the full range,
    // the span is given in inches of water (whole part, then hundredths).
    const float s = static_cast<float>(be16_signed(raw));
    const float a = static_cast<float>(raw[3]) / 100.0F;
    const float q = s / 29491.2F;
    const float span = a + static_cast<float>(raw[2]);
    // q is the fraction of full scale and span is whole inches in byte 2 plus hundredths in byte
    // 3; s = 29491 with span 1.00 gives about 1 inch of water, which the factor below turns into
    // about 248.8 Pa.
    const float v = q * span;
    return store_float(out, v * 248.84F);
}

} // namespace ostrel::protocol
