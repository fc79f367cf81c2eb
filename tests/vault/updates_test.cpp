/*
 * Checks that the vault's update path yields exactly what applying the same JSON patch to a copy
 * of the stored documents gives. The resulting documents, the MQTT values message, the websocket
 * update event and the cached member and measurement texts are all compared. The vault's own
 * compact writer and `update_value_text` are compared byte for byte with the json library's dump.
 * Invalid UTF-8 is replaced rather than thrown on. A last test blocks the pool while updates pile
 * up, then checks that the backlog stays near its bound, that a remove after merged updates still
 * lands last, and that the newest value of each channel wins.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/common/json.hpp"
#include "ostrel/gateway/mqtt/messages.hpp"
#include "ostrel/gateway/vault/json.hpp"
#include "ostrel/gateway/ws/events.hpp"
#include "support.hpp"

namespace vault_test {
namespace {

// Builds one JSON Patch operation object. The rows below join several of these into a patch array.
json op(const std::string& name, const std::string& path, json value) {
    return {{"op", name}, {"path", path}, {"value", std::move(value)}};
}

// A channel value with the unit fixed, so rows that use it differ only in magnitude and timestamp.
json reading(double magnitude, const std::string& timestamp) {
    return {{"magnitude", magnitude}, {"unit", "°C"}, {"timestamp", timestamp}};
}

// Every update, whichever way the vault applies it, must leave the documents
// and send the messages that patching a deep copy and building the messages
// from it gives.
TEST_F(vault_fixture, updates_match_patching_a_copy) {
    // In vault_test a refused init leaves no sink installed. Without a successful init here, the
    // mqtt and ws checks below would see nothing.
    ASSERT_TRUE(init_all_sensor_units());
    auto device = device_doc("123456", "prod", {{"a", 1}, {"b", 2}});
    // A name with invalid UTF-8 in the stored document, so every dump compared in check must take
    // the replace path.
    device["info"]["name"] = std::string("bad\xff");
    // Channel b starts as an error value with a null magnitude, so later rows patch from that
    // shape.
    device["channels"]["b"]["value"] = {
        {"error", "No Data"}, {"magnitude", nullptr}, {"unit", "°C"}, {"timestamp", "2024-03-05T07:08:09.045Z"}};
    // A second value-like member on channel a, which the "one member of a channel" row patches
    // later.
    device["channels"]["a"]["uncalibrated_value"] = reading(1, "2024-03-05T07:08:09.045Z");
    device["channels"]["c"] = nullptr; // not a channel object: written as one
    add("123456", "usbmorel", "prod", device);
    settle();
    // Drains the add's messages, so each check sees only what its own update sent.
    mqtt->take();
    ws->take();

    // A trace label and the patch sent for it.
    struct row {
        const char* what;
        json patch;
    };
    const std::vector<row> rows{
        {"whole values replaced",
         json::array({op("replace", "/channels/a/value", reading(3.5, "2024-03-05T07:08:10.000Z")),
                      op("replace", "/channels/b/value", reading(4, "2024-03-05T07:08:10.000Z"))})},
        {"one member replaced", json::array({op("replace", "/channels/a/value/magnitude", 7)})},
        {"an error value", json::array({op("replace", "/channels/a/value",
                                           {{"error", "Overflow"},
                                            {"magnitude", nullptr},
                                            {"unit", "°C"},
                                            {"timestamp", "2024-03-05T07:08:11.000Z"}})})},
        {"invalid UTF-8 in a value", json::array({op("replace", "/channels/b/value/unit", std::string("x\xfe"))})},
        {"a path inside another",
         json::array({op("replace", "/channels/a/value", reading(1, "2024-03-05T07:08:12.000Z")),
                      op("replace", "/channels/a/value/magnitude", 9)})},
        {"the same path twice", json::array({op("replace", "/channels/b/value/magnitude", 1),
                                             op("replace", "/channels/b/value/magnitude", 2)})},
        {"the same member names, other kinds",
         json::array({op("replace", "/channels/a/value",
                         {{"magnitude", "high"}, {"timestamp", nullptr}, {"unit", {{"code", 1}}}})})},
        {"other member names", json::array({op("replace", "/channels/a/value",
                                               {{"magnitude", 1}, {"unit", "°C"}, {"zone", json::array({1})}})})},
        {"a reading again", json::array({op("replace", "/channels/a/value", reading(2, "2024-03-05T07:08:13.000Z"))})},
        {"an add", json::array({op("add", "/channels/a/extra", 1)})},
        {"a missing path",
         json::array({op("replace", "/channels/a/value/magnitude", 5), op("replace", "/channels/zz/value", 1)})},
        {"an escaped name", json::array({op("replace", "/info/a~1b", 1)})},
        {"not a list", json{{"op", "replace"}}},
    };
    // Both expected documents are patched from copies read before the update, so they are what the
    // vault's plain and exhaustive documents must become. The same call also decides the expected
    // outcome of the rows whose patch cannot apply.
    const auto check = [&](const json& patch, bool hold) {
        auto expected_plain = ostrel::common::json::apply_patch(vault->get_usb_devices()["123456"], patch, true);
        auto expected_exhaustive = ostrel::common::json::apply_patch(vault->get_exhaustive_usb_devices()["123456"],
                                                                     patch, true);
        // When hold is set, a snapshot and its document and member text are taken before the
        // update. The checks after settle then prove the update changed nothing a reader already
        // holds.
        auto held = hold ? vault->get_usb_device_snapshot() : ostrel::gateway::vault::snapshot{};
        const auto held_document = hold ? held.at("123456")->document() : json{};
        const auto held_text = hold ? held.at("123456")->member_text() : std::string{};
        // The same patch is passed for both the plain and the exhaustive document, so both
        // expectations come from one patch.
        vault->update("123456", "usbmorel", patch, patch);
        settle();
        if (hold) {
            EXPECT_EQ(held.at("123456")->document(), held_document);
            EXPECT_EQ(held.at("123456")->member_text(), held_text);
        }
        EXPECT_EQ(vault->get_usb_devices()["123456"], expected_plain);
        EXPECT_EQ(vault->get_exhaustive_usb_devices()["123456"], expected_exhaustive);

        std::string topic;
        std::string payload;
        // Exactly one values message is expected per update, even for a patch that cannot apply.
        // Its topic and payload are those the messages library builds from expected_plain.
        ASSERT_TRUE(ostrel::gateway::mqtt::utils::make_values_message(topic, payload, expected_plain));
        EXPECT_EQ(mqtt->take(), (std::vector<std::pair<std::string, std::string>>{{topic, payload}}));
        const auto events = ws->take_texts();
        ASSERT_EQ(events.size(), 1u);
        json expected_event;
        // The event's timestamp is taken when the event is sent, so it is copied from the received
        // text and only the rest is compared.
        ostrel::gateway::ws::events::update_value(expected_event, {}, expected_exhaustive);
        expected_event["timestamp"] = json::parse(events[0])["timestamp"];
        // A byte comparison: member order, number format and the replacement of invalid UTF-8 must
        // all match the library's dump.
        EXPECT_EQ(events[0], expected_event.dump(-1, ' ', false, json::error_handler_t::replace));

        // The texts the REST routes serve follow the change.
        const auto stored = vault->get_usb_device_snapshot().at("123456");
        // The member text is the quoted serial, a colon, then the compact document, as in
        // "123456":{...}.
        EXPECT_EQ(stored->member_text(),
                  R"("123456":)" + expected_plain.dump(-1, ' ', false, json::error_handler_t::replace));
        json measurement;
        // The measurement text must equal the dump of what extract_measurement builds from the
        // expected plain document.
        ASSERT_TRUE(ostrel::gateway::vault::json::extract_measurement(expected_plain, measurement));
        EXPECT_EQ(stored->measurement_text(), measurement.dump(-1, ' ', false, json::error_handler_t::replace));
    };
    // hold starts false and is flipped before each row. The first row, "whole values replaced",
    // therefore runs with a held snapshot, the second without, and so on.
    bool hold = false;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Every other update runs while a reader holds a snapshot, which the
        // vault must then leave untouched.
        hold = !hold;
        check(r.patch, hold);
    }

    // In place one after another: what the vault kept from the earlier
    // patches of the same paths must follow every change of shape, of the
    // channel list and of the serial.
    const auto both = json::array({op("replace", "/channels/a/value", reading(5, "2024-03-05T07:08:14.000Z")),
                                   op("replace", "/channels/b/value", reading(6, "2024-03-05T07:08:14.000Z"))});
    // No snapshot is held in these rows, and each row starts from the state the previous one left.
    // The order of the rows is part of the test.
    const std::vector<row> in_place{
        {"values", both},
        {"the same paths again", both},
        {"another shape", json::array({op("replace", "/channels/b/value", {{"magnitude", 1}, {"zone", 2}})})},
        {"the same paths after another shape", both},
        {"a channel listed twice", json::array({op("replace", "/channel_list/1", "a")})},
        {"the same paths after a list change", both},
        {"another serial", json::array({op("replace", "/info/serial", "654321")})},
        {"the same paths after a serial change", both},
        {"one member of a channel", json::array({op("replace", "/channels/a/uncalibrated_value/unit", "K")})},
        {"a channel that is no object", json::array({op("replace", "/channels/c", 5)})},
        {"a whole channel", json::array({op("replace", "/channels/a",
                                            {{"uncalibrated_value", reading(7, "x")}, {"value", reading(8, "y")}})})},
        {"the same paths after a whole channel", both},
        {"a value that is no object", json::array({op("replace", "/channels/a/value", nullptr)})},
        {"the same paths after a value that was no object", both},
    };
    for (const auto& r : in_place) {
        SCOPED_TRACE(r.what);
        // hold is false throughout, so nothing keeps the old document alive between these updates.
        check(r.patch, false);
    }
}

// The vault's own writer must give the library's bytes for every value,
// including texts it has to escape or repair.
TEST(compact_text, matches_the_library_dump) {
    // The reference bytes: a compact dump with no indent, non-ASCII left unescaped, and invalid
    // UTF-8 replaced instead of throwing.
    const auto library = [](const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); };
    // Covers empty containers, the 64-bit integer extremes, signed zeros, subnormal and huge
    // doubles, NaN and infinity, escapes, control and multi-byte characters, malformed byte
    // sequences and nested objects. The int64 minimum is written as -9223372036854775807 - 1
    // because 9223372036854775808 does not fit in a signed literal.
    std::vector<json> values{
        json::object(),
        json::array(),
        nullptr,
        true,
        false,
        0,
        -7,
        18446744073709551615u,
        -9223372036854775807 - 1,
        0.0,
        -0.0,
        400.0,
        0.1,
        1e300,
        -2.5e-310,
        std::nan(""),
        INFINITY,
        3.14159265358979,
        "",
        "plain",
        "°C",
        "μm",
        "a\"b",
        "back\\slash",
        "tab\there",
        std::string("nul\0byte", 8),
        "\x7f",
        std::string("bad\xff"),
        std::string("\xc3"),
        std::string("\xe0\x80\x80"),
        std::string("\xed\xa0\x80"),
        std::string("\xf4\x90\x80\x80"),
        std::string("\xf0\x9f\x98\x80"),
        "\u2028",
        json{{"b", 1}, {"a", {{"z", json::array({1, "x", nullptr})}}}, {std::string("k\xfe"), 2}},
    };
    // Byte soup from a fixed seed: every kind of broken sequence the checks must catch.
    std::uint32_t seed = 12345;
    // A linear congruential generator with multiplier 1103515245 and increment 12345, wrapping
    // modulo 2^32 in std::uint32_t. The fixed seed gives the same 2000 strings on every run, so a
    // failure can be repeated.
    for (int i = 0; i < 2000; ++i) {
        std::string text;
        // The top 4 bits of the next state give a length of 0 to 15 bytes. An empty string is
        // among the cases.
        const auto length = (seed = seed * 1103515245u + 12345u) >> 28;
        for (std::uint32_t k = 0; k < length; ++k) {
            seed = seed * 1103515245u + 12345u;
            const auto byte = static_cast<char>((seed >> 16) & 0xFF);
            // A byte is drawn from bits 16 to 23. When (seed >> 8) % 3 is 0, it is swapped for one
            // of 'a' to 'h', so ASCII runs sit between arbitrary bytes and broken sequences are
            // cut off at varied points.
            text += (seed >> 8) % 3 == 0 ? static_cast<char>('a' + (byte & 7)) : byte;
        }
        values.emplace_back(text);
    }
    for (const auto& value : values) {
        // Streaming the expected text prints the reference bytes next to the mismatch.
        EXPECT_EQ(ostrel::gateway::vault::json::compact(value), library(value)) << library(value);
    }
}

// update_value_text must give the same bytes as building the event with update_value and dumping
// it. The documents cover a serial with a quote, an invalid unit, an empty object, channels as an
// array, and info that is not an object.
TEST(ws_events, update_text_is_the_serialised_event) {
    // Both calls get this same fixed time, so their timestamps agree.
    const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1709622489045));
    auto device = device_doc("12\"3", "prod", {{"a", 1}});
    device["channels"]["a"]["value"]["unit"] = std::string("\xc3");
    for (const auto& doc : {device, json::object(), json{{"channels", json::array()}}, json{{"info", 1}}}) {
        json event;
        ostrel::gateway::ws::events::update_value(event, time, doc);
        EXPECT_EQ(ostrel::gateway::ws::events::update_value_text(time, doc),
                  event.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

// A producer far faster than the vault: the backlog stops growing at its
// bound, and what the sinks and readers end with is the newest value.
TEST_F(vault_fixture, backlog_is_bounded_and_the_newest_value_wins) {
    // Init first, so the updates and the remove below reach the sinks.
    ASSERT_TRUE(init_all_sensor_units());
    const std::vector<std::string> serials{"100001", "100002", "100003"};
    for (const auto& serial : serials) {
        add(serial, "usbmorel", "prod", device_doc(serial, "prod", {{"a", 0}, {"b", 0}}));
    }
    settle();
    mqtt->take();
    // Drops the add messages, so only the updates and the remove are left to inspect.
    ws->take();

    std::promise<void> gate;
    // Holds the pool busy until gate.set_value, so the updates below pile up in the backlog
    // instead of being applied.
    asio::post(pool, [opened = gate.get_future().share()] { opened.wait(); });
    constexpr int rounds = 5000;
    // The size is sampled once per round, after one update per serial. The largest seen may
    // therefore pass the bound by up to serials.size(), which is 3, as checked below.
    const auto bound = ostrel::gateway::vault::manager::backlog_bound;
    std::size_t largest = 0;
    for (int round = 1; round <= rounds; ++round) {
        for (const auto& serial : serials) {
            // Alternate patch shapes, so that merged updates keep every path.
            const char* channel = round % 2 == 0 ? "a" : "b";
            // Even rounds patch channel a and odd rounds channel b. Round 5000 leaves a at 5000
            // and round 4999 leaves b at 4999.
            vault->update(serial, "usbmorel", replace_value(channel, round), replace_value(channel, round));
        }
        largest = std::max(largest, vault->backlog_size());
    }
    EXPECT_LE(largest, bound + serials.size());
    // With the pool blocked across 15000 updates, the vault must have merged some.
    EXPECT_GT(vault->merged_updates(), 0u);
    EXPECT_TRUE(logged("vault backlog at its bound"));
    // A remove after merged updates still comes after them.
    vault->remove("100003", "usbmorel");
    // Releases the pool, so settle can apply the whole backlog.
    gate.set_value();
    settle();
    EXPECT_EQ(vault->backlog_size(), 0u);

    const auto devices = vault->get_usb_devices();
    EXPECT_FALSE(devices.contains("100003"));
    std::map<std::string, std::string> last_values;
    // Only the last payload per topic is kept, since the messages in between depend on how updates
    // were merged.
    for (const auto& [topic, payload] : mqtt->take()) {
        last_values[topic] = payload;
    }
    std::map<std::string, json> last_events;
    for (const auto& event : ws->take()) {
        // The last event per serial. value() yields "" for an event without a serial member.
        last_events[event.value("serial", "")] = event;
    }
    EXPECT_EQ(last_events["100003"]["type"], "remove_event");
    for (const auto& serial : {"100001", "100002"}) {
        const auto& channels = devices.at(serial).at("channels");
        EXPECT_EQ(channels["a"]["value"]["magnitude"], rounds);
        EXPECT_EQ(channels["b"]["value"]["magnitude"], rounds - 1);
        // The newest magnitudes of both channels, written as doubles.
        EXPECT_EQ(last_values["values/" + std::string(serial)],
                  R"({"a":{"value":5000.0},"b":{"value":4999.0},"timestamp":"2024-03-05T07:08:09.045Z"})");
        EXPECT_EQ(last_events[serial]["exhaustive_devices"]["channels"],
                  vault->get_exhaustive_usb_devices()[serial]["channels"]);
    }
}

} // namespace
} // namespace vault_test
