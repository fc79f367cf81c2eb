// Two-byte digital temperature and humidity chips: a fixed scaling of the
// chip's own output word.

#include "converter_support.hpp"
#include "ostrel/protocol/conversion/converters.hpp"

namespace ostrel::protocol {

using namespace conversion_detail;

bool convert_sht31_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::celsius);
    OSTREL_REQUIRE_RAW(out, raw_size, 2);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    // 175 * 65535 fits in 32 bits. A word of 0x6666 gives 175 * 0.4 - 45 = 25.0 degC.
    const std::uint32_t n = be16(raw) * 175U;
    const double t = n / 65535.0 + (-45.0);
    return store_float(out, static_cast<float>(t));
}

bool convert_sht31_humidity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::relative_humidity);
    OSTREL_REQUIRE_RAW(out, raw_size, 2);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    // Full scale 65535 is 100 %, so 0x8000 gives about 50.0 %.
    const double h = be16(raw) / 65535.0 * 100.0;
    return store_float(out, static_cast<float>(h));
}

bool convert_mcp980x_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::celsius);
    OSTREL_REQUIRE_RAW(out, raw_size, 2);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    // 12-bit two's complement, left-justified; the low nibble of byte 1 is dropped.
    int v = raw[0] * 16 + (raw[1] >> 4);
    // The top bit of byte 0 is the sign: bytes 0xFF 0xF0 give 4095 - 4096 = -1, which is -0.0625
    // degC.
    if (raw[0] >= 0x80) {
        v -= 4096;
    }
    return store_float(out, static_cast<float>(v * 0.0625));
}

bool convert_cc2_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::celsius);
    OSTREL_REQUIRE_RAW(out, raw_size, 2);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    // Unlike the humidity reading, byte 0 is taken whole: 14 bits come from byte 0 and the high
    // six bits of byte 1, scaled onto -40 .. 125 degC. A reading of 8192 gives 42.5 degC.
    const int t = raw[0] * 64 + (raw[1] >> 2);
    return store_float(out, static_cast<float>(t * 0x1p-14 * 165.0 + (-40.0)));
}

bool convert_cc2_humidity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::relative_humidity);
    OSTREL_REQUIRE_RAW(out, raw_size, 2);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    // The two status bits in front of the 14-bit reading are not part of it.
    const int h = (raw[0] & 0x3F) * 256 + raw[1];
    // A reading of 8192 out of 16384 gives 50 %.
    return store_float(out, static_cast<float>(h * 0x1p-14 * 100.0));
}

bool convert_thermocouple_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::celsius);
    OSTREL_REQUIRE_RAW(out, raw_size, 2);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    // Signed big-endian sixteenths of a degree: 0x0190 is 400, which is 25.0 degC.
    return store_float(out, static_cast<float>(be16_signed(raw) * 0.0625));
}

bool convert_differential_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size) {
    write_unit(out, unit::celsius);
    OSTREL_REQUIRE_RAW_EXACTLY(out, raw_size, 2);
    OSTREL_REQUIRE_RAW_DATA(out, raw);
    // Little-endian 8.8 fixed point, evaluated in single precision.
    const float fraction = static_cast<float>(raw[0]) * 0.00390625F;
    const float value = static_cast<float>(static_cast<std::int8_t>(raw[1])) + fraction;
    return store_float(out, value);
}

} // namespace ostrel::protocol
