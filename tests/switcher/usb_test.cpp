// The USB manager and USB-mode devices against emulated sensors under the
// real libusb: listing, the switch to VCP, refusals, unplug and return.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <QSignalSpy>

#include "ostrel/protocol/switcher/usb_manager.hpp"
#include "ostrel/protocol/switcher/vcp_detector_manager.hpp"
#include "ostrel_test/log_capture.hpp"
#include "support.hpp"

namespace switcher_test {
namespace {

namespace sw = ostrel::protocol::switcher;
namespace tb = ostrel::testbed;
using device_list = QList<QSharedPointer<sw::usb_device>>;

class usb_switcher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(manager.load(20ms, 5ms, 20ms, 500ms, 30ms));
        manager.start();
    }

    void TearDown() override {
        manager.stop();
        manager.release();
    }

    // The list of the latest usb_devices_changed, empty before the first.
    device_list latest() const {
        return spy.isEmpty() ? device_list{} : spy.constLast().constFirst().value<device_list>();
    }

    bool listed(const QString& serial) const {
        const auto list = latest();
        return std::any_of(list.begin(), list.end(), [&](const auto& d) { return d->get_serial_number() == serial; });
    }

    ostrel_test::log_capture log;
    // Throws without the preload library, so a forgotten preload fails loudly.
    tb::usb_testbed bed;
    sw::usb_manager manager;
    QSignalSpy spy{&manager, &sw::usb_manager::usb_devices_changed};
};

std::size_t count_requests(const std::shared_ptr<tb::fake_device>& device, std::uint8_t request) {
    const auto transfers = device->vendor_transfers();
    return std::count_if(transfers.begin(), transfers.end(), [&](const auto& t) { return t.request == request; });
}

TEST_F(usb_switcher, device_is_listed_then_switched_with_protocol_request_and_reset) {
    auto fake = bed.add_device(usb_sensor(5, "1234567", "VCP-ZEL470"));
    ASSERT_TRUE(wait_until([&] { return listed("1234567"); }));
    const auto device = latest().constFirst();
    EXPECT_EQ(device->get_product_name(), "VCP-ZEL470");
    EXPECT_TRUE(device->get_has_vcp_support());
    EXPECT_TRUE(device->is_ready());
    EXPECT_FALSE(device->is_unavailable());

    std::vector<std::string> changes;
    QObject receiver; // ends the connections before changes goes
    const auto record = [&](const char* name) {
        return [&changes, name](bool v) { changes.push_back(fmt::format("{} {}", name, v)); };
    };
    QObject::connect(device.data(), &sw::usb_device::ready_changed, &receiver, record("ready"));
    QObject::connect(device.data(), &sw::usb_device::unavailable_changed, &receiver, record("unavailable"));
    QObject::connect(device.data(), &sw::usb_device::toggle_in_progress_changed, &receiver, record("in progress"));
    QObject::connect(device.data(), &sw::usb_device::toggle_finished_changed, &receiver, record("finished"));

    manager.on_toggle_to_vcp("1234567");
    // A second request while the first is under way sends nothing more.
    manager.on_toggle_to_vcp("1234567");
    EXPECT_EQ(log.count("warning", "toggle to vcp for client(1234567) already in progress"), 1u);
    // The emulated device stays on the bus after its reset, so a later scan
    // may start it again: wait for the transitions, not for a state.
    ASSERT_TRUE(wait_until([&] { return changes.size() >= 6; }));

    int resets = 0;
    std::uint16_t protocol = 0;
    fake->firmware([&](tb::firmware_state& s) {
        resets = s.resets;
        protocol = s.protocol;
    });
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(protocol, 2);
    const auto transfers = fake->vendor_transfers();
    const auto vcp = std::find_if(transfers.begin(), transfers.end(), [](const auto& t) { return t.request == 0xFB; });
    const auto reset = std::find_if(transfers.begin(), transfers.end(),
                                    [](const auto& t) { return t.request == 0xFD; });
    ASSERT_NE(vcp, transfers.end());
    ASSERT_NE(reset, transfers.end());
    EXPECT_LT(vcp, reset);
    EXPECT_EQ(count_requests(fake, 0xFB), 1u);
    EXPECT_EQ(count_requests(fake, 0xFD), 1u);
    // Reset sent, then the client stops at the end of that pass.
    changes.resize(6);
    EXPECT_THAT(changes, ::testing::ElementsAre("in progress true", "in progress false", "finished true", "ready false",
                                                "unavailable true", "finished false"));

    // The device leaves USB; its object stays and refuses a further switch.
    bed.unplug(fake);
    ASSERT_TRUE(wait_until([&] { return !listed("1234567"); }));
    manager.on_toggle_to_vcp("1234567");
    EXPECT_EQ(log.count("warning", "toggle to vcp for client(1234567) not started"), 1u);
}

