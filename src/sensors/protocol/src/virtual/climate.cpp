// Dew point, humidex, heat index and the standard-atmosphere altitude.

#include <cmath>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/channel_type.hpp"
#include "ostrel/protocol/unit_conversion.hpp"
#include "ostrel/protocol/virtual/formulas.hpp"
#include "number.hpp"

namespace ostrel::protocol {

namespace {

// Standard-atmosphere sea-level temperature, used as the base of both altitude formulas.
constexpr double sea_level_temperature = 288.15; // K
constexpr double lapse_rate = -0.0065;           // K/m, negative upwards
constexpr double altitude_exponent = 0.19026323650848356;
// The reciprocal of altitude_exponent; it is used to turn an altitude back into a pressure ratio.
constexpr double altitude_exponent_inverse = 5.255876113278518;

// Magnus formula; (log10(rh) - 2) / 0.4343 approximates ln(rh / 100).
double magnus_dew_point(double tc, double rh) {
    // rh is read as a percentage: log10(rh) - 2 equals log10(rh / 100). A value of rh at or below
    // zero gives an infinite or NaN gamma.
    const double gamma = 17.62 * tc / (tc + 243.12) + (std::log10(rh) - 2) / 0.4343;
    // For tc = 20 and rh = 50, gamma is about 1.339 - 0.693 = 0.646, which gives 243.12 * 0.646 /
    // 16.974, about 9.3 °C.
    return 243.12 * gamma / (17.62 - gamma);
}

double altitude_for(double pressure_ratio) {
    // Dividing by ratio^-a is the same as multiplying by ratio^a. A ratio of 1 gives 0 m, ratios
    // below 1 give positive heights, and 0.5 gives about 5477 m. A negative ratio yields NaN,
    // which the callers reject.
    return (sea_level_temperature / std::pow(pressure_ratio, -altitude_exponent) - sea_level_temperature) / lapse_rate;
}

void store(quantity& result, channel_type type, double value) {
    // The value is narrowed to float and tagged with the channel's default unit.
    result = quantity::from_float(sensor_default_unit(type), static_cast<float>(value));
}

} // namespace

// Every failure, including a unit in the wrong category or an input that is an error code, resets
// result to a default quantity. It never keeps a stale value.
void calculate_dew_point(quantity& result, const quantity& temperature, const quantity& relative_humidity) {
    if (unit_category_of(relative_humidity.unit) != unit_category::relative_humidity) {
        OSTREL_DEBUG("invalid humidity unit for dew point calculation: {:02X}", relative_humidity.unit);
        result = quantity{};
        return;
    }
    if (unit_category_of(temperature.unit) != unit_category::temperature) {
        OSTREL_DEBUG("invalid temperature unit for dew point calculation: {:02X}", temperature.unit);
        result = quantity{};
        return;
    }
    if (!virtual_detail::is_number(temperature) || !virtual_detail::is_number(relative_humidity)) {
        result = quantity{};
        return;
    }
    const double t = quantity_value(temperature);
    // The humidity is used as it is, with no unit conversion, so 50 means 50 % to the Magnus
    // formula.
    const double rh = quantity_value(relative_humidity);
    double tc = 0.0;
    if (!convert_temperature(tc, t, temperature.unit, unit::celsius, false)) {
        OSTREL_WARN("failed to convert temperature to Celsius for dew point calculation");
        result = quantity{};
        return;
    }
    const double td = magnus_dew_point(tc, rh);
    double td_own = 0.0;
    // The dew point goes back into the input's own temperature unit first. The final convert_value
    // then starts from temperature.unit.
    if (!convert_temperature(td_own, td, unit::celsius, temperature.unit, false)) {
        OSTREL_WARN("failed to convert dew point result to original temperature unit");
        result = quantity{};
        return;
    }
    double value = 0.0;
    if (!convert_value(value, td_own, temperature.unit, sensor_default_unit(channel_types::dew_point), false)) {
        OSTREL_WARN("failed to convert unit to sensor default for dew point calculation");
        result = quantity{};
        return;
    }
    store(result, channel_types::dew_point, value);
}

void calculate_humidex(quantity& result, const quantity& temperature, const quantity& relative_humidity) {
    if (unit_category_of(temperature.unit) != unit_category::temperature) {
        OSTREL_DEBUG("invalid temperature unit for humidex calculation: {:02X}", temperature.unit);
        result = quantity{};
        return;
    }
    if (unit_category_of(relative_humidity.unit) != unit_category::relative_humidity) {
        OSTREL_DEBUG("invalid humidity unit for humidex calculation: {:02X}", relative_humidity.unit);
        result = quantity{};
        return;
    }
    if (!virtual_detail::is_number(temperature) || !virtual_detail::is_number(relative_humidity)) {
        result = quantity{};
        return;
    }
    const double rh = quantity_value(relative_humidity);
    double tc = 0.0;
    if (!convert_temperature(tc, quantity_value(temperature), temperature.unit, unit::celsius, false)) {
        OSTREL_WARN("failed to convert temperature to Celsius for humidex calculation");
        result = quantity{};
        return;
    }
    const double td = magnus_dew_point(tc, rh);
    double humidex = tc;
    // Humidex rises above the air temperature only when the dew point is at least 0 °C and the air
    // is at least 20 °C; otherwise it equals tc.
    if (td >= 0 && tc >= 20) {
        double td_k = 0.0;
        if (!convert_temperature(td_k, td, unit::celsius, unit::kelvin, false)) {
            OSTREL_WARN("failed to convert dew point to Kelvin for humidex calculation");
            result = quantity{};
            return;
        }
        // Vapour pressure in hPa; 0.0036608581051398447 is 1 / 273.16.
        const double e = 6.11 * std::exp(5417.753 * (0.0036608581051398447 - 1 / td_k));
        // For tc = 30 and td = 20, td_k is 293.15 and e is about 23.6 hPa. That gives a humidex of
        // 30 + 0.556 * 13.6, about 37.6.
        humidex = tc + 0.5555555555555556 * (e - 10);
    }
    double value = 0.0;
    if (!convert_value(value, humidex, unit::celsius, sensor_default_unit(channel_types::humidex), false)) {
        OSTREL_WARN("failed to convert unit to sensor default for humidex calculation");
        result = quantity{};
        return;
    }
    store(result, channel_types::humidex, value);
}

void calculate_heat_index(quantity& result, const quantity& temperature, const quantity& relative_humidity) {
    if (unit_category_of(temperature.unit) != unit_category::temperature) {
        OSTREL_DEBUG("invalid temperature unit for heat index calculation: {:02X}", temperature.unit);
        result = quantity{};
        return;
    }
    if (unit_category_of(relative_humidity.unit) != unit_category::relative_humidity) {
        OSTREL_DEBUG("invalid humidity unit for heat index calculation: {:02X}", relative_humidity.unit);
        result = quantity{};
        return;
    }
    if (!virtual_detail::is_number(temperature) || !virtual_detail::is_number(relative_humidity)) {
        result = quantity{};
        return;
    }
    // Humidity is taken as a percentage without conversion, as the 40 threshold below assumes.
    const double r = quantity_value(relative_humidity);
    double t = 0.0;
    if (!convert_temperature(t, quantity_value(temperature), temperature.unit, unit::fahrenheit, false)) {
        OSTREL_WARN("failed to convert temperature to Fahrenheit for heat index calculation");
        result = quantity{};
        return;
    }
    double hi = t;
    // The regression applies only from 40 % and 80 °F up; below that the heat index equals the
    // temperature in °F. For t = 90 and r = 50 it gives about 94.6 °F.
    if (r >= 40 && t >= 80) {
        hi = -42.379 + 2.04901523 * t + 10.14333127 * r - 0.22475541 * t * r - 0.00683783 * t * t - 0.05481717 * r * r +
             0.00122874 * t * t * r + 0.00085282 * t * r * r - 0.00000199 * t * t * r * r;
    }
    double value = 0.0;
    if (!convert_value(value, hi, unit::fahrenheit, sensor_default_unit(channel_types::heat_index), false)) {
        OSTREL_WARN("failed to convert unit to sensor default for heat index calculation");
        result = quantity{};
        return;
    }
    store(result, channel_types::heat_index, value);
}

// sea_level_pressure must be in pascals, because p is converted to Pa before the division. With
// 101325 Pa, a reading of 89875 Pa gives about 1000 m.
void calculate_altitude(quantity& result, const quantity& pressure, double sea_level_pressure) {
    if (unit_category_of(pressure.unit) != unit_category::pressure) {
        OSTREL_DEBUG("invalid pressure unit for altitude calculation: {:02X}", pressure.unit);
        result = quantity{};
        return;
    }
    if (!virtual_detail::is_number(pressure)) {
        result = quantity{};
        return;
    }
    double p = 0.0;
    if (!convert_pressure(p, quantity_value(pressure), pressure.unit, unit::pascal, false)) {
        OSTREL_WARN("failed to convert pressure to Pa for altitude calculation");
        result = quantity{};
        return;
    }
    const double h = altitude_for(p / sea_level_pressure);
    // This catches a negative pressure ratio (NaN) and a zero sea-level pressure (the ratio
    // becomes infinite, so the height does too).
    if (!std::isfinite(h)) {
        OSTREL_WARN("altitude calculation produced non-finite result");
        result = quantity{};
        return;
    }
    double value = 0.0;
    if (!convert_value(value, h, unit::meter, sensor_default_unit(channel_types::altitude), false)) {
        OSTREL_WARN("failed to convert unit to sensor default for altitude calculation");
        result = quantity{};
        return;
    }
    store(result, channel_types::altitude, value);
}

// Turns an altitude into a pressure ratio against reference_pressure, then recomputes the altitude
// against sea_level_pressure.
void adjust_altitude(quantity& result, const quantity& altitude, double reference_pressure, double sea_level_pressure) {
    if (unit_category_of(altitude.unit) != unit_category::length) {
        OSTREL_DEBUG("invalid unit for altitude adjustment: {:02X}", altitude.unit);
        result = quantity{};
        return;
    }
    if (!virtual_detail::is_number(altitude)) {
        result = quantity{};
        return;
    }
    double h = 0.0;
    if (!convert_length(h, quantity_value(altitude), altitude.unit, unit::meter, false)) {
        OSTREL_WARN("failed to convert altitude to meters for altitude adjustment");
        result = quantity{};
        return;
    }
    // The measured pressure as a fraction of the reference pressure.
    const double ratio = std::pow(sea_level_temperature / (h * lapse_rate + sea_level_temperature),
                                  -altitude_exponent_inverse);
    // With h = 1000 m the ratio is about 0.887. If the reference equals the sea-level pressure,
    // this gives 1000 m back. Heights beyond about 44330 m drive the base to zero or below, and
    // the result is caught as non-finite.
    const double adjusted = altitude_for(ratio * reference_pressure / sea_level_pressure);
    if (!std::isfinite(adjusted)) {
        OSTREL_WARN("altitude adjustment produced non-finite result");
        result = quantity{};
        return;
    }
    double value = 0.0;
    if (!convert_value(value, adjusted, unit::meter, sensor_default_unit(channel_types::altitude), false)) {
        OSTREL_WARN("failed to convert unit to sensor default for altitude adjustment");
        result = quantity{};
        return;
    }
    store(result, channel_types::altitude, value);
}

} // namespace ostrel::protocol
