// Raw bytes of every chip family through convert_raw_value: worked examples,
// boundaries and malformed input (short, null, out of range, disconnected).

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "ostrel/protocol/conversion/conversion.hpp"
#include "ostrel/protocol/conversion/converters.hpp"
#include "test_support.hpp"

namespace {

using namespace ostrel::protocol;
using namespace ostrel::test;
using qe = quantity_error;
using x = expected;

struct raw_case {
    std::string name;
    std::uint16_t chip;
    bytes raw;
    bytes cal;
    unit u;
    expected want;
    std::string message{}; // a log line that must appear; none at all on success when empty
    bool raw_null = false; // pass a null raw pointer with the vector's size
    bool cal_null = false;
    std::optional<std::uint8_t> cal_size{}; // overrides the calibration count
};

void run(const std::vector<raw_case>& cases) {
    static const std::uint8_t placeholder = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_capture log;
        // An empty vector still gets a non-null pointer to the static placeholder byte, so a
        // zero-length case reaches the length check rather than the null check. raw_null alone
        // yields nullptr, while the size passed stays raw.size().
        const std::uint8_t* raw = c.raw_null ? nullptr : (c.raw.empty() ? &placeholder : c.raw.data());
        const std::uint8_t* cal = c.cal_null ? nullptr : (c.cal.empty() ? &placeholder : c.cal.data());
        // Without an override the count is the vector size. An empty cal therefore sends a count
        // of 0 with the non-null placeholder, which is how "no calibration at all" differs from
        // "null calibration".
        const auto cal_size = c.cal_size.value_or(static_cast<std::uint8_t>(c.cal.size()));
        quantity out;
        const bool ok = convert_raw_value(out, c.chip, raw, static_cast<std::uint8_t>(c.raw.size()), cal, cal_size);
        // Every expected kind other than error must return true, so a case that expects a sentinel
        // such as -999 still counts as success.
        EXPECT_EQ(ok, c.want.what != expected::kind::error);
        expect_quantity(out, c.u, c.want);
        // A non-empty message must be counted exactly once in the captured log. When no message is
        // given, a failing case leaves the log unchecked, while a successful case must log nothing
        // at all.
        if (!c.message.empty()) {
            EXPECT_EQ(log.count(c.message), 1U) << log.text();
        } else if (ok) {
            EXPECT_EQ(log.text(), "");
        }
    }
}

// Twelve calibration bytes shared by every pressure case; "eleven calibration bytes" reuses them
// minus the last byte to hit the length check.
const bytes ms5611_prom = hex("BF 9C 3C 90 15 5B F2 5A B8 82 98 6E");

