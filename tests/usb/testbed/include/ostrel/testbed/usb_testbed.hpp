#pragma once

// Emulated USB bus for tests: devices appear to the real libusb through
// umockdev's preload library, and a fake firmware answers every control
// transfer in the devices' vendor-request protocol.
//
// The process must run with LD_PRELOAD=libumockdev-preload.so.0; without it
// the constructor of usb_testbed throws, so a forgotten preload fails loudly.
//
// Pitfalls kept in mind by the API:
// - close every libusb device handle before the usb_testbed is destroyed;
// - each failed open of a device node costs one of the preload library's
//   descriptor slots for the rest of the process (keep them few per test);
// - while a handle is open libusb's event calls return at once, so never
//   count event calls or bound a pass's time from above.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testbed {

// The 8-byte setup packet of one control transfer, as the device saw it.
struct setup_packet {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    bool operator==(const setup_packet&) const = default;
};

// How the device ends one control transfer.
struct reply {
    int status = 0;                     // URB status: 0, -EPIPE (stall), -ENODEV, -EOVERFLOW, -EPROTO ...
    std::vector<std::uint8_t> data;     // data stage (at most the requested length is delivered)
    std::chrono::milliseconds delay{0}; // reply becomes ready this long after submission
    bool never = false;                 // never answered: libusb's own time-out ends the transfer

    // A valid vendor reply frame: echo of the request code, payload, XOR check byte.
    static reply frame(std::uint8_t request, const std::vector<std::uint8_t>& payload);
    static reply stall();
    static reply failed(int urb_status);
    static reply silent();
};

// XOR of every byte: the check byte of a reply frame.
std::uint8_t xor_of(const std::vector<std::uint8_t>& bytes);

struct device_config {
    std::uint16_t vendor_id = 0x289B;
    std::uint16_t product_id = 0x0501;
    std::uint16_t bcd_device = 0x0210;
    std::string manufacturer = "Ostrel";
    std::string product = "TESTPROBE";
    std::string serial = "1234567";
    std::uint8_t address = 5;               // device number on bus 1
    std::vector<std::uint8_t> port_path{2}; // root hub ports down to the device
    // When set, the device is in VCP mode as Linux shows it: its one interface
    // is a CDC interface (class 02) bound to this kernel driver ("cdc_acm"),
    // with the serial port `tty` below it. The emulation keeps the links of
    // the interface and the port after an unplug: use each port path and tty
    // name once per testbed.
    std::string kernel_driver;
    std::string tty = "ttyACM0";
};

// The fake firmware: what the device answers to vendor requests. Every member
// is guarded by the owning fake_device's mutex (use fake_device::firmware()).
struct firmware_state {
    // Fixed guard value that must precede a kz write (request 0xFE).
    static constexpr std::uint16_t kz_guard = 0x4B5A;

    std::vector<std::uint16_t> chip_ids;                           // one per channel (low byte sent)
    std::map<std::uint8_t, std::vector<std::uint8_t>> raw;         // raw data per channel
    std::map<std::uint8_t, std::vector<std::uint8_t>> calibration; // factory calibration per channel
    // User calibration per channel: x0, y0, x1, y1, x2, y2. Channels without an entry stall the read.
    std::map<std::uint8_t, std::array<double, 6>> user_points;
    // Coefficients written with request 0x23 (slot bit 7 set): [channel][slot].
    std::map<std::uint8_t, std::array<double, 3>> user_coeffs;
    // Points committed with the legacy request 0x21: [channel] = x0, y0, ...
    std::map<std::uint8_t, std::array<double, 6>> legacy_points;
    bool asc = false;
    std::optional<int> frc;
    std::optional<long> kz;
    std::uint16_t protocol = 1;
    int resets = 0;
    std::vector<std::uint8_t> unsupported; // request codes answered with a stall
    // The device answers this (request code, wIndex) and then refuses every
    // further submission, as a device that dropped off the bus would.
    std::optional<std::pair<std::uint8_t, std::uint16_t>> vanish_after;
    bool vanished = false;

    // Word buffers of the chained writes in progress, per request code (16 bytes).
    std::map<std::uint8_t, std::array<std::uint8_t, 16>> words;
    bool kz_armed = false;
};

class usb_testbed;

// One emulated device. Thread-safe: the firmware runs on umockdev's thread.
class fake_device {
public:
    using responder = std::function<std::optional<reply>(const setup_packet&)>;

    const device_config& config() const { return config_; }
    std::string devnode() const; // "/dev/bus/usb/001/005"
    std::string syspath() const; // "/sys/devices/usb1/1-2"

    // Runs fn with the firmware state under the device's lock.
    void firmware(const std::function<void(firmware_state&)>& fn);

    // Consulted before the firmware for every control transfer; returning
    // nothing lets the firmware answer. Replaces the previous responder.
    void set_responder(responder r);

    // Every control transfer submitted so far, in order (standard and vendor).
    std::vector<setup_packet> transfers() const;
    // Only the vendor requests (bmRequestType 0xC0).
    std::vector<setup_packet> vendor_transfers() const;
    void clear_transfers();

    // Transfers submitted and not yet reaped by libusb.
    std::size_t in_flight() const;

    // Makes every further reap of this device fail with EIO, which makes
    // libusb's event handling itself fail.
    void fail_event_handling(bool on);

    // Replaces the device node with a directory so that opening it fails
    // (LIBUSB_ERROR_IO) while the device stays listed; false restores it.
    void set_openable(bool on);

private:
    friend class usb_testbed;
    struct urb;
    fake_device(usb_testbed& bed, device_config config);

    reply answer(const setup_packet& setup);           // under lock
    reply firmware_answer(const setup_packet& setup);  // under lock
    reply string_descriptor(std::uint8_t index) const; // under lock

    usb_testbed& bed_;
    device_config config_;
    mutable std::mutex mutex_;
    firmware_state state_;
    responder responder_;
    std::vector<setup_packet> transfers_;
    std::vector<std::shared_ptr<urb>> pending_;
    bool removed_ = false;
    bool fail_reap_ = false;

public:
    // Overrides for string descriptors: raw descriptor bytes returned for an index.
    void set_string_descriptor(std::uint8_t index, std::vector<std::uint8_t> raw);

private:
    std::map<std::uint8_t, std::vector<std::uint8_t>> string_overrides_;

    friend struct ioctl_dispatch;
};

class usb_testbed {
public:
    usb_testbed();
    ~usb_testbed();
    usb_testbed(const usb_testbed&) = delete;
    usb_testbed& operator=(const usb_testbed&) = delete;

    // True when the process runs under umockdev's preload library.
    static bool preloaded();

    // Plugs a device in. Its root hub (bus 1) is created on first use. The
    // device reaches libusb asynchronously; wait_for() it when it matters.
    std::shared_ptr<fake_device> add_device(const device_config& config);

    // Unplugs a device: transfers in flight end with -ENODEV, further
    // requests fail, and the device leaves the bus.
    void unplug(const std::shared_ptr<fake_device>& device);

    // Root folder of the emulated file system (UMOCKDEV_DIR for a child process).
    std::string root_dir() const;

    // Polls pred every millisecond until it holds or the bound passes.
    static bool wait_for(const std::function<bool()>& pred,
                         std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

    struct impl;

private:
    std::unique_ptr<impl> impl_;
    friend class fake_device;
};

// Little-endian bytes of doubles, as the devices store calibration points.
std::vector<std::uint8_t> doubles_to_bytes(const std::vector<double>& values);

} // namespace ostrel::testbed
