// The VCP detector over a miniature sysfs tree and the VCP manager with its
// devices against pseudo-terminals playing devices in VCP mode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTimer>

#include "ostrel/protocol/switcher/vcp_detector_manager.hpp"
#include "ostrel/protocol/switcher/vcp_manager.hpp"
#include "ostrel_test/log_capture.hpp"
#include "support.hpp"

namespace switcher_test {
namespace {

namespace sw = ostrel::protocol::switcher;
using port_list = QList<std::pair<QString, QString>>;
using device_list = QList<QSharedPointer<sw::vcp_device>>;

// Returns the first argument of the spy's last emission converted to T, or a default T (an empty
// list) before any emission, so a wait can poll it from the start.
template <typename T>
T latest(const QSignalSpy& spy) {
    return spy.isEmpty() ? T{} : spy.constLast().constFirst().value<T>();
}

// The exact counts 1, 2 and 3 show that a scan emits only when the list differs from the last one
// announced, not on every scan.
TEST(vcp_detector, announces_each_changed_port_list_once) {
    ostrel_test::log_capture log;
    port_tree tree;
    sw::vcp_detector_manager detector;
    // Points the detector at the tree's miniature sysfs and device folders instead of the system
    // ones; this must happen before start.
    detector.set_roots(tree.sysfs(), tree.devices());
    ASSERT_TRUE(detector.load(5ms));
    QSignalSpy spy(&detector, &sw::vcp_detector_manager::detected_vcp_devices_changed);
    detector.start();

    // The serial is written in lowercase here and expected back as "E1234", so the announced
    // serial is uppercased.
    tree.add("ttyACM2", "e1234", "/nonexistent/2");
    ASSERT_TRUE(wait_until([&] { return spy.count() == 1; }));
    const auto dev = QString::fromStdString(tree.devices().string());
    EXPECT_EQ(latest<port_list>(spy), (port_list{{dev + "/ttyACM2", "E1234"}}));

    // Another vendor's port is not listed; a second supported one sorts as text.
    tree.add("ttyACM7", "5555555", "/nonexistent/7", "1d6b");
    // Text order puts "/ttyACM10" before "/ttyACM2" because '1' sorts before '2', which is why
    // ACM10 comes first below.
    tree.add("ttyACM10", "1234567", "/nonexistent/10", "1781");
    // The other vendor's ttyACM7 changes nothing in the list, so only ttyACM10 brings the second
    // emission.
    ASSERT_TRUE(wait_until([&] { return spy.count() == 2; }));
    EXPECT_EQ(latest<port_list>(spy), (port_list{{dev + "/ttyACM10", "1234567"}, {dev + "/ttyACM2", "E1234"}}));

    tree.remove("ttyACM2");
    tree.remove("ttyACM10");
    ASSERT_TRUE(wait_until([&] { return spy.count() == 3; }));
    EXPECT_TRUE(latest<port_list>(spy).isEmpty());
    // One info line for each of the three emitted lists, the final empty one included.
    EXPECT_EQ(log.count("info", "serial ports detected("), 3u);

    detector.stop();
    EXPECT_EQ(log.count("info", "detector manager stopped"), 1u);
}

TEST(vcp_loading, detector_and_manager_refuse_periods_below_one_millisecond) {
    ostrel_test::log_capture log;
    sw::vcp_detector_manager detector;
    sw::vcp_manager manager;
    // The detector's single period and the manager's first period both hit the same 1 ms minimum,
    // hence two identical warnings below.
    EXPECT_FALSE(detector.load(0ms));
    EXPECT_FALSE(manager.load(0ms, 10ms, 550ms));
    EXPECT_EQ(log.count("warning", "interval(0ms) is smaller than minimum(1ms)"), 2u);
    // Zero for the second and third periods is accepted, so only the first period is held to the
    // minimum.
    EXPECT_TRUE(manager.load(20ms, 0ms, 0ms));
    // A successful load cannot be repeated, even with valid periods.
    EXPECT_FALSE(manager.load(20ms, 10ms, 550ms));
    EXPECT_EQ(log.count("warning", "cannot load: already loaded"), 1u);
}

// Each test gets a started manager polling every 5 ms with a 550 ms retry delay; spy records
// device lists and ticks counts run_io emissions.
class vcp_switcher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(manager.load(5ms, 5ms, retry_delay));
        manager.start();
    }
    void TearDown() override {
        manager.stop();
        manager.release();
    }

    // Feeds a port list straight to the manager, as the detector's signal would; no detector runs
    // in these tests.
    void announce(const port_list& ports) { manager.on_detected_vcp_devices_changed(ports); }

    // Kept far longer than ten 5 ms ticks, which the retry test relies on.
    std::chrono::milliseconds retry_delay = 550ms;
    ostrel_test::log_capture log;
    sw::vcp_manager manager;
    QSignalSpy spy{&manager, &sw::vcp_manager::vcp_devices_changed};
    QSignalSpy ticks{&manager, &sw::vcp_manager::run_io};
};