// The cases pin both ends of each chip's scale. Extra trailing bytes are accepted by the humidity
// chip 25, but chip 162 rejects three bytes. "short and null" passes a null pointer with a length
// of 1 and expects the length message, which fixes length-before-null ordering.
TEST(raw_conversion, fixed_point_temperature_and_humidity) {
    // clang-format off
    run({
        {"sht31 t min", 32, hex("00 00"), {}, unit::celsius, x::f(-45.0)},
        {"sht31 t max", 32, hex("FF FF"), {}, unit::celsius, x::f(130.0)},
        {"sht31 t 25", 32, hex("66 66"), {}, unit::celsius, x::f(25.0)},
        {"internal t", 176, hex("66 66"), {}, unit::celsius, x::f(25.0)},
        {"sht31 rh max", 25, hex("FF FF"), {}, unit::relative_humidity, x::f(100.0)},
        {"sht31 rh half", 25, hex("80 00"), {}, unit::relative_humidity, x::f(50.000763, 4e-6)},
        {"sht31 rh extra bytes ignored", 25, hex("80 00 12 34 56"), {}, unit::relative_humidity,
         x::f(50.000763, 4e-6)},
        {"mcp980x -1/16", 0, hex("FF F0"), {}, unit::celsius, x::f(-0.0625)},
        {"mcp980x min", 0, hex("80 00"), {}, unit::celsius, x::f(-128.0)},
        {"mcp980x max", 0, hex("7F F0"), {}, unit::celsius, x::f(127.9375)},
        {"mcp980x 25.25", 0, hex("19 40"), {}, unit::celsius, x::f(25.25)},
        {"mcp980x low nibble dropped", 0, hex("00 0F"), {}, unit::celsius, x::f(0.0)},
        {"cc2 t min", 24, hex("00 00"), {}, unit::celsius, x::f(-40.0)},
        {"cc2 t max", 24, hex("FF FC"), {}, unit::celsius, x::f(124.98993, 1e-5)},
        {"cc2 rh status bits dropped", 23, hex("C0 00"), {}, unit::relative_humidity, x::f(0.0)},
        {"cc2 rh half", 23, hex("E0 00"), {}, unit::relative_humidity, x::f(50.0)},
        {"cc2 rh max", 23, hex("3F FF"), {}, unit::relative_humidity, x::f(99.993896, 1e-5)},
        {"thermocouple -1/16", 28, hex("FF FF"), {}, unit::celsius, x::f(-0.0625)},
        {"thermocouple min", 28, hex("80 00"), {}, unit::celsius, x::f(-2048.0)},
        {"type R finished", 40, hex("01 90"), {}, unit::celsius, x::f(25.0)},
        {"differential -0.5", 162, hex("80 FF"), {}, unit::celsius, x::f(-0.5)},
        {"differential min", 162, hex("00 80"), {}, unit::celsius, x::f(-128.0)},
        {"differential 25.25", 162, hex("40 19"), {}, unit::celsius, x::f(25.25)},
        {"differential needs exactly 2", 162, hex("40 19 00"), {}, unit::celsius, x::err(qe::invalid_data),
         "invalid raw data length: raw(3), expected raw(2)"},
        {"one byte", 32, hex("66"), {}, unit::celsius, x::err(qe::invalid_data),
         "invalid raw data length: raw(1), expected raw(2)"},
        {"one byte humidity keeps unit", 188, hex("66"), {}, unit::relative_humidity, x::err(qe::invalid_data),
         "invalid raw data length: raw(1), expected raw(2)"},
        {"null raw", 24, hex("00 00"), {}, unit::celsius, x::err(qe::invalid_data), "raw_data is null", true},
        {"short and null: length first", 24, hex("00"), {}, unit::celsius, x::err(qe::invalid_data),
         "invalid raw data length: raw(1), expected raw(2)", true},
    });
    // clang-format on
}

// The combined pressure chips 21 and 190 take six raw bytes, and the temperature-only chips 22 and
// 191 take the last three of them. Each needs exactly twelve calibration bytes. The three
// temperature bands give worked pairs where the same three bytes feed both chips. Chip 161 needs
// no calibration and exactly four raw bytes.
TEST(raw_conversion, pressure) {
    // clang-format off
    run({
        {"datasheet pressure", 21, hex("1A A2 8A 3E C1 82"), ms5611_prom, unit::pascal, x::i(100009)},
        {"datasheet temperature", 22, hex("3E C1 82"), ms5611_prom, unit::celsius, x::f(20.07)},
        {"temperature chip 191", 191, hex("3E C1 82"), ms5611_prom, unit::celsius, x::f(20.07)},
        {"below 20 degC: temperature", 22, hex("00 12 7A"), ms5611_prom, unit::celsius, x::f(-0.61)},
        {"below 20 degC: pressure", 190, hex("1A A2 8A 00 12 7A"), ms5611_prom, unit::pascal, x::i(95989)},
        {"below -15 degC: temperature", 22, hex("C0 CF 6A"), ms5611_prom, unit::celsius, x::f(-44.30)},
        {"below -15 degC: pressure", 21, hex("1A A2 8A C0 CF 6A"), ms5611_prom, unit::pascal, x::i(85696)},
        {"five raw bytes", 21, hex("1A A2 8A 3E C1"), ms5611_prom, unit::pascal, x::err(qe::invalid_data),
         "invalid raw or calibration data length: raw(5) cal(12), expected raw(6) cal(12)"},
        {"eleven calibration bytes", 22, hex("3E C1 82"), bytes(ms5611_prom.begin(), ms5611_prom.end() - 1),
         unit::celsius, x::err(qe::invalid_data),
         "invalid raw or calibration data length: raw(3) cal(11), expected raw(3) cal(12)"},
        {"no calibration at all", 21, hex("1A A2 8A 3E C1 82"), {}, unit::pascal, x::err(qe::invalid_data),
         "expected raw(6) cal(12)"},
        {"null calibration", 21, hex("1A A2 8A 3E C1 82"), ms5611_prom, unit::pascal, x::err(qe::invalid_data),
         "cal_data is null", false, true},
        {"differential full span", 161, hex("73 33 01 00"), {}, unit::pascal, x::f(248.83832, 2e-5)},
        {"differential zero", 161, hex("00 00 01 19"), {}, unit::pascal, x::f(0.0)},
        {"differential negative", 161, hex("C6 66 05 00"), {}, unit::pascal, x::f(-622.11688, 5e-5)},
        {"differential needs exactly 4", 161, hex("73 33 01 00 00"), {}, unit::pascal, x::err(qe::invalid_data),
         "invalid raw data length: raw(5), expected raw(4)"},
    });
    // clang-format on
}

