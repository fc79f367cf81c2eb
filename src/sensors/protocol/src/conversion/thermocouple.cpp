// Thermocouples whose cold junction is a platinum element measured beside
// them: the host turns the junction's temperature into its reference
// voltage, adds the measured voltage and turns the sum back into degC.

#include <cmath>

#include "converter_support.hpp"
#include "ostrel/protocol/conversion/converters.hpp"
#include "ostrel/protocol/conversion/its90.hpp"

namespace ostrel::protocol {

using namespace conversion_detail;

namespace {

// Any of bits 2..5 set in record byte 14 marks the probe as disconnected.
constexpr std::uint8_t disconnected_mask = 0x3C;
// Cold junction readings outside this span are rejected, and that includes the -999 returned for a
// bad index.
constexpr double cold_junction_low = -40.0;
constexpr double cold_junction_high = 90.0;

// The low nibble of byte 6 indexes the excitation current table; the high nibble is the cold
// junction gain exponent.
unsigned current_index(const std::uint8_t* record) { return record[6] & 0x0FU; }

// The forward and inverse voltage functions of one thermocouple type, and the span of temperatures
// it accepts.
struct thermocouple_type {
    double (*emf)(double);
    double (*temperature)(double);
    double low;
    double high;
};

// Every comparison is written so that NaN fails it.
bool inside(double value, double low, double high) { return value >= low && value <= high; }

// Takes a record of at least 15 bytes: bytes 1-8 describe the cold junction element, bytes 10-12
// hold a signed voltage code, byte 13's high nibble is its gain and byte 14 is status. The checks
// run in this order: disconnection, index, cold junction span, then the final temperature's span.
bool convert_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size,
                          const thermocouple_type& type) {
    write_unit(out, unit::celsius);
    OSTREL_REQUIRE_RAW(out, raw_size, 15);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    if ((raw[14] & disconnected_mask) != 0) {
        OSTREL_TRACE("probe disconnected");
        return store_error(out, quantity_error::probe_disconnected);
    }
    // The current table has 10 entries; the 4-bit field can name 16.
    if (current_index(raw) >= excitation_currents_ua.size()) {
        OSTREL_TRACE("invalid iref index: {}, expected < 10", current_index(raw));
        return store_error(out, quantity_error::sensor_error);
    }
    const double tcj = cold_junction_temperature(raw);
    if (!inside(tcj, cold_junction_low, cold_junction_high)) {
        OSTREL_TRACE("sensor error: cold_temp={}", tcj);
        return store_error(out, quantity_error::sensor_error);
    }
    const double ecj = type.emf(tcj);
    const int m = raw[13] >> 4;
    const double code = be24_signed(raw + 10);
    // Millivolts of a +-2.5 V converter at gain 2^m; 5.960464477539063e-8 is 2^-24.
    const double v = ((std::ldexp(5.0, -m)) * code) * 5.960464477539063e-8 * 1000;
    const double t = type.temperature(ecj + v);
    // A NaN from the inverse fails inside and is reported as out of range.
    if (!inside(t, type.low, type.high)) {
        OSTREL_TRACE("temperature out of range: {}", t);
        return store_error(out, quantity_error::out_of_range);
    }
    return store_float(out, static_cast<float>(t));
}

} // namespace

// Uses the same element formula as the 2-wire reading, with the 2^-23 scale written out, plus a
// signed offset from record bytes 7-8 counted in thousandths of an ohm. A bad index returns -999,
// which both callers reject through the -40 .. 90 span.
double cold_junction_temperature(const std::uint8_t* record) {
    const unsigned index = current_index(record);
    if (index >= excitation_currents_ua.size()) {
        return -999.0;
    }
    const double code = be24(record + 1);
    const auto gain = static_cast<double>(1 << (record[6] >> 4));
    const double k = be16_signed(record + 7);
    const double r = ((code * 1.1920928955078125e-7) / gain * 2.5) / (excitation_currents_ua[index] / 1e6) + k / 1000;
    return pt100_temperature(r);
}

bool convert_cold_junction(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::celsius);
    OSTREL_REQUIRE_RAW(out, raw_size, 9);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    // Checked before the shared helper so that a bad index reports invalid data, not the
    // out-of-range error its -999 would cause.
    if (current_index(raw) >= excitation_currents_ua.size()) {
        OSTREL_TRACE("invalid iref index: {}, expected < 10", current_index(raw));
        return store_error(out, quantity_error::invalid_data);
    }
    const double t = cold_junction_temperature(raw);
    if (!inside(t, cold_junction_low, cold_junction_high)) {
        OSTREL_TRACE("temperature out of range: {}", t);
        return store_error(out, quantity_error::out_of_range);
    }
    return store_float(out, static_cast<float>(t));
}

bool convert_type_k_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    // Each wrapper supplies its type's function pair and span; type K accepts -275 .. 1377 degC.
    return convert_thermocouple(out, raw, raw_size, {type_k_emf, type_k_temperature, -275.0, 1377.0});
}

bool convert_type_j_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return convert_thermocouple(out, raw, raw_size, {type_j_emf, type_j_temperature, -215.0, 1205.0});
}

bool convert_type_n_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return convert_thermocouple(out, raw, raw_size, {type_n_emf, type_n_temperature, -275.0, 1305.0});
}

bool convert_type_e_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return convert_thermocouple(out, raw, raw_size, {type_e_emf, type_e_temperature, -205.0, 1005.0});
}

bool convert_type_t_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return convert_thermocouple(out, raw, raw_size, {type_t_emf, type_t_temperature, -275.0, 405.0});
}

} // namespace ostrel::protocol
