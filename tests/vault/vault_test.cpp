/*
 * Tests the vault manager's public behaviour: validating default units in init, and mapping unit
 * categories to those defaults. It covers the add, update and remove lifecycle with the MQTT
 * topics and websocket events each step sends, and how a serial is bound to one interface across
 * USB, hubs and devices behind hubs. Further tests cover product counting per model, patches that
 * fail, serials with path characters, devices with no channels, and invalid UTF-8 from a device.
 * Most tests use vault_fixture and call settle before reading what the sinks took.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace vault_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// init receives ten default-unit codes. Each row says whether they are accepted and which single
// warning a refused set logs.
TEST(vault_init, refuses_defaults_of_the_wrong_category) {
    log_capture();
    struct row {
        std::vector<std::uint8_t> units;
        bool ok;
        std::string warning;
    };
    // From the warnings: slot 0 is checked as temperature, slot 1 as pressure, slot 8 as relative
    // humidity and slot 9 as light intensity. 0xFF passes in every slot, while 0xFE in slot 8 is
    // refused.
    const std::vector<row> rows{
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true, ""},
        {{2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4}, false, "default light intensity is not of"},
        {{9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, "default temperature is not of"},
        // Only the first wrong code is reported.
        {{0xFF, 1, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0xFF, 0xFF, 0xFF}, false, "default pressure is not of"},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF}, false, "default relative humidity is not of"},
        {{1, 9, 81, 32, 37, 42, 96, 26, 4, 48}, true, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.units));
        // Cleared per row, so the count of one message below covers only this row's init.
        log_capture().clear();
        // A fresh pool and vault for each row, since a second init on one vault is refused, as
        // shown in the next test.
        asio::thread_pool pool{1};
        auto vault = std::make_shared<ostrel::gateway::vault::manager>(pool.get_executor(), "sondehost", json{});
        auto mqtt = std::make_shared<recording_mqtt>();
        auto ws = std::make_shared<recording_ws>();
        const auto& u = r.units;
        // The ten codes go in slot order, followed by the two sinks.
        EXPECT_EQ(vault->init(u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], mqtt, ws), r.ok);
        if (r.ok) {
            // Category 1 reads slot 0 and category 4 reads slot 8.
            EXPECT_EQ(vault->get_default_unit(1), u[0]);
            EXPECT_EQ(vault->get_default_unit(4), u[8]);
            continue;
        }
        EXPECT_TRUE(logged(r.warning));
        // Exactly one message: the refused init logs only its first wrong code and nothing else.
        EXPECT_EQ(log_capture().messages().size(), 1u);
        // Nothing stored, no sink installed.
        EXPECT_EQ(vault->get_default_unit(1), 0xFF);
        // Without init the device is still stored (size 1 below), but neither sink receives
        // anything.
        vault->add("123456", "usbmorel", "p/v1", device_doc("123456", "p", {{"t", 1.0}}), {}, {}, {});
        drain(pool.get_executor());
        EXPECT_THAT(mqtt->take(), IsEmpty());
        EXPECT_THAT(ws->take(), IsEmpty());
        EXPECT_EQ(vault->get_usb_devices().size(), 1u);
        // Joined before the pool leaves scope at the end of the row.
        pool.join();
    }
}

TEST_F(vault_fixture, default_units_follow_the_unit_category) {
    // Before init every category keeps the sensor's unit.
    EXPECT_EQ(vault->get_default_unit(1), 0xFF);
    EXPECT_EQ(vault->get_default_unit(9), 0xFF);
    // Codes outside any category give 0xFE, before init as after.
    for (std::uint8_t no_category : {0, 0xFE, 0xFF, 200}) {
        EXPECT_EQ(vault->get_default_unit(no_category), 0xFE);
    }
    ASSERT_TRUE(vault->init(2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0xFF, mqtt, ws));
    EXPECT_EQ(vault->get_default_unit(3), 2); // K -> the configured °F
    EXPECT_EQ(vault->get_default_unit(4), 4); // %RH
    // 17 gives 0xFF after init, unlike 0, which gives 0xFE.
    EXPECT_EQ(vault->get_default_unit(17), 0xFF);
    EXPECT_EQ(vault->get_default_unit(0), 0xFE);

    // A second init is refused and leaves the stored defaults as they were.
    EXPECT_FALSE(vault->init(1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, mqtt, ws));
    EXPECT_TRUE(logged("vault manager is already initialized"));
    EXPECT_EQ(vault->get_default_unit(3), 2);
    // The sinks are installed once: one add gives one set of messages.
    add("123456", "usbmorel", "prod", device_doc("123456", "prod", {{"t", 1.0}}));
    settle();
    // One add gives the three topics events, meta and values and one ws event, so the refused init
    // installed no second set of sinks.
    EXPECT_EQ(mqtt->take().size(), 3u);
    EXPECT_EQ(ws->take().size(), 1u);
}

TEST_F(vault_fixture, usb_device_lifecycle_reaches_both_sinks) {
    EXPECT_EQ(vault->get_usb_devices(), json::object());
    EXPECT_EQ(vault->get_usb_products(), json::object());
    ASSERT_TRUE(init_all_sensor_units());

    // The channels are given b first, yet the meta and values payloads list a before b. Integer
    // magnitudes are written as doubles, so 415 becomes 415.0.
    const auto device = device_doc("123456", "prod", {{"b", 21.5}, {"a", 415}});
    add("123456", "usbmorel", "prod", device);
    settle();

    const auto added = mqtt->take();
    ASSERT_THAT(topics(added), ElementsAre("events/123456", "meta/123456", "values/123456"));
    EXPECT_EQ(added[0].second, R"({"event":"device connected","product":"prod","serial":"123456",)"
                               R"("timestamp":"2024-03-05T07:08:09.045Z"})");
    EXPECT_EQ(added[1].second, R"({"a":{"unit":"°C"},"b":{"unit":"°C"}})");
    EXPECT_EQ(added[2].second, R"({"a":{"value":415.0},"b":{"value":21.5},"timestamp":"2024-03-05T07:08:09.045Z"})");
    auto events = ws->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "add_event");
    EXPECT_EQ(events[0]["exhaustive_devices"]["config"]["exhaustive"], true);
    EXPECT_EQ(events[0]["exhaustive_product"]["exhaustive"], true);

    EXPECT_EQ(vault->get_usb_devices()["123456"], device);
    EXPECT_EQ(vault->get_exhaustive_usb_devices()["123456"]["config"]["exhaustive"], true);
    // The product of "prod" is listed under "prod/v1".
    EXPECT_EQ(vault->get_usb_products()["prod/v1"], product_doc("prod"));
    EXPECT_TRUE(vault->get_exhaustive_usb_products().contains("prod/v1"));
    // A device added on usbmorel is not listed among brindlow devices.
    EXPECT_EQ(vault->get_brindlow_devices(), json::object());

    // A copy taken now does not follow later changes.
    const auto before = vault->get_usb_devices();
    // The plain patch sets 400 and the exhaustive one 401. The checks below show each document got
    // its own patch.
    vault->update("123456", "usbmorel", replace_value("a", 400), replace_value("a", 401));
    settle();
    EXPECT_EQ(before["123456"]["channels"]["a"]["value"]["magnitude"], 415);
    EXPECT_EQ(vault->get_usb_devices()["123456"]["channels"]["a"]["value"]["magnitude"], 400);
    const auto updated = mqtt->take();
    // An update publishes only the values topic.
    ASSERT_THAT(topics(updated), ElementsAre("values/123456"));
    EXPECT_EQ(updated[0].second, R"({"a":{"value":400.0},"b":{"value":21.5},"timestamp":"2024-03-05T07:08:09.045Z"})");
    events = ws->take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "update_value");
    // The channels of the patched exhaustive document, not the patch.
    EXPECT_EQ(events[0]["exhaustive_devices"],
              json({{"channels", vault->get_exhaustive_usb_devices()["123456"]["channels"]}}));
    EXPECT_EQ(events[0]["exhaustive_devices"]["channels"]["a"]["value"]["magnitude"], 401);

    vault->remove("123456", "usbmorel");
    settle();
    const auto removed = mqtt->take();
    // A remove publishes only the events topic. The product leaves with the last device of its
    // model.
    ASSERT_THAT(topics(removed), ElementsAre("events/123456"));
    EXPECT_NE(removed[0].second.find("\"device disconnected\""), std::string::npos);
    EXPECT_THAT(types(ws->take()), ElementsAre("remove_event:123456"));
    EXPECT_EQ(vault->get_usb_devices(), json::object());
    EXPECT_EQ(vault->get_usb_products(), json::object());
    EXPECT_EQ(vault->get_exhaustive_usb_products(), json::object());

    // Unbound now: further changes do nothing.
    vault->update("123456", "usbmorel", replace_value("a", 1), replace_value("a", 1));
    vault->remove("123456", "usbmorel");
    settle();
    EXPECT_THAT(mqtt->take(), IsEmpty());
    EXPECT_THAT(ws->take(), IsEmpty());
}

// A device behind a hub is listed under brindlow devices and products, not under usb.
TEST_F(vault_fixture, hubs_and_devices_behind_hubs) {
    ASSERT_TRUE(init_all_sensor_units());
    add("HUB0001", "brindlow:127.0.0.1:10395", "hub", device_doc("HUB0001", "hub", {{"x", 1}}));
    add("XY00001", "varnholt:HUB0001", "dev", device_doc("XY00001", "dev", {{"t", 20}}));
    settle();
    // The hub publishes nothing to MQTT; the device behind it does.
    EXPECT_THAT(topics(mqtt->take()), ElementsAre("events/XY00001", "meta/XY00001", "values/XY00001"));
    EXPECT_THAT(types(ws->take()), ElementsAre("add_event:HUB0001", "add_event:XY00001"));
    EXPECT_TRUE(vault->get_brindlow_devices().contains("XY00001"));
    EXPECT_TRUE(vault->get_brindlow_products().contains("dev/v1"));
    EXPECT_EQ(vault->get_usb_devices(), json::object());

    // Cleared here, so the product log checked after the removes comes from them.
    log_capture().clear();
    vault->update("HUB0001", "brindlow:127.0.0.1:10395", replace_value("x", 2), replace_value("x", 2));
    vault->update("XY00001", "varnholt:HUB0001", replace_value("t", 21), replace_value("t", 21));
    settle();
    // The hub's update reaches neither sink; only the device behind it sends a values message and
    // an update event.
    EXPECT_THAT(topics(mqtt->take()), ElementsAre("values/XY00001"));
    EXPECT_THAT(types(ws->take()), ElementsAre("update_value:XY00001"));

    vault->remove("HUB0001", "brindlow:127.0.0.1:10395");
    vault->remove("XY00001", "varnholt:HUB0001");
    settle();
    EXPECT_THAT(topics(mqtt->take()), ElementsAre("events/XY00001"));
    // Removing the hub sends a ws remove_event but nothing on MQTT, and its product is removed
    // with it.
    EXPECT_THAT(types(ws->take()), ElementsAre("remove_event:HUB0001", "remove_event:XY00001"));
    EXPECT_TRUE(logged("removed brindlow hub product model(hub/v1)"));
    EXPECT_EQ(vault->get_brindlow_products(), json::object());
}

TEST_F(vault_fixture, a_serial_is_bound_to_one_interface_at_a_time) {
    ASSERT_TRUE(init_all_sensor_units());
    add("XY00001", "varnholt:HUB0001", "dev", device_doc("XY00001", "dev", {{"t", 20}}));
    settle();
    mqtt->take();
    ws->take();

    // Changes through another interface are refused.
    vault->update("XY00001", "usbmorel", replace_value("t", 1), replace_value("t", 1));
    vault->remove("XY00001", "varnholt:HUB0002");
    settle();
    EXPECT_THAT(mqtt->take(), IsEmpty());
    EXPECT_THAT(ws->take(), IsEmpty());
    EXPECT_TRUE(logged("current interface(varnholt:HUB0001) has precedence"));

    // The same serial re-appearing on USB is first withdrawn from the hub side.
    add("XY00001", "usbmorel", "dev", device_doc("XY00001", "dev", {{"t", 22}}));
    settle();
    // The old binding is withdrawn first, with a disconnect on events and a remove_event, then the
    // new add sends its full set.
    EXPECT_THAT(topics(mqtt->take()),
                ElementsAre("events/XY00001", "events/XY00001", "meta/XY00001", "values/XY00001"));
    EXPECT_THAT(types(ws->take()), ElementsAre("remove_event:XY00001", "add_event:XY00001"));
    EXPECT_EQ(vault->get_brindlow_devices(), json::object());
    EXPECT_EQ(vault->get_brindlow_products(), json::object());
    EXPECT_TRUE(vault->get_usb_devices().contains("XY00001"));

    // An unknown interface is recorded as the binding but changes nothing else.
    add("XY00001", "usbmorel:x", "dev", device_doc("XY00001", "dev", {{"t", 22}}));
    settle();
    EXPECT_TRUE(logged("unknown interface(usbmorel:x), ignoring"));
    EXPECT_EQ(vault->get_usb_devices(), json::object());
}

TEST_F(vault_fixture, product_lives_while_a_device_of_its_model_is_published) {
    ASSERT_TRUE(init_all_sensor_units());
    add("111111", "usbmorel", "prod", device_doc("111111", "prod", {{"t", 1}}));
    add("222222", "usbmorel", "prod", device_doc("222222", "prod", {{"t", 2}}));
    // A republish on the same interface replaces documents and does not count twice.
    add("222222", "usbmorel", "prod", device_doc("222222", "prod", {{"t", 3}}));
    vault->remove("111111", "usbmorel");
    settle();
    EXPECT_TRUE(vault->get_usb_products().contains("prod/v1"));
    EXPECT_EQ(vault->get_usb_devices()["222222"]["channels"]["t"]["value"]["magnitude"], 3);

    log_capture().clear();
    vault->remove("222222", "usbmorel");
    settle();
    EXPECT_EQ(vault->get_usb_products(), json::object());
    EXPECT_TRUE(logged("removed usb product model(prod/v1)"));
    // No underflow warning: the count reaches exactly zero.
    EXPECT_FALSE(logged("count is already zero"));

    log_capture().clear();
    add("333333", "usbmorel", "prod", device_doc("333333", "prod", {{"t", 1}}));
    settle();
    // A new device of the model creates the product again.
    EXPECT_TRUE(logged("added usb product model(prod/v1)"));
}

TEST_F(vault_fixture, a_failed_patch_leaves_the_document_unchanged) {
    ASSERT_TRUE(init_all_sensor_units());
    const auto device = device_doc("123456", "prod", {{"t", 1}});
    add("123456", "usbmorel", "prod", device);
    settle();
    mqtt->take();
    ws->take();

    // A path to a missing channel, an object instead of an array, and an array whose second
    // operation fails. In the last case the first operation must not be applied either.
    const json bad_patches[] = {
        replace_value("missing", 5), json{{"op", "replace"}}, // not a list
        json::array({{{"op", "replace"}, {"path", "/channels/t/value/magnitude"}, {"value", 9}},
                     {{"op", "replace"}, {"path", "/nope"}, {"value", 1}}}), // not applied in part
    };
    for (const auto& patch : bad_patches) {
        SCOPED_TRACE(patch.dump());
        vault->update("123456", "usbmorel", patch, patch);
        settle();
        EXPECT_EQ(vault->get_usb_devices()["123456"], device);
        // A patch that fails still sends one values message and one update event, carrying the
        // unchanged document.
        EXPECT_THAT(topics(mqtt->take()), ElementsAre("values/123456"));
        EXPECT_EQ(ws->take().size(), 1u);
    }
}

TEST_F(vault_fixture, serials_are_member_names_not_paths) {
    ASSERT_TRUE(init_all_sensor_units());
    // "/" and "~1" are path characters in JSON Pointer, and "" is also a key. Each serial must be
    // used as a whole member name.
    const std::vector<std::string> serials{"12", "12/info", "a~1b", "a/b", ""};
    for (const auto& s : serials) {
        add(s, "usbmorel", "prod", device_doc(s, "prod", {{"t", 1}}));
    }
    settle();
    vault->remove("12/info", "usbmorel");
    vault->remove("a~1b", "usbmorel");
    vault->update("a/b", "usbmorel", replace_value("t", 7), replace_value("t", 7));
    settle();
    const auto devices = vault->get_usb_devices();
    // Five added and two removed. Removing "12/info" must not touch device "12", and removing
    // "a~1b" must not touch "a/b".
    EXPECT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices["12"], device_doc("12", "prod", {{"t", 1}}));
    EXPECT_EQ(devices["a/b"]["channels"]["t"]["value"]["magnitude"], 7);
    EXPECT_TRUE(devices.contains(""));
    // The product stays, since three devices of its model remain.
    EXPECT_TRUE(vault->get_usb_products().contains("prod/v1"));
}

TEST_F(vault_fixture, refused_mqtt_messages_are_skipped) {
    ASSERT_TRUE(init_all_sensor_units());
    auto device = device_doc("123456", "prod", {});
    add("123456", "usbmorel", "prod", device);
    settle();
    const auto added = mqtt->take();
    // With no channels only meta is published, with payload "{}". The events and values messages
    // are refused and skipped.
    ASSERT_THAT(topics(added), ElementsAre("meta/123456"));
    EXPECT_EQ(added[0].second, "{}");

    vault->update("123456", "usbmorel", json::array(), json::array());
    vault->remove("123456", "usbmorel");
    settle();
    EXPECT_THAT(mqtt->take(), IsEmpty());
    // The websocket side still gets every event while MQTT skips the refused messages.
    EXPECT_THAT(types(ws->take()), ElementsAre("add_event:123456", "update_value:123456", "remove_event:123456"));
}

TEST_F(vault_fixture, invalid_utf8_from_a_device_is_replaced) {
    ASSERT_TRUE(init_all_sensor_units());
    // A lead byte followed by a byte that cannot continue it.
    const std::string bad = "pro\xC3\x28";
    add("123456", "usbmorel", "prod", device_doc("123456", bad, {{"t\xFF", 1}}));
    settle();
    const auto messages = mqtt->take();
    ASSERT_THAT(topics(messages), ElementsAre("events/123456", "meta/123456", "values/123456"));
    // The bad byte becomes the replacement character U+FFFD (bytes EF BF BD), and the '(' after it
    // is kept. The invalid channel name is repaired the same way in the values payload.
    EXPECT_NE(messages[0].second.find("pro\xEF\xBF\xBD("), std::string::npos);
    EXPECT_NE(messages[2].second.find("\"t\xEF\xBF\xBD\":{\"value\":1.0}"), std::string::npos);
}

} // namespace
} // namespace vault_test
