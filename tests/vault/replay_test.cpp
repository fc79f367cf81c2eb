/*
 * Checks replay, which sends the current devices as add events to one subscriber's sink on that
 * subscriber's executor. The fixture helper replays onto a separate one-thread pool, drains it and
 * joins it, so every event has reached the sink before it returns. Events come in order: USB
 * devices, then hubs, then the devices behind the hubs, each group by serial.
 */
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace vault_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class replay_fixture : public vault_fixture {
protected:
    // Replays on a separate subscriber executor and returns what the sink received there.
    std::vector<json> replay() {
        // A pool separate from the vault's, so the sink runs on another thread than the vault.
        asio::thread_pool subscriber{1};
        std::vector<json> received;
        vault->replay(subscriber.get_executor(), [&received](const json& event) { received.push_back(event); });
        drain(subscriber.get_executor());
        // Joining before returning ensures the sink can no longer touch received.
        subscriber.join();
        return received;
    }
};

TEST_F(replay_fixture, nothing_to_replay_before_init_or_when_empty) {
    add("123456", "usbmorel", "prod", device_doc("123456", "prod", {{"t", 1}}));
    settle();
    EXPECT_THAT(replay(), IsEmpty()); // no replay function installed yet
    ASSERT_TRUE(init_all_sensor_units());
    EXPECT_THAT(replay(), IsEmpty());
}

TEST_F(replay_fixture, replays_usb_then_hubs_then_hub_devices_in_serial_order) {
    ASSERT_TRUE(init_all_sensor_units());
    add("XY00002", "varnholt:HUB0001", "dev", device_doc("XY00002", "dev", {{"t", 1}}));
    add("XY00001", "varnholt:HUB0001", "dev", device_doc("XY00001", "dev", {{"t", 1}}));
    add("HUB0001", "brindlow:127.0.0.1:10395", "hub", device_doc("HUB0001", "hub", {{"x", 1}}));
    add("222222", "usbmorel", "prod", device_doc("222222", "prod", {{"t", 1}}));
    add("111111", "usbmorel", "other", device_doc("111111", "other", {{"t", 1}}));
    // A device whose "/model" names no product of its family is skipped.
    auto orphan = device_doc("333333", "ghost", {{"t", 1}});
    // The product passed in is prod/v1 but the device's model is ghost/v1, so replay finds no
    // product for it.
    vault->add("333333", "usbmorel", "prod/v1", orphan, product_doc("prod"), orphan, product_doc("prod"));
    settle();

    const auto events = replay();
    EXPECT_THAT(types(events), ElementsAre("add_event:111111", "add_event:222222", "add_event:HUB0001",
                                           "add_event:XY00001", "add_event:XY00002"));
    EXPECT_TRUE(logged("replay: skipping usb device(333333) - no product for model(ghost/v1)"));
    ASSERT_EQ(events.size(), 5u);
    for (const auto& event : events) {
        // All events of one replay share a timestamp and carry the exhaustive documents, which the
        // fixture's add marks with exhaustive flags.
        EXPECT_EQ(event["timestamp"], events.front()["timestamp"]);
        EXPECT_EQ(event["exhaustive_product"]["model"], event["exhaustive_devices"]["model"]);
        EXPECT_EQ(event["exhaustive_devices"]["config"]["exhaustive"], true);
    }
    // Two devices of one model carry the same product.
    EXPECT_EQ(events[3]["exhaustive_product"], events[4]["exhaustive_product"]);
}

// A replay goes only to the given sink, so the WebSocket manager that receives live events gets
// nothing new.
TEST_F(replay_fixture, replay_reaches_only_the_new_client) {
    ASSERT_TRUE(init_all_sensor_units());
    add("111111", "usbmorel", "prod", device_doc("111111", "prod", {{"t", 1}}));
    settle();
    ws->take();
    EXPECT_EQ(replay().size(), 1u);
    settle();
    EXPECT_THAT(ws->take(), IsEmpty());
}

} // namespace
} // namespace vault_test
