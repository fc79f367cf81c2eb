#pragma once

// Re-expressing values in another unit of the same category. `silent`
// suppresses every log line of the call and of the calls it makes; results do
// not depend on it. An `out` argument is written only on success. Nothing here
// allocates on the success path.

#include "ostrel/protocol/point.hpp"
#include "ostrel/protocol/quantity.hpp"
#include "ostrel/protocol/unit.hpp"

namespace ostrel::protocol {

// Unchanged for target unknown/sensor_default, for error quantities and for the
// same unit; otherwise a floating quantity in `target`, or `q` unchanged on failure.
quantity convert_quantity(const quantity& q, unit target, bool silent);

bool convert_value(double& out, double value, unit from, unit to, bool silent);

bool convert_temperature(double& out, double value, unit from, unit to, bool silent);
bool convert_pressure(double& out, double value, unit from, unit to, bool silent);
bool convert_frequency(double& out, double value, unit from, unit to, bool silent);
bool convert_voltage(double& out, double value, unit from, unit to, bool silent);
bool convert_current(double& out, double value, unit from, unit to, bool silent);
bool convert_power(double& out, double value, unit from, unit to, bool silent);
bool convert_length(double& out, double value, unit from, unit to, bool silent);
bool convert_concentration(double& out, double value, unit from, unit to, bool silent);
bool convert_light_intensity(double& out, double value, unit from, unit to, bool silent);
// %RH to %RH: the value unchanged.
bool convert_relative_humidity(double& out, double value, unit from, unit to, bool silent);

// Both coordinates with the same pair of units; refuses unset points.
bool convert_point(point& out, const point& in, unit from, unit to, bool silent);

} // namespace ostrel::protocol
