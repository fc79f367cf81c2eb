#pragma once

// The converter families behind convert_raw_value. Every converter writes its
// chip's unit into `out` first, then either a measured value (true) or an
// error quantity (false). Raw and calibration bytes are only read; bytes
// beyond a converter's layout are ignored.

#include <array>
#include <cstdint>

#include "ostrel/protocol/quantity.hpp"

namespace ostrel::protocol {

// Fixed-point temperature and humidity chips.
bool convert_mcp980x_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_cc2_humidity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_cc2_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_sht31_humidity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_sht31_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_thermocouple_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_differential_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);

// Pressure chips. The MS5611 converters take the sensor's six factory words
// C1..C6 (12 bytes, little-endian) as calibration bytes.
bool convert_ms5611_pressure(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size, const std::uint8_t* cal,
                             std::uint8_t cal_size);
bool convert_ms5611_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size, const std::uint8_t* cal,
                                std::uint8_t cal_size);
bool convert_differential_pressure(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);

// Gas and particulate-matter chips.
bool convert_ccs811_tvoc(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_ccs811_eco2(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_scd30_co2(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_scd30_temperature(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_scd30_humidity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_pm_mass_concentration(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_pm_number_concentration(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_pm_particle_size(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);

// Platinum resistance thermometers.

// Excitation currents in microampere, indexed by a 4-bit field; indices 10 to
// 15 have no current and are refused.
inline constexpr std::array<double, 10> excitation_currents_ua{0, 10, 50, 100, 250, 500, 750, 1000, 1500, 2000};

// Inverse Callendar-Van Dusen equation of a 100 ohm element: degC, or -999.0
// when no temperature is found (NaN included).
double pt100_temperature(double resistance);
// The same equation for a 1000 ohm element.
double pt1000_temperature(double resistance);

bool convert_pt100_rtd(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size, const std::uint8_t* cal,
                       std::uint8_t cal_size);
bool convert_pt100_3wire(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_pt100_2wire(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_pt1000_3wire(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);

// Thermocouples with host-side cold-junction compensation.

// Temperature of the cold junction described by the first 9 bytes of a
// thermocouple record: degC, or -999.0 (excitation-current index 10 to 15, or
// no temperature found). Non-finite for a zero current.
double cold_junction_temperature(const std::uint8_t* record);

bool convert_cold_junction(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_type_k_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_type_j_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_type_n_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_type_e_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_type_t_thermocouple(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);

// Light sensors.
bool convert_ambient_light(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_veml6075_uva(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_veml6075_uvb(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_veml6030_white(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_color_intensity(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_tsl2561_channel(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_tsl2568_channel(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);

// CO2 and compensation factors. The factor converters take 16 calibration
// bytes: 4 unread, then the float32 coefficients c0, c1, c2 (little-endian).
bool convert_co2_percent(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size);
bool convert_pressure_factor(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size, const std::uint8_t* cal,
                             std::uint8_t cal_size);
bool convert_temperature_factor(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size, const std::uint8_t* cal,
                                std::uint8_t cal_size);
bool convert_humidity_factor(quantity& out, const std::uint8_t* raw, std::uint8_t raw_size, const std::uint8_t* cal,
                             std::uint8_t cal_size);

} // namespace ostrel::protocol
