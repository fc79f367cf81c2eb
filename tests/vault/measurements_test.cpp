/*
 * Checks how device documents become measurement records holding the serial, a timestamp and each
 * channel's magnitude and unit or its error. extract_measurement converts one device.
 * extract_measurements walks a map of devices, skipping with a warning any device it cannot
 * convert, and extract_device_measurements looks one device up by key. measurement_text must equal
 * the compact dump of what extract_measurement produces and must log the same warnings. Every
 * failing call must leave its output argument unchanged.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/gateway/vault/json.hpp"
#include "support.hpp"

namespace vault_test {
namespace {

namespace vj = ostrel::gateway::vault::json;

// The devices are given as B2 then A1 but come back A1 first; here each key equals its device's
// serial.
TEST(measurements, extracts_every_device_in_serial_order) {
    log_capture();
    auto b2 = device_doc("B2", "prod", {{"t", 400}, {"h", 40.5}}, "t1");
    // The record's timestamp is t1, taken from the first listed channel t, not h's t2.
    b2["channels"]["h"]["value"]["timestamp"] = "t2";
    b2["channels"]["h"]["value"]["unit"] = "%RH";
    auto a1 = device_doc("A1", "prod", {{"co2", 0}, {"x/y", 3}});
    // A channel with an error keeps only the error; being first in the list, it also supplies the
    // record's timestamp.
    a1["channels"]["co2"]["value"] = {{"magnitude", nullptr},
                                      {"error", "Probe Disconnected"},
                                      {"unit", "ppm"},
                                      {"timestamp", "2024-03-05T07:08:09.045Z"}};
    // A listed channel with no entry becomes magnitude 0.0 with an empty unit, where the MQTT
    // values message writes null.
    a1["channel_list"].push_back("ghost");
    const json devices{{"B2", b2}, {"A1", a1}};

    const auto result = vj::extract_measurements(devices);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0], json::parse(R"({"serial":"A1","timestamp":"2024-03-05T07:08:09.045Z","values":{
        "co2":{"error":"Probe Disconnected"},"ghost":{"magnitude":0.0,"unit":""},
        "x/y":{"magnitude":3.0,"unit":"°C"}}})"));
    EXPECT_EQ(result[1].dump(), R"({"serial":"B2","timestamp":"t1","values":{"h":{"magnitude":40.5,"unit":"%RH"},)"
                                R"("t":{"magnitude":400.0,"unit":"°C"}}})");
    // Both an empty object and a null document give an empty array.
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
    // A numeric serial is rejected with the same warning as an empty one.
    numeric_serial["info"]["serial"] = 7;
    auto no_channels = device_doc("C3", "prod", {});
    auto mixed_channels = device_doc("C3", "prod", {{"t", 1}});
    // One number in the channel list is enough to reject the whole list.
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
        // The bad device sits under KEY9 next to a good Z1, so the loop must skip it, warn naming
        // the key, and still return Z1.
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
    // Lookup is by exact key, so a key containing a slash is found.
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

TEST(measurements, text_is_the_compact_extracted_object) {
    // Returns a copy of doc with one JSON pointer location replaced, so each row below changes a
    // single spot of base.
    const auto with = [](json doc, const std::string& pointer, json value) {
        doc[json::json_pointer(pointer)] = std::move(value);
        return doc;
    };
    // Names with ~ and /, an empty name and a magnitude of 1e300 exercise escaping and number
    // formatting.
    const auto base = device_doc("S1", "prod", {{"t", 21.5}, {"h", 40.0}, {"a~b/c", -3.25}, {"", 1e300}});
    auto odd_channels = base;
    odd_channels["channel_list"] = {"h", "t", "h", "ghost", "t"};
    auto array_channels = base;
    array_channels["channels"] = json::array({{{"value", {{"magnitude", 1}}}}});
    array_channels["channel_list"] = {"0"};
    auto not_object = base;
    not_object["channels"]["t"] = json::array({1, 2});
    auto value_array = base;
    value_array["channels"]["t"]["value"] = json::array({"error"});
    // The rows cover mistyped numbers, units and errors, invalid UTF-8, escapes and broken
    // structure; the test requires only that the text and the object agree, not what either
    // contains.
    const std::pair<const char*, json> rows[] = {
        {"plain", base},
        {"integer magnitude", with(base, "/channels/t/value/magnitude", 7)},
        {"unsigned magnitude", with(base, "/channels/t/value/magnitude", std::uint64_t{18446744073709551615u})},
        {"negative integer", with(base, "/channels/t/value/magnitude", -4)},
        {"text magnitude", with(base, "/channels/t/value/magnitude", "7")},
        {"null magnitude", with(base, "/channels/t/value/magnitude", nullptr)},
        {"number unit", with(base, "/channels/t/value/unit", 5)},
        {"error", with(base, "/channels/t/value/error", "No Data")},
        {"number error", with(base, "/channels/t/value/error", 3)},
        {"null error", with(base, "/channels/t/value/error", nullptr)},
        {"invalid UTF-8", with(with(base, "/channels/h/value/unit",
                                    "b\xff"
                                    "d"),
                               "/info/serial", "S\xfe")},
        {"escapes", with(base, "/channels/t/value/unit", "\"\\\n\x01")},
        {"no timestamp", with(base, "/channels/a~0b~1c/value/timestamp", nullptr)},
        {"no value", with(base, "/channels/h", json::object())},
        {"value not an object", value_array},
        {"channel not an object", not_object},
        {"repeated and missing channels", odd_channels},
        {"channels an array", array_channels},
        {"channels missing", with(base, "/channels", nullptr)},
        {"info an array", with(base, "/info", json::array({"S1"}))},
        {"number serial", with(base, "/info/serial", 5)},
        {"no channel list", with(base, "/channel_list", json::array())},
        {"number in the channel list", with(base, "/channel_list/1", 5)},
        {"not an object", json::array({base})},
    };
    for (const auto& [name, device] : rows) {
        SCOPED_TRACE(name);
        log_capture().clear();
        json object;
        const bool extracted = vj::extract_measurement(device, object);
        // The warnings from the object path are saved and then cleared, so the text path can be
        // shown to log exactly the same ones.
        const auto warnings = log_capture().warnings();
        log_capture().clear();
        // A device that cannot be extracted must give an empty string.
        EXPECT_EQ(vj::measurement_text(device), extracted ? vj::compact(object) : std::string{});
        EXPECT_EQ(log_capture().warnings(), warnings);
    }
}

} // namespace
} // namespace vault_test
