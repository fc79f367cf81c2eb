#pragma once

// Shared pieces of the switcher tests: an emulated USB sensor, a miniature
// sysfs tree with the device folder its ports live in, and a device playing
// the serial protocol on the master side of a pseudo-terminal.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <QSocketNotifier>
#include <QTest>

#include "ostrel/testbed/usb_testbed.hpp"
#include "ostrel_test/temp_folder.hpp"
#include "ostrel_test/vcp_lines.hpp"

namespace switcher_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the event loop until pred holds (bounded); true when it held.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds bound = 10s) {
    return QTest::qWaitFor(pred, static_cast<int>(bound.count()));
}

inline ostrel::testbed::device_config usb_sensor(std::uint8_t address, const std::string& serial,
                                                 const std::string& product) {
    ostrel::testbed::device_config c;
    c.address = address;
    c.serial = serial;
    c.product = product;
    c.port_path = {address};
    return c;
}

// A line as a device writes it.
using vcptest::wire;

// sysfs/class/tty/<tty> -> the tty folder below a USB device; devices/<tty> ->
// the pseudo-terminal that plays the port.
class port_tree {
public:
    fs::path sysfs() const { return folder / "sys"; }
    fs::path devices() const { return folder / "dev"; }

    void add(const std::string& tty, const std::string& serial, const std::string& node,
             const std::string& vendor = "289b") {
        const auto usb = sysfs() / "devices/usb1" / ("1-" + tty);
        const auto interface = usb / ("1-" + tty + ":1.0");
        fs::create_directories(interface / "tty" / tty);
        ostrel_test::write_bytes(usb / "idVendor", vendor + "\n");
        ostrel_test::write_bytes(usb / "idProduct", "0001\n");
        ostrel_test::write_bytes(usb / "serial", serial + "\n");
        fs::create_directory_symlink("../../../1-" + tty + ":1.0", interface / "tty" / tty / "device");
        fs::create_directories(sysfs() / "class/tty");
        fs::create_directory_symlink("../../devices/usb1/1-" + tty + "/1-" + tty + ":1.0/tty/" + tty,
                                     sysfs() / "class/tty" / tty);
        fs::create_directories(devices());
        fs::create_symlink(node, devices() / tty);
    }

    void remove(const std::string& tty) {
        fs::remove(sysfs() / "class/tty" / tty);
        fs::remove(devices() / tty);
    }

private:
    ostrel_test::temp_folder folder;
};

// The device end of a pseudo-terminal pair, served from the test's event loop:
// every complete command line the host writes goes to on_command.
class pty_device {
public:
    pty_device() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        char name[128] = {};
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        path = name;
        // Raw before the host opens the port, or the device reads back its own writes.
        termios settings{};
        tcgetattr(master, &settings);
        cfmakeraw(&settings);
        tcsetattr(master, TCSANOW, &settings);
        notifier = std::make_unique<QSocketNotifier>(master, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { on_readable(); });
    }
    ~pty_device() { unplug(); }
    pty_device(const pty_device&) = delete;
    pty_device& operator=(const pty_device&) = delete;

    void send(const std::string& bytes) { [[maybe_unused]] auto n = ::write(master, bytes.data(), bytes.size()); }

    // The device resets: its port goes away.
    void unplug() {
        notifier.reset();
        if (master >= 0) {
            ::close(master);
            master = -1;
        }
    }

    std::string path;
    std::string received;
    std::function<void(const std::string&)> on_command;

private:
    void on_readable() {
        char buffer[256];
        const auto n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) {
            // The host closed its end: reads fail until it opens again.
            notifier->setEnabled(false);
            return;
        }
        received.append(buffer, static_cast<std::size_t>(n));
        for (auto end = received.find("\r\n", consumed); end != std::string::npos;
             end = received.find("\r\n", consumed)) {
            const auto command = received.substr(consumed, end - consumed);
            consumed = end + 2;
            if (on_command) {
                on_command(command);
            }
        }
    }

    int master = -1;
    std::size_t consumed = 0;
    std::unique_ptr<QSocketNotifier> notifier;
};

// A device that answers INFO with a data line and "PROTOCOL USB" with "Protocol set".
inline void play_sensor(pty_device& device, const std::string& product, const std::string& serial) {
    device.on_command = [&device, product, serial](const std::string& command) {
        if (command == "INFO") {
            device.send(wire("D," + product + "," + serial + ",OK,21.5,C,"));
        } else if (command == "PROTOCOL USB") {
            device.send(wire("I," + product + "," + serial + ",Protocol set,"));
        }
    };
}

} // namespace switcher_test