// Chip 65 rejects a zero first byte as an invalid flag, while chip 66 accepts any first byte and
// never reads byte 3. The float chips pass NaN and infinities through as successful values and
// ignore bytes past the fourth.
TEST(raw_conversion, gas_and_particulate_matter) {
    // clang-format off
    run({
        {"tvoc", 65, hex("01 01 F4 00"), {}, unit::ppb, x::u(500)},
        {"tvoc invalid flag", 65, hex("00 01 F4 00"), {}, unit::ppb, x::err(qe::invalid_data),
         "invalid data flag in raw data"},
        {"tvoc three bytes", 65, hex("01 01 F4"), {}, unit::ppb, x::err(qe::invalid_data),
         "invalid raw data length: raw(3), expected raw(4)"},
        {"eco2 any flag", 66, hex("80 FF FF 00"), {}, unit::ppm, x::u(65535)},
        {"eco2 byte 3 unread", 66, hex("80 FF FF 7A"), {}, unit::ppm, x::u(65535)},
        {"scd30 co2", 71, hex("43 C8 00 00"), {}, unit::ppm, x::f(400.0)},
        {"scd30 co2 second id", 74, hex("43 C8 00 00"), {}, unit::ppm, x::f(400.0)},
        {"scd30 temperature", 72, hex("41 C8 00 00"), {}, unit::celsius, x::f(25.0)},
        {"scd30 humidity", 73, hex("42 48 00 00"), {}, unit::relative_humidity, x::f(50.0)},
        {"particle size negative", 89, hex("C1 20 00 00"), {}, unit::micrometer, x::f(-10.0)},
        {"mass concentration NaN passes", 80, hex("7F C0 00 00"), {}, unit::microgram_per_cubic_meter, x::nan()},
        {"mass concentration -inf passes", 83, hex("FF 80 00 00"), {}, unit::microgram_per_cubic_meter,
         x::f(-std::numeric_limits<double>::infinity())},
        {"number concentration five bytes", 86, hex("41 C8 00 00 FF"), {}, unit::particles_per_cubic_centimeter,
         x::f(25.0)},
        {"number concentration three bytes", 84, hex("41 C8 00"), {}, unit::particles_per_cubic_centimeter,
         x::err(qe::invalid_data), "invalid raw data length: raw(3), expected raw(4)"},
        {"null raw", 72, hex("41 C8 00 00"), {}, unit::celsius, x::err(qe::invalid_data), "raw_data is null", true},
    });
    // clang-format on
}

