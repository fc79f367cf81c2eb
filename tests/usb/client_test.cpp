/*
 * Exercises usb::client against an emulated sensor under libusb, one pass of the context at a
 * time. The fixture creates the context, plugs a sensor, seeds its firmware with two channels and
 * builds clients through the context. Each test calls init with the handle, then start, schedules
 * commands with due delays and drives passes with process_events or pass_until, reading results
 * from callbacks appended to events, from the wire transfers the fake records, and from log lines.
 * Stopping is checked both outside a pass, where it happens at once, and inside one or with
 * requests in flight, where it waits.
 */
#include <gtest/gtest.h>

#include "ostrel/protocol/usb/client.hpp"
#include "support.hpp"

namespace usbtest {
namespace {

class client_test : public usb_fixture {
protected:
    void SetUp() override {
        usb_fixture::SetUp();
        make_context(50ms);
        h = plug(sensor(), &dev);
        ASSERT_TRUE(h);
        // Two channels with chip ids 18 and 42 and raw replies of one and two bytes, the values
        // the discovery test expects.
        dev->firmware([](tb::firmware_state& s) {
            s.chip_ids = {18, 42};
            s.raw[0] = {0xAA};
            s.raw[1] = {0xBB, 0xCC};
        });
    }

    void TearDown() override {
        // A client stopped inside a pass leaves its handle's deferred closes
        // unapplied; the handle must go before the libusb context does.
        h.reset();
        // Dropped after the handle and before the fixture's own teardown.
        dev.reset();
        usb_fixture::TearDown();
    }

    // Every client has serial 1234567; max_retry is the open-failure limit that appears as the
    // "/3" in retry logs.
    std::shared_ptr<usb::client> make_client(std::uint32_t max_retry = 3) {
        return ctx->create<usb::client>([max_retry](std::shared_ptr<usb::context> c) {
            return std::make_shared<usb::client>(c, 500ms, "1234567", max_retry);
        });
    }

    std::shared_ptr<tb::fake_device> dev;
    std::shared_ptr<usb::device_handle> h;
    // Callback names in arrival order, compared whole to check both order and count.
    std::vector<std::string> events;
};

TEST_F(client_test, lifecycle_messages_and_callbacks) {
    auto c = make_client();
    c->set_ready_callback([&] { events.push_back("ready"); });
    c->set_unavailable_callback([&] { events.push_back("unavailable"); });
    c->set_ready_callback(nullptr); // refused, the previous one stays
    EXPECT_TRUE(logged(spdlog::level::warn, "unable to set ready callback: callback is nullptr"));

    // Start before init is refused with a warning.
    EXPECT_FALSE(c->start());
    EXPECT_TRUE(logged(spdlog::level::warn, "client with serial_number(1234567) is not initialized"));
    EXPECT_FALSE(c->init(nullptr));
    EXPECT_TRUE(logged(spdlog::level::warn, "unable to init client with serial_number(1234567): handle is nullptr"));
    EXPECT_TRUE(c->init(h));
    // A second init is refused even with the same handle.
    EXPECT_FALSE(c->init(h));
    EXPECT_TRUE(c->start());
    EXPECT_FALSE(c->start());
    EXPECT_TRUE(logged(spdlog::level::warn, "client with serial_number(1234567) is already started: skipping..."));
    // Start fired the ready callback once; the refused second start fired nothing.
    EXPECT_EQ(events, (std::vector<std::string>{"ready"}));

    sink->clear();
    c->stop(); // outside a pass, nothing in flight: at once
    EXPECT_FALSE(c->is_started());
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "unavailable"}));
    // After the clear exactly two lines remain, the reset line before the stopped line.
    auto lines = sink->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].text.find("resetting client(1234567)"), std::string::npos);
    EXPECT_NE(lines[1].text.find("client with serial_number(1234567) stopped"), std::string::npos);
    // A second stop fires no second unavailable callback.
    c->stop();
    EXPECT_EQ(events.size(), 2u);
    EXPECT_FALSE(c->start()); // needs init again
    // Stop dropped the handle, which is why a new start needs init.
    EXPECT_EQ(c->get_handle(), nullptr);
}

