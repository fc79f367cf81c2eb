// CO2 sensors reporting status, concentration and multiplier, and the three
// compensation-factor channels beside them.

#include <cmath>

#include "converter_support.hpp"
#include "ostrel/protocol/conversion/converters.hpp"

namespace ostrel::protocol {

using namespace conversion_detail;

namespace {

// y = c2*x^2 + c1*x + c0 in single precision, coefficients from bytes 4..15.
bool compensation_factor(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size, const std::uint8_t* cal,
                         std::uint8_t cal_size, float low, float high) {
    // Set before any check so the unit is present whether a value or an error is stored.
    write_unit(out, unit::arbitrary_unit);
    // Only raw bytes 0 to 3 and calibration bytes 4 to 15 are read, but 16 calibration bytes are
    // still required.
    OSTREL_REQUIRE_RAW_AND_CAL(out, raw_size, cal_size, 4, 16);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    OSTREL_REQUIRE_CAL_DATA(out, cal);
    const float x = float_bits(le32(raw));
    // Inclusive bounds on the input, checked before the coefficients are read; each wrapper below
    // passes its own pair.
    if (x < low || x > high) {
        return store_error(out, quantity_error::out_of_range);
    }
    const float c0 = float_bits(le32(cal + 4));
    const float c1 = float_bits(le32(cal + 8));
    const float c2 = float_bits(le32(cal + 12));
    if (!std::isfinite(c0) || !std::isfinite(c1) || !std::isfinite(c2)) {
        return store_error(out, quantity_error::no_data);
    }
    // Horner form: with c2 = 0, c1 = 0.5, c0 = 1 and x = 2 this is (0*2 + 0.5)*2 + 1 = 2.
    const float y = ((c2 * x) + c1) * x + c0;
    if (!std::isfinite(y)) {
        return store_error(out, quantity_error::no_data);
    }
    return store_float(out, y);
}

} // namespace

bool convert_co2_percent(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::percent);
    OSTREL_REQUIRE_RAW(out, raw_size, 5);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    // Byte 0 is a status; only 1 lets the reading through.
    if (raw[0] != 1) {
        OSTREL_TRACE("sensor error: invalid status");
        return store_error(out, quantity_error::sensor_error);
    }
    // Concentration sits big-endian in bytes 1-2, the multiplier in bytes 3-4; as 32-bit values
    // even 65535 * 65535 = 4294836225 fits.
    const std::uint32_t multiplier = be16(raw + 3);
    if (multiplier == 0) {
        OSTREL_TRACE("sensor error: invalid multiplier");
        return store_error(out, quantity_error::sensor_error);
    }
    const std::uint32_t product = be16(raw + 1) * multiplier;
    // Divided in double before narrowing: 500 with multiplier 10 gives 5000 / 10000 = 0.5 percent.
    return store_float(out, static_cast<float>(static_cast<double>(product) / 10000.0));
}

bool convert_pressure_factor(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size, const std::uint8_t* cal,
                             std::uint8_t cal_size) {
    return compensation_factor(out, raw, raw_size, cal, cal_size, 90000.0F, 115000.0F);
}

bool convert_temperature_factor(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size, const std::uint8_t* cal,
                                std::uint8_t cal_size) {
    return compensation_factor(out, raw, raw_size, cal, cal_size, 0.0F, 50.0F);
}

bool convert_humidity_factor(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size, const std::uint8_t* cal,
                             std::uint8_t cal_size) {
    return compensation_factor(out, raw, raw_size, cal, cal_size, 0.0F, 100.0F);
}

} // namespace ostrel::protocol
