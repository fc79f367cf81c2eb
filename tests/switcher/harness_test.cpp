// The whole switcher on its three threads: an emulated USB sensor and a
// pseudo-terminal in VCP mode show up in the model, are switched through the
// controller, and everything stops in order at quit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QQuickWindow>
#include <QThread>

#include "ostrel/protocol/switcher/harness.hpp"
#include "ostrel/protocol/switcher/model.hpp"
#include "ostrel/protocol/switcher/vcp_detector_manager.hpp"
#include "ostrel_test/log_capture.hpp"
#include "support.hpp"

namespace switcher_test {
namespace {

namespace sw = ostrel::protocol::switcher;
namespace tb = ostrel::testbed;

// is_loaded is set by hand because no parse happens; short intervals let detection and switching
// finish well inside wait_until's 10s bound, and usb_manager_timeout stays at its default.
sw::config fast_config() {
    sw::config c;
    c.is_loaded = true;
    c.vcp_detection_interval = 10ms;
    c.vcp_manager_interval = 5ms;
    c.vcp_manager_duration = 2ms;
    c.vcp_manager_failed_retry_delay = 50ms;
    c.usb_detection_interval = 20ms;
    c.usb_manager_interval = 5ms;
    c.usb_manager_duration = 20ms;
    c.usb_manager_polling_interval = 30ms;
    return c;
}

// Returns the first view of the given type, or nullptr; the pointer stays valid only while the
// model still holds that view.
const sw::device_view* find_view(const sw::model& model, const QString& type) {
    for (const auto& v : model.views()) {
        if (v->get_device_type() == type) {
            return v.data();
        }
    }
    return nullptr;
}

TEST(harness, devices_of_both_kinds_are_shown_switched_and_the_threads_stop_in_order) {
    ostrel_test::log_capture log;
    tb::usb_testbed bed;
    port_tree tree;
    pty_device vcp_fake;
    // The sysfs entry below says "e1234", yet the view is expected to show "E1234", the casing of
    // the INFO answer.
    play_sensor(vcp_fake, "VCP-ZEL580", "E1234");
    tree.add("ttyACM0", "e1234", vcp_fake.path);

    sw::harness harness;
    // The roots are set before load and run, so the detector scans the fake tree instead of the
    // real /sys and /dev.
    harness.get_vcp_detector()->set_roots(tree.sysfs(), tree.devices());
    ASSERT_TRUE(harness.load(fast_config()));
    ASSERT_TRUE(harness.run());
    ASSERT_NE(harness.get_main_window(), nullptr);
    // The USB sensor is plugged in only after run, so it must be found by detection.
    auto usb_fake = bed.add_device(usb_sensor(5, "1234567", "VCP-ZEL470"));

    const auto& model = *harness.get_model();
    // Readiness alone is not enough: the VCP product name arrives only once the INFO reply has
    // been parsed.
    ASSERT_TRUE(wait_until([&] {
        const auto* usb = find_view(model, "USB");
        const auto* vcp = find_view(model, "VCP");
        return usb && vcp && usb->get_ready() && vcp->get_ready() && vcp->get_product_name() == "VCP-ZEL580";
    }));
    EXPECT_EQ(model.views().size(), 2);
    const auto* vcp = find_view(model, "VCP");
    EXPECT_EQ(vcp->get_serial_number(), "E1234");
    EXPECT_EQ(vcp->get_port_name().toStdString(), (tree.devices() / "ttyACM0").string());
    EXPECT_TRUE(vcp->get_has_vcp_support());

    // USB to VCP: the protocol request, the reset, and the device leaves USB.
    const auto* usb = find_view(model, "USB");
    // Addressed by serial; success shows up as exactly one reset in the emulated firmware.
    harness.get_controller()->toggle_to_vcp("1234567");
    const auto reset_done = [&] {
        int resets = 0;
        usb_fake->firmware([&](tb::firmware_state& s) { resets = s.resets; });
        return resets == 1;
    };
    ASSERT_TRUE(wait_until(reset_done));
    // After the reset the emulated device leaves the bus, which leaves only the VCP view in the
    // model.
    bed.unplug(usb_fake);
    ASSERT_TRUE(wait_until([&] { return model.views().size() == 1; }));
    EXPECT_TRUE(usb->get_unavailable());

    // VCP to USB: "PROTOCOL USB", "RESET" once the device confirms, then the port goes.
    harness.get_controller()->toggle_to_usb(vcp->get_port_name());
    ASSERT_TRUE(wait_until([&] { return vcp_fake.received.find("RESET\r\n") != std::string::npos; }));
    // INFO comes from detection; RESET is sent only after the device answers "Protocol set", and
    // nothing else is written.
    EXPECT_EQ(vcp_fake.received, "INFO\r\nPROTOCOL USB\r\nRESET\r\n");
    // The toggle stays in progress until the port vanishes.
    EXPECT_TRUE(vcp->get_toggle_in_progress());
    // Both steps are needed: closing the pty and removing the tree entry.
    vcp_fake.unplug();
    tree.remove("ttyACM0");
    ASSERT_TRUE(wait_until([&] { return model.views().isEmpty(); }));

    // Both worker threads must have finished by the time this returns.
    harness.on_about_to_quit();
    EXPECT_TRUE(harness.get_serial_thread()->isFinished());
    EXPECT_TRUE(harness.get_usb_thread()->isFinished());
    // index_of gives -1 for a missing line, and -1 would still sort first, so the count check
    // below is what catches a missing line.
    const auto order = {log.index_of("on about to quit: started"), log.index_of("detector manager stopped"),
                        log.index_of("vcp manager stopped"), log.index_of("usb manager stopped"),
                        log.index_of("on about to quit: gracefully finished")};
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(std::count(order.begin(), order.end(), -1), 0);
}

TEST(harness, load_and_run_refusals) {
    ostrel_test::log_capture log;
    {
        sw::harness harness;
        // Running before any load is refused with a warning.
        EXPECT_FALSE(harness.run());
        EXPECT_EQ(log.count("warning", "config not already loaded: skipping..."), 1u);
        // A default config has is_loaded false and is refused; the warning prints the config's
        // text.
        EXPECT_FALSE(harness.load(sw::config{}));
        EXPECT_EQ(log.count("warning", "provided config(is_loaded(false)"), 1u);
        auto bad = fast_config();
        // A zero detection interval fails the detection manager, so loading stops there and the
        // vcp manager is never loaded.
        bad.vcp_detection_interval = 0ms;
        EXPECT_FALSE(harness.load(bad));
        EXPECT_EQ(log.count("warning", "failed to load detection manager"), 1u);
        EXPECT_EQ(log.count("warning", "load internal failed"), 1u);
        EXPECT_FALSE(log.contains("vcp manager loaded"));
    }
    sw::harness harness;
    EXPECT_TRUE(harness.load(fast_config()));
    // The second load returns true but is skipped with a warning.
    EXPECT_TRUE(harness.load(fast_config()));
    EXPECT_EQ(log.count("warning", "config is already loaded: skipping..."), 1u);
    // Destroyed without ever running its threads: nothing to stop, nothing hangs.
}

} // namespace
} // namespace switcher_test
