/*
 * Checks the JSON documents the simulator utilities build for a simulated device and its product,
 * and the JSON Patch lists that update channel values. Each test either compares a built document
 * with one written out in full or checks how the plain and exhaustive forms relate. The exhaustive
 * device document is the plain one with uncalibrated_value and user_calibration added to every
 * channel, and each value patch must apply to the document it belongs to.
 */
#include <string>

#include <gtest/gtest.h>

#include <ostrel/device/sim/utils.hpp>
#include <ostrel/protocol/api_v1.hpp>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace utils = ostrel::device::sim::utils;

const std::string temp = utils::temperature_model;
const std::string pth = utils::pressure_temperature_humidity_model;
// One reading reused as the value of whichever channel a test fills in; it only has to compare
// equal after being copied into documents and patches.
const json reading = {{"timestamp", "2024-05-01T12:34:56.789Z"}, {"unit", "°C"}, {"magnitude", 21.5}};

TEST(device_document, of_the_temperature_model) {
    const auto doc = utils::make_device_document("SIM0001", temp, {{"temperature", reading}}, 50ms);
    // In the plain document the value is copied as given and both connections are null. The
    // protocol config enables vcp but not usb, and the model string is the product name with "/v1"
    // appended.
    const json expected = {
        {"channel_list", {"temperature"}},
        {"channels", {{"temperature", {{"period_ms", 50}, {"value", reading}}}}},
        {"config", {{"protocol", {{"usb", false}, {"vcp", true}}}}},
        {"connections", {{"usb", nullptr}, {"vcp", nullptr}}},
        {"info",
         {{"firmware_version_major", 0},
          {"firmware_version_minor", 0},
          {"product", temp},
          {"serial", "SIM0001"},
          {"vendor", "Ostrel technologies inc."}}},
        {"model", temp + "/v1"},
    };
    EXPECT_EQ(doc, expected);
}

TEST(device_document, lists_every_channel_in_table_order) {
    const std::vector<std::string> names{
        "atmospheric_pressure", "temperature", "relative_humidity", "dew_point", "humidex", "heat_index", "altitude"};
    // Three inputs that supply no known channel value: an empty object, null, and a value under a
    // name the model lacks. Each must leave every channel null and give empty patches.
    for (const json& values : {json::object(), json(nullptr), json{{"foo", reading}}}) {
        const auto doc = utils::make_exhaustive_device_document("SIM0002", pth, values, 50ms);
        // channel_list is a JSON array and keeps the table order, unlike the channels object,
        // whose keys nlohmann::json keeps sorted.
        EXPECT_EQ(doc["channel_list"], json(names));
        ASSERT_EQ(doc["channels"].size(), names.size());
        for (const auto& name : names) {
            EXPECT_EQ(doc["channels"][name], (json{{"period_ms", 50},
                                                   {"value", nullptr},
                                                   {"uncalibrated_value", nullptr},
                                                   {"user_calibration", nullptr}}));
        }
        EXPECT_TRUE(utils::make_value_patch(pth, values).empty());
        EXPECT_TRUE(utils::make_exhaustive_value_patch(pth, values).empty());
    }
}

TEST(device_document, exhaustive_copies_each_value) {
    const auto doc = utils::make_exhaustive_device_document("SIM0002", pth, {{"temperature", reading}}, 50ms);
    EXPECT_EQ(doc["channels"]["temperature"]["value"], reading);
    EXPECT_EQ(doc["channels"]["temperature"]["uncalibrated_value"], reading);
    EXPECT_TRUE(doc["channels"]["temperature"]["user_calibration"].is_null());
    EXPECT_TRUE(doc["channels"]["altitude"]["uncalibrated_value"].is_null());
    auto plain = doc;
    for (auto& [name, entry] : plain["channels"].items()) {
        entry.erase("uncalibrated_value");
        entry.erase("user_calibration");
    }
    EXPECT_EQ(plain, utils::make_device_document("SIM0002", pth, {{"temperature", reading}}, 50ms));
}

TEST(value_patch, replaces_only_the_channels_given) {
    const json values = {{"temperature", reading}, {"foo", reading}};
    // "foo" is skipped because the model has no such channel, so the plain patch holds one replace
    // and the exhaustive one two: value first, then uncalibrated_value.
    EXPECT_EQ(utils::make_value_patch(pth, values),
              (json{{{"op", "replace"}, {"path", "/channels/temperature/value"}, {"value", reading}}}));
    EXPECT_EQ(utils::make_exhaustive_value_patch(pth, values),
              (json{{{"op", "replace"}, {"path", "/channels/temperature/value"}, {"value", reading}},
                    {{"op", "replace"}, {"path", "/channels/temperature/uncalibrated_value"}, {"value", reading}}}));

    // The patches apply to the documents they belong to.
    auto doc = utils::make_exhaustive_device_document("SIM0002", pth, json::object(), 50ms);
    // A JSON Patch "replace" needs its target member to exist; the exhaustive document already
    // holds each one as null, so patch() succeeds and returns the updated copy.
    doc = doc.patch(utils::make_exhaustive_value_patch(pth, values));
    EXPECT_EQ(doc["channels"]["temperature"]["uncalibrated_value"], reading);
    EXPECT_TRUE(doc["channels"]["temperature"]["user_calibration"].is_null());
}

TEST(product_document, is_the_device_information_of_the_model) {
    const std::vector<std::uint16_t> types{21, 32, 25, 256, 257, 258, 262};
    EXPECT_EQ(utils::make_product_document(pth), ostrel::protocol::api_v1::device_info_json(
                                                     pth, "Ostrel technologies inc.", pth + "/v1", true, true, types));
    const std::vector<bool> none(types.size(), false);
    // The extended form takes three more lists; the test expects each to be all false and as long
    // as the type list.
    EXPECT_EQ(utils::make_exhaustive_product_document(pth),
              ostrel::protocol::api_v1::device_info_json_extended(pth, "Ostrel technologies inc.", pth + "/v1", true,
                                                                  true, types, none, none, none));
}

} // namespace
