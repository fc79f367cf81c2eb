/*
 * Exercises usb::control_transfer against a fake device. Each test submits vendor control requests
 * and pumps the context with pass_until until the completion callback runs. It then checks what
 * the callback received, what was logged, and the open, pending-close and live-transfer counts
 * left behind. A completion only queues a deferred close on the handle, so with no client present
 * each test calls close() itself to balance the opens.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "ostrel/protocol/usb/requests.hpp"
#include "support.hpp"

namespace usbtest {
namespace {

// Records one completion: calls counts invocations so a test can demand exactly one, and the other
// fields keep only the last call's arguments.
struct outcome {
    int calls = 0;
    bool transfer_ok = false;
    bool reply_ok = false;
    std::vector<std::uint8_t> payload;
};

// The callback holds o by reference, so o must outlive the transfer; the payload is moved into o.
usb::transfer_completion record(outcome& o) {
    return [&o](bool t, bool r, std::vector<std::uint8_t> p) {
        ++o.calls;
        o.transfer_ok = t;
        o.reply_ok = r;
        o.payload = std::move(p);
    };
}

using transfer_test = usb_fixture;

// One row of the status table. trace defaults to nullptr, so rows with eight initializers check no
// trace message.
struct status_case {
    const char* name;
    std::uint8_t request;
    tb::reply answer;
    bool log_failures;
    bool transfer_ok;
    bool reply_ok;
    std::vector<std::uint8_t> payload;
    const char* warning; // expected warning, or nullptr for none
    const char* trace = nullptr;
};

TEST_F(transfer_test, every_completion_status_maps_to_one_callback) {
    // Request 0x10, logged as b_request(16), is the ordinary case. The trace texts show two
    // special cases: a stall on 0x20 still reports the transfer as done but the reply as bad, and
    // 0xFD counts as success whether it fails or times out. Rows with log_failures false must log
    // no warning even when the transfer fails.
    const std::vector<status_case> cases = {
        {"valid frame", 0x10, tb::reply::frame(0x10, {1, 2, 3}), true, true, true, {1, 2, 3}, nullptr},
        {"echo and check only", 0x10, tb::reply::frame(0x10, {}), true, true, true, {}, nullptr},
        {"bad check byte", 0x10, tb::reply{0, {0x10, 5, 0x14}}, true, true, false, {}, nullptr},
        {"wrong echo, matching xor", 0x10, tb::reply{0, {0x11, 5, 0x14}}, true, true, false, {}, nullptr},
        {"stall",
         0x10,
         tb::reply::stall(),
         true,
         false,
         false,
         {},
         "Transfer failed with error_name(LIBUSB_TRANSFER_STALL) for b_request(16)"},
        {"stalled user calibration",
         0x20,
         tb::reply::stall(),
         true,
         true,
         false,
         {},
         nullptr,
         "transfer stalled for get_user_calibration_points on bus(1) address(5): not supported by device"},
        {"no device",
         0x10,
         tb::reply::failed(-ENODEV),
         true,
         false,
         false,
         {},
         "Transfer failed with error_name(LIBUSB_TRANSFER_NO_DEVICE)"},
        {"overflow",
         0x10,
         tb::reply::failed(-EOVERFLOW),
         true,
         false,
         false,
         {},
         "Transfer failed with error_name(LIBUSB_TRANSFER_OVERFLOW)"},
        {"protocol error",
         0x10,
         tb::reply::failed(-EPROTO),
         true,
         false,
         false,
         {},
         "Transfer failed with error_name(LIBUSB_TRANSFER_ERROR)"},
        {"timed out", 0x10, tb::reply::silent(), true, false, false, {}, "Transfer timed out for b_request(16)"},
        {"timed out, quiet", 0x10, tb::reply::silent(), false, false, false, {}, nullptr},
        {"error, quiet", 0x10, tb::reply::failed(-EPROTO), false, false, false, {}, nullptr},
        {"reset dropped by the device", 0xFD, tb::reply::failed(-EPROTO), true, true, true, {}, nullptr},
        {"reset never answered",
         0xFD,
         tb::reply::silent(),
         true,
         true,
         true,
         {},
         nullptr,
         "transfer for reset_firmware b_request(253) on bus(1) address(5) completed with status(LIBUSB_TRANSFER_TIMED_OUT): treating as success"},
    };
    make_context();
    std::shared_ptr<tb::fake_device> dev;
    // plug writes the fake device into dev, so the loop can swap its responder for each row.
    auto h = plug(sensor(), &dev);
    ASSERT_TRUE(h);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the sink so logged() sees only this row's messages; otherwise an earlier row's
        // warning could satisfy a later expectation.
        sink->clear();
        dev->set_responder([&c](const tb::setup_packet&) -> std::optional<tb::reply> { return c.answer; });
        outcome o;
        // 0xC0 is a device-to-host vendor request; the 100 ms timeout is what ends the silent
        // rows.
        ASSERT_TRUE(usb::control_transfer(ctx, h, 100ms, 0xC0, c.request, 0, 0, record(o), c.log_failures));
        ASSERT_TRUE(pass_until([&] { return o.calls > 0; }));
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.transfer_ok, c.transfer_ok);
        EXPECT_EQ(o.reply_ok, c.reply_ok);
        EXPECT_EQ(o.payload, c.payload);
        if (c.warning) {
            EXPECT_TRUE(logged(spdlog::level::warn, c.warning));
        } else {
            // With no warning expected, no warning containing "Transfer" may appear at all.
            EXPECT_FALSE(logged(spdlog::level::warn, "Transfer"));
        }
        if (c.trace) {
            EXPECT_TRUE(logged(spdlog::level::trace, c.trace));
        }
        // No client here: apply the completion's deferred close by hand.
        EXPECT_EQ(h->get_pending_closes(), 1u);
        // Applying the single pending close must bring opens and live transfers to zero, so each
        // row starts from a closed handle.
        h->close();
        EXPECT_EQ(h->get_open_count(), 0u);
        EXPECT_EQ(ctx->get_live_transfers(), 0u);
    }
}

// Type, request, value and index must reach the wire unchanged, including 0xFFFF at the top of the
// index range. The fifth field, which the call does not pass, is expected to be 64.
TEST_F(transfer_test, setup_packet_on_the_wire) {
    make_context();
    std::shared_ptr<tb::fake_device> dev;
    auto h = plug(sensor(), &dev);
    ASSERT_TRUE(h);
    outcome o;
    ASSERT_TRUE(usb::control_transfer(ctx, h, 500ms, 0xC0, 0x23, 0x1234, 0xFFFF, record(o), true));
    ASSERT_TRUE(pass_until([&] { return o.calls > 0; }));
    const auto wire = dev->vendor_transfers();
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_EQ(wire[0], (tb::setup_packet{0xC0, 0x23, 0x1234, 0xFFFF, 64}));
}

// Two requests of one device in one pass share one open; the closes wait for close().
TEST_F(transfer_test, requests_share_one_counted_open) {
    // Two submissions count two opens on one native handle. Their completions only queue closes,
    // and close() drops both together and clears the native handle.
    make_context();
    auto h = plug(sensor());
    ASSERT_TRUE(h);
    outcome a, b;
    ASSERT_TRUE(usb::control_transfer(ctx, h, 500ms, 0xC0, 0x02, 0, 0, record(a), true));
    auto* native = h->get_handle();
    ASSERT_TRUE(usb::control_transfer(ctx, h, 500ms, 0xC0, 0x02, 0, 0, record(b), true));
    EXPECT_EQ(h->get_handle(), native);
    EXPECT_EQ(h->get_open_count(), 2u);
    EXPECT_EQ(ctx->get_live_transfers(), 2u);
    // No post hook closes here, so the completions' closes stay pending.
    ASSERT_TRUE(pass_until([&] { return a.calls && b.calls; }));
    EXPECT_EQ(h->get_open_count(), 2u);
    EXPECT_EQ(h->get_pending_closes(), 2u);
    h->close();
    EXPECT_EQ(h->get_open_count(), 0u);
    EXPECT_EQ(h->get_handle(), nullptr);
    EXPECT_EQ(h->get_pending_closes(), 0u);
    h->release(); // on a closed handle: nothing
    EXPECT_EQ(h->get_open_count(), 0u);
}

TEST_F(transfer_test, refused_submissions_leave_nothing_behind) {
    make_context();
    std::shared_ptr<tb::fake_device> dev;
    auto h = plug(sensor(), &dev);
    ASSERT_TRUE(h);

    // A null callback is refused before anything is opened, with only an info message.
    EXPECT_FALSE(usb::control_transfer(ctx, h, 100ms, 0xC0, 0x02, 0, 0, nullptr, true));
    EXPECT_TRUE(logged(spdlog::level::info, "callback is null: skipping..."));
    EXPECT_EQ(h->get_open_count(), 0u);

    // When opening fails, the refusal is logged twice: once for the open and once for the skipped
    // request. No open or transfer remains, and the callback never runs.
    dev->set_openable(false);
    outcome o;
    EXPECT_FALSE(usb::control_transfer(ctx, h, 100ms, 0xC0, 0x02, 0, 0, record(o), true));
    EXPECT_TRUE(logged(spdlog::level::warn,
                       "failed to open device handle for bus(1) address(5) with error_name(LIBUSB_ERROR_IO)"));
    EXPECT_TRUE(
        logged(spdlog::level::warn, "failed to open device handle for b_request(2) on bus(1) address(5): skipping..."));
    EXPECT_EQ(h->get_open_count(), 0u);
    EXPECT_EQ(ctx->get_live_transfers(), 0u);
    dev->set_openable(true);
    EXPECT_EQ(o.calls, 0);
}

TEST_F(transfer_test, unplug_in_mid_transfer_ends_it_with_no_device) {
    make_context(20ms);
    std::shared_ptr<tb::fake_device> dev;
    auto h = plug(sensor(), &dev);
    ASSERT_TRUE(h);
    dev->set_responder([](const tb::setup_packet&) -> std::optional<tb::reply> { return tb::reply::silent(); });
    outcome o;
    // The 5000 ms timeout far exceeds the wait, so the completion must come from the unplug.
    ASSERT_TRUE(usb::control_transfer(ctx, h, 5000ms, 0xC0, 0x10, 0, 0, record(o), true));
    ctx->process_events();
    EXPECT_EQ(o.calls, 0);

    bed->unplug(dev);
    ASSERT_TRUE(pass_until([&] { return o.calls > 0; }));
    EXPECT_FALSE(o.transfer_ok);
    EXPECT_TRUE(
        logged(spdlog::level::warn, "Transfer failed with error_name(LIBUSB_TRANSFER_NO_DEVICE) for b_request(16)"));

    // The handle is still open; a new request cannot be submitted and balances its open.
    outcome again;
    // The handle is still open, so this refusal comes from the submit rather than the open. The
    // call balances its own open, so a single close() reaches zero.
    EXPECT_FALSE(usb::control_transfer(ctx, h, 100ms, 0xC0, 0x10, 0, 0, record(again), true));
    EXPECT_TRUE(
        logged(spdlog::level::warn, "failed to submit control transfer with error_name(LIBUSB_ERROR_NO_DEVICE)"));
    EXPECT_EQ(ctx->get_live_transfers(), 0u);
    h->close();
    EXPECT_EQ(h->get_open_count(), 0u);
    EXPECT_EQ(again.calls, 0);
}

} // namespace
} // namespace usbtest
