/*
 * Exercises the unit layer: parsing unit text with an optional category hint, rendering units as
 * text and JSON, mapping units to categories, and converting plain values, quantities and points
 * between units. The conversion calls take a quiet flag as their last argument. With it false,
 * each refusal shown logs a warning and leaves the output as it was; with it true, the same
 * refusal logs nothing. A log capture records entries as level|message for exact comparison.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ostrel/protocol/quantity.hpp"
#include "ostrel/protocol/unit.hpp"
#include "ostrel/protocol/unit_conversion.hpp"
#include "ostrel_test/log_capture.hpp"

namespace {

using namespace ostrel::protocol;
using cat = unit_category;

// One parse expectation: the category restricts which units the text may match, and unknown
// searches all groups.
struct parse_case {
    unit_category category;
    std::string text;
    unit expected;
};

// Some spellings match in any case ("MILLIHZ", "mhZ", "rPM"), while others are case-sensitive and
// pick different units: lowercase mhz is millihertz, MHz megahertz, and "KHz" fails under
// frequency. A category limits the search to its own units, so hPa under voltage or Pa under
// temperature gives unknown. Surrounding spaces are not trimmed, although "in Hg" with an inner
// space matches. "%" means percent without a category and relative humidity under that category.
// "default" parses in named categories, but category 11 gives unknown.
TEST(UnitFromString, FollowsGroupOrderAndCaseRules) {
    const parse_case cases[] = {
        {cat::unknown, "mhz", unit::millihertz},
        {cat::unknown, "MHz", unit::megahertz},
        {cat::frequency, "khz", unit::kilohertz},
        {cat::frequency, "KHz", unit::unknown},
        {cat::frequency, "MILLIHZ", unit::millihertz},
        {cat::frequency, "mhZ", unit::millihertz},
        {cat::frequency, "rPM", unit::rpm},
        {cat::frequency, "Hz ", unit::unknown},
        {cat::temperature, "\u00B0C", unit::celsius},
        {cat::temperature, "C", unit::celsius},
        {cat::temperature, "Celsius", unit::celsius},
        {cat::temperature, "degC", unit::unknown},
        {cat::temperature, "\u00B0f", unit::fahrenheit},
        {cat::temperature, "K", unit::kelvin},
        {cat::temperature, "Pa", unit::unknown},
        {cat::pressure, "hPa", unit::hectopascal},
        {cat::voltage, "hPa", unit::unknown},
        {cat::unknown, "hPa", unit::hectopascal},
        {cat::unknown, "PA", unit::pascal},
        {cat::pressure, " pa", unit::unknown},
        {cat::unknown, " pa", unit::unknown},
        {cat::pressure, "in Hg", unit::inch_of_mercury},
        {cat::length, "Default", unit::sensor_default},
        {cat::light_intensity, "SENSOR_DEFAULT", unit::sensor_default},
        {cat::unknown, "default", unit::sensor_default},
        {static_cast<cat>(11), "default", unit::unknown},
        {cat::unknown, "?", unit::unknown},
        {cat::unknown, "unknown", unit::unknown},
        {cat::concentration, "unknown", unit::unknown},
        {cat::unknown, "hex", unit::hex_color},
        {cat::unknown, "(RAW)", unit::raw},
        {cat::pressure, "raw", unit::unknown},
        {cat::unknown, "meters/sec", unit::meter_per_second},
        {cat::unknown, "arbitrary", unit::arbitrary_unit},
        {cat::unknown, "%", unit::percent},
        {cat::relative_humidity, "%", unit::relative_humidity},
        {cat::unknown, "%RH", unit::relative_humidity},
        {cat::relative_humidity, "Relative Humidity", unit::relative_humidity},
        {cat::unknown, "MW", unit::milliwatt},
        {cat::unknown, "MV", unit::millivolt},
        {cat::unknown, "a", unit::ampere},
        {cat::unknown, "at", unit::technical_atmosphere},
        {cat::unknown, "in", unit::inch},
        {cat::length, "\u03BCm", unit::micrometer},
        {cat::concentration, "\u03BCG/M\u00B3", unit::microgram_per_cubic_meter},
        {cat::light_intensity, "\u03BCW/CM\u00B2", unit::microwatt_per_square_centimeter},
        {cat::light_intensity, "\u00B5W/cm\u00B2", unit::unknown}, // micro sign, not Greek mu
        {cat::light_intensity, "uw/cm2", unit::microwatt_per_square_centimeter},
        {cat::concentration, "#/cm^3", unit::particles_per_cubic_centimeter},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unit_from_string(c.category, c.text), c.expected)
            << "category " << static_cast<int>(c.category) << " text '" << c.text << "'";
    }
    // Empty text gives unknown for every category value 0 to 11, including 11, which other rows
    // treat as out of range.
    for (int category = 0; category <= 11; ++category) {
        EXPECT_EQ(unit_from_string(static_cast<cat>(category), ""), unit::unknown);
    }
}

// Arguments are unit, ASCII-only, short form. Humidity differs by form ("%" short, "%RH" ASCII
// long), and celsius keeps "C" in short ASCII. raw renders as "(raw)", while hex_color,
// sensor_default and the cast value 5 all render "?".
TEST(UnitTexts, SymbolsFormsAndCategories) {
    struct text_case {
        unit u;
        bool ascii;
        bool short_form;
        std::string expected;
    };
    const text_case cases[] = {
        {unit::relative_humidity, false, true, "%"},
        {unit::relative_humidity, true, false, "%RH"},
        {unit::celsius, false, true, "\u00B0C"},
        {unit::celsius, true, true, "C"},
        {unit::fahrenheit, true, false, "degF"},
        {unit::microgram_per_cubic_meter, false, false, "\xCE\xBCg/m\xC2\xB3"},
        {unit::microgram_per_cubic_meter, true, true, "ug/m^3"},
        {unit::microwatt_per_square_centimeter, true, false, "uW/cm^2"},
        {unit::micrometer, true, false, "um"},
        {unit::particles_per_cubic_centimeter, true, false, "#/cm^3"},
        {unit::inch_of_mercury, true, true, "inHg"},
        {unit::raw, false, false, "(raw)"},
        {unit::hex_color, false, false, "?"},
        {unit::sensor_default, false, false, "?"},
        {static_cast<unit>(5), false, false, "?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unit_to_string(c.u, c.ascii, c.short_form), c.expected) << static_cast<int>(c.u);
    }
    // Gives the same degree-sign text as the non-ASCII short form, wrapped as a JSON string.
    EXPECT_EQ(unit_to_json(unit::celsius), nlohmann::json("\u00B0C"));

    // These units belong to no category, so unit_category_of reports unknown for them.
    for (const unit u : {unit::meter_per_second, unit::arbitrary_unit, unit::hex_color, unit::unknown,
                         unit::sensor_default, unit::raw, static_cast<unit>(5)}) {
        EXPECT_EQ(unit_category_of(u), cat::unknown) << static_cast<int>(u);
    }
    EXPECT_EQ(unit_category_of(unit::relative_humidity), cat::relative_humidity);
    EXPECT_EQ(unit_category_of(unit::rpm), cat::frequency);
    EXPECT_EQ(category_to_string(cat::light_intensity), "light_intensity");
    EXPECT_EQ(category_to_string(cat::relative_humidity), "relative_humidity");
    // A category value past the named ones prints "invalid_category" instead of failing.
    EXPECT_EQ(category_to_string(static_cast<cat>(11)), "invalid_category");
}

struct value_case {
    double value;
    unit from;
    unit to;
    double expected;
};

// The expected values keep floating-point residue, for example 300 K gives 26.850000000000023 °C,
// and 12 in gives 0.9999999999999998 ft. Other rows trace simply: 25 °C × 9/5 + 32 = 77 °F, 120
// rpm / 60 = 2 Hz, and 1500 ppm = 0.15 %.
TEST(ConvertValue, ReferenceValues) {
    const value_case cases[] = {
        {25, unit::celsius, unit::fahrenheit, 77},
        {77, unit::fahrenheit, unit::celsius, 25},
        {0, unit::kelvin, unit::fahrenheit, -459.67},
        {300, unit::kelvin, unit::celsius, 26.850000000000023},
        {32, unit::fahrenheit, unit::kelvin, 273.15},
        {12, unit::inch, unit::foot, 0.9999999999999998},
        {101325, unit::pascal, unit::psi, 14.695943005992957},
        {1, unit::atmosphere, unit::hectopascal, 1013.25},
        {1, unit::bar, unit::kilopascal, 100},
        {120, unit::rpm, unit::hertz, 2},
        {1, unit::kilohertz, unit::millihertz, 1000000},
        {1500, unit::ppm, unit::percent, 0.15},
        {2, unit::ppb, unit::ppm, 0.002},
        {5, unit::volt, unit::millivolt, 5000},
        {250, unit::milliampere, unit::ampere, 0.25},
        {2, unit::kilowatt, unit::milliwatt, 2000000},
        {3000, unit::milliwatt, unit::watt, 3},
        {1, unit::yard, unit::centimeter, 91.44},
        {7, unit::microgram_per_cubic_meter, unit::microgram_per_cubic_meter, 7},
        {55.5, unit::relative_humidity, unit::relative_humidity, 55.5},
        {12, unit::lux, unit::lux, 12},
    };
    for (const auto& c : cases) {
        double out = -1;
        ASSERT_TRUE(convert_value(out, c.value, c.from, c.to, false))
            << static_cast<int>(c.from) << "->" << static_cast<int>(c.to);
        EXPECT_DOUBLE_EQ(out, c.expected) << static_cast<int>(c.from) << "->" << static_cast<int>(c.to);
    }
    // With the final flag true, the same two residues are compared with exact ==, so that path
    // must give bit-identical results.
    double exact = 0;
    ASSERT_TRUE(convert_value(exact, 300, unit::kelvin, unit::celsius, true));
    EXPECT_EQ(exact, 26.850000000000023);
    ASSERT_TRUE(convert_value(exact, 12, unit::inch, unit::foot, true));
    EXPECT_EQ(exact, 0.9999999999999998);
}

struct refusal_case {
    unit from;
    unit to;
    std::vector<std::string> warnings;
};

// Each refusal runs twice. With the flag false, exactly the listed warning is logged and the
// sentinel 42 survives; with it true, nothing is logged. raw to raw is refused although both units
// are the same, and lux to µW/cm² is refused although both are light-intensity units.
TEST(ConvertValue, RefusalsLogTheirWarningAndLeaveOutput) {
    const refusal_case cases[] = {
        {unit::celsius,
         unit::pascal,
         {"warning|source(temperature) and destination(pressure) categories are not matching"}},
        {unit::raw, unit::raw, {"warning|cannot convert from unknown unit source category(unknown)"}},
        {unit::celsius, unit::sensor_default, {"warning|cannot convert to unknown unit destination category(unknown)"}},
        {unit::ppm,
         unit::microgram_per_cubic_meter,
         {"warning|Invalid concentration conversion: source unit 26 to unknown destination unit 28"}},
        {unit::microgram_per_cubic_meter,
         unit::particles_per_cubic_centimeter,
         {"warning|Invalid concentration conversion: unknown source unit 28 to destination unit 29"}},
        {unit::lux,
         unit::microwatt_per_square_centimeter,
         {"warning|Light intensity conversion not supported between lx and \u03BCW/cm\u00B2 (different "
          "measurement types)"}},
    };
    for (const auto& c : cases) {
        // A fresh capture per case keeps each row's expected entries separate.
        ostrel_test::log_capture log;
        double out = 42;
        EXPECT_FALSE(convert_value(out, 1.0, c.from, c.to, false));
        EXPECT_EQ(out, 42);
        EXPECT_EQ(log.entries(), c.warnings);
        log.clear();
        EXPECT_FALSE(convert_value(out, 1.0, c.from, c.to, true));
        EXPECT_TRUE(log.entries().empty());
    }
}

// Each category converter checks both of its units itself and logs which side failed, with the
// unit's hex number and symbol; unit::unknown shows as "?". The first raw record must carry a
// location marker into the unit implementation.
TEST(ConvertValue, CategoryConvertersCheckTheirOwnUnits) {
    ostrel_test::log_capture log;
    double out = 0;
    EXPECT_FALSE(convert_pressure(out, 1, unit::celsius, unit::pascal, false));
    EXPECT_FALSE(convert_light_intensity(out, 1, unit::lux, unit::pascal, false));
    EXPECT_FALSE(convert_temperature(out, 1, unit::celsius, unit::unknown, false));
    EXPECT_EQ(log.entries(),
              (std::vector<std::string>{
                  "warning|Invalid pressure conversion: source unit 01 (\u00B0C) is not a pressure unit",
                  "warning|Invalid light intensity conversion: destination unit 09 (Pa) is not a light intensity unit",
                  "warning|Invalid temperature conversion: destination unit FE (?) is not a temperature unit",
              }));
    EXPECT_NE(log.raw().at(0).find("[LOC] src/sensors/protocol/src/unit.cpp#L"), std::string::npos);
}

// A ppm quantity stored as an unsigned integer converts to a floating percent: 1500 ppm becomes
// 0.15f and the type switches to floating. Converting to its own unit keeps the integer type and
// value.
TEST(ConvertQuantity, TypesAndPassThrough) {
    quantity counted;
    counted.unit = unit::ppm;
    counted.set_uint(1500);

    const auto percent = convert_quantity(counted, unit::percent, false);
    EXPECT_EQ(percent.type, quantity_type::floating);
    EXPECT_EQ(percent.unit, unit::percent);
    EXPECT_EQ(percent.float_value(), 0.15f);

    const auto same = convert_quantity(counted, unit::ppm, false);
    EXPECT_EQ(same.type, quantity_type::unsigned_integer);
    EXPECT_EQ(same.uint_value(), 1500u);

    const auto kelvin = convert_quantity(quantity::from_float(unit::kelvin, 300.0f), unit::celsius, false);
    // The result is held as a float: 26.85 °C widened back to double reads 26.850000381469727.
    EXPECT_EQ(static_cast<double>(kelvin.float_value()), 26.850000381469727);

    // Opened after the successful conversions so that only the pass-through and refusal cases are
    // observed.
    ostrel_test::log_capture log;
    quantity error;
    error.unit = unit::celsius;
    error.set_error(quantity_error::probe_disconnected);
    for (const auto& q : {error, quantity::from_float(unit::celsius, 1.5f)}) {
        for (const unit target : {unit::unknown, unit::sensor_default}) {
            const auto out = convert_quantity(q, target, false);
            // memcmp compares whole object bytes, so the result must equal the input bit for bit.
            // Both an error quantity and a valid one pass through untouched when the target is
            // unknown or sensor_default.
            EXPECT_EQ(std::memcmp(&out, &q, sizeof q), 0);
        }
    }
    // An error quantity is returned unchanged for a real target too, and the empty log shows this
    // is not reported as a failure.
    const auto refused = convert_quantity(error, unit::fahrenheit, false);
    EXPECT_EQ(std::memcmp(&refused, &error, sizeof error), 0);
    EXPECT_TRUE(log.entries().empty());

    const auto mismatch = quantity::from_float(unit::celsius, 21.5f);
    const auto unchanged = convert_quantity(mismatch, unit::pascal, false);
    EXPECT_EQ(std::memcmp(&unchanged, &mismatch, sizeof mismatch), 0);
    // A category mismatch logs the converter's warning first, then a failure line that describes
    // the quantity by unit number, type and value.
    EXPECT_EQ(log.entries(),
              (std::vector<std::string>{
                  "warning|source(temperature) and destination(pressure) categories are not matching",
                  "warning|failed to convert quantity(quantity: unit(1), type(0) and value(21.5)) to unit(Pa)",
              }));
    log.clear();
    // The quiet flag suppresses both lines.
    convert_quantity(mismatch, unit::pascal, true);
    EXPECT_TRUE(log.entries().empty());
}

TEST(ConvertPoint, BothCoordinatesOrNothing) {
    ostrel_test::log_capture log;
    point out{-1, -1};
    // Both coordinates are converted: 0 and 100 °C become 32 and 212 °F.
    ASSERT_TRUE(convert_point(out, point{0, 100}, unit::celsius, unit::fahrenheit, false));
    EXPECT_DOUBLE_EQ(out.x, 32);
    EXPECT_DOUBLE_EQ(out.y, 212);

    // Humidity points must survive the conversion to the channel's own unit.
    ASSERT_TRUE(convert_point(out, point{40, 42.5}, unit::relative_humidity, unit::relative_humidity, false));
    EXPECT_EQ(out.x, 40);
    EXPECT_EQ(out.y, 42.5);
    EXPECT_TRUE(log.entries().empty());

    // Reset to a sentinel so the checks after the three failures show that neither coordinate was
    // written.
    out = point{-1, -1};
    // A NaN x is refused with a single trace line and no category warning.
    EXPECT_FALSE(convert_point(out, point{std::nan(""), 5}, unit::celsius, unit::fahrenheit, false));
    // The raw source fails on x first; its category warning is followed by a trace naming x and
    // both unit numbers.
    EXPECT_FALSE(convert_point(out, point{1, 2}, unit::raw, unit::raw, false));
    EXPECT_FALSE(convert_point(out, point{-999, 2}, unit::celsius, unit::pascal, false));
    EXPECT_EQ(out.x, -1);
    EXPECT_EQ(out.y, -1);
    // Each trace names only the x value, so a failing call stops at x before any result is
    // written.
    EXPECT_EQ(log.entries(), (std::vector<std::string>{
                                 "trace|unable to convert invalid value",
                                 "warning|cannot convert from unknown unit source category(unknown)",
                                 "trace|failed to convert point x(1) from unit 00 to 00",
                                 "warning|source(temperature) and destination(pressure) categories are not matching",
                                 "trace|failed to convert point x(-999) from unit 01 to 09",
                             }));
    log.clear();
    // The quiet flag also silences point failures, both the warning and the trace.
    EXPECT_FALSE(convert_point(out, point{1, 2}, unit::raw, unit::raw, true));
    EXPECT_TRUE(log.entries().empty());
}

} // namespace