// Chip 18 accepts a calibration count of 0 or 2 but not 1, and a null calibration pointer fails
// even with a count of 0. A resistance below the table yields the -999 sentinel as a success.
// "2-wire current index 15" sends byte 0xFF and reports index 15, so only the low four bits reach
// the range check, which rejects 10 and above. Zero excitation current, or an open element, ends
// in "no finite temperature".
TEST(raw_conversion, resistance_thermometers) {
    // clang-format off
    run({
        {"pt100 100 ohm", 18, hex("00 32 00 00 00 00"), hex("00 00"), unit::celsius, x::f(0.0)},
        {"pt100 no correction bytes", 18, hex("00 32 00 00 00 00"), {}, unit::celsius, x::f(0.0)},
        {"pt100 high bits ignored", 18, hex("FC 32 00 00 00 00"), hex("00 00"), unit::celsius, x::f(0.0)},
        {"pt100 84 ohm", 18, hex("00 32 00 00 10 00"), {}, unit::celsius, x::f(-40.6855, 1e-4)},
        {"pt100 corrected current", 18, hex("00 32 00 00 00 00"), hex("64 00"), unit::celsius,
         x::f(-2.5326, 1e-4)},
        {"pt100 one calibration byte", 18, hex("00 32 00 00 00 00"), hex("00"), unit::celsius,
         x::err(qe::invalid_data), "invalid cal data length: cal(1), expected cal(2)"},
        {"pt100 null calibration", 18, hex("00 32 00 00 00 00"), {}, unit::celsius, x::err(qe::invalid_data),
         "cal_data is null", false, true},
        {"pt100 below the grid", 18, hex("00 00 00 03 FF FF"), {}, unit::celsius, x::f(-999.0)},
        {"pt100 five raw bytes", 18, hex("00 32 00 00 00"), {}, unit::celsius, x::err(qe::invalid_data),
         "invalid raw data length: raw(5), expected raw(6)"},
        {"pt100 zero excitation current", 18, hex("00 32 00 00 00 00"), hex("F0 D8"), unit::celsius,
         x::err(qe::invalid_data), "no finite temperature"},
        {"3-wire 400 ohm reference", 52, hex("20 00 00 01 90 00 00 00"), {}, unit::celsius, x::f(0.0)},
        {"3-wire 800 ohm reference gain 2", 184, hex("20 00 00 03 20 10 00 00"), {}, unit::celsius, x::f(0.0)},
        {"3-wire closed form", 52, hex("2C 51 EB 01 90 00 00 00"), {}, unit::celsius, x::f(100.0004, 1e-4)},
        {"3-wire seven bytes", 52, hex("2C 51 EB 01 90 00 00"), {}, unit::celsius, x::err(qe::invalid_data),
         "invalid raw data length: raw(7), expected raw(8)"},
        {"3-wire open element", 52, hex("7F FF FF 03 E8 00 00 00"), {}, unit::celsius, x::err(qe::invalid_data),
         "no finite temperature"},
        {"2-wire 1000 uA", 53, hex("05 1E B8 00 00 07"), {}, unit::celsius, x::f(-0.00025, 2e-5)},
        {"2-wire current index 10", 53, hex("05 1E B8 00 00 0A"), {}, unit::celsius, x::err(qe::invalid_data),
         "invalid iref index: 10, expected < 10"},
        {"2-wire current index 15", 53, hex("05 1E B8 00 00 FF"), {}, unit::celsius, x::err(qe::invalid_data),
         "invalid iref index: 15, expected < 10"},
        {"2-wire zero current", 53, hex("05 1E B8 00 00 00"), {}, unit::celsius, x::err(qe::invalid_data),
         "no finite temperature"},
        {"2-wire zero current and code", 53, hex("00 00 00 00 00 00"), {}, unit::celsius, x::err(qe::invalid_data),
         "no finite temperature"},
        {"pt1000 1000 ohm", 54, hex("20 00 00 0F A0 00 00 00"), {}, unit::celsius, x::f(0.0)},
        {"pt1000 1385 ohm", 54, hex("2C 51 EB 0F A0 00 00 00"), {}, unit::celsius, x::f(100.0004, 1e-4)},
    });
    // clang-format on
}