// A reading chain: each reply schedules the next request with delay 0 and it
// goes out at once, inside the same pass.
TEST_F(client_test, discovery_chain_advances_inside_one_pass) {
    auto c = make_client();
    // Each channel count fans out into one chip id request per channel, so n = 2 asks for channels
    // 0 and 1.
    c->set_number_channels_sent_callback([&](std::uint8_t n) {
        events.push_back("channels " + std::to_string(n));
        for (std::uint8_t ch = 0; ch < n; ++ch) {
            c->send_channel_chip_id_command(ch, 0ms);
        }
    });
    c->set_channel_chip_id_sent_callback([&](std::uint8_t ch, std::uint16_t chip) {
        events.push_back("chip " + std::to_string(ch) + "=" + std::to_string(chip));
        // Raw reads start only after the last chip id, then raw 0's reply asks for raw 1, keeping
        // the events in a fixed order.
        if (ch == 1) {
            c->send_channel_raw_command(0, 0ms);
        }
    });
    c->set_channel_raw_sent_callback([&](std::uint8_t ch, std::vector<std::uint8_t> bytes) {
        events.push_back("raw " + std::to_string(ch) + " size " + std::to_string(bytes.size()));
        if (ch == 0) {
            c->send_channel_raw_command(1, 0ms);
        }
    });
    ASSERT_TRUE(c->init(h));
    ASSERT_TRUE(c->start());
    c->send_number_channels_command(0ms); // outside a pass: waits for the next one
    // Nothing on the wire until a pass runs.
    EXPECT_TRUE(dev->vendor_transfers().empty());

    // Five events: one channel count, two chip ids, two raws.
    ASSERT_TRUE(pass_until([&] { return events.size() == 5; }));
    EXPECT_EQ(events,
              (std::vector<std::string>{"channels 2", "chip 0=18", "chip 1=42", "raw 0 size 1", "raw 1 size 2"}));
    EXPECT_TRUE(c->is_started());
    EXPECT_EQ(h->get_open_count(), 0u); // every open closed by the post hooks
}