TEST_F(usb_switcher, unplugged_device_leaves_the_list_and_returns_as_the_same_object) {
    auto fake = bed.add_device(usb_sensor(5, "E1234", "USB-ZEL470"));
    ASSERT_TRUE(wait_until([&] { return listed("E1234"); }));
    const auto first = latest().constFirst();

    bed.unplug(fake);
    ASSERT_TRUE(wait_until([&] { return !listed("E1234"); }));
    EXPECT_TRUE(first->is_unavailable());

    bed.add_device(usb_sensor(7, "E1234", "USB-ZEL470"));
    ASSERT_TRUE(wait_until([&] { return listed("E1234"); }));
    EXPECT_EQ(latest().constFirst(), first);
    EXPECT_TRUE(first->is_ready());
    EXPECT_EQ(log.count("info", "newly seen USB serial numbers"), 1u);
}

TEST_F(usb_switcher, devices_that_cannot_switch_are_refused_or_never_listed) {
    auto plain = bed.add_device(usb_sensor(5, "7654321", "USB-ZEL470"));
    auto serial_only = bed.add_device(usb_sensor(6, "1111111", "VCP-ZEL690"));
    ASSERT_TRUE(wait_until([&] { return listed("7654321"); }));
    // Two more scans read the serial-only device's strings again.
    const auto seen = serial_only->transfers().size();
    ASSERT_GT(seen, 0u);
    ASSERT_TRUE(wait_until([&] { return serial_only->transfers().size() >= 3 * seen; }));
    EXPECT_FALSE(listed("1111111"));
    EXPECT_EQ(log.count("info", "1111111"), 0u) << "never newly seen";

    manager.on_toggle_to_vcp("7654321");
    manager.on_toggle_to_vcp("1111111");
    manager.on_toggle_to_vcp("999");
    EXPECT_EQ(log.count("warning", "client(7654321) does not have vcp support"), 1u);
    EXPECT_EQ(log.count("warning", "no client found for serial_number(1111111)"), 1u);
    EXPECT_EQ(log.count("warning", "no client found for serial_number(999)"), 1u);
    EXPECT_EQ(count_requests(plain, 0xFB), 0u);
}

// On Linux libusb opens a device in VCP mode (the serial driver holds only
// its CDC interface): it must not become a USB card, get a request, or be
// switched; the VCP detector finds it through its serial port.
TEST_F(usb_switcher, a_device_in_vcp_mode_is_left_to_its_serial_port) {
    auto config = usb_sensor(6, "7654321", "VCP-ZEL470");
    config.kernel_driver = "cdc_acm";
    config.tty = "ttyACM3";
    auto held = bed.add_device(config);
    auto plain = bed.add_device(usb_sensor(5, "1234567", "USB-ZEL470"));
    ASSERT_TRUE(wait_until([&] { return listed("1234567"); }));
    // Three more scans: each reads the started device's serial number again.
    const auto serial_reads = [&] {
        const auto transfers = plain->transfers();
        return std::count_if(transfers.begin(), transfers.end(),
                             [](const auto& t) { return t.request_type == 0x80 && t.value == 0x0303; });
    };
    const auto reads = serial_reads();
    ASSERT_TRUE(wait_until([&] { return serial_reads() >= reads + 3; }));

    EXPECT_TRUE(held->transfers().empty()) << "never opened, never asked anything";
    EXPECT_FALSE(listed("7654321"));
    EXPECT_EQ(log.count("debug", "address(6) is in VCP mode (held by kernel driver(cdc_acm))"), 1u);
    manager.on_toggle_to_vcp("7654321");
    EXPECT_EQ(log.count("warning", "no client found for serial_number(7654321)"), 1u);
    EXPECT_TRUE(held->transfers().empty());

    sw::vcp_detector_manager detector;
    ASSERT_TRUE(detector.load(5ms));
    QSignalSpy found(&detector, &sw::vcp_detector_manager::detected_vcp_devices_changed);
    detector.start();
    ASSERT_TRUE(wait_until([&] { return !found.isEmpty(); }));
    using port_list = QList<std::pair<QString, QString>>;
    EXPECT_EQ(found.constLast().constFirst().value<port_list>(), (port_list{{"/dev/ttyACM3", "7654321"}}));
    detector.stop();
}

TEST(usb_manager_load, refuses_periods_below_one_millisecond_and_a_second_load) {
    struct row {
        std::chrono::milliseconds detection, interval;
        const char* warning;
    };
    for (const auto& r : {row{0ms, 150ms, "detection_interval(0ms) is smaller than minimum(1ms)"},
                          row{500ms, 0ms, "interval(0ms) is smaller than minimum(1ms)"}}) {
        SCOPED_TRACE(r.warning);
        ostrel_test::log_capture log;
        sw::usb_manager manager;
        EXPECT_FALSE(manager.load(r.detection, r.interval, 10ms, 500ms, 100ms));
        EXPECT_EQ(log.count("warning", r.warning), 1u);
        // Not loaded: a start is refused.
        manager.start();
        EXPECT_EQ(log.count("warning", "not loaded: skipping..."), 1u);
    }
    ostrel_test::log_capture log;
    sw::usb_manager manager;
    EXPECT_TRUE(manager.load(500ms, 150ms, 0ms, 0ms, 0ms));
    EXPECT_FALSE(manager.load(500ms, 150ms, 10ms, 500ms, 100ms));
    EXPECT_EQ(log.count("warning", "cannot load: already loaded"), 1u);
}

} // namespace
} // namespace switcher_test
