#pragma once

// Formulas of the computed channels. Each writes its result into `result`: a
// float quantity in the computed channel's native unit, or the default
// quantity (unit unknown, error "No Data") when the inputs allow no result.
// An input that is not a number (an error quantity or an invalid type byte)
// always gives that error result. Inputs may come in any unit of their
// category; relative humidity is used as the percentage it holds.

#include "ostrel/protocol/quantity.hpp"

namespace ostrel::protocol {

// Magnus formula (17.62, 243.12 degC).
void calculate_dew_point(quantity& result, const quantity& temperature, const quantity& relative_humidity);
// Air temperature below 20 degC or below a dew point of 0 degC.
void calculate_humidex(quantity& result, const quantity& temperature, const quantity& relative_humidity);
// Rothfusz regression from 80 degF and 40 %RH, the air temperature below.
void calculate_heat_index(quantity& result, const quantity& temperature, const quantity& relative_humidity);

// Standard-atmosphere altitude of `pressure` above the level where the
// pressure is `sea_level_pressure` (Pa).
void calculate_altitude(quantity& result, const quantity& pressure, double sea_level_pressure);
// The altitude that `altitude`, computed for `reference_pressure`, becomes for
// `sea_level_pressure` (both Pa). Result in metres.
void adjust_altitude(quantity& result, const quantity& altitude, double reference_pressure, double sea_level_pressure);

// Illuminance from raw photodiode counts (channel 0: IR + visible, channel 1: IR).
void calculate_tsl2561_lux(quantity& result, const quantity& ir_visible, const quantity& ir);
// The 16X-gain counts (scaled by 1/16) replace the 1X counts in low light. A
// saturated reading sets `result` to the error "Saturated" and keeps its unit.
void calculate_tsl2568_lux(quantity& result, const quantity& ir_visible, const quantity& ir,
                           const quantity& ir_visible_16x, const quantity& ir_16x);

} // namespace ostrel::protocol
