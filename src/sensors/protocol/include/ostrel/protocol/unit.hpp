#pragma once

// Unit codes, their categories and texts. Units travel as one-byte codes
// everywhere; texts appear only at the edges (configuration, JSON, logs).

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ostrel::protocol {

enum class unit : std::uint8_t {
    raw = 0,
    celsius = 1,
    fahrenheit = 2,
    kelvin = 3,
    relative_humidity = 4,
    pascal = 9,
    kilopascal = 16,
    hectopascal = 17,
    bar = 18,
    technical_atmosphere = 19,
    atmosphere = 20,
    torr = 21,
    psi = 22,
    inch_of_mercury = 23,
    percent = 25,
    ppm = 26,
    ppb = 27,
    microgram_per_cubic_meter = 28,
    particles_per_cubic_centimeter = 29,
    volt = 32,
    millivolt = 35,
    ampere = 37,
    milliampere = 40,
    kilowatt = 41,
    watt = 42,
    milliwatt = 45,
    lux = 48,
    microwatt_per_square_centimeter = 49,
    meter_per_second = 64,
    millihertz = 80,
    hertz = 81,
    kilohertz = 82,
    megahertz = 83,
    rpm = 85,
    meter = 96,
    decimeter = 97,
    centimeter = 98,
    millimeter = 99,
    micrometer = 100,
    mil = 105,
    inch = 106,
    foot = 107,
    yard = 108,
    arbitrary_unit = 112,
    hex_color = 144,
    unknown = 0xFE,
    sensor_default = 0xFF,
};

enum class unit_category : std::uint8_t {
    unknown = 0,
    temperature = 1,
    pressure = 2,
    frequency = 3,
    voltage = 4,
    current = 5,
    power = 6,
    length = 7,
    concentration = 8,
    relative_humidity = 9,
    light_intensity = 10,
};

// The numeric code of a unit (for arithmetic, tables and log arguments).
constexpr std::uint8_t code_of(unit u) noexcept { return static_cast<std::uint8_t>(u); }

// Category 0 (unknown) for every code outside the ten categories.
unit_category unit_category_of(unit u) noexcept;

// Symbol text. ascii: "degC", "ug/m^3", ... where an ASCII form exists;
// short_form: "%" for %RH, "C"/"F" with ascii. "?" for codes without a symbol.
std::string unit_to_string(unit u, bool ascii = false, bool short_form = false);

// "temperature", "relative_humidity", ...; "invalid_category" beyond 10.
std::string category_to_string(unit_category category);

// JSON string holding unit_to_string(u, false, false).
nlohmann::json unit_to_json(unit u);

// Parses a user's or configuration's unit text. Category unknown (0) accepts
// any category. Gives unit::unknown for an empty or unrecognised text, for a
// text of another category and for a category above 10; unit::sensor_default
// for "sensor_default"/"default". Never logs.
unit unit_from_string(unit_category expected, const std::string& text);

} // namespace ostrel::protocol

// Units and categories print as their numeric codes ("{}" decimal, "{:02X}" hex).
template <>
struct fmt::formatter<ostrel::protocol::unit> : fmt::formatter<unsigned> {
    template <typename FormatContext>
    auto format(ostrel::protocol::unit u, FormatContext& ctx) const {
        return fmt::formatter<unsigned>::format(static_cast<unsigned>(u), ctx);
    }
};

template <>
struct fmt::formatter<ostrel::protocol::unit_category> : fmt::formatter<unsigned> {
    template <typename FormatContext>
    auto format(ostrel::protocol::unit_category c, FormatContext& ctx) const {
        return fmt::formatter<unsigned>::format(static_cast<unsigned>(c), ctx);
    }
};