TEST_F(client_test, due_times_order_the_queues_and_slots_keep_the_last_command) {
    auto c = make_client();
    std::vector<int> frc;
    c->set_zel470_frc_sent_callback([&](int v) { frc.push_back(v); });
    c->set_channel_chip_id_sent_callback([&](std::uint8_t ch, std::uint16_t) { events.push_back(std::to_string(ch)); });
    ASSERT_TRUE(c->init(h));
    ASSERT_TRUE(c->start());
    // Channel 1 is scheduled first but due in 50 ms; channel 0 is due at once, so its reply comes
    // first.
    c->send_channel_chip_id_command(1, 50ms);
    c->send_channel_chip_id_command(0, 0ms);
    c->send_set_zel470_frc_command(400, 0ms);
    // The second FRC command replaces the first in its slot, so only 500 is sent, reported and
    // stored by the firmware.
    c->send_set_zel470_frc_command(500, 0ms);
    ASSERT_TRUE(pass_until([&] { return events.size() == 2 && !frc.empty(); }));
    EXPECT_EQ(events, (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(frc, (std::vector<int>{500}));
    dev->firmware([](tb::firmware_state& s) { EXPECT_EQ(s.frc, 500); });
}

TEST_F(client_test, scheduling_is_ignored_unless_started) {
    auto c = make_client();
    ASSERT_TRUE(c->init(h));
    // Neither command is queued because the client was never started, so a pass sends nothing.
    c->send_number_channels_command(0ms);
    c->send_protocol_vcp_command(0ms);
    ctx->process_events();
    EXPECT_TRUE(dev->vendor_transfers().empty());
}

TEST_F(client_test, failed_opens_are_retried_until_the_limit) {
    auto c = make_client(3);
    c->set_unavailable_callback([&] { events.push_back("unavailable"); });
    ASSERT_TRUE(c->init(h));
    ASSERT_TRUE(c->start());
    c->send_number_channels_command(0ms);
    c->send_channel_raw_command(0, 0ms);
    // Each later pass then fails to open and counts one retry.
    dev->set_openable(false);

    ctx->process_events();
    EXPECT_EQ(c->get_retry_count(), 1u);
    EXPECT_TRUE(c->is_started());
    EXPECT_TRUE(logged(spdlog::level::trace, "retry(1/3) for client(1234567)"));
    ctx->process_events();
    EXPECT_TRUE(logged(spdlog::level::trace, "retry(2/3) for client(1234567)"));
    EXPECT_TRUE(c->is_started());
    ctx->process_events();
    // The third failure reaches the limit of 3: the client stops, reports unavailable once and
    // never sent a transfer.
    EXPECT_TRUE(logged(spdlog::level::warn, "max number of retries(3) has been reached for client(1234567)"));
    EXPECT_FALSE(c->is_started());
    EXPECT_EQ(events, (std::vector<std::string>{"unavailable"}));
    EXPECT_TRUE(dev->vendor_transfers().empty());
    dev->set_openable(true);
}

TEST_F(client_test, an_open_that_succeeds_again_clears_the_retry_count) {
    auto c = make_client(3);
    bool got = false;
    c->set_number_channels_sent_callback([&](std::uint8_t) { got = true; });
    ASSERT_TRUE(c->init(h));
    ASSERT_TRUE(c->start());
    c->send_number_channels_command(0ms);
    dev->set_openable(false);
    // Two failed passes leave the count at 2, below the limit.
    ctx->process_events();
    ctx->process_events();
    EXPECT_EQ(c->get_retry_count(), 2u);
    dev->set_openable(true);
    // The next successful open sends the pending command and resets the count to 0.
    ASSERT_TRUE(pass_until([&] { return got; })); // the command stayed pending
    EXPECT_EQ(c->get_retry_count(), 0u);
    EXPECT_TRUE(c->is_started());
}

TEST_F(client_test, failed_request_stops_the_client_at_the_end_of_the_pass) {
    auto c = make_client();
    c->set_unavailable_callback([&] { events.push_back("unavailable"); });
    c->set_channel_raw_sent_callback([&](std::uint8_t, std::vector<std::uint8_t>) { events.push_back("raw"); });
    // Channel 1 loses its raw reply, so its request fails and the raw callback never fires.
    dev->firmware([](tb::firmware_state& s) { s.raw.erase(1); }); // channel 1 stalls
    ASSERT_TRUE(c->init(h));
    ASSERT_TRUE(c->start());
    c->send_channel_raw_command(1, 0ms);
    ASSERT_TRUE(pass_until([&] { return !c->is_started(); }));
    EXPECT_TRUE(logged(spdlog::level::warn, "unable to get raw for channel(1) for client with serial_number(1234567)"));
    EXPECT_EQ(events, (std::vector<std::string>{"unavailable"}));
}

TEST_F(client_test, failed_legacy_write_reports_and_keeps_running) {
    auto c = make_client();
    std::vector<bool> results;
    c->set_legacy_user_calibration_sent_callback([&](bool ok, std::uint8_t ch, std::uint8_t idx) {
        results.push_back(ok);
        EXPECT_EQ(ch, 1);
        EXPECT_EQ(idx, 2);
    });
    // Request 0x21 (33, as in the log text) is made to fail, so the first write reports false
    // without a warning.
    dev->firmware([](tb::firmware_state& s) { s.unsupported = {0x21}; });
    ASSERT_TRUE(c->init(h));
    ASSERT_TRUE(c->start());
    c->send_set_legacy_user_calibration_command(1, 2, 1.0, 2.0, 0ms);
    ASSERT_TRUE(pass_until([&] { return !results.empty(); }));
    // The first legacy write of a client does not log transfer failures.
    EXPECT_FALSE(logged(spdlog::level::warn, "b_request(33)"));
    dev->firmware([](tb::firmware_state& s) { s.unsupported.clear(); });
    // With the request supported again the second write succeeds, giving {false, true}, and the
    // client is still running.
    c->send_set_legacy_user_calibration_command(1, 2, 1.0, 2.0, 0ms);
    ASSERT_TRUE(pass_until([&] { return results.size() == 2; }));
    EXPECT_EQ(results, (std::vector<bool>{false, true}));
    EXPECT_TRUE(c->is_started());
}

TEST_F(client_test, stop_waits_for_requests_in_flight) {
    auto c = make_client();
    c->set_unavailable_callback([&] { events.push_back("unavailable"); });
    c->set_channel_raw_sent_callback(
        [&](std::uint8_t ch, std::vector<std::uint8_t>) { events.push_back("raw " + std::to_string(ch)); });
    // Replies are delayed 150 ms for channel 0 and 300 ms for channel 1, so both requests are in
    // flight when stop is called.
    dev->set_responder([](const tb::setup_packet& s) -> std::optional<tb::reply> {
        auto r = tb::reply::frame(0x10, {1});
        r.delay = s.value == 0 ? 150ms : 300ms;
        return r;
    });
    ASSERT_TRUE(c->init(h));
    ASSERT_TRUE(c->start());
    c->send_channel_raw_command(0, 0ms);
    c->send_channel_raw_command(1, 0ms);
    ctx->process_events();
    // Both requests went out in that single pass.
    ASSERT_EQ(dev->vendor_transfers().size(), 2u);
    c->stop();
    EXPECT_TRUE(c->is_started()); // both completions hold the start token
    ASSERT_TRUE(pass_until([&] { return !events.empty() && events.back() == "unavailable"; }));
    // The replies still arrive; the client stops after the second completion is gone.
    EXPECT_EQ(events, (std::vector<std::string>{"raw 0", "raw 1", "unavailable"}));
    EXPECT_FALSE(c->is_started());
}

TEST_F(client_test, stop_inside_a_pass_waits_for_its_end) {
    auto c = make_client();
    bool started_after_stop = false;
    c->set_number_channels_sent_callback([&](std::uint8_t) {
        // Stop from inside a callback only marks the stop requested; the client stays started
        // until the pass ends.
        c->stop();
        started_after_stop = c->is_started() && c->is_stop_requested();
    });
    ASSERT_TRUE(c->init(h));
    ASSERT_TRUE(c->start());
    c->send_number_channels_command(0ms);
    ASSERT_TRUE(pass_until([&] { return !c->is_started(); }));
    EXPECT_TRUE(started_after_stop);
}

TEST_F(client_test, switch_to_vcp_then_reset_within_one_pass) {
    auto c = make_client();
    c->set_protocol_vcp_sent_callback([&] {
        events.push_back("vcp");
        c->send_reset_command(0ms);
    });
    c->set_reset_command_sent_callback([&] { events.push_back("reset"); });
    c->set_unavailable_callback([&] { events.push_back("unavailable"); });
    // The device restarts instead of answering the reset.
    dev->set_responder([](const tb::setup_packet& s) -> std::optional<tb::reply> {
        // Only the reset fails; std::nullopt leaves every other request to the fake's default
        // answers.
        return s.request == 0xFD ? std::optional<tb::reply>(tb::reply::failed(-EPROTO)) : std::nullopt;
    });
    ASSERT_TRUE(c->init(h));
    ASSERT_TRUE(c->start());
    c->send_protocol_vcp_command(0ms);
    c->send_protocol_vcp_command(0ms); // replaces the first: one request
    ASSERT_TRUE(pass_until([&] { return !c->is_started(); }));
    EXPECT_EQ(events, (std::vector<std::string>{"vcp", "reset", "unavailable"}));
    const auto wire = dev->vendor_transfers();
    ASSERT_EQ(wire.size(), 2u);
    // The switch request carries value 2 and the reset value 0, both reading 64 bytes, in that
    // order.
    EXPECT_EQ(wire[0], (tb::setup_packet{0xC0, 0xFB, 2, 0, 64}));
    EXPECT_EQ(wire[1], (tb::setup_packet{0xC0, 0xFD, 0, 0, 64}));
}

TEST_F(client_test, refused_switch_to_vcp_stops_without_callback) {
    auto c = make_client();
    c->set_protocol_vcp_sent_callback([&] { events.push_back("vcp"); });
    c->set_unavailable_callback([&] { events.push_back("unavailable"); });
    dev->set_responder([](const tb::setup_packet& s) -> std::optional<tb::reply> {
        // The switch request gets a two-byte reply the client treats as a refusal: a warning, a
        // stop, and no protocol callback.
        return s.request == 0xFB ? std::optional<tb::reply>(tb::reply{0, {0xFB, 0x00}}) : std::nullopt;
    });
    ASSERT_TRUE(c->init(h));
    ASSERT_TRUE(c->start());
    c->send_protocol_vcp_command(0ms);
    ASSERT_TRUE(pass_until([&] { return !c->is_started(); }));
    EXPECT_TRUE(logged(spdlog::level::warn, "unable to set protocol to VCP for client with serial_number(1234567)"));
    EXPECT_EQ(events, (std::vector<std::string>{"unavailable"}));
}

TEST_F(client_test, unplug_mid_transfer_stops_the_client) {
    auto c = make_client();
    c->set_unavailable_callback([&] { events.push_back("unavailable"); });
    // Silent replies keep the chip id request pending until the unplug.
    dev->set_responder([](const tb::setup_packet&) -> std::optional<tb::reply> { return tb::reply::silent(); });
    ASSERT_TRUE(c->init(h));
    ASSERT_TRUE(c->start());
    c->send_channel_chip_id_command(0, 0ms);
    ctx->process_events();
    // Unplugging while the transfer is pending makes it fail, logging the chip_id warning and
    // stopping the client.
    bed->unplug(dev);
    ASSERT_TRUE(pass_until([&] { return !c->is_started(); }));
    EXPECT_TRUE(
        logged(spdlog::level::warn, "unable to get chip_id for channel(0) for client with serial_number(1234567)"));
    EXPECT_EQ(events, (std::vector<std::string>{"unavailable"}));
}

} // namespace
} // namespace usbtest
