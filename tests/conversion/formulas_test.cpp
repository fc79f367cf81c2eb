// Climate, altitude and illuminance formulas of the computed channels.

#include <cmath>

#include <gtest/gtest.h>

#include "ostrel/protocol/virtual/formulas.hpp"
#include "test_support.hpp"

namespace {

using namespace ostrel::protocol;
using namespace ostrel::test;
using x = expected;

// Builds a float quantity in the given unit.
quantity value(unit u, float v) { return quantity::from_float(u, v); }

// Builds an unsigned raw count, the input type of the illuminance formulas.
quantity counts(std::uint32_t n) {
    quantity q;
    q.unit = unit::raw;
    q.set_uint(n);
    return q;
}

// A failed reading that keeps its unit, like a channel whose read went wrong.
quantity failed(unit u, quantity_error e = quantity_error::invalid_data) {
    quantity q;
    q.unit = u;
    q.set_error(e);
    return q;
}

// The default quantity: what every refusal leaves in the result.
void expect_error_result(const quantity& q) { expect_quantity(q, unit::unknown, x::err(quantity_error::no_data)); }

// Each row runs one formula and expects Celsius out with nothing logged. 77 °F and 298.15 K give
// the same dew point as 25 °C. Below its threshold a formula returns the input temperature:
// humidex under 20 °C, and heat index under 80 °F (about 26.67 °C) or under 40 %RH. 26.7 °C is
// just over 80 °F, so the formula applies and gives 26.6503. Dry air has no dew point and yields
// NaN, while humidex at 0 %RH returns the temperature.
TEST(climate_formulas, dew_point_humidex_and_heat_index) {
    enum formula { dew, humidex, heat };
    struct row {
        std::string name;
        formula f;
        quantity t;
        quantity rh;
        expected want;
    };
    const auto c = [](float v) { return value(unit::celsius, v); };
    const auto rh = [](float v) { return value(unit::relative_humidity, v); };
    const std::vector<row> table{
        {"dew 25/50", dew, c(25), rh(50), x::f(13.8517193589392)},
        {"dew 0/100", dew, c(0), rh(100), x::f(0.0)},
        {"dew -10/80", dew, c(-10), rh(80), x::f(-12.79685, 1e-5)},
        {"dew 77 degF/50", dew, value(unit::fahrenheit, 77), rh(50), x::f(13.8517193589392)},
        {"dew in kelvin", dew, value(unit::kelvin, 298.15F), rh(50), x::f(13.85172, 1e-4)},
        {"dew of dry air", dew, c(25), rh(0), x::nan()},
        {"humidex of dry air", humidex, c(25), rh(0), x::f(25.0)},
        {"humidex 30/70", humidex, c(30), rh(70), x::f(41.203163893201605)},
        {"humidex 20/50", humidex, c(20), rh(50), x::f(20.942141, 1e-5)},
        {"humidex below 20 degC", humidex, c(19.9F), rh(90), x::f(19.9F)},
        {"heat index 30/70", heat, c(30), rh(70), x::f(35.03801755, 1e-5)},
        {"heat index below 80 degF", heat, c(25), rh(50), x::f(25.0)},
        {"heat index just above 80 degF", heat, c(26.7F), rh(40), x::f(26.6503, 1e-4)},
        {"heat index below 40 %RH", heat, c(40), rh(39.9F), x::f(40.0)},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        log_capture log;
        quantity result;
        switch (r.f) {
        case dew: calculate_dew_point(result, r.t, r.rh); break;
        case humidex: calculate_humidex(result, r.t, r.rh); break;
        case heat: calculate_heat_index(result, r.t, r.rh); break;
        }
        expect_quantity(result, unit::celsius, r.want);
        // A successful calculation must log nothing.
        EXPECT_EQ(log.text(), "");
    }
}

TEST(climate_formulas, wrong_units_are_refused) {
    log_capture log;
    // Preset to a valid value to prove that each refusal overwrites it with the default.
    quantity result = value(unit::celsius, 1);
    calculate_dew_point(result, value(unit::unknown, 25), value(unit::relative_humidity, 50));
    expect_error_result(result);
    // The rejected unit is logged as its code in hex.
    EXPECT_EQ(log.count("invalid temperature unit for dew point calculation: FE"), 1U) << log.text();

    result = value(unit::celsius, 1);
    // Percent is not accepted as relative humidity.
    calculate_dew_point(result, value(unit::pascal, 25), value(unit::percent, 50));
    expect_error_result(result);
    EXPECT_EQ(log.count("invalid humidity unit for dew point calculation: 19"), 1U) << log.text();

    calculate_humidex(result, value(unit::celsius, 25), value(unit::percent, 50));
    expect_error_result(result);
    EXPECT_EQ(log.count("invalid humidity unit for humidex calculation: 19"), 1U);

    calculate_heat_index(result, value(unit::lux, 25), value(unit::relative_humidity, 50));
    expect_error_result(result);
    EXPECT_EQ(log.count("invalid temperature unit for heat index calculation: 30"), 1U);
}

// A failed reading keeps its channel's unit; its error code must never be
// taken for a temperature, a humidity or a pressure.
TEST(climate_formulas, error_inputs_give_the_error_result) {
    const auto t = value(unit::celsius, 25);
    const auto rh = value(unit::relative_humidity, 50);
    const auto bad_t = failed(unit::celsius);
    const auto bad_rh = failed(unit::relative_humidity, quantity_error::sensor_error);
    quantity invalid_type = value(unit::celsius, 25);
    // A type outside the enumerators must be handled as an error input too.
    invalid_type.type = static_cast<quantity_type>(7);

    // Each pair fails in a different input, and all three formulas must give the default result
    // for each pair.
    for (const auto& [temperature, humidity] :
         {std::pair{bad_t, rh}, std::pair{t, bad_rh}, std::pair{invalid_type, rh}}) {
        quantity result = value(unit::celsius, 1);
        calculate_dew_point(result, temperature, humidity);
        expect_error_result(result);
        result = value(unit::celsius, 1);
        calculate_humidex(result, temperature, humidity);
        expect_error_result(result);
        result = value(unit::celsius, 1);
        calculate_heat_index(result, temperature, humidity);
        expect_error_result(result);
    }
    quantity result = value(unit::meter, 1);
    calculate_altitude(result, failed(unit::pascal), 101325);
    expect_error_result(result);
    result = value(unit::meter, 1);
    // The adjustment also refuses an altitude reading that carries an error.
    adjust_altitude(result, failed(unit::meter, quantity_error::no_data), 101325, 100000);
    expect_error_result(result);
}

TEST(altitude_formulas, altitude) {
    struct row {
        std::string name;
        quantity pressure;
        double sea_level;
        expected want;
    };
    // Hectopascal input and integer pascals must give the same 110.88 m as a float 100000 Pa, so
    // unit and storage type are normalized before computing.
    const std::vector<row> table{
        {"1000 m", value(unit::pascal, 89874.6F), 101325, x::f(999.99729, 2e-4)},
        {"100 kPa", value(unit::pascal, 100000), 101325, x::f(110.884506, 1e-5)},
        {"hPa input", value(unit::hectopascal, 1000), 101325, x::f(110.884506, 1e-5)},
        {"integer pascals",
         [] {
             quantity q;
             q.unit = unit::pascal;
             q.set_int(100000);
             return q;
         }(),
         101325, x::f(110.884506, 1e-5)},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        quantity result;
        calculate_altitude(result, r.pressure, r.sea_level);
        expect_quantity(result, unit::meter, r.want);
    }

    quantity at_sea_level;
    // At exactly sea-level pressure the result is negative zero, which the signbit check pins
    // down.
    calculate_altitude(at_sea_level, value(unit::pascal, 101325), 101325);
    expect_quantity(at_sea_level, unit::meter, x::f(0.0));
    EXPECT_TRUE(std::signbit(at_sea_level.float_value()));
}

TEST(altitude_formulas, refusals) {
    log_capture log;
    quantity result;
    // A zero sea-level pressure and a negative pressure both give non-finite values, which are
    // refused and logged rather than stored.
    calculate_altitude(result, value(unit::pascal, 100000), 0);
    expect_error_result(result);
    calculate_altitude(result, value(unit::pascal, -5), 101325);
    expect_error_result(result);
    EXPECT_EQ(log.count("altitude calculation produced non-finite result"), 2U);
    calculate_altitude(result, value(unit::celsius, 5), 101325);
    expect_error_result(result);
    EXPECT_EQ(log.count("invalid pressure unit for altitude calculation: 01"), 1U);
}

TEST(altitude_formulas, adjustment) {
    struct row {
        std::string name;
        quantity altitude;
        double reference;
        double sea_level;
        expected want;
    };
    // The result is always in metres: 3280.8398 ft comes back as 1000 m. Equal reference and
    // sea-level pressures leave the altitude unchanged.
    const std::vector<row> table{
        {"higher sea-level pressure", value(unit::meter, 1000), 101325, 102000, x::f(1054.7043, 1e-3)},
        {"same pressure", value(unit::meter, 1000), 101325, 101325, x::f(1000.0, 1e-3)},
        {"from zero", value(unit::meter, 0), 101325, 100000, x::f(-111.162557, 1e-5)},
        {"feet in, metres out", value(unit::foot, 3280.8398F), 101325, 101325, x::f(1000.0, 1e-3)},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        quantity result;
        adjust_altitude(result, r.altitude, r.reference, r.sea_level);
        expect_quantity(result, unit::meter, r.want);
    }

    log_capture log;
    quantity result;
    // 50000 m makes the adjustment non-finite, so it is refused.
    adjust_altitude(result, value(unit::meter, 50000), 101325, 101325);
    expect_error_result(result);
    EXPECT_EQ(log.count("altitude adjustment produced non-finite result"), 1U);
    // A pressure unit is refused as an altitude.
    adjust_altitude(result, value(unit::pascal, 1000), 101325, 101325);
    expect_error_result(result);
    EXPECT_EQ(log.count("invalid unit for altitude adjustment: 09"), 1U);
}

TEST(illuminance_formulas, tsl2561) {
    struct row {
        std::uint32_t c0, c1;
        expected want;
    };
    // Lux falls as the ratio of the second count to the first rises, and reaches 0 at 1300/1000. A
    // zero first count gives 0 rather than an error.
    const std::vector<row> table{
        {1000, 200, x::f(23.886211045078653)},
        {1000, 500, x::f(6.9, 1e-6)},
        {1000, 700, x::f(2.09, 1e-6)},
        {1000, 1000, x::f(0.34, 1e-6)},
        {1000, 1300, x::f(0.0)},
        {0, 500, x::f(0.0)},
        {0, 0, x::f(0.0)},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(testing::Message() << r.c0 << "/" << r.c1);
        log_capture log;
        quantity result;
        calculate_tsl2561_lux(result, counts(r.c0), counts(r.c1));
        expect_quantity(result, unit::lux, r.want);
        EXPECT_EQ(log.text(), "");
    }

    log_capture log;
    quantity result;
    calculate_tsl2561_lux(result, value(unit::lux, 1000), counts(200));
    expect_error_result(result);
    // The message names the role of the misused argument and the unit it got.
    EXPECT_EQ(log.count("invalid ir_visible unit for TSL2561 lux calculation: expected raw unit, got 30 (lx)"), 1U)
        << log.text();
    calculate_tsl2561_lux(result, counts(1000), failed(unit::raw));
    expect_error_result(result);
}

TEST(illuminance_formulas, tsl2568) {
    struct row {
        std::string name;
        std::uint32_t c0, c1, g0, g1;
        expected want;
    };
    // The 16x counts 16000 and 3200 are sixteen times 1000 and 200 and give the same 5.568 lux, so
    // they are scaled back. When the first 16x count reads 65535, the 1x counts are used with the
    // same result. With zero 16x counts the 1x counts give 27.84, five times 5.568 for five times
    // the counts.
    const std::vector<row> table{
        {"16x counts used", 1000, 200, 16000, 3200, x::f(5.568, 1e-5)},
        {"16x saturated, 1x used", 1000, 200, 65535, 3200, x::f(5.568, 1e-5)},
        {"bright: 1x counts", 5000, 1000, 0, 0, x::f(27.84, 1e-4)},
        {"ratio 0.9", 5000, 4500, 0, 0, x::f(0.0)},
    };
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        quantity result;
        calculate_tsl2568_lux(result, counts(r.c0), counts(r.c1), counts(r.g0), counts(r.g1));
        expect_quantity(result, unit::lux, r.want);
    }

    log_capture log;
    quantity result = value(unit::lux, 3);
    // A saturated first 1x count keeps the lux unit and reports saturated, unlike the other
    // refusals, which reset the result to the default.
    calculate_tsl2568_lux(result, counts(65535), counts(100), counts(0), counts(0));
    expect_quantity(result, unit::lux, x::err(quantity_error::saturated));
    EXPECT_EQ(log.count("TSL2568 lux calculation saturated: ch0=65535, ch1=100"), 1U) << log.text();

    calculate_tsl2568_lux(result, counts(1000), counts(200), counts(16000), value(unit::lux, 1));
    expect_error_result(result);
    EXPECT_EQ(log.count("invalid ir_16x unit for TSL2568 lux calculation: expected raw unit, got 30 (lx)"), 1U);

    // An error count in a role that the reading needs gives the error result.
    calculate_tsl2568_lux(result, failed(unit::raw), counts(200), counts(16000), counts(3200));
    expect_error_result(result);
    calculate_tsl2568_lux(result, counts(1000), counts(200), failed(unit::raw), counts(3200));
    expect_error_result(result);
}

} // namespace
