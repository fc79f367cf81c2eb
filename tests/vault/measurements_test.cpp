#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/gateway/vault/json.hpp"
#include "support.hpp"

namespace vault_test {
namespace {

namespace vj = ostrel::gateway::vault::json;

TEST(measurements, extracts_every_device_in_serial_order) {
    log_capture();
    auto b2 = device_doc("B2", "prod", {{"t", 400}, {"h", 40.5}}, "t1");
    b2["channels"]["h"]["value"]["timestamp"] = "t2";
    b2["channels"]["h"]["value"]["unit"] = "%RH";
    auto a1 = device_doc("A1", "prod", {{"co2", 0}, {"x/y", 3}});
    a1["channels"]["co2"]["value"] = {{"magnitude", nullptr},
                                   {"error", "Probe Disconnected"},
                                   {"unit", "ppm"},
                                   {"timestamp", "2024-03-05T07:08:09.045Z"}};
    a1["channel_list"].push_back("ghost");
    const json devices{{"B2", b2}, {"A1", a1}};

    const auto result = vj::extract_measurements(devices);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0], json::parse(R"({"serial":"A1","timestamp":"2024-03-05T07:08:09.045Z","values":{
        "co2":{"error":"Probe Disconnected"},"ghost":{"magnitude":0.0,"unit":""},
        "x/y":{"magnitude":3.0,"unit":"°C"}}})"));
    EXPECT_EQ(result[1].dump(),
              R"({"serial":"B2","timestamp":"t1","values":{"h":{"magnitude":40.5,"unit":"%RH"},)"
              R"("t":{"magnitude":400.0,"unit":"°C"}}})");
    EXPECT_EQ(vj::extract_measurements(json::object()), json::array());
    EXPECT_EQ(vj::extract_measurements(json()), json::array());
}

TEST(measurements, devices_that_cannot_be_extracted_are_left_out) {
    struct row {
        const char* name;
        json device;
        const char* warning;
    };
    auto no_serial = device_doc("", "prod", {{"t", 1}});
    auto numeric_serial = device_doc("", "prod", {{"t", 1}});
    numeric_serial["info"]["serial"] = 7;
    auto no_channels = device_doc("C3", "prod", {});
    auto mixed_channels = device_doc("C3", "prod", {{"t", 1}});
    mixed_channels["channel_list"].push_back(5);
    const row rows[] = {
        {"empty serial", no_serial, "unable to get serial from device"},
        {"numeric serial", numeric_serial, "unable to get serial from device"},
        {"no channels", no_channels, "unable to get channel list from serial(C3)"},
        {"mistyped channels", mixed_channels, "unable to get channel list from serial(C3)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        log_capture().clear();
        json out = "untouched";
        EXPECT_FALSE(vj::extract_measurement(r.device, out));
        EXPECT_EQ(out, "untouched");
        const json devices{{"KEY9", r.device}, {"Z1", device_doc("Z1", "prod", {{"t", 1}})}};
        const auto result = vj::extract_measurements(devices);
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(result[0]["serial"], "Z1");
        EXPECT_TRUE(logged(r.warning));
        EXPECT_TRUE(logged("unable to extract the measurement from serial(KEY9)"));
    }
}

TEST(measurements, one_device_is_looked_up_by_key) {
    log_capture();
    const json devices{{"A1", device_doc("A1", "prod", {{"t", 1}})}, {"B/2", device_doc("B/2", "prod", {{"t", 2}})}};
    json out;
    ASSERT_TRUE(vj::extract_device_measurements(devices, "B/2", out));
    EXPECT_EQ(out["serial"], "B/2");
    // Texts that would be paths into another device are not serials.
    for (const char* serial : {"A1/info", "", "B~12", "nope"}) {
        SCOPED_TRACE(serial);
        json untouched = "untouched";
        EXPECT_FALSE(vj::extract_device_measurements(devices, serial, untouched));
        EXPECT_EQ(untouched, "untouched");
    }
}

} // namespace
} // namespace vault_test