TEST_F(vcp_switcher, device_is_listed_ready_and_switched_back_to_usb) {
    pty_device fake;
    // The pty answers the INFO query as a sensor would, which is what makes the device ready.
    play_sensor(fake, "VCP-ZEL470", "1234567");
    const auto port = QString::fromStdString(fake.path);
    announce({{port, "1234567"}});
    ASSERT_TRUE(wait_until([&] { return latest<device_list>(spy).size() == 1; }));
    const auto device = latest<device_list>(spy).constFirst();
    ASSERT_TRUE(wait_until([&] { return device->is_ready(); }));
    EXPECT_EQ(device->get_serial_number(), "1234567");
    EXPECT_EQ(device->get_product_name(), "VCP-ZEL470");
    // Until ready only the INFO query has been written, nothing more.
    EXPECT_EQ(fake.received, "INFO\r\n");

    // PROTOCOL USB gets the "Protocol set" reply, after which the manager sends RESET; the RESET
    // then unplugs the pty like a real restart.
    fake.on_command = [&](const std::string& command) {
        if (command == "PROTOCOL USB") {
            fake.send(wire("I,VCP-ZEL470,1234567,Protocol set,"));
        } else if (command == "RESET") {
            // Not inside the notifier's own signal.
            QTimer::singleShot(0, [&] { fake.unplug(); });
        }
    };
    manager.on_toggle_to_usb(port);
    // The second request only logs a warning and writes nothing to the port.
    manager.on_toggle_to_usb(port);
    EXPECT_EQ(log.count("warning", "already in progress"), 1u);
    EXPECT_TRUE(device->is_toggle_in_progress());
    // The vanished pty is what makes the device unavailable; no finished flag is set afterwards.
    ASSERT_TRUE(wait_until([&] { return device->is_unavailable(); }));
    EXPECT_EQ(fake.received, "INFO\r\nPROTOCOL USB\r\nRESET\r\n");
    EXPECT_TRUE(log.contains("protocol set received: resetting device"));
    EXPECT_TRUE(log.contains("reset command sent"));
    EXPECT_FALSE(device->is_toggle_finished());

    // The port has gone: restarts fail and the device stays listed until the
    // detector drops the port.
    ASSERT_TRUE(wait_until([&] { return log.contains("failed to start client on port"); }));
    EXPECT_EQ(latest<device_list>(spy).size(), 1);
    // Only the detector's next list, here empty, removes the device.
    announce({});
    ASSERT_TRUE(wait_until([&] { return latest<device_list>(spy).isEmpty(); }));

    manager.on_toggle_to_usb("/dev/none");
    // An unknown port is refused with a warning naming it.
    EXPECT_EQ(log.count("warning", "no client found for port(/dev/none)"), 1u);
}

// Without a reply to INFO the device never becomes ready, so a switch is refused and nothing
// beyond INFO is written.
TEST_F(vcp_switcher, switch_waits_for_the_first_checked_line) {
    pty_device fake; // answers nothing
    const auto port = QString::fromStdString(fake.path);
    announce({{port, "1234567"}});
    ASSERT_TRUE(wait_until([&] { return fake.received == "INFO\r\n"; }));
    manager.on_toggle_to_usb(port);
    EXPECT_EQ(log.count("warning", "not ready"), 1u);
    EXPECT_EQ(fake.received, "INFO\r\n");
}

TEST_F(vcp_switcher, a_port_that_keeps_failing_is_retried_only_after_the_delay) {
    // The path does not exist, so every start of this client fails.
    announce({{"/nonexistent/ttyACM0", "1234567"}});
    // Ten ticks at 5 ms last about 50 ms, well under the 550 ms delay, so only the first attempt
    // can have been made.
    ASSERT_TRUE(wait_until([&] { return ticks.count() >= 10; }));
    // The manager was loaded with 550 ms: one attempt in this short while.
    EXPECT_EQ(log.count("warning", "failed to start client on port(/nonexistent/ttyACM0)"), 1u);
    EXPECT_EQ(latest<device_list>(spy).size(), 1) << "listed while it fails";
}

// A port announced again after removal reuses its old object and only takes on the new serial.
TEST_F(vcp_switcher, a_known_port_keeps_its_object_and_takes_the_new_serial) {
    announce({{"/nonexistent/a", "1111111"}});
    ASSERT_TRUE(wait_until([&] { return latest<device_list>(spy).size() == 1; }));
    const auto first = latest<device_list>(spy).constFirst();
    announce({});
    ASSERT_TRUE(wait_until([&] { return latest<device_list>(spy).isEmpty(); }));
    announce({{"/nonexistent/a", "2222222"}});
    ASSERT_TRUE(wait_until([&] { return latest<device_list>(spy).size() == 1; }));
    EXPECT_EQ(latest<device_list>(spy).constFirst(), first);
    EXPECT_EQ(first->get_serial_number(), "2222222");
}

} // namespace
} // namespace switcher_test
