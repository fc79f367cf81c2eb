/*
 * Checks validate_settings and validate_devices case by case. Each parameterised case starts from
 * default settings, applies one change, runs the validation with the logger captured, and compares
 * the result and the logged warning with what the case expects. An empty expected warning means
 * the settings must pass and log nothing. Otherwise the call must return false after exactly one
 * warning, because validation stops at the first failure. Smaller tests cover the list of
 * simulated models, their required channels and the number kinds kept in the default device table.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <ostrel/device/sim/utils.hpp>

#include "ostrel_test/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace utils = ostrel::device::sim::utils;

// Defaults that pass validation: the 50ms publish interval is two 25ms ticks, and the default
// device table is used as is, so each case changes only what it tests.
struct settings {
    std::chrono::milliseconds manager_interval{500};
    std::chrono::milliseconds tick_interval{25};
    std::chrono::milliseconds publish_interval{50};
    double noise_fast_ratio{0.2};
    std::chrono::milliseconds noise_slow_period{30000};
    json devices = utils::default_devices();
};

const std::string pth = utils::pressure_temperature_humidity_model;
const std::string temp = utils::temperature_model;

// Both helpers return references into s.devices, so a case edits a default channel in place.
// Non-const json operator[] would create any missing member, but both paths exist in the defaults.
json& temperature_channel(settings& s) { return s.devices["SIM0001"]["channels"]["temperature"]; }
json& pressure_channel(settings& s) { return s.devices["SIM0002"]["channels"]["atmospheric_pressure"]; }

struct validation_case {
    std::string name;
    // Applied to a fresh default settings value before the validation runs.
    std::function<void(settings&)> change;
    std::string warning; // empty: the settings pass without a warning
};

// Lets googletest print a case by its name rather than its raw bytes when a check fails.
void PrintTo(const validation_case& c, std::ostream* os) { *os << c.name; }

class validation : public testing::TestWithParam<validation_case> {};

TEST_P(validation, gives_the_expected_warning) {
    const auto& c = GetParam();
    settings s;
    c.change(s);
    // Constructed after the change, so only warnings from the validation call itself are captured.
    ostrel_test::log_capture log;
    const bool ok = utils::validate_settings(s.manager_interval, s.tick_interval, s.publish_interval,
                                             s.noise_fast_ratio, s.noise_slow_period, s.devices);
    const auto warnings = log.warnings();
    if (c.warning.empty()) {
        EXPECT_TRUE(ok);
        // googletest evaluates the streamed message only when the check fails, so front() is
        // reached only when there is a warning to print.
        EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
        EXPECT_FALSE(ok);
        ASSERT_EQ(warnings.size(), 1u); // the first failure ends the validation
        EXPECT_EQ(warnings.front(), c.warning);
    }
}

// NaN and infinity reach the finiteness checks on the ratio, max and period; the expected warnings
// print them as nan and inf.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// The last argument names each test after its case, so names must stay unique and made of letters,
// digits and underscores. Several expected texts are worked values. mean_below_min shows the
// SIM0001 temperature defaults, min 15, max 30 and stddev 2, with the mean set to 10.5. A
// fractional period is cut toward zero, so 0.5 fails as period(0) while 30000.9 passes as 30000.
// 9223372036854775808.0 is 2^63, one past the largest int64_t, and still fails.
INSTANTIATE_TEST_SUITE_P(
    settings_and_devices, validation,
    testing::Values(
        validation_case{"defaults", [](settings&) {}, ""},
        validation_case{"manager_interval_zero", [](settings& s) { s.manager_interval = 0ms; },
                        "sim manager_interval(0ms) must be positive"},
        validation_case{"publish_not_multiple_of_tick", [](settings& s) { s.publish_interval = 60ms; },
                        "sim publish_interval(60ms) must be a positive multiple of sim tick_interval(25ms)"},
        validation_case{"publish_equal_to_tick",
                        [](settings& s) {
                            // Equal tick and publish intervals pass, since one times the tick is a
                            // positive multiple.
                            s.tick_interval = 50ms;
                            s.publish_interval = 50ms;
                        },
                        ""},
        validation_case{"tick_zero", [](settings& s) { s.tick_interval = 0ms; },
                        "sim publish_interval(50ms) must be a positive multiple of sim tick_interval(0ms)"},
        validation_case{"negative_zero_ratio", [](settings& s) { s.noise_fast_ratio = -0.0; }, ""},
        validation_case{"nan_ratio", [](settings& s) { s.noise_fast_ratio = nan; },
                        "sim noise_fast_ratio(nan) must be finite and non-negative"},
        validation_case{"infinite_ratio", [](settings& s) { s.noise_fast_ratio = inf; },
                        "sim noise_fast_ratio(inf) must be finite and non-negative"},
        validation_case{"negative_ratio", [](settings& s) { s.noise_fast_ratio = -0.1; },
                        "sim noise_fast_ratio(-0.1) must be finite and non-negative"},
        validation_case{"slow_period_zero", [](settings& s) { s.noise_slow_period = 0ms; },
                        "sim noise_slow_period(0ms) must be positive"},
        validation_case{"no_devices", [](settings& s) { s.devices = json::object(); }, ""},
        validation_case{"devices_null", [](settings& s) { s.devices = nullptr; },
                        "sim devices config must be a JSON object"},
        validation_case{"devices_array", [](settings& s) { s.devices = json::array(); },
                        "sim devices config must be a JSON object"},
        validation_case{"first_device_in_key_order_fails", [](settings& s) { s.publish_interval = 7000ms; },
                        "sim device(SIM0001) channel(temperature) period(30000) must be a positive multiple of "
                        "publish_interval(7000ms)"},
        validation_case{"six_character_serial",
                        [](settings& s) {
                            // A six-character key fails the serial check even though the device
                            // under it is valid.
                            s.devices["SIM001"] = s.devices["SIM0001"];
                            s.devices.erase("SIM0001");
                        },
                        "sim device serial(SIM001) is not a valid serial number"},
        validation_case{"other_sim_serial",
                        [](settings& s) {
                            // A SIM serial other than the two defaults is accepted.
                            s.devices["SIM0009"] = s.devices["SIM0001"];
                            s.devices.erase("SIM0001");
                        },
                        ""},
        validation_case{"model_as_number", [](settings& s) { s.devices["SIM0001"]["model"] = 5; },
                        "sim device(SIM0001) is missing a model"},
        validation_case{"device_not_an_object", [](settings& s) { s.devices["SIM0001"] = 5; },
                        "sim device(SIM0001) is missing a model"},
        validation_case{"model_not_simulated", [](settings& s) { s.devices["SIM0001"]["model"] = "USB-ZEL470"; },
                        "sim device(SIM0001) has unsupported model(USB-ZEL470)"},
        validation_case{"channels_not_an_object", [](settings& s) { s.devices["SIM0001"]["channels"] = json::array(); },
                        "sim device(SIM0001) is missing a channels object"},
        validation_case{"extra_channel",
                        [](settings& s) { s.devices["SIM0002"]["channels"]["dew_point"] = temperature_channel(s); },
                        "sim device(SIM0002) channels count(4) does not match model(" + pth +
                            ")'s real channel count(3)"},
        validation_case{"renamed_channel",
                        [](settings& s) {
                            // The channel count stays three, so the failure is reported as the
                            // missing required channel rather than as a count mismatch.
                            auto& channels = s.devices["SIM0002"]["channels"];
                            channels["foo"] = channels["temperature"];
                            channels.erase("temperature");
                        },
                        "sim device(SIM0002) is missing channel(temperature) required by model(" + pth + ")"},
        validation_case{"field_missing", [](settings& s) { temperature_channel(s).erase("stddev"); },
                        "sim device(SIM0001) channel(temperature) is missing required fields"},
        validation_case{"field_not_a_number", [](settings& s) { temperature_channel(s)["min"] = "15"; },
                        "sim device(SIM0001) channel(temperature) is missing required fields"},
        validation_case{
            "constant_channel",
            [](settings& s) {
                // Equal min, mean and max with stddev 0, and a period equal to the publish
                // interval, all pass.
                temperature_channel(s) = {{"min", 20}, {"max", 20}, {"mean", 20}, {"stddev", 0}, {"period", 50}};
            },
            ""},
        validation_case{"mean_below_min", [](settings& s) { temperature_channel(s)["mean"] = 10.5; },
                        "sim device(SIM0001) channel(temperature) has an invalid min(15)/mean(10.5)/max(30)/stddev(2)"},
        validation_case{"max_below_mean", [](settings& s) { temperature_channel(s)["max"] = 21; },
                        "sim device(SIM0001) channel(temperature) has an invalid min(15)/mean(22)/max(21)/stddev(2)"},
        validation_case{"negative_stddev", [](settings& s) { temperature_channel(s)["stddev"] = -1; },
                        "sim device(SIM0001) channel(temperature) has an invalid min(15)/mean(22)/max(30)/stddev(-1)"},
        validation_case{"non_finite_max", [](settings& s) { temperature_channel(s)["max"] = inf; },
                        "sim device(SIM0001) channel(temperature) has an invalid min(15)/mean(22)/max(inf)/stddev(2)"},
        validation_case{"period_zero", [](settings& s) { temperature_channel(s)["period"] = 0; },
                        "sim device(SIM0001) channel(temperature) period(0) must be a positive multiple of "
                        "publish_interval(50ms)"},
        validation_case{"period_negative", [](settings& s) { temperature_channel(s)["period"] = -50; },
                        "sim device(SIM0001) channel(temperature) period(-50) must be a positive multiple of "
                        "publish_interval(50ms)"},
        validation_case{"period_fraction_cut_to_zero", [](settings& s) { temperature_channel(s)["period"] = 0.5; },
                        "sim device(SIM0001) channel(temperature) period(0) must be a positive multiple of "
                        "publish_interval(50ms)"},
        validation_case{"period_fraction_cut_to_multiple",
                        [](settings& s) { temperature_channel(s)["period"] = 30000.9; }, ""},
        validation_case{"period_beyond_64_bits", [](settings& s) { temperature_channel(s)["period"] = 1e300; },
                        "sim device(SIM0001) channel(temperature) period(1e+300) must be a positive multiple of "
                        "publish_interval(50ms)"},
        validation_case{"period_just_past_64_bits",
                        [](settings& s) { temperature_channel(s)["period"] = 9223372036854775808.0; },
                        "sim device(SIM0001) channel(temperature) period(9.223372036854776e+18) must be a positive "
                        "multiple of publish_interval(50ms)"},
        validation_case{
            "period_unsigned_beyond_signed_range",
            [](settings& s) { temperature_channel(s)["period"] = std::numeric_limits<std::uint64_t>::max(); },
            "sim device(SIM0001) channel(temperature) period(18446744073709551615) must be a positive "
            "multiple of publish_interval(50ms)"},
        validation_case{"period_not_a_number", [](settings& s) { temperature_channel(s)["period"] = nan; },
                        "sim device(SIM0001) channel(temperature) period(nan) must be a positive multiple of "
                        "publish_interval(50ms)"},
        validation_case{"wave_null", [](settings& s) { pressure_channel(s)["wave"] = nullptr; },
                        "sim device(SIM0002) channel(atmospheric_pressure) has an invalid wave definition"},
        validation_case{"wave_number", [](settings& s) { pressure_channel(s)["wave"] = 5; },
                        "sim device(SIM0002) channel(atmospheric_pressure) has an invalid wave definition"},
        validation_case{"wave_without_phase", [](settings& s) { pressure_channel(s)["wave"].erase("phase"); },
                        "sim device(SIM0002) channel(atmospheric_pressure) has an incomplete wave definition"},
        validation_case{"wave_amplitude_zero", [](settings& s) { pressure_channel(s)["wave"]["amplitude"] = 0; }, ""},
        validation_case{"wave_period_zero", [](settings& s) { pressure_channel(s)["wave"]["period"] = 0; },
                        "sim device(SIM0002) channel(atmospheric_pressure) has an invalid wave definition"},
        validation_case{"wave_negative_amplitude", [](settings& s) { pressure_channel(s)["wave"]["amplitude"] = -1; },
                        "sim device(SIM0002) channel(atmospheric_pressure) has an invalid wave definition"},
        validation_case{"extra_members_ignored",
                        [](settings& s) {
                            // Unknown members on a device or a channel are ignored rather than
                            // rejected.
                            s.devices["SIM0001"]["colour"] = "blue";
                            temperature_channel(s)["unit"] = "C";
                        },
                        ""}),
    [](const testing::TestParamInfo<validation_case>& info) { return info.param.name; });

TEST(validation, rejects_a_publish_interval_below_one_millisecond) {
    ostrel_test::log_capture log;
    // validate_devices takes only the device table and publish interval; with valid default
    // devices the zero interval gives the only warning, in this exact text.
    EXPECT_FALSE(utils::validate_devices(utils::default_devices(), 0ms));
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"sim publish_interval(0) must be positive"});
}

TEST(simulated_models, line_up_with_the_api_names) {
    EXPECT_TRUE(utils::is_supported_model(temp));
    EXPECT_TRUE(utils::is_supported_model(pth));
    EXPECT_FALSE(utils::is_supported_model("USB-ZEL470"));
    EXPECT_FALSE(utils::is_supported_model(""));
    // Required channels are only those the device table must configure: one for the temperature
    // model, and three for the other, fewer than the seven channels its documents carry.
    EXPECT_EQ(utils::required_channels(temp), std::vector<std::string>{"temperature"});
    EXPECT_EQ(utils::required_channels(pth),
              (std::vector<std::string>{"atmospheric_pressure", "temperature", "relative_humidity"}));
    // An unsupported name has no required channels and no channel types.
    EXPECT_TRUE(utils::required_channels("USB-ZEL470").empty());
    EXPECT_TRUE(utils::model_channel_types("USB-ZEL470").empty());
}

TEST(default_devices, keep_the_number_kinds_of_their_text) {
    const auto devices = utils::default_devices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices["SIM0001"]["model"], temp);
    EXPECT_EQ(devices["SIM0002"]["model"], pth);
    // nlohmann::json records whether a number was written with a fraction or as a non-negative
    // integer. The defaults must keep those kinds: float for this min, unsigned for SIM0002's
    // temperature min.
    EXPECT_TRUE(devices["SIM0001"]["channels"]["temperature"]["min"].is_number_float());
    EXPECT_TRUE(devices["SIM0002"]["channels"]["temperature"]["stddev"].is_number_float());
    EXPECT_TRUE(devices["SIM0002"]["channels"]["temperature"]["min"].is_number_unsigned());
    EXPECT_EQ(devices["SIM0002"]["channels"]["atmospheric_pressure"]["wave"],
              (json{{"amplitude", 800}, {"period", 600000}, {"phase", 0}}));
}

} // namespace
