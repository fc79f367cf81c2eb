/*
 * Checks the protocol value types: the packed six-byte quantity, its number, text and JSON forms,
 * UTC timestamp text, calibration points and their JSON and device-block forms, and user
 * calibration coefficients and how they are applied. Each TEST builds values directly and compares
 * them with literal expectations. Tests that expect warnings, or expect none, hold an
 * ostrel_test::log_capture for their whole body and read its entries. Time-zone-dependent
 * formatting is pinned by the scoped time_zone helper, which changes the process-wide TZ and
 * restores it on destruction.
 */
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "ostrel/gateway/vault/timestamp.hpp"
#include "ostrel/protocol/calibration.hpp"
#include "ostrel/protocol/point.hpp"
#include "ostrel/protocol/quantity.hpp"
#include "ostrel_test/log_capture.hpp"

namespace {

using namespace ostrel::protocol;
using ostrel::gateway::vault::json::format_timestamp;
using std::chrono::system_clock;

// Quiet NaN marks a missing coordinate in points; several checks below rely on isnan rather than
// ==, since NaN never compares equal.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// Copies the raw object bytes so tests can compare exact wire layout and check that a
// passed-through quantity is bit-identical; the static_assert in the first test pins sizeof to the
// array length of 6.
std::array<std::uint8_t, 6> bytes_of(const quantity& q) {
    std::array<std::uint8_t, 6> out{};
    std::memcpy(out.data(), &q, sizeof q);
    return out;
}

// Builds a time point a whole number of milliseconds from the system_clock epoch; negative values
// give instants before it.
system_clock::time_point at_millis(std::int64_t ms) { return system_clock::time_point{std::chrono::milliseconds(ms)}; }

// Sets TZ for the scope, so local-time formatting would show.
class time_zone {
public:
    // getenv's pointer may be invalidated by the following setenv, so the old value is copied into
    // a std::string first.
    explicit time_zone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            previous = old;
            had = true;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Restores TZ to exactly its earlier state: re-set when it existed, removed when it did not,
    // then tzset so later local-time calls see the change.
    ~time_zone() {
        if (had) {
            ::setenv("TZ", previous.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Copy of the TZ value found at construction; meaningful only when had is true.
    std::string previous;
    // Tells an absent TZ apart from one set to an empty string, which need different restore
    // calls.
    bool had{false};
};

TEST(Quantity, PackedLayoutByteByByte) {
    // Alignment 1 is what lets quantities be packed back to back in arrays and buffers without
    // padding.
    static_assert(sizeof(quantity) == 6 && alignof(quantity) == 1);
    // A default-constructed quantity has a fixed, non-zero byte pattern, so it is not the same as
    // zeroed memory.
    EXPECT_EQ(bytes_of(quantity{}), (std::array<std::uint8_t, 6>{0xFE, 0x03, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(bytes_of(quantity::from_float(unit::celsius, 1.0f)),
              (std::array<std::uint8_t, 6>{0x01, 0x00, 0x00, 0x00, 0x80, 0x3F}));
    // set_int fixes the type tag as well as the value bytes, so the byte check covers both the tag
    // and two's-complement storage.
    quantity q;
    q.unit = unit::pascal;
    q.set_int(-2);
    EXPECT_EQ(bytes_of(q), (std::array<std::uint8_t, 6>{0x09, 0x02, 0xFE, 0xFF, 0xFF, 0xFF}));

    // Quantities in a vector sit at odd offsets; values still read back intact.
    std::array<quantity, 3> row{quantity::from_float(unit::kelvin, 1.25f), quantity::from_float(unit::bar, -3.5f),
                                quantity::from_float(unit::psi, 7.75f)};
    // Element 1 starts at byte offset 6, so its float is read from a location that is not
    // four-byte aligned.
    EXPECT_EQ(row[1].float_value(), -3.5f);
    // 4000000000 exceeds INT32_MAX, so it only round-trips through the unsigned accessor.
    row[2].set_uint(4000000000u);
    EXPECT_EQ(row[2].uint_value(), 4000000000u);
}

TEST(Quantity, ValueAndText) {
    quantity u;
    u.unit = unit::ppm;
    u.set_uint(4294967295u);
    // The all-ones unsigned value widens to 4294967295.0, which a double holds exactly.
    EXPECT_EQ(quantity_value(u), 4294967295.0);
    // Copying and changing only the type tag reinterprets the same four bytes, so all-ones read as
    // signed gives -1.
    quantity s = u;
    s.type = quantity_type::signed_integer;
    EXPECT_EQ(quantity_value(s), -1.0);
    quantity e;
    e.set_error(quantity_error::probe_disconnected);
    // An error quantity's numeric value is its error code converted to double.
    EXPECT_EQ(quantity_value(e), 4.0);
    quantity bad = e;
    // Type tag 4 is outside the tags exercised here; quantity_value gives NaN for it rather than
    // failing.
    bad.type = static_cast<quantity_type>(4);
    EXPECT_TRUE(std::isnan(quantity_value(bad)));

    // The text form prints unit and type as raw numbers, not names.
    EXPECT_EQ(quantity_to_string(quantity{}), "quantity: unit(254), type(3) and value(1)");
    EXPECT_EQ(quantity_to_string(quantity::from_float(unit::celsius, 21.3f)),
              "quantity: unit(1), type(0) and value(21.3)");
    EXPECT_EQ(quantity_to_string(quantity::from_float(unit::celsius, std::nanf(""))),
              "quantity: unit(1), type(0) and value(nan)");
    EXPECT_EQ(quantity_to_string(u), "quantity: unit(26), type(1) and value(4294967295)");
    EXPECT_EQ(quantity_to_string(s), "quantity: unit(26), type(2) and value(-1)");
    // An unknown type tag collapses the whole text to "unknown" instead of the usual three-part
    // form.
    EXPECT_EQ(quantity_to_string(bad), "unknown");
}

TEST(Quantity, JsonForms) {
    // One fixed instant is reused for every case, so each expected string only differs in the
    // stamp-free parts.
    const auto t = at_millis(1714566896789);
    struct json_case {
        quantity q;
        std::string expected;
    };
    quantity u;
    u.unit = unit::ppm;
    u.set_uint(4294967295u);
    quantity s;
    s.unit = unit::pascal;
    s.set_int(-7);
    // Builds a celsius error quantity from a raw code, allowing codes outside the named
    // enumerators.
    auto error = [](std::int32_t code) {
        quantity q;
        q.unit = unit::celsius;
        q.set_error(static_cast<quantity_error>(code));
        return q;
    };
    // Starts from a valid float so only the bad type tag differs from an ordinary reading.
    quantity bad = quantity::from_float(unit::celsius, 1.0f);
    bad.type = static_cast<quantity_type>(4);
    // dump() prints object keys in sorted order (nlohmann::json objects default to std::map), so
    // every expected string orders error, magnitude, timestamp and unit alphabetically.
    const std::string stamp = R"("timestamp":"2024-05-01T12:34:56.789Z")";
    // 21.3f widened to double shows its float rounding (21.299999237060547), whole floats keep a
    // ".0", NaN and infinity become null, and codes 0, 8 and -3 all fall to "Undefined Error"
    // while -2, -1 and 7 have their own text.
    const json_case cases[] = {
        {quantity{}, R"({"error":"No Data","magnitude":null,)" + stamp + R"(,"unit":"?"})"},
        {quantity::from_float(unit::celsius, 21.3f),
         R"({"magnitude":21.299999237060547,)" + stamp + R"(,"unit":"°C"})"},
        {quantity::from_float(unit::celsius, 20.0f), R"({"magnitude":20.0,)" + stamp + R"(,"unit":"°C"})"},
        {quantity::from_float(unit::celsius, std::nanf("")), R"({"magnitude":null,)" + stamp + R"(,"unit":"°C"})"},
        {quantity::from_float(unit::lux, INFINITY), R"({"magnitude":null,)" + stamp + R"(,"unit":"lx"})"},
        {u, R"({"magnitude":4294967295,)" + stamp + R"(,"unit":"ppm"})"},
        {s, R"({"magnitude":-7,)" + stamp + R"(,"unit":"Pa"})"},
        {error(0), R"({"error":"Undefined Error","magnitude":null,)" + stamp + R"(,"unit":"°C"})"},
        {error(8), R"({"error":"Undefined Error","magnitude":null,)" + stamp + R"(,"unit":"°C"})"},
        {error(-3), R"({"error":"Undefined Error","magnitude":null,)" + stamp + R"(,"unit":"°C"})"},
        {error(-2), R"({"error":"Tick","magnitude":null,)" + stamp + R"(,"unit":"°C"})"},
        {error(-1), R"({"error":"Unknown Chip","magnitude":null,)" + stamp + R"(,"unit":"°C"})"},
        {error(7), R"({"error":"Sensor Shorted","magnitude":null,)" + stamp + R"(,"unit":"°C"})"},
        {bad, R"({"error":"unknown quantity type","magnitude":null,)" + stamp + R"(,"unit":"°C"})"},
    };
    for (const auto& c : cases) {
        // Compared as dumped text, not parsed JSON, so number formatting and key order are both
        // checked.
        EXPECT_EQ(quantity_to_json(c.q, t).dump(), c.expected);
    }
}

TEST(Timestamp, UtcWhateverTheLocalZone) {
    // The process-wide TZ is changed for this test body; every expectation below still ends in Z
    // with no offset.
    time_zone zone("America/St_Johns"); // UTC-3:30 or -2:30: a shift would show in hours and minutes
    EXPECT_EQ(format_timestamp(at_millis(1714566896789)), "2024-05-01T12:34:56.789Z");
    // The epoch itself formats with three zero millisecond digits, showing the width is fixed.
    EXPECT_EQ(format_timestamp(at_millis(0)), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(format_timestamp(at_millis(951782399999)), "2000-02-28T23:59:59.999Z");
    // Adding 86400000 ms, one day, to the instant after 951782399999 must roll into a new month,
    // which checks leap-year day counting.
    EXPECT_EQ(format_timestamp(at_millis(951782400000 + 86400000)), "2000-03-01T00:00:00.000Z");
    // Sub-millisecond parts are cut, and times before the epoch count down correctly.
    EXPECT_EQ(format_timestamp(system_clock::time_point{std::chrono::microseconds(1999)}), "1970-01-01T00:00:00.001Z");
    // -500 µs floors to -1 ms, so the text is the last millisecond before the epoch, not .000 or a
    // negative fraction.
    EXPECT_EQ(format_timestamp(system_clock::time_point{std::chrono::microseconds(-500)}), "1969-12-31T23:59:59.999Z");
    // -1000500 µs floors to -1001 ms, that is one full second plus one millisecond back, giving
    // 58.999 seconds.
    EXPECT_EQ(format_timestamp(system_clock::time_point{std::chrono::microseconds(-1000500)}),
              "1969-12-31T23:59:58.999Z");
    // Any current time has the same 24-character shape, since years here have four digits and
    // milliseconds are zero-padded.
    EXPECT_EQ(format_timestamp(system_clock::now()).size(), 24u);
}

TEST(Points, JsonChecksAndForms) {
    using nlohmann::json;
    // One NaN coordinate makes the whole point invalid, so both x and y are written as null, even
    // the finite 1.5.
    EXPECT_EQ(point(1.5, nan_value).to_json(), json::parse(R"({"x":null,"y":null})"));
    EXPECT_EQ(point(0, 0).to_json().dump(), R"({"x":0.0,"y":0.0})");
    // is_valid only rejects NaN; an infinite coordinate still counts as valid.
    EXPECT_TRUE(point(inf_value, 1).is_valid());
    // Infinity cannot be a JSON number, so just that coordinate becomes null while y keeps its
    // value.
    EXPECT_EQ(point(inf_value, 1).to_json().dump(), R"({"x":null,"y":1.0})");
    // A default point has NaN coordinates.
    EXPECT_TRUE(point{}.is_nan());

    // numbers_only and plain hold the expected result of is_valid_point_json with its flag true
    // and false.
    struct check_case {
        const char* text;
        bool numbers_only;
        bool plain;
    };
    // Null is accepted only with the flag false; a missing key, a string number or a non-object
    // fails either way, while extra keys, negatives and a value beyond int64 pass.
    const check_case checks[] = {
        {R"({"x":null,"y":2})", false, true},
        {R"({"x":1})", false, false},
        {R"([1,2])", false, false},
        {R"({"x":1,"y":2.5,"z":"a"})", true, true},
        {R"({"x":1,"y":"2"})", false, false},
        {R"({"x":-1,"y":18446744073709551615})", true, true},
        {R"(3)", false, false},
    };
    for (const auto& c : checks) {
        const auto value = json::parse(c.text);
        EXPECT_EQ(is_valid_point_json(value, true), c.numbers_only) << c.text;
        EXPECT_EQ(is_valid_point_json(value, false), c.plain) << c.text;
    }

    // An empty array and a lone object are both refused.
    EXPECT_FALSE(is_valid_points_json(json::array()));
    EXPECT_FALSE(is_valid_points_json(json::parse(R"({"x":1,"y":2})")));
    EXPECT_TRUE(is_valid_points_json(json::parse(R"([{"x":1,"y":2}])")));
    // Inside an array, a point with a null coordinate makes the whole set invalid.
    EXPECT_FALSE(is_valid_points_json(json::parse(R"([{"x":1,"y":2},{"x":null,"y":3}])")));
    // Four well-formed points are refused while one is accepted, so the array length is checked as
    // well as each element.
    EXPECT_FALSE(is_valid_points_json(json::parse(R"([{"x":1,"y":2},{"x":1,"y":2},{"x":1,"y":2},{"x":1,"y":2}])")));

    // A string coordinate gives a NaN point rather than a partly filled one.
    EXPECT_TRUE(point_from_json(json::parse(R"({"x":1,"y":"2"})")).is_nan());
    // Extra keys such as z are ignored when reading.
    const auto p = point_from_json(json::parse(R"({"x":1,"y":2,"z":3})"));
    EXPECT_EQ(p.x, 1);
    EXPECT_EQ(p.y, 2);

    // A default points value serialises as three null points, so it holds three entries.
    EXPECT_EQ(points_to_json(points{}).dump(), R"([{"x":null,"y":null},{"x":null,"y":null},{"x":null,"y":null}])");
}

TEST(Points, UserCalibrationJsonStatesItsUnit) {
    ostrel_test::log_capture log;
    const points full{point(0, 1), point(10, 11), point(100, 101)};
    // Converting celsius to fahrenheit maps each coordinate: x 0 gives 32, and y 101 gives 101 ×
    // 1.8 + 32 = 213.8.
    const auto converted = user_calibration_to_json(full, unit::celsius, unit::fahrenheit, false);
    EXPECT_EQ(converted["unit"], "\u00B0F");
    EXPECT_DOUBLE_EQ(converted["points"][0]["x"].get<double>(), 32);
    EXPECT_DOUBLE_EQ(converted["points"][2]["y"].get<double>(), 213.8);

    // With equal units the points go out unchanged, labelled with the source unit, and nothing is
    // logged.
    const auto same = user_calibration_to_json(full, unit::celsius, unit::celsius, true);
    EXPECT_EQ(same, (nlohmann::json{{"points", points_to_json(full)}, {"unit", "\u00B0C"}}));
    EXPECT_TRUE(log.entries().empty());

    const points partial{point(0, 1), point{}, point(5, 6)};
    // A set with a NaN point cannot be converted, so the points stay in celsius, the unit says so,
    // and one warning is logged.
    const auto fallback = user_calibration_to_json(partial, unit::celsius, unit::fahrenheit, false);
    EXPECT_EQ(fallback, (nlohmann::json{{"points", points_to_json(partial)}, {"unit", "\u00B0C"}}));
    EXPECT_EQ(log.count("warning", "unable to convert: passing on unconverted values"), 1u);

    log.clear();
    // Identical non-temperature units need no conversion and log nothing.
    const auto humidity = user_calibration_to_json(full, unit::relative_humidity, unit::relative_humidity, false);
    EXPECT_EQ(humidity, (nlohmann::json{{"points", points_to_json(full)}, {"unit", "%RH"}}));
    EXPECT_TRUE(log.entries().empty());

    // Only the absence of a log entry is checked here; the returned JSON is not.
    user_calibration_to_json(full, unit::celsius, unit::sensor_default, true);
    EXPECT_TRUE(log.entries().empty());
}

TEST(Points, DeviceBlock) {
    ostrel_test::log_capture log;
    points set{point(1, 2), point(3, 4), point(5, 6)};
    // 48 bytes is three points of two eight-byte doubles; one byte short or over is rejected.
    for (const std::size_t size : {47u, 49u}) {
        // A rejected block leaves the previous points untouched, as the set[2].y check shows.
        EXPECT_FALSE(points_from_bytes(std::vector<std::uint8_t>(size, 0), set));
        EXPECT_EQ(set[2].y, 6);
    }
    EXPECT_EQ(log.entries(), (std::vector<std::string>{
                                 "warning|invalid data size(47) for points. Expected exactly 48",
                                 "warning|invalid data size(49) for points. Expected exactly 48",
                             }));
    // All-0xFF doubles are NaN bit patterns, so a full-size block of them reads back as three
    // missing points.
    ASSERT_TRUE(points_from_bytes(std::vector<std::uint8_t>(48, 0xFF), set));
    for (const auto& p : set) {
        EXPECT_TRUE(std::isnan(p.x) && std::isnan(p.y));
    }
    // x0 = 1.0, y0 = -2.0, the rest zero; little-endian doubles.
    std::vector<std::uint8_t> block(48, 0);
    block[6] = 0xF0;
    block[7] = 0x3F;
    block[15] = 0xC0;
    // The block is read as little-endian doubles in x, y order per point, as the set[0] checks
    // confirm.
    ASSERT_TRUE(points_from_bytes(block, set));
    EXPECT_EQ(set[0].x, 1.0);
    EXPECT_EQ(set[0].y, -2.0);
    EXPECT_EQ(set[2].x, 0.0);

    // from_words takes raw 64-bit patterns; the second is a NaN pattern whose payload is not the
    // default one, and it must still read as NaN.
    const auto hub = point::from_words(0x3FF0000000000000ull, 0x7FF8000000000001ull);
    EXPECT_EQ(hub.x, 1.0);
    EXPECT_TRUE(std::isnan(hub.y));
}

TEST(Calibration, Partition) {
    points a{point(nan_value, nan_value), point(10, 11), point(nan_value, 3)};
    // partition_valid_points moves points with both coordinates present to the front and returns
    // their count; a point with only y set counts as invalid.
    EXPECT_EQ(partition_valid_points(a), 1u);
    EXPECT_EQ(a[0].x, 10);
    // The slots after the valid ones are reset to all-NaN, not left holding the old partial
    // points.
    EXPECT_TRUE(std::isnan(a[1].x) && std::isnan(a[1].y) && std::isnan(a[2].x) && std::isnan(a[2].y));

    points b{point(1, 2), point(nan_value, 3), point(4, 5)};
    EXPECT_EQ(partition_valid_points(b), 2u);
    // Valid points keep their relative order: (4, 5) moves up behind (1, 2).
    EXPECT_EQ(b[1].x, 4);
    EXPECT_EQ(b[1].y, 5);
    // The invalid point moved to the end is cleared entirely, losing its former y of 3.
    EXPECT_TRUE(std::isnan(b[2].y));
}

TEST(Calibration, CoefficientsFromPoints) {
    struct coefficient_case {
        points set;
        double c0, c1, c2;
    };
    // Coefficients are the polynomial y = c0 + c1·x + c2·x²: no points give the identity, one
    // point an offset (20 → 20.5 gives c0 0.5), two points a line (0 → 1, 10 → 21 gives c0 1, c1
    // 2), three a parabola (0→1, 1→3, 2→7 gives all ones, e.g. 1 + 2 + 4 = 7 at x 2).
    const coefficient_case cases[] = {
        {points{}, 0, 1, 0},
        {points{point(20.0, 20.5), point{}, point{}}, 0.5, 1, 0},
        {points{point{}, point(0, 1), point(10, 21)}, 1, 2, 0},
        {points{point(0, 1), point(1, 3), point(2, 7)}, 1, 1, 1},
        {points{point(nan_value, nan_value), point(10, 11), point(nan_value, 3)}, 1, 1, 0},
    };
    ostrel_test::log_capture log;
    // The last case has NaN points around (10, 11), so only one valid point remains and it reduces
    // to an offset of 1.
    for (const auto& c : cases) {
        const auto k = compute_calibration_coefficients(c.set);
        EXPECT_DOUBLE_EQ(k.c0, c.c0);
        EXPECT_DOUBLE_EQ(k.c1, c.c1);
        EXPECT_DOUBLE_EQ(k.c2, c.c2);
    }
    EXPECT_TRUE(log.entries().empty());

    const points parabola{point(0, 1), point(1, 3), point(2, 7)};
    for (const auto& p : parabola) {
        // Each calibration input must map exactly onto its own y, even after the float round trip.
        const auto out = apply_user_calibration(quantity::from_float(unit::celsius, static_cast<float>(p.x)), parabola);
        EXPECT_EQ(out.float_value(), static_cast<float>(p.y));
    }
}

TEST(Calibration, DegenerateSetsWarnEveryTime) {
    ostrel_test::log_capture log;
    // A single point whose y equals its x warns, though an identity offset is still produced.
    compute_calibration_coefficients(points{point(5, 5), point{}, point{}});
    // Two points with the same x cannot define a slope; the result is non-finite rather than an
    // error.
    const auto vertical = compute_calibration_coefficients(points{point(2, 1), point(2, 3), point{}});
    EXPECT_FALSE(std::isfinite(vertical.c1));
    // Three points where two share an x make the parabola solve degenerate.
    compute_calibration_coefficients(points{point(1, 1), point(1, 2), point(3, 4)});
    // Each degenerate case logs its own warning, in call order, with the point count in the text.
    EXPECT_EQ(log.entries(), (std::vector<std::string>{
                                 "warning|Calibration with 1 point: a is approximately zero: 0 with epsilon 1e-6",
                                 "warning|Calibration with 2 points: x1 and x0 are nearly identical with epsilon 1e-6",
                                 "warning|Calibration with 3 points: denom is approximately zero with epsilon 1e-6",
                             }));
    log.clear();
    const points degenerate{point(2, 1), point(2, 3), point{}};
    // apply_user_calibration with a degenerate set returns a non-finite reading instead of
    // refusing.
    const auto reading = apply_user_calibration(quantity::from_float(unit::celsius, 4.0f), degenerate);
    EXPECT_FALSE(std::isfinite(reading.float_value()));
    apply_user_calibration(quantity::from_float(unit::celsius, 5.0f), degenerate);
    // Coefficients are worked out on every call, so two applications log the same warning twice.
    EXPECT_EQ(log.count("warning", "nearly identical"), 2u);

    log.clear();
    quantity error;
    error.set_error(quantity_error::sensor_error);
    // Error quantities pass through calibration unchanged, byte for byte, and never reach the
    // degenerate solve, so no warning is logged.
    const auto passed = apply_user_calibration(error, degenerate);
    EXPECT_EQ(bytes_of(passed), bytes_of(error));
    EXPECT_TRUE(log.entries().empty());
}

TEST(Calibration, ResultIsFloatingInTheReadingsUnit) {
    quantity counted;
    counted.unit = unit::ppm;
    counted.set_uint(400);
    // Even with no points, an integer reading comes back as floating in its own unit.
    const auto identity = apply_user_calibration(counted, points{});
    EXPECT_EQ(identity.type, quantity_type::floating);
    EXPECT_EQ(identity.unit, unit::ppm);
    EXPECT_EQ(identity.float_value(), 400.0f);

    const auto offset = apply_user_calibration(quantity::from_float(unit::celsius, 21.3f),
                                               points{point(20.0, 20.5), point{}, point{}});
    // The float sum 21.3f + 0.5 is compared at double precision, so the expectation carries float
    // rounding.
    EXPECT_EQ(static_cast<double>(offset.float_value()), 21.799999237060547);
    EXPECT_EQ(offset.unit, unit::celsius);
}

} // namespace
