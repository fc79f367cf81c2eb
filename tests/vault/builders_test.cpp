/*
 * Checks the builders that turn a device document into WebSocket events and into MQTT topic and
 * payload pairs. Each test builds documents with the shared device_doc and product_doc helpers and
 * calls a builder with a fixed event time. Outputs are compared either as parsed JSON or as exact
 * compact text, so the text comparisons also pin down key order, number formatting and escaping.
 * The MQTT tests also cover how a serial becomes a single topic level. They also show which
 * builders refuse a device with no channels while leaving their output arguments untouched.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/gateway/mqtt/messages.hpp"
#include "ostrel/gateway/ws/events.hpp"
#include "support.hpp"

namespace vault_test {
namespace {

namespace events = ostrel::gateway::ws::events;
namespace messages = ostrel::gateway::mqtt::utils;

// 2024-03-03T06:01:18.999Z plus 0.9 ms, which is cut off.
const std::chrono::system_clock::time_point event_time{std::chrono::duration_cast<std::chrono::system_clock::duration>(
    std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(17'094'456'789'999'999))};

// The remove event is compared as dumped text, so it fixes both the alphabetical key order and the
// millisecond timestamp; the add and update events are compared as JSON values, where order does
// not matter.
TEST(ws_events, device_events_serialise_compactly_in_key_order) {
    log_capture();
    const auto device = device_doc("123456", "prod", {{"t", 1}});
    json removed;
    events::remove_event(removed, event_time, device);
    EXPECT_EQ(removed.dump(), R"({"event":"device disconnected","product":"prod","serial":"123456",)"
                              R"("timestamp":"2024-03-03T06:01:18.999Z","type":"remove_event"})");

    json added;
    events::add_event(added, event_time, device, product_doc("prod"));
    // The add event embeds the device and product documents exactly as given, next to the serial
    // and product read from the device's info.
    EXPECT_EQ(added, json({{"event", "device connected"},
                           {"exhaustive_devices", device},
                           {"exhaustive_product", product_doc("prod")},
                           {"product", "prod"},
                           {"serial", "123456"},
                           {"timestamp", "2024-03-03T06:01:18.999Z"},
                           {"type", "add_event"}}));

    json updated;
    events::update_value(updated, event_time, device);
    // An update carries only the device's channels, wrapped under exhaustive_devices, and not the
    // rest of the document.
    EXPECT_EQ(updated, json({{"exhaustive_devices", {{"channels", device["channels"]}}},
                             {"serial", "123456"},
                             {"timestamp", "2024-03-03T06:01:18.999Z"},
                             {"type", "update_value"}}));
}

// Missing or mistyped members must give empty strings rather than a failure or an exception.
TEST(ws_events, missing_members_give_empty_texts) {
    log_capture();
    // The second document has a numeric serial and channels as an array, so neither member has the
    // type the builders read.
    for (const json& device : {json::object(), json{{"info", {{"serial", 5}}}, {"channels", json::array()}}}) {
        SCOPED_TRACE(device.dump());
        json added;
        events::add_event(added, event_time, device, json::object());
        EXPECT_EQ(added["serial"], "");
        EXPECT_EQ(added["product"], "");
        json updated;
        events::update_value(updated, event_time, device);
        // Channels that are absent or an array are written as an empty object.
        EXPECT_EQ(updated["exhaustive_devices"], json({{"channels", json::object()}}));
        EXPECT_EQ(updated["serial"], "");
    }
}

// The three documents go in unchanged under their own keys; features is itself wrapped in a
// features key, so the output nests that name twice.
TEST(ws_events, server_info_nests_the_given_documents) {
    json out;
    const json config{{"service", {{"http", {{"port", 11395}}}}}, {"other", json::object()}};
    const json info{{"service_name", "sondehost"}, {"status", "ok"}};
    const json features{{"features", {{"exhaustive_devices", true}}}};
    events::server_info(out, config, info, features);
    const auto text = out.dump();
    // rfind from position 0 is a prefix test: config must come first and type last, which is
    // alphabetical order.
    EXPECT_EQ(text.rfind(R"({"config":)", 0), 0u);
    EXPECT_NE(text.find(R"("features":{"features":{"exhaustive_devices":true)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"(,"type":"server_info"})"));
    EXPECT_EQ(out["info"], info);
}

TEST(mqtt_messages, values_carry_null_for_channels_without_a_reading) {
    log_capture();
    // The channel_list order is b, a/x, err, so b is the first listed channel, and only its
    // timestamp is changed below.
    auto device = device_doc("123456", "prod", {{"b", 415}, {"a/x", 1.5}, {"err", 0}});
    // err has a null magnitude with an error, and missing is listed without any channel entry;
    // both must publish value null.
    device["channels"]["err"]["value"] = {{"magnitude", nullptr}, {"error", "Probe Disconnected"}, {"unit", "°C"}};
    device["channel_list"].push_back("missing");
    device["channels"]["b"]["value"]["timestamp"] = "first";
    std::string topic;
    std::string payload;
    ASSERT_TRUE(messages::make_values_message(topic, payload, device));
    EXPECT_EQ(topic, "values/123456");
    // Integers are written as doubles (415 becomes 415.0), keys come out sorted rather than in
    // channel_list order, and the timestamp is the first listed channel's.
    EXPECT_EQ(payload, R"({"a/x":{"value":1.5},"b":{"value":415.0},"err":{"value":null},)"
                       R"("missing":{"value":null},"timestamp":"first"})");

    ASSERT_TRUE(messages::make_meta_message(topic, payload, device));
    EXPECT_EQ(topic, "meta/123456");
    // Meta carries only each channel's unit, with an empty unit for the listed channel that has no
    // entry.
    EXPECT_EQ(payload, R"({"a/x":{"unit":"°C"},"b":{"unit":"°C"},"err":{"unit":"°C"},"missing":{"unit":""}})");

    ASSERT_TRUE(messages::make_disconnected_message(topic, payload, device));
    EXPECT_EQ(topic, "events/123456");
    // The disconnected event takes its timestamp from the same first listed channel.
    EXPECT_EQ(payload, R"({"event":"device disconnected","product":"prod","serial":"123456","timestamp":"first"})");
}

// A serial is one topic level whatever it holds: what would add a level, act
// as a wildcard or be refused by MQTT is written as %XX; reported once.
TEST(mqtt_messages, serials_are_written_as_one_topic_level) {
    auto& log = log_capture();
    struct serial_case {
        std::string serial;
        std::string level;
    };
    // Plain ASCII and printable UTF-8 pass unchanged; each escaped byte becomes % and two
    // upper-case hex digits, and % itself is escaped, so a literal % cannot be read as an escape.
    const std::vector<serial_case> cases{
        {"AB12", "AB12"},
        {"°C-Ω", "°C-Ω"},
        {"a/b", "a%2Fb"},
        {"+#", "%2B%23"},
        {"50%", "50%25"},
        {std::string("t\x01\x7f", 3), "t%01%7F"},
        {"\xc2\x85z", "%C2%85z"},      // U+0085, a control character
        {"\xff\xc3", "%FF%C3"},        // no UTF-8 at all
        {"\xef\xbf\xbe", "%EF%BF%BE"}, // U+FFFE, a noncharacter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        log.clear();
        const auto device = device_doc(c.serial, "prod", {{"t", 1}});
        std::string topic;
        std::string payload;
        // Three rounds of three builders make nine builds per serial, so the count below shows
        // that the warning is given once per serial and not once per call.
        for (int repeat = 0; repeat < 3; ++repeat) {
            ASSERT_TRUE(messages::make_values_message(topic, payload, device));
            EXPECT_EQ(topic, "values/" + c.level);
            ASSERT_TRUE(messages::make_meta_message(topic, payload, device));
            EXPECT_EQ(topic, "meta/" + c.level);
            ASSERT_TRUE(messages::make_connected_message(topic, payload, device));
            EXPECT_EQ(topic, "events/" + c.level);
        }
        // Only serials that needed escaping warn, and they warn exactly once.
        EXPECT_EQ(log.count("warning", "cannot form a topic level"), c.serial == c.level ? 0u : 1u);
    }
}

// The values payload is written as text: it must be the compact dump of the
// JSON object of the timestamp and each channel's value, whatever the names.
TEST(mqtt_messages, values_text_is_the_dump_of_the_values_object) {
    log_capture();
    // The lists cover a repeated name, a channel literally named timestamp and names that sort
    // next to it, a quote, a control byte and invalid UTF-8.
    const std::vector<std::vector<std::string>> lists{
        {"b", "a", "b"},
        {"timestamp", "t", "tz"},
        {"u", "timestamp", "timestamp0", "timestamp"},
        {"\xc3\xa9t\xc3\xa9", "z", "q\"uote", std::string("ctl\x01", 4)},
        {"bad\xff", "ok"},
    };
    for (const auto& list : lists) {
        // The serial holds an invalid byte, so every pass also checks the escaped topic.
        auto device = device_doc("12\xfe", "prod", {});
        double magnitude = 0.5;
        for (const auto& name : list) {
            device["channels"][name]["value"] = {{"magnitude", magnitude}, {"unit", "°C"}, {"timestamp", "t\xff"}};
            device["channel_list"].push_back(name);
            magnitude += 1;
        }
        // When the first and last names are the same, as in the first list, the null set on the
        // next line wins.
        device["channels"][list.back()]["value"]["magnitude"] = 7;
        device["channels"][list.front()]["value"]["magnitude"] = nullptr;

        json body = json::object();
        // The top-level timestamp comes from the first listed channel and is set before the
        // channel loop, so a channel named timestamp overwrites it.
        body["timestamp"] = device["channels"][list.front()]["value"]["timestamp"];
        for (const auto& name : list) {
            const auto& value = device["channels"][name]["value"]["magnitude"];
            // Any number is written as a double, and anything else, including null, is written as
            // null.
            body[name] = {{"value", value.is_number() ? json(value.get<double>()) : json(nullptr)}};
        }
        std::string topic;
        std::string payload;
        // A default dump throws on invalid UTF-8, so both the trace and the expected text use the
        // replace handler.
        SCOPED_TRACE(json(list).dump(-1, ' ', false, json::error_handler_t::replace));
        ASSERT_TRUE(messages::make_values_message(topic, payload, device));
        EXPECT_EQ(payload, body.dump(-1, ' ', false, json::error_handler_t::replace));
        // The serial's invalid byte cannot go into a topic as it is.
        EXPECT_EQ(topic, "values/12%FE");
    }
}

TEST(mqtt_messages, a_device_without_channels_is_refused_except_by_meta) {
    log_capture().clear();
    // The serial is empty, but the refusal below is explained by the empty channel list.
    const auto device = device_doc("", "prod", {});
    using builder = bool (*)(std::string&, std::string&, const json&);
    // All three builders must return false and leave both strings exactly as they were.
    for (builder refusing :
         {&messages::make_connected_message, &messages::make_disconnected_message, &messages::make_values_message}) {
        std::string topic = "untouched";
        std::string payload = "untouched";
        EXPECT_FALSE(refusing(topic, payload, device));
        EXPECT_EQ(topic, "untouched");
        EXPECT_EQ(payload, "untouched");
    }
    EXPECT_TRUE(logged("invalid device JSON: channels cannot be empty"));
    std::string topic;
    std::string payload;
    // Meta still succeeds, giving an empty object and a topic whose serial level is empty.
    EXPECT_TRUE(messages::make_meta_message(topic, payload, device));
    EXPECT_EQ(topic, "meta/");
    EXPECT_EQ(payload, "{}");
}

} // namespace
} // namespace vault_test