// Exact equality is used at 100 ohm and for the -999 sentinel, because the sentinel must come back
// bit for bit. The remaining points are tolerance checks along the curve.
TEST(raw_conversion, pt100_temperature_function) {
    EXPECT_EQ(pt100_temperature(100.0), 0.0);
    EXPECT_NEAR(pt100_temperature(18.52), -199.94, 0.01);
    EXPECT_NEAR(pt100_temperature(60.26), -99.986, 0.001);
    EXPECT_NEAR(pt100_temperature(0.0), -241.905, 0.001);
    EXPECT_NEAR(pt100_temperature(138.5), 100.0, 0.01);
    // NaN and negative resistance both fall outside the table and map to the same -999 sentinel
    // instead of propagating.
    EXPECT_EQ(pt100_temperature(std::nan("")), -999.0);
    EXPECT_EQ(pt100_temperature(-20.0), -999.0);
    // pt1000 is checked as pt100 at one tenth of the resistance: 600 ohm must give the same
    // temperature as 60 ohm.
    EXPECT_NEAR(pt1000_temperature(600.0), pt100_temperature(60.0), 1e-9);
}

// A fifteen-byte type K record whose thermocouple result is near 100 degC. The cases below treat
// byte 6 as the current index, bytes 1–3 and 7–8 as the cold-junction fields, bytes 10–12 as the
// voltage and byte 14 as status.
const bytes k_record = hex("00 05 9E 51 00 00 07 00 00 00 05 12 7E 50 00");

// Takes the record by value and returns the modified copy, so the shared k_record stays untouched.
// For example, with(k_record, 14, 0x04) changes only the status byte.
bytes with(bytes record, std::size_t index, std::uint8_t value) {
    record[index] = value;
    return record;
}

// Overwrites the record starting at index 1 with the code bytes and starting at index 7 with the
// correction bytes; callers pass three and two bytes respectively.
bytes with_cold_junction(bytes record, const std::string& code, const std::string& correction) {
    const auto c = hex(code);
    const auto k = hex(correction);
    std::copy(c.begin(), c.end(), record.begin() + 1);
    std::copy(k.begin(), k.end(), record.begin() + 7);
    return record;
}

TEST(raw_conversion, thermocouples) {
    // Replaces the three voltage bytes 10–12, leaving the cold junction unchanged, so only the
    // sign of the measured voltage differs from the 100 degC case.
    const bytes negated = [] {
        auto r = k_record;
        r[10] = 0xFA, r[11] = 0xED, r[12] = 0x82;
        return r;
    }();
    // The first nine bytes are the whole record for chip 55, which reports only the cold-junction
    // temperature (25.0028 degC here).
    const bytes cold_9 = bytes(k_record.begin(), k_record.begin() + 9);
    // clang-format off
    run({
        {"type K 100 degC", 56, k_record, {}, unit::celsius, x::f(99.968, 0.002)},
        {"type K negative voltage", 56, negated, {}, unit::celsius, x::f(-55.80, 0.01)},
        {"probe disconnected bit 2", 56, with(k_record, 14, 0x04), {}, unit::celsius,
         x::err(qe::probe_disconnected), "probe disconnected"},
        {"probe disconnected bit 5", 60, with(k_record, 14, 0x20), {}, unit::celsius,
         x::err(qe::probe_disconnected), "probe disconnected"},
        {"status bits outside the mask", 56, with(k_record, 14, 0xC3), {}, unit::celsius, x::f(99.968, 0.002)},
        {"cold junction below the grid", 57, with_cold_junction(k_record, "00 00 00", "80 00"), {}, unit::celsius,
         x::err(qe::sensor_error), "sensor error: cold_temp=-999"},
        {"cold junction too cold", 58, with_cold_junction(k_record, "05 9E 51", "80 00"), {}, unit::celsius,
         x::err(qe::sensor_error), "sensor error: cold_temp=-58.39"},
        {"cold junction current index 10", 56, with(k_record, 6, 0x0A), {}, unit::celsius, x::err(qe::sensor_error),
         "invalid iref index: 10, expected < 10"},
        {"cold junction current index 15", 59, with(k_record, 6, 0xFF), {}, unit::celsius, x::err(qe::sensor_error),
         "invalid iref index: 15, expected < 10"},
        {"cold junction zero current", 56, with(k_record, 6, 0x00), {}, unit::celsius, x::err(qe::sensor_error),
         "sensor error: cold_temp="},
        {"cold junction open element", 56, with_cold_junction(k_record, "7F FF FF", "7F FF"), {}, unit::celsius,
         x::err(qe::sensor_error), "sensor error: cold_temp="},
        {"beyond type T range", 60, with(with(k_record, 10, 0x7F), 13, 0x00), {}, unit::celsius,
         x::err(qe::out_of_range), "temperature out of range: "},
        {"fourteen bytes", 56, bytes(k_record.begin(), k_record.end() - 1), {}, unit::celsius,
         x::err(qe::invalid_data), "invalid raw data length: raw(14), expected raw(15)"},
        {"null record", 56, k_record, {}, unit::celsius, x::err(qe::invalid_data), "raw_data is null", true},
        {"cold junction alone", 55, cold_9, {}, unit::celsius, x::f(25.0028, 1e-4)},
        {"cold junction alone below the grid", 55, with_cold_junction(cold_9, "00 00 00", "80 00"), {},
         unit::celsius, x::err(qe::out_of_range), "temperature out of range: -999"},
        {"cold junction alone too cold", 55, with_cold_junction(cold_9, "05 9E 51", "80 00"), {}, unit::celsius,
         x::err(qe::out_of_range), "temperature out of range: -58.39"},
        {"cold junction alone current index 12", 55, with(cold_9, 6, 0x0C), {}, unit::celsius,
         x::err(qe::invalid_data), "invalid iref index: 12, expected < 10"},
        {"cold junction alone zero current", 55, with(cold_9, 6, 0x00), {}, unit::celsius, x::err(qe::out_of_range),
         "temperature out of range: "},
        {"cold junction eight bytes", 55, bytes(k_record.begin(), k_record.begin() + 8), {}, unit::celsius,
         x::err(qe::invalid_data), "invalid raw data length: raw(8), expected raw(9)"},
    });
    // clang-format on
}

