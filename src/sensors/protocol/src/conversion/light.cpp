// Light sensors: the auto-ranging ambient-light sensor scaled to lux, the UV
// channels, and the channels whose counts pass unscaled. Counts are
// little-endian.

#include "converter_support.hpp"
#include "ostrel/protocol/conversion/converters.hpp"

namespace ostrel::protocol {

using namespace conversion_detail;

namespace {

// Stores bytes 0-1 as a little-endian count without scaling; 0xE8 0x03 gives 1000.
bool count16(quantity& out, unit u, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, u);
    OSTREL_REQUIRE_RAW(out, raw_size, 2);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    return store_unsigned(out, le16(raw));
}

// Multiplied in double and narrowed once; a count of 1000 with factor 0.93 gives 930.
bool scaled_uv(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size, double factor) {
    write_unit(out, unit::microwatt_per_square_centimeter);
    OSTREL_REQUIRE_RAW(out, raw_size, 2);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    return store_float(out, static_cast<float>(static_cast<double>(le16(raw)) * factor));
}

} // namespace

// Counts in bytes 0-1 (little-endian), a gain code in byte 2 and an integration-time code in byte
// 3. Each code maps to a multiplier of the finest step, and a code outside the listed ones fails
// with invalid_data before any value is stored.
bool convert_ambient_light(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::lux);
    OSTREL_REQUIRE_RAW(out, raw_size, 4);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    const auto counts = static_cast<std::uint16_t>(le16(raw));

    int gain = 0;
    switch (raw[2]) {
    case 0: gain = 2; break;
    case 1: gain = 1; break;
    case 2: gain = 16; break;
    case 3: gain = 8; break;
    default: OSTREL_TRACE("invalid gain factor data"); return store_error(out, quantity_error::invalid_data);
    }
    int integration = 0;
    switch (raw[3]) {
    case 0: integration = 8; break;
    case 1: integration = 4; break;
    case 2: integration = 2; break;
    case 3: integration = 1; break;
    case 8: integration = 16; break;
    case 12: integration = 32; break;
    default: OSTREL_TRACE("invalid it factor data"); return store_error(out, quantity_error::invalid_data);
    }

    // 0.0042 lx per count at gain code 1 and integration-time code 3; single precision.
    constexpr float finest = 0.0042F;
    // Example: gain code 2 (16) and integration code 12 (32) give 0.0042 * 512 = 2.1504 lx per
    // count, so 1000 counts read about 2150 lx; codes 1 and 3 give 4.2 lx.
    const float resolution = static_cast<float>(gain) * finest * static_cast<float>(integration);
    const float lux = static_cast<float>(counts) * resolution;
    OSTREL_DEBUG("gain: {}, it: {}, steps: {}, minstep: {} and value: {}", gain, integration, counts, finest, lux);
    return store_float(out, lux);
}

bool convert_veml6075_uva(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    // The UVA and UVB channels differ only in the factor applied to the same count.
    return scaled_uv(out, raw, raw_size, 0.93);
}

bool convert_veml6075_uvb(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return scaled_uv(out, raw, raw_size, 2.1);
}

bool convert_veml6030_white(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return count16(out, unit::arbitrary_unit, raw, raw_size);
}

bool convert_color_intensity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::arbitrary_unit);
    OSTREL_REQUIRE_RAW(out, raw_size, 3);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    // Three little-endian bytes: 0x10 0x27 0x00 gives 10000.
    return store_unsigned(out, le24(raw));
}

bool convert_tsl2561_channel(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return count16(out, unit::raw, raw, raw_size);
}

bool convert_tsl2568_channel(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    return count16(out, unit::raw, raw, raw_size);
}

} // namespace ostrel::protocol
