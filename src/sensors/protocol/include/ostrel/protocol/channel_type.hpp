#pragma once

// Channel types: 0..255 are sensor-chip ids reported by devices, 256..265 the
// computed (virtual) channel kinds; everything else names nothing.

#include <cstdint>
#include <string>

#include "ostrel/protocol/unit.hpp"

namespace ostrel::protocol {

using channel_type = std::uint16_t;

namespace channel_types {
inline constexpr channel_type co2_filtered = 90;
inline constexpr channel_type co2_instant = 91;
inline constexpr channel_type internal_temperature = 176;
inline constexpr channel_type internal_relative_humidity = 177;
inline constexpr channel_type dew_point = 256;
inline constexpr channel_type humidex = 257;
inline constexpr channel_type heat_index = 258;
inline constexpr channel_type tsl2561_lux = 259;
inline constexpr channel_type tsl2568_lux = 260;
inline constexpr channel_type sht75_compensated_rh = 261;
inline constexpr channel_type altitude = 262;
inline constexpr channel_type hex_color = 263;
inline constexpr channel_type internal_dew_point = 264;
inline constexpr channel_type external_dew_point = 265;
inline constexpr channel_type first_virtual = 256;
inline constexpr channel_type last_virtual = 265;
} // namespace channel_types

constexpr bool is_virtual_channel_type(channel_type type) noexcept {
    return type >= channel_types::first_virtual && type <= channel_types::last_virtual;
}

// The unit the chip's conversion (or the computed channel) delivers; unknown beyond 265.
unit sensor_default_unit(channel_type type) noexcept;

// Long (chip) name; "unknown" for codes without an entry.
std::string chip_name(channel_type type);

namespace api_v1 {
// Short name; "unknown" for codes without an entry.
std::string channel_type_name(channel_type type);
} // namespace api_v1

} // namespace ostrel::protocol
