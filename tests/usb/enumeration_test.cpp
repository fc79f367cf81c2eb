/*
 * Tests USB enumeration against an emulated bus. list_devices and for_each_device filter devices
 * by vendor and product, skip any device whose CDC interface a kernel serial driver holds, and log
 * such a device once while it stays attached. device_details reports a device's bus position,
 * descriptor strings and BCD firmware version, skips known, placeholder and malformed serials, and
 * leaves the device closed. get_string_descriptor is exercised on short, mistyped, truncated and
 * stalled descriptors. Tests wait until create_device_list sees every added device before they
 * assert.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ostrel/protocol/usb_ids.hpp"
#include "support.hpp"

namespace usbtest {
namespace {

using enumeration_test = usb_fixture;

// Collects each listed handle's product id from its device descriptor and sorts the result, so
// tests compare sets rather than enumeration order.
std::vector<std::uint16_t> product_ids(const std::vector<std::shared_ptr<usb::device_handle>>& list) {
    std::vector<std::uint16_t> out;
    for (auto& h : list) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(h->get_device(), &d);
        out.push_back(d.idProduct);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(enumeration_test, empty_bus_lists_nothing) {
    make_context();
    EXPECT_TRUE(usb::list_devices(ctx, usb::vendor_ids).empty());
    EXPECT_TRUE(logged(spdlog::level::debug, "no USB device found"));
}

TEST_F(enumeration_test, lists_supported_vendors_only_and_never_the_network_gateway) {
    make_context();
    auto sensor_a = sensor(5);
    sensor_a.product_id = 0x0501;
    // Same vendor as the sensor but product 0x0B00, which is 2816 in the debug line below. Neither
    // call lists it.
    auto gateway = sensor(6);
    gateway.product_id = 0x0B00;
    // A second vendor, accepted only with this exact product id, as the pair checks at the end
    // show.
    auto brantel = sensor(7);
    brantel.vendor_id = 0x1781;
    brantel.product_id = 0x0A98;
    // 0x046D is 1133, the VID named in the info line when no filter is given.
    auto keyboard = sensor(8);
    keyboard.vendor_id = 0x046D;
    keyboard.product_id = 0xC31C;
    for (auto& c : {sensor_a, gateway, brantel, keyboard}) {
        bed->add_device(c);
    }
    // Root hub and four devices.
    ASSERT_TRUE(tb::usb_testbed::wait_for([&] { return usb::create_device_list(ctx).count == 5; }))
        << usb::create_device_list(ctx).count;
    // An empty filter and the vendor_ids filter list the same two devices, so the gateway and the
    // keyboard are dropped either way.
    EXPECT_EQ(product_ids(usb::list_devices(ctx, {})), (std::vector<std::uint16_t>{0x0501, 0x0A98}));
    const auto listed = usb::list_devices(ctx, usb::vendor_ids);
    EXPECT_EQ(product_ids(listed), (std::vector<std::uint16_t>{0x0501, 0x0A98}));
    EXPECT_TRUE(logged(spdlog::level::debug, "Brindlow PID(2816) is not supported on USB: skipping..."));
    // With the filter the keyboard goes silently; without it, it is named.
    EXPECT_TRUE(logged(spdlog::level::info, "VID(1133) not supported: skipping..."));
    // Clearing the sink isolates the filtered call, which must drop the keyboard without naming
    // its VID.
    sink->clear();
    usb::list_devices(ctx, usb::vendor_ids);
    EXPECT_FALSE(logged_any("VID(1133)"));
    // The pair check needs both ids to match: another vendor with the same product fails, and so
    // does the same vendor with product 0x0A99.
    EXPECT_TRUE(usb::is_brantel_device(0x1781, 0x0A98));
    EXPECT_FALSE(usb::is_brantel_device(0x289B, 0x0A98));
    EXPECT_FALSE(usb::is_brantel_device(0x1781, 0x0A99));
}

std::vector<std::uint8_t> addresses(const std::vector<std::shared_ptr<usb::device_handle>>& list) {
    std::vector<std::uint8_t> out;
    for (auto& h : list) {
        out.push_back(libusb_get_device_address(h->get_device()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// On Linux libusb opens a device whose CDC interface the serial driver holds;
// both enumerations must still leave it to its serial port.
TEST_F(enumeration_test, a_device_in_vcp_mode_is_left_alone_and_logged_once_while_attached) {
    // Each case sets the driver bound to the device's interface and the vcp_mode_driver result
    // expected for it.
    struct mode_case {
        const char* label;
        std::uint8_t address;
        std::string kernel_driver;
        std::string expected; // vcp_mode_driver
    };
    // usbfs is the driver name seen when libusb itself claims the interface. It does not count as
    // VCP mode, so address 7 stays usable.
    const std::vector<mode_case> cases = {
        {"vendor interface, no driver", 5, "", ""},
        {"CDC interface held by the serial driver", 6, "cdc_acm", "cdc_acm"},
        {"CDC interface claimed through libusb", 7, "usbfs", ""},
    };
    make_context();
    std::vector<std::shared_ptr<tb::fake_device>> fakes;
    for (const auto& c : cases) {
        // The serial is "100000" plus the address, so address 5 gets "1000005". The tty name also
        // follows the address.
        auto config = sensor(c.address, "100000" + std::to_string(c.address));
        config.kernel_driver = c.kernel_driver;
        config.tty = "ttyACM" + std::to_string(c.address);
        fakes.push_back(bed->add_device(config));
    }
    // Root hub plus the three devices.
    ASSERT_TRUE(tb::usb_testbed::wait_for([&] { return usb::create_device_list(ctx).count == 4; }));
    const auto list = usb::create_device_list(ctx);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Finds each case by address in the raw libusb list, because vcp_mode_driver takes a
        // libusb_device and not a handle.
        for (std::int64_t i = 0; i < list.count; ++i) {
            libusb_device* device = list.list.get()[i];
            if (libusb_get_device_address(device) == c.address) {
                EXPECT_EQ(usb::vcp_mode_driver(device), c.expected);
            }
        }
    }

    // Counts the debug lines about VCP mode, to see how often the held device was logged.
    const auto vcp_lines = [&] {
        const auto lines = sink->lines();
        return std::count_if(lines.begin(), lines.end(), [](const log_line& l) {
            return l.level == spdlog::level::debug && l.text.find("is in VCP mode") != std::string::npos;
        });
    };
    // Address 6 is left out; only 5 and 7 are listed.
    EXPECT_EQ(addresses(usb::list_devices(ctx, usb::vendor_ids)), (std::vector<std::uint8_t>{5, 7}));
    std::vector<std::string> reported;
    // The second enumeration path skips the same device. Only its serial argument is recorded.
    usb::for_each_device(ctx, usb::vendor_ids, {}, false,
                         [&](std::uint8_t, std::uint8_t, std::uint8_t, const std::vector<std::uint8_t>&, std::uint16_t,
                             std::uint16_t, const std::string&, const std::string&, std::uint8_t, std::uint8_t,
                             const std::string& serial,
                             std::shared_ptr<usb::device_handle>) { reported.push_back(serial); });
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"1000005", "1000007"}));
    // No transfer reached the held device, while the listed device at address 5 was queried.
    EXPECT_TRUE(fakes[1]->transfers().empty()) << "the device in VCP mode was never opened or asked anything";
    EXPECT_FALSE(fakes[0]->transfers().empty());
    // Both enumerations met the held device, yet it was logged only once.
    EXPECT_EQ(vcp_lines(), 1);
    EXPECT_TRUE(logged(spdlog::level::debug,
                       "device on bus(1) port path(6) address(6) is in VCP mode (held by kernel driver(cdc_acm)): "
                       "skipping..."));

    // Plugged in again it has a new address, and is logged again once. (The
    // emulation keeps an unplugged interface's links: another port it is.)
    bed->unplug(fakes[1]);
    // Three devices remain: the root hub and the two others.
    ASSERT_TRUE(tb::usb_testbed::wait_for([&] { return usb::create_device_list(ctx).count == 3; }));
    // Runs one enumeration while the held device is absent.
    usb::list_devices(ctx, usb::vendor_ids);
    // Same serial as before, now at address 8 and bound again to the serial driver.
    auto again = sensor(8, "1000006");
    again.kernel_driver = "cdc_acm";
    again.tty = "ttyACM8";
    auto replugged = bed->add_device(again);
    ASSERT_TRUE(tb::usb_testbed::wait_for([&] { return usb::create_device_list(ctx).count == 4; }));
    EXPECT_EQ(addresses(usb::list_devices(ctx, usb::vendor_ids)), (std::vector<std::uint8_t>{5, 7}));
    usb::list_devices(ctx, usb::vendor_ids);
    // Two more enumerations with it attached add exactly one line, for a total of 2.
    EXPECT_EQ(vcp_lines(), 2);
    EXPECT_TRUE(replugged->transfers().empty());
}

// Snapshot of the last device_details callback; calls counts how many times it ran.
struct details {
    int calls = 0;
    std::uint8_t bus = 0, address = 0, port = 0;
    std::vector<std::uint8_t> ports;
    std::uint16_t vid = 0, pid = 0;
    std::string manufacturer, product, serial;
    std::uint8_t major = 0, minor = 0;
};

usb::device_details_callback into(details& d) {
    return
        [&d](std::uint8_t bus, std::uint8_t address, std::uint8_t port, const std::vector<std::uint8_t>& ports,
             std::uint16_t vid, std::uint16_t pid, const std::string& manufacturer, const std::string& product,
             std::uint8_t major, std::uint8_t minor, const std::string& serial, std::shared_ptr<usb::device_handle>) {
            ++d.calls;
            // Rebuilds the whole struct but carries over the incremented count, so calls keeps a
            // running total. The initializer follows the struct's field order, which places serial
            // before major and minor, unlike the callback's parameter order.
            d = details{d.calls, bus, address, port, ports, vid, pid, manufacturer, product, serial, major, minor};
        };
}

TEST_F(enumeration_test, details_report_identity_position_and_firmware) {
    make_context();
    auto c = sensor(9, "1234567");
    // With port path 2 then 4, the details report the full path and its last element, 4, as the
    // port.
    c.port_path = {2, 4};
    // Gives major 16 from the high byte 0x10, and minor 5 from the low byte read as two decimal
    // digits.
    c.bcd_device = 0x1005;
    c.manufacturer = "Ostrel Technologies inc.";
    c.product = "TPROBE-X";
    auto h = plug(c);
    ASSERT_TRUE(h);
    details d;
    // An empty set of known serials lets the device through, so the callback runs once.
    EXPECT_TRUE(usb::device_details(h, {}, into(d)));
    ASSERT_EQ(d.calls, 1);
    EXPECT_EQ(d.bus, 1);
    EXPECT_EQ(d.address, 9);
    EXPECT_EQ(d.port, 4);
    EXPECT_EQ(d.ports, (std::vector<std::uint8_t>{2, 4}));
    EXPECT_EQ(d.vid, 0x289B);
    EXPECT_EQ(d.manufacturer, "Ostrel Technologies inc.");
    EXPECT_EQ(d.product, "TPROBE-X");
    EXPECT_EQ(d.serial, "1234567");
    EXPECT_EQ(d.major, 16);
    EXPECT_EQ(d.minor, 5);
    // This numeric serial is traced with the dev label, while A12345 in the next test gets prod.
    EXPECT_TRUE(logged(spdlog::level::trace, "dev device found with serial number(1234567)"));
    // The device is left closed after the details are read: no open is counted and there is no
    // libusb handle.
    EXPECT_EQ(h->get_open_count(), 0u);
    EXPECT_EQ(h->get_handle(), nullptr);
}

TEST_F(enumeration_test, firmware_minor_is_read_as_two_bcd_digits) {
    // Major is the high byte as a plain number; the low byte's two nibbles are tens and units. So
    // 0x0210 gives 2 and 1*10+0 = 10, 0x1223 gives 18 and 23, and 0x011F gives 1 and 1*10+15 = 25.
    const std::vector<std::tuple<std::uint16_t, int, int>> cases = {
        {0x0210, 2, 10}, {0x1005, 16, 5}, {0x1223, 18, 23}, {0x011F, 1, 25}};
    make_context();
    // Each plugged device gets its own address, starting at 20.
    std::uint8_t address = 20;
    for (auto [bcd, major, minor] : cases) {
        SCOPED_TRACE(bcd);
        auto c = sensor(address++, "A12345");
        c.bcd_device = bcd;
        auto h = plug(c);
        ASSERT_TRUE(h);
        details d;
        EXPECT_TRUE(usb::device_details(h, {}, into(d)));
        EXPECT_EQ(d.major, major);
        EXPECT_EQ(d.minor, minor);
    }
    EXPECT_TRUE(logged(spdlog::level::trace, "prod device found with serial number(A12345)"));
}

TEST_F(enumeration_test, details_skip_known_placeholder_and_invalid_serials) {
    struct skip_case {
        std::string serial;
        std::unordered_set<std::string> known;
        bool result;
        const char* message;
    };
    // A serial already in the known set returns true but skips the callback; a placeholder or
    // malformed serial returns false. In the messages, 10395 is 0x289B and 1281 is 0x0501.
    const std::vector<skip_case> cases = {
        {"1234567", {"1234567"}, true, nullptr},
        {"UNDEF",
         {},
         false,
         "skipping device with non programmed serial number(UNDEF) for vendor_id(10395) and product_id(1281)"},
        {"ab-12",
         {},
         false,
         "invalid device serial found with serial number(ab-12) for vendor_id(10395) and product_id(1281)"},
    };
    make_context();
    std::uint8_t address = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        auto h = plug(sensor(address++, c.serial));
        ASSERT_TRUE(h);
        details d;
        EXPECT_EQ(usb::device_details(h, c.known, into(d)), c.result);
        // None of these cases reaches the callback.
        EXPECT_EQ(d.calls, 0);
        if (c.message) {
            EXPECT_TRUE(logged_any(c.message));
        }
        // Every outcome, skips included, leaves the device closed.
        EXPECT_EQ(h->get_open_count(), 0u);
    }
}

TEST_F(enumeration_test, string_descriptor_edge_cases) {
    make_context();
    std::shared_ptr<tb::fake_device> dev;
    auto h = plug(sensor(), &dev);
    ASSERT_TRUE(h);
    // The device must be open so that get_handle yields a libusb handle to read from.
    ASSERT_TRUE(h->open());
    std::string text = "unchanged";

    // A descriptor's bytes are its length then its type. Length 2 with type 3 (LIBUSB_DT_STRING)
    // holds no characters, which gives success and an empty string.
    dev->set_string_descriptor(1, {2, 3});
    EXPECT_TRUE(usb::get_string_descriptor(h->get_handle(), 1, text));
    EXPECT_EQ(text, "");

    text = "unchanged";
    // A single byte cannot hold both length and type, so the read fails and the output keeps its
    // old value.
    dev->set_string_descriptor(1, {2});
    EXPECT_FALSE(usb::get_string_descriptor(h->get_handle(), 1, text));
    EXPECT_TRUE(logged(spdlog::level::warn, "Invalid string descriptor length(1) it must be greather than (2)"));
    EXPECT_EQ(text, "unchanged");

    // Type 2 is not a string descriptor, so the read is refused.
    dev->set_string_descriptor(1, {4, 2, 'A', 0});
    EXPECT_FALSE(usb::get_string_descriptor(h->get_handle(), 1, text));
    EXPECT_TRUE(logged(spdlog::level::warn, "Invalid string descriptor type(2) expected LIBUSB_DT_STRING(3)"));

    // 40 bytes arrive while the length byte claims 60: the 38 bytes that came are used.
    std::vector<std::uint8_t> truncated{60, 3};
    // Builds 19 UTF-16LE code units, 'a' to 's', each as the letter then a zero byte: 2 + 38 = 40
    // bytes.
    for (int i = 0; i < 19; ++i) {
        truncated.push_back(static_cast<std::uint8_t>('a' + i));
        truncated.push_back(0);
    }
    dev->set_string_descriptor(1, truncated);
    EXPECT_TRUE(usb::get_string_descriptor(h->get_handle(), 1, text));
    EXPECT_TRUE(logged(spdlog::level::warn,
                       "Only able to read 40 bytes from a length if 60: resulting string will be truncated"));
    EXPECT_EQ(text, "abcdefghijklmnopqrs");

    dev->set_string_descriptor(1, tb::reply::stall().data);
    // Request 6 is the standard GET_DESCRIPTOR, and the low byte of its value is the descriptor
    // index. So only index 1 stalls, which libusb reports as LIBUSB_ERROR_PIPE.
    dev->set_responder([](const tb::setup_packet& s) -> std::optional<tb::reply> {
        if (s.request == 6 && (s.value & 0xFF) == 1) {
            return tb::reply::stall();
        }
        return std::nullopt;
    });
    EXPECT_FALSE(usb::get_string_descriptor(h->get_handle(), 1, text));
    EXPECT_TRUE(logged(spdlog::level::warn, "Error getting string descriptor: LIBUSB_ERROR_PIPE"));
    // Balances the open above.
    h->release();
}

} // namespace
} // namespace usbtest