// For chips 41 and 46 the success log line with gain, integration time, steps and minstep is
// required, not forbidden. Gain and integration code 0 map to gain 2 and it 8. Worked values: "34
// 12" gives 4660 (0x1234), and "01 02 03" gives 197121 (0x030201), so the multi-byte counts are
// little-endian.
TEST(raw_conversion, light_sensors) {
    // clang-format off
    run({
        {"ambient finest", 41, hex("E8 03 01 03"), {}, unit::lux, x::f(1000 * 0.0042F),
         "gain: 1, it: 1, steps: 1000, minstep: 0.0042 and value: 4.2"},
        {"ambient coarsest", 46, hex("E8 03 02 0C"), {}, unit::lux, x::f(2150.3999, 1e-4),
         "gain: 16, it: 32, steps: 1000, minstep: 0.0042 and value: 2150.4"},
        {"ambient codes 0", 41, hex("E8 03 00 00"), {}, unit::lux, x::f(67.199997, 1e-5),
         "gain: 2, it: 8, steps: 1000, minstep: 0.0042 and value: 67.2"},
        {"ambient gain code 4", 41, hex("E8 03 04 03"), {}, unit::lux, x::err(qe::invalid_data),
         "invalid gain factor data"},
        {"ambient integration code 5", 41, hex("E8 03 01 05"), {}, unit::lux, x::err(qe::invalid_data),
         "invalid it factor data"},
        {"ambient integration code 13", 41, hex("E8 03 01 0D"), {}, unit::lux, x::err(qe::invalid_data),
         "invalid it factor data"},
        {"ambient three bytes", 41, hex("E8 03 01"), {}, unit::lux, x::err(qe::invalid_data),
         "invalid raw data length: raw(3), expected raw(4)"},
        {"uva", 42, hex("64 00"), {}, unit::microwatt_per_square_centimeter, x::f(93.0)},
        {"uvb", 43, hex("64 00"), {}, unit::microwatt_per_square_centimeter, x::f(210.0)},
        {"white", 47, hex("34 12"), {}, unit::arbitrary_unit, x::u(4660)},
        {"colour", 69, hex("01 02 03"), {}, unit::arbitrary_unit, x::u(197121)},
        {"colour two bytes", 70, hex("01 02"), {}, unit::arbitrary_unit, x::err(qe::invalid_data),
         "invalid raw data length: raw(2), expected raw(3)"},
        {"tsl2561", 5, hex("34 12"), {}, unit::raw, x::u(4660)},
        {"tsl2568", 14, hex("34 12 FF"), {}, unit::raw, x::u(4660)},
        {"tsl2568 one byte", 11, hex("34"), {}, unit::raw, x::err(qe::invalid_data),
         "invalid raw data length: raw(1), expected raw(2)"},
    });
    // clang-format on
}

