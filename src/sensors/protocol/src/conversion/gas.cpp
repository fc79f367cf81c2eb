// Gas and particulate-matter chips: CCS811 flagged counts and the float32
// readings of the SCD30 and the particulate-matter sensor.

#include "converter_support.hpp"
#include "ostrel/protocol/conversion/converters.hpp"

namespace ostrel::protocol {

using namespace conversion_detail;

namespace {

// Byte 0 is a validity flag; any nonzero value is accepted and 0 is rejected. The count is
// big-endian in bytes 1-2; byte 3 is never read but the length must cover it. Example: 1, 0x01,
// 0xF4, x stores 500.
bool flagged_count(quantity& out, unit u, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, u);
    OSTREL_REQUIRE_RAW(out, raw_size, 4);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    if (raw[0] == 0) {
        OSTREL_TRACE("invalid data flag in raw data");
        return store_error(out, quantity_error::invalid_data);
    }
    return store_unsigned(out, static_cast<std::uint32_t>(raw[1]) * 256 + raw[2]);
}

// The reading is passed on bit for bit: NaN, infinities and negative values included.
bool big_endian_float(quantity& out, unit u, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, u);
    OSTREL_REQUIRE_RAW(out, raw_size, 4);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    // Bytes 0 to 3 are taken big-endian, so 0x43 0xC8 0x00 0x00 stores 400.0.
    return store_float(out, float_bits(be32(raw)));
}

} // namespace

// The two CCS811 channels share one format and differ only in unit.
bool convert_ccs811_tvoc(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return flagged_count(out, unit::ppb, raw, raw_size);
}

bool convert_ccs811_eco2(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return flagged_count(out, unit::ppm, raw, raw_size);
}

// The three SCD30 channels and the three particulate channels below differ only in the unit passed
// on.
bool convert_scd30_co2(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return big_endian_float(out, unit::ppm, raw, raw_size);
}

bool convert_scd30_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return big_endian_float(out, unit::celsius, raw, raw_size);
}

bool convert_scd30_humidity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return big_endian_float(out, unit::relative_humidity, raw, raw_size);
}

bool convert_pm_mass_concentration(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return big_endian_float(out, unit::microgram_per_cubic_meter, raw, raw_size);
}

bool convert_pm_number_concentration(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return big_endian_float(out, unit::particles_per_cubic_centimeter, raw, raw_size);
}

bool convert_pm_particle_size(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return big_endian_float(out, unit::micrometer, raw, raw_size);
}

} // namespace ostrel::protocol
