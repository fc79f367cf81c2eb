/*
 * Tests the usb::context event pass. Each pass runs every client's pre hook, then libusb event
 * handling, then every post hook, with each group in creation order. Requests submitted from a pre
 * hook complete in that same pass, while late replies complete in later passes driven by
 * pass_until. When no transfer is live, libusb is not asked at all. A failed pass returns false
 * but still runs the post hooks, and the context keeps completed transfers' device handles until
 * those hooks are done.
 */
#include <gtest/gtest.h>

#include "ostrel/protocol/usb/requests.hpp"
#include "support.hpp"

namespace usbtest {
namespace {

// A client stand-in that records the order of the pass hooks.
struct recorder {
    // Holds a reference to the caller's log vector, so the vector must outlive every pass that
    // runs these hooks. The optional callback runs after the "pre" entry has been logged.
    recorder(std::string n, std::vector<std::string>& l, std::function<void()> on_pre = {})
        : name(std::move(n)), log(l), pre(std::move(on_pre)) {}
    void pre_process_events() {
        log.push_back("pre " + name);
        if (pre) {
            pre();
        }
    }
    void post_process_events() { log.push_back("post " + name); }
    std::string name;
    std::vector<std::string>& log;
    std::function<void()> pre;
};

using context_test = usb_fixture;

TEST_F(context_test, pass_without_transfers_skips_libusb_and_runs_hooks_in_order) {
    make_context();
    std::vector<std::string> order;
    auto a = ctx->create<recorder>(
        [&](std::shared_ptr<usb::context>) { return std::make_shared<recorder>("A", order); });
    ctx->create<recorder>([&](std::shared_ptr<usb::context>) { return std::make_shared<recorder>("B", order); });
    EXPECT_EQ(a.use_count(), 4); // the test, and the registration's hooks and owner

    // With no live transfer the pass returns true without calling libusb, as the debug line
    // confirms, but the hooks still run: every pre hook first, then every post hook.
    EXPECT_TRUE(ctx->process_events());
    EXPECT_EQ(order, (std::vector<std::string>{"pre A", "pre B", "post A", "post B"}));
    EXPECT_TRUE(logged(spdlog::level::debug, "skipping libusb handle events since there is no active transfers"));
}

TEST_F(context_test, create_needs_shared_ownership) {
    // A context on the stack has no shared_ptr owner, so create, which needs shared ownership of
    // the context, throws std::bad_weak_ptr.
    usb::context local(20ms, 0us);
    std::vector<std::string> order;
    EXPECT_THROW(
        local.create<recorder>([&](std::shared_ptr<usb::context>) { return std::make_shared<recorder>("A", order); }),
        std::bad_weak_ptr);
}

TEST_F(context_test, remove_transfer_stops_at_zero) {
    make_context();
    // Removing at zero leaves the unsigned count at zero instead of wrapping, and the adds and
    // removes that follow still count normally.
    ctx->remove_transfer();
    EXPECT_EQ(ctx->get_live_transfers(), 0u);
    ctx->add_transfer();
    ctx->add_transfer();
    ctx->remove_transfer();
    EXPECT_EQ(ctx->get_live_transfers(), 1u);
    ctx->remove_transfer();
}

// A wait of one second or more must be split into seconds and microseconds;
// a microseconds field of a million or more makes every libusb call fail.
TEST_F(context_test, event_wait_of_a_second_or_more_still_handles_events) {
    // 1500000us is 1.5 s, so it must reach libusb as 1 s plus 500000 us.
    make_context(3000ms, 1500000us);
    std::shared_ptr<tb::fake_device> dev;
    auto h = plug(sensor(), &dev);
    ASSERT_TRUE(h);
    bool done = false;
    std::uint8_t count = 0;
    std::vector<std::string> order;
    ctx->create<recorder>([&](std::shared_ptr<usb::context>) {
        return std::make_shared<recorder>("A", order, [&] {
            // The request is submitted only while the log holds just "pre A", that is, in the
            // first pass. It is live before libusb runs, so that same pass handles its reply.
            if (order.size() == 1) {
                usb::request::number_channels(ctx, h, 1000ms, [&](bool ok, std::uint8_t n) {
                    done = ok;
                    count = n;
                });
            }
        });
    });
    dev->firmware([](tb::firmware_state& s) { s.chip_ids = {1, 2}; });
    EXPECT_TRUE(ctx->process_events());
    EXPECT_TRUE(done);
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(logged_any("libusb_handle_events failed"));
}

TEST_F(context_test, late_reply_completes_in_a_later_pass) {
    make_context(20ms);
    std::shared_ptr<tb::fake_device> dev;
    auto h = plug(sensor(), &dev);
    ASSERT_TRUE(h);
    // Delays only the reply to request 0x02, the one number_channels sends, by 300 ms and gives it
    // payload 3. Other requests get the default answer.
    dev->set_responder([](const tb::setup_packet& s) -> std::optional<tb::reply> {
        if (s.request != 0x02) {
            return std::nullopt;
        }
        auto r = tb::reply::frame(0x02, {3});
        r.delay = 300ms;
        return r;
    });
    int calls = 0;
    std::uint8_t count = 0;
    ASSERT_TRUE(usb::request::number_channels(ctx, h, 2000ms, [&](bool ok, std::uint8_t n) {
        ++calls;
        count = ok ? n : 0;
    }));
    EXPECT_EQ(ctx->get_live_transfers(), 1u);
    // This pass ends long before the 300 ms reply arrives, so it returns true with no callback yet
    // and traces the one pending transfer.
    EXPECT_TRUE(ctx->process_events());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(logged(spdlog::level::trace, "process event finished, but with some pending transfers(1)"));
    // A later pass picks up the reply: the callback runs exactly once and the live count drops
    // back to 0.
    ASSERT_TRUE(pass_until([&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(ctx->get_live_transfers(), 0u);
}

TEST_F(context_test, failing_event_handling_ends_pass_but_runs_post_hooks_and_releases_handles) {
    make_context();
    std::shared_ptr<tb::fake_device> dev;
    auto h = plug(sensor(), &dev);
    ASSERT_TRUE(h);
    std::weak_ptr<usb::device_handle> weak = h;
    std::vector<std::string> order;
    bool submitted = false;
    bool called = false;
    // A silent reply leaves the transfer pending until its 100 ms timeout.
    dev->set_responder([](const tb::setup_packet&) -> std::optional<tb::reply> { return tb::reply::silent(); });
    ctx->create<recorder>([&](std::shared_ptr<usb::context>) {
        return std::make_shared<recorder>("A", order, [&] {
            // The flag makes A submit only once, even though its pre hook runs in every pass.
            if (!submitted) {
                submitted = usb::request::number_channels(ctx, h, 100ms, [&](bool, std::uint8_t) { called = true; });
            }
        });
    });
    ctx->create<recorder>([&](std::shared_ptr<usb::context>) { return std::make_shared<recorder>("B", order); });
    dev->fail_event_handling(true);
    // With event handling failing, the pass returns false and logs a warning, yet the post hooks
    // of A and B still run in order.
    EXPECT_FALSE(ctx->process_events());
    EXPECT_TRUE(submitted);
    EXPECT_TRUE(logged(spdlog::level::warn, "libusb_handle_events failed: "));
    EXPECT_EQ(order, (std::vector<std::string>{"pre A", "pre B", "post A", "post B"}));

    // The next pass starts normally; the transfer times out and its handle is let go after the pass.
    dev->fail_event_handling(false);
    ASSERT_TRUE(pass_until([&] { return called; }));
    handles.clear();
    h.reset();
    // Once the test's and the fixture's references are dropped, nothing is left, because the
    // context released the handle after the completing pass.
    EXPECT_TRUE(weak.expired());
}

// The completion hands its device handle to the context, which keeps it past
// the post hooks even when nothing else holds it any more.
TEST_F(context_test, device_handle_outlives_its_completion_until_after_post_hooks) {
    make_context();
    auto h = plug(sensor());
    ASSERT_TRUE(h);
    std::weak_ptr<usb::device_handle> weak = h;
    std::vector<std::string> order;
    bool alive_in_post = false;
    bool done = false;
    struct watcher {
        std::function<void()> pre, post;
        void pre_process_events() { pre(); }
        void post_process_events() { post(); }
    };
    ctx->create<watcher>([&](std::shared_ptr<usb::context>) {
        auto w = std::make_shared<watcher>();
        w->pre = [&] {
            if (h) {
                usb::request::number_channels(ctx, h, 1000ms, [&](bool, std::uint8_t) { done = true; });
                handles.clear();
                h.reset(); // only the transfer keeps it now
            }
        };
        // The handle's only other owners were dropped in pre, so if it is still alive at this
        // point, the context is what keeps it alive through the post hooks.
        w->post = [&] { alive_in_post = done && !weak.expired(); };
        return w;
    });
    ASSERT_TRUE(pass_until([&] { return done; }));
    EXPECT_TRUE(alive_in_post);
    EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace usbtest