// When both the gain code (4) and the integration code (5) are invalid, only the gain message may
// appear. The gain check must therefore run first and stop the conversion.
TEST(raw_conversion, ambient_light_checks_gain_before_integration_time) {
    log_capture log;
    quantity out;
    const auto both_bad = hex("E8 03 04 05");
    ASSERT_FALSE(convert_raw_value(out, 41, both_bad.data(), 4, nullptr, 0));
    EXPECT_EQ(log.count("invalid gain factor data"), 1U);
    EXPECT_EQ(log.count("invalid it factor data"), 0U);
}

TEST(raw_conversion, co2_and_compensation_factors) {
    // The calibration block is four little-endian floats, sixteen bytes, matching the cal(16) in
    // the length message. Coefficients 0, 1, 0, 0 give a factor of 1.0 at every accepted pressure.
    const bytes identity = cat({le_float(0), le_float(1.0F), le_float(0), le_float(0)});
    const bytes quadratic = cat({le_float(0), hex("00 00 00 3F"), hex("0A D7 23 3C"), hex("17 B7 D1 38")});
    const bytes infinite = cat(
        {le_float(0), le_float(std::numeric_limits<float>::infinity()), le_float(0), le_float(0)});
    // A 3e38 coefficient pushes the computed factor past float range, and that overflow is
    // reported as no_data, not out_of_range.
    const bytes huge = cat({le_float(0), le_float(0), le_float(0), le_float(3e38F)});
    // clang-format off
    run({
        {"co2 0.4 percent", 106, hex("01 0F A0 00 01"), {}, unit::percent, x::f(0.4)},
        {"co2 multiplier 10", 90, hex("01 0F A0 00 0A"), {}, unit::percent, x::f(4.0)},
        {"co2 largest product", 91, hex("01 FF FF FF FF"), {}, unit::percent, x::f(429483.625)},
        {"co2 status 0", 107, hex("00 0F A0 00 01"), {}, unit::percent, x::err(qe::sensor_error),
         "sensor error: invalid status"},
        {"co2 status 2", 106, hex("02 0F A0 00 01"), {}, unit::percent, x::err(qe::sensor_error),
         "sensor error: invalid status"},
        {"co2 multiplier 0", 106, hex("01 0F A0 00 00"), {}, unit::percent, x::err(qe::sensor_error),
         "sensor error: invalid multiplier"},
        {"co2 both faults", 106, hex("00 0F A0 00 00"), {}, unit::percent, x::err(qe::sensor_error),
         "sensor error: invalid status"},
        {"co2 four bytes", 106, hex("01 0F A0 00"), {}, unit::percent, x::err(qe::invalid_data),
         "invalid raw data length: raw(4), expected raw(5)"},
        {"pressure factor identity", 108, hex("80 E6 C5 47"), identity, unit::arbitrary_unit, x::f(1.0)},
        {"temperature factor quadratic", 109, hex("00 00 C8 41"), quadratic, unit::arbitrary_unit,
         x::f(0.8125, 1e-6)},
        {"pressure factor lowest", 108, le_float(90000.0F), identity, unit::arbitrary_unit, x::f(1.0)},
        {"pressure factor highest", 108, le_float(115000.0F), identity, unit::arbitrary_unit, x::f(1.0)},
        {"pressure factor too low", 108, le_float(89999.0F), identity, unit::arbitrary_unit,
         x::err(qe::out_of_range)},
        {"pressure factor too high", 108, le_float(115001.0F), identity, unit::arbitrary_unit,
         x::err(qe::out_of_range)},
        {"temperature factor negative", 109, le_float(-0.5F), identity, unit::arbitrary_unit,
         x::err(qe::out_of_range)},
        {"humidity factor NaN reading", 110, le_float(std::nanf("")), identity, unit::arbitrary_unit,
         x::err(qe::no_data)},
        {"infinite coefficient", 110, le_float(50.0F), infinite, unit::arbitrary_unit, x::err(qe::no_data)},
        {"result overflows", 108, le_float(100000.0F), huge, unit::arbitrary_unit, x::err(qe::no_data)},
        {"three raw bytes", 108, hex("80 E6 C5"), identity, unit::arbitrary_unit, x::err(qe::invalid_data),
         "invalid raw or calibration data length: raw(3) cal(16), expected raw(4) cal(16)"},
        {"null calibration", 109, hex("00 00 C8 41"), identity, unit::arbitrary_unit, x::err(qe::invalid_data),
         "cal_data is null", false, true},
    });
    // clang-format on
}

