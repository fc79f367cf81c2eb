/*
 * Checks the vault handle used on the device side and the gateway's WebSocket and MQTT handles. It
 * covers which manager each handle holds, how copies share that ownership and moves give it up,
 * and how calls are forwarded. The vault tests use vault_fixture, so the vault is real and its
 * events reach the recording WebSocket sink only after settle drains the executor. The gateway
 * tests use small local sinks to show that a handle keeps its manager alive once the caller's last
 * pointer is gone.
 */
#include <memory>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/device/vault/handle.hpp"
#include "support.hpp"

namespace vault_test {
namespace {

using handle = ostrel::device::vault::handle::manager;
using ::testing::ElementsAre;

TEST_F(vault_fixture, handle_copies_keep_the_vault_alive) {
    std::weak_ptr<ostrel::gateway::vault::manager> watch = vault;
    // The fixture's own pointer is moved into the handle, so afterwards only handles hold the
    // vault, and the weak pointer shows when the last of them is gone.
    auto original = std::make_unique<handle>(std::move(vault));
    handle copy(*original);
    original.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(copy.owner, watch.lock());
    // Assigning an empty handle drops the last reference, which destroys the vault.
    copy = handle{};
    EXPECT_TRUE(watch.expired());
}

TEST_F(vault_fixture, moved_from_handle_is_empty) {
    handle source(vault);
    handle moved(std::move(source));
    // After a move, every forwarding function and the owner of the source test empty, both after
    // construction and after assignment.
    EXPECT_FALSE(source.default_unit || source.add || source.update || source.remove || source.owner);
    handle assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.default_unit || moved.add || moved.update || moved.remove || moved.owner);
    EXPECT_TRUE(assigned.default_unit && assigned.add && assigned.update && assigned.remove);
    EXPECT_EQ(assigned.owner, vault);
}

TEST_F(vault_fixture, handle_changes_apply_in_call_order) {
    handle h(vault);
    EXPECT_EQ(h.default_unit(1), 0xFF); // before init: the sensor's unit
    EXPECT_EQ(h.default_unit(0), 0xFE);
    // init's first argument is what default_unit(1) returns from then on: 0xFF before, 3 after.
    ASSERT_TRUE(vault->init(3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, mqtt, ws));
    EXPECT_EQ(h.default_unit(1), 3);

    {
        // The caller may drop its documents as soon as the call returns.
        auto device = device_doc("123456", "prod", {{"t", 1}});
        // The three calls are queued on the vault's executor; their events must come out in call
        // order even though the documents are gone by then.
        h.add("123456", "usbmorel", "prod/v1", device, product_doc("prod"), device, product_doc("prod"));
        h.update("123456", "usbmorel", replace_value("t", 2), replace_value("t", 2));
        h.remove("123456", "usbmorel");
    }
    settle();
    EXPECT_THAT(types(ws->take()), ElementsAre("add_event:123456", "update_value:123456", "remove_event:123456"));
    // An add followed by a remove leaves no USB device behind.
    EXPECT_EQ(vault->get_usb_devices(), json::object());
}

} // namespace
} // namespace vault_test

namespace vault_test {
namespace {

// A WebSocket manager with a member named service; the handle exposes that member's address, and
// null for a manager without one, such as recording_ws.
struct ws_with_service {
    void send(std::shared_ptr<const std::string> event) { sent.push_back(*event); }
    std::vector<std::string> sent;
    int service{0};
};

// A manager that takes whole lists: each list arrives in one call.
struct listing_mqtt {
    // With a publish overload that takes a whole vector, the handle passes the list in a single
    // call.
    void publish(std::vector<ostrel::gateway::mqtt::handle::message> messages) { lists.push_back(std::move(messages)); }
    std::vector<std::vector<ostrel::gateway::mqtt::handle::message>> lists;
};

TEST(gateway_handles, forward_to_their_manager_and_keep_it_alive) {
    auto ws = std::make_shared<ws_with_service>();
    std::weak_ptr<ws_with_service> ws_watch = ws;
    ostrel::gateway::ws::handle::manager ws_handle(ws);
    EXPECT_EQ(ws_handle.service, static_cast<void*>(&ws->service));
    // After this reset only the handle owns the manager, yet the send below still reaches it.
    ws.reset();
    ws_handle.send({std::make_shared<const std::string>(R"({"type":"x"})"),
                    std::make_shared<const std::string>(R"({"type":"y"})")});
    ASSERT_FALSE(ws_watch.expired());
    EXPECT_EQ(ws_watch.lock()->sent, (std::vector<std::string>{R"({"type":"x"})", R"({"type":"y"})"}));
    EXPECT_EQ(ostrel::gateway::ws::handle::manager(std::make_shared<recording_ws>()).service, nullptr);

    // One call per message for a manager without a list overload, one per list otherwise.
    auto mqtt = std::make_shared<recording_mqtt>();
    ostrel::gateway::mqtt::handle::manager mqtt_handle(mqtt);
    auto copy = mqtt_handle;
    copy.publish({{"events/1", "{}"}, {"values/1", "[]"}});
    // recording_mqtt only publishes one message at a time, so the two messages arrive as two
    // calls, in order.
    EXPECT_EQ(mqtt->take(), (std::vector<std::pair<std::string, std::string>>{{"events/1", "{}"}, {"values/1", "[]"}}));
    EXPECT_EQ(copy.owner, mqtt);

    auto listing = std::make_shared<listing_mqtt>();
    ostrel::gateway::mqtt::handle::manager(listing).publish({{"events/1", "{}"}, {"values/1", "[]"}});
    ASSERT_EQ(listing->lists.size(), 1u);
    ASSERT_EQ(listing->lists[0].size(), 2u);
    EXPECT_EQ(listing->lists[0][1].topic, "values/1");
    EXPECT_EQ(listing->lists[0][1].payload, "[]");
}

} // namespace
} // namespace vault_test
