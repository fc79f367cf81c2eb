// The model's merged list of device views and the controller's requests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <QSignalSpy>

#include "ostrel/protocol/switcher/model.hpp"
#include "ostrel/protocol/usb/context.hpp"
#include "ostrel_test/log_capture.hpp"
#include "support.hpp"

namespace switcher_test {
namespace {

namespace sw = ostrel::protocol::switcher;

// Shares one io context with every VCP device it makes; the spy exists from the start, so it
// counts every devices_changed emission.
class model_test : public ::testing::Test {
protected:
    // A VCP-mode device that is never started: only its port and serial matter here.
    QSharedPointer<sw::vcp_device> vcp(const QString& port, const QString& serial) {
        QSharedPointer<sw::vcp_device> d(new sw::vcp_device(port, io));
        d->set_serial_number(serial);
        return d;
    }

    // Renders each view as "TYPE SERIAL PORT"; a USB view has no port, so its text ends in a
    // space.
    std::vector<std::string> shown() {
        std::vector<std::string> out;
        for (const auto& v : model.views()) {
            out.push_back(
                (v->get_device_type() + " " + v->get_serial_number() + " " + v->get_port_name()).toStdString());
        }
        return out;
    }

    std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
    sw::model model;
    QSignalSpy changed{&model, &sw::model::devices_changed};
};

// Plain text order: "A10" sorts before "A9" because '1' < '9', and upper case comes before lower,
// so "a1" is last.
TEST_F(model_test, views_are_ordered_by_serial_as_text) {
    model.on_vcp_devices_changed(
        {vcp("/dev/p1", "a1"), vcp("/dev/p2", "A9"), vcp("/dev/p3", "A10"), vcp("/dev/p4", "B")});
    EXPECT_THAT(shown(),
                ::testing::ElementsAre("VCP A10 /dev/p3", "VCP A9 /dev/p2", "VCP B /dev/p4", "VCP a1 /dev/p1"));
    model.on_vcp_devices_changed({});
    EXPECT_TRUE(model.views().isEmpty());
    // One emission per call, the emptying call included.
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(model_test, a_switched_device_shows_once_in_the_mode_announced_last) {
    auto context = std::make_shared<ostrel::protocol::usb::context>(10ms, 0us);
    QSharedPointer<sw::usb_device> usb(new sw::usb_device(context, 500ms, 100ms, "1234567", "VCP-ZEL470", "Ostrel"));
    // A single USB view with an empty port name.
    model.on_usb_devices_changed({usb});
    const auto usb_view = model.views().constFirst();
    EXPECT_THAT(shown(), ::testing::ElementsAre("USB 1234567 "));
    EXPECT_TRUE(usb_view->get_has_vcp_support());
    EXPECT_TRUE(usb_view->get_unavailable()) << "copied from a device not started yet";

    // The same serial announced as VCP replaces the USB entry, so the device shows once, in VCP
    // mode.
    model.on_vcp_devices_changed({vcp("/dev/ttyACM0", "1234567")});
    EXPECT_THAT(shown(), ::testing::ElementsAre("VCP 1234567 /dev/ttyACM0"));
    // An empty USB list leaves the VCP-mode entry alone.
    model.on_usb_devices_changed({});
    EXPECT_THAT(shown(), ::testing::ElementsAre("VCP 1234567 /dev/ttyACM0"));
    model.on_vcp_devices_changed({});
    model.on_usb_devices_changed({usb});
    // Announcing the same USB object again brings back the very view created first.
    EXPECT_EQ(model.views().constFirst(), usb_view);
    // The context's registrations are cleared before the test ends.
    context->clear_registrations();
}

TEST_F(model_test, same_objects_give_the_same_views_and_an_empty_list_empties_the_model) {
    const QList<QSharedPointer<sw::vcp_device>> devices{vcp("/dev/p1", "1111111"), vcp("/dev/p2", "2222222")};
    model.on_vcp_devices_changed(devices);
    const auto first = model.views();
    // Announcing the same list again keeps the same view objects but still emits devices_changed,
    // giving three emissions with the empty USB list below.
    model.on_vcp_devices_changed(devices);
    EXPECT_EQ(model.views(), first);
    model.on_usb_devices_changed({});
    EXPECT_EQ(model.views(), first) << "another kind's empty list removes nothing";
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(model_test, ports_without_serial_are_kept_apart_by_port_name) {
    // Without serials, views are keyed and ordered by port name: ttyACM0 comes before ttyACM1.
    model.on_vcp_devices_changed({vcp("/dev/ttyACM1", ""), vcp("/dev/ttyACM0", "")});
    EXPECT_THAT(shown(), ::testing::ElementsAre("VCP  /dev/ttyACM0", "VCP  /dev/ttyACM1"));
}

TEST_F(model_test, a_device_with_a_new_object_gets_a_view_bound_to_it) {
    auto old_port = vcp("/dev/ttyACM0", "1234567");
    model.on_vcp_devices_changed({old_port});
    const auto old_view = model.views().constFirst();
    // The device came back on another port: a new object for the same serial.
    model.on_vcp_devices_changed({vcp("/dev/ttyACM1", "1234567")});
    ASSERT_EQ(model.views().size(), 1);
    // A new object with an old serial gets a fresh view.
    EXPECT_NE(model.views().constFirst(), old_view);
    EXPECT_EQ(model.views().constFirst()->get_port_name(), "/dev/ttyACM1");
    // Two objects with one serial in one list: the view stays bound to the one it follows.
    const auto followed = vcp("/dev/ttyACM2", "1234567");
    model.on_vcp_devices_changed({followed});
    const auto bound = model.views().constFirst();
    // With two objects sharing one serial in a list, the view stays with the object it already
    // follows, so its port remains ttyACM2.
    model.on_vcp_devices_changed({vcp("/dev/ttyACM3", "1234567"), followed});
    EXPECT_EQ(model.views().constFirst(), bound);
    EXPECT_EQ(bound->get_port_name(), "/dev/ttyACM2");
}

TEST(controller_test, requests_are_logged_and_passed_on_unchecked) {
    ostrel_test::log_capture log;
    sw::controller controller;
    QSignalSpy to_usb(&controller, &sw::controller::on_toggle_to_usb);
    QSignalSpy to_vcp(&controller, &sw::controller::on_toggle_to_vcp);
    // An empty port and an unknown serial both pass through unchecked.
    controller.toggle_to_usb("");
    controller.toggle_to_vcp("nobody");
    ASSERT_EQ(to_usb.count(), 1);
    ASSERT_EQ(to_vcp.count(), 1);
    EXPECT_EQ(to_usb.constFirst().constFirst().toString(), "");
    EXPECT_EQ(to_vcp.constFirst().constFirst().toString(), "nobody");
    EXPECT_EQ(log.count("info", "device on port() from toggle vcp to usb"), 1u);
    EXPECT_EQ(log.count("info", "device with serial number(nobody) from toggle usb to vcp"), 1u);
}

} // namespace
} // namespace switcher_test