// Every chip id with a converter writes its unit even when the bytes are missing.
TEST(raw_conversion, dispatch_covers_every_supported_chip_with_its_unit) {
    // Groups chip ids by the unit their converter must write, so a chip that moves to another unit
    // fails here.
    struct row {
        std::vector<std::uint16_t> chips;
        unit u;
    };
    const std::vector<row> table{
        {{0,   22, 24,  28, 29, 33, 34, 35, 36, 37, 38, 39, 40,  32, 176,
          189, 52, 184, 53, 54, 55, 56, 57, 58, 59, 60, 72, 162, 18, 191},
         unit::celsius},
        {{5, 6, 9, 10, 11, 12, 13, 14}, unit::raw},
        {{21, 190, 161}, unit::pascal},
        {{23, 25, 177, 188, 73}, unit::relative_humidity},
        {{41, 46}, unit::lux},
        {{42, 43}, unit::microwatt_per_square_centimeter},
        {{47, 67, 68, 69, 70, 108, 109, 110}, unit::arbitrary_unit},
        {{65}, unit::ppb},
        {{66, 71, 74}, unit::ppm},
        {{80, 81, 82, 83}, unit::microgram_per_cubic_meter},
        {{84, 85, 86, 87, 88}, unit::particles_per_cubic_centimeter},
        {{89}, unit::micrometer},
        {{90, 91, 106, 107}, unit::percent},
    };
    // The single byte gives both pointers a non-null value while every count is 0. Each converter
    // therefore fails on length, which is reported as invalid_data, and must still have set its
    // unit.
    const std::uint8_t byte = 0;
    for (const auto& r : table) {
        for (const auto chip : r.chips) {
            SCOPED_TRACE(chip);
            quantity out;
            EXPECT_FALSE(convert_raw_value(out, chip, &byte, 0, &byte, 0));
            expect_quantity(out, r.u, x::err(qe::invalid_data));
        }
    }
}

TEST(raw_conversion, chips_without_converter_leave_the_output_alone) {
    // Ids that must return false without writing the output or logging, including values past the
    // one-byte range (256, 265, 65535).
    const std::vector<std::uint16_t> unsupported{1,   2,   3,   4,   7,   8,   15,  16,  17,  19,  20,   26,  27,
                                                 44,  45,  48,  49,  50,  51,  61,  62,  63,  64,  128,  133, 144,
                                                 149, 160, 178, 179, 192, 253, 254, 255, 256, 265, 65535};
    // Fifteen bytes for both raw and calibration, enough for any converter's length check, so
    // rejection can only come from the chip id itself.
    const auto raw = hex("01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
    for (const auto chip : unsupported) {
        SCOPED_TRACE(chip);
        log_capture log;
        // The output is preset to kelvin and 12.5 so that any write by the dispatcher shows up as
        // a changed unit or value.
        auto out = quantity::from_float(unit::kelvin, 12.5F);
        EXPECT_FALSE(convert_raw_value(out, chip, raw.data(), static_cast<std::uint8_t>(raw.size()), raw.data(),
                                       static_cast<std::uint8_t>(raw.size())));
        expect_quantity(out, unit::kelvin, x::f(12.5));
        EXPECT_EQ(log.text(), "");
    }
}

} // namespace
