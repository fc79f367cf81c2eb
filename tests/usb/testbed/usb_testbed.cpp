/*
 * Builds the emulated bus behind usb_testbed. Each added device becomes umockdev sysfs records
 * plus an ioctl handler on its device node, and ioctl_dispatch serves libusb's usbfs requests on
 * umockdev's thread. A control URB is answered when it is submitted: the setup packet is parsed,
 * logged and passed to fake_device::answer (the test's responder first, then firmware_answer), and
 * the reply waits in pending_ until its delay has passed. A reap copies a ready reply into
 * libusb's buffer and hands the URB back, while discard and unplug mark pending URBs so the next
 * reap ends them. Each fake_device's mutex guards its firmware state, transfer log and pending
 * URBs between the test thread and umockdev's thread.
 */
#include "ostrel/testbed/usb_testbed.hpp"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

namespace ostrel::testbed {

namespace {

using clock_type = std::chrono::steady_clock;

// Two lowercase hex digits per byte, with no separators: {0x12, 0xAB} gives "12ab". This is the
// form of the record's descriptors attribute.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buf[3];
    for (auto b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

// Appends low byte first: 0x1234 becomes 34 12.
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x & 0xFF));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}

// Class codes used by the records below: hubs are the default interface class of bus_record, and a
// device gets CDC only when a kernel driver is configured.
constexpr std::uint8_t hub_class = 9;
constexpr std::uint8_t cdc_class = 2;
constexpr std::uint8_t vendor_class = 0xFF;

// Device descriptor followed by one configuration with one interface.
std::vector<std::uint8_t> descriptors(std::uint16_t vid, std::uint16_t pid, std::uint16_t bcd, std::uint8_t dev_class,
                                      std::uint8_t interface_class) {
    // Only the device class, the three 16-bit fields and the interface class vary; the rest of the
    // bytes are fixed for every emulated device.
    std::vector<std::uint8_t> d{18, 1, 0x00, 0x02, dev_class, 0, 0, 64};
    put16(d, vid);
    put16(d, pid);
    put16(d, bcd);
    d.insert(d.end(), {1, 2, 3, 1});
    d.insert(d.end(), {9, 2, 18, 0, 1, 1, 0, 0x80, 50});
    d.insert(d.end(), {9, 4, 0, 0, 0, interface_class, 0, 0, 0});
    return d;
}

std::string bus_record(const std::string& syspath, std::uint8_t devnum, std::uint16_t vid, std::uint16_t pid,
                       std::uint16_t bcd, std::uint8_t dev_class, std::uint8_t interface_class = hub_class) {
    char num[8];
    // Zero-padded to three digits, so device number 5 gives "005", matching the node name that
    // fake_device::devnode builds.
    std::snprintf(num, sizeof num, "%03u", devnum);
    std::string r;
    r += "P: " + syspath + "\n";
    r += std::string("N: bus/usb/001/") + num + "\n";
    r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
    r += std::string("E: DEVNAME=/dev/bus/usb/001/") + num + "\n";
    r += std::string("E: BUSNUM=001\nE: DEVNUM=") + num + "\n";
    r += "A: busnum=1\n";
    r += "A: devnum=" + std::to_string(devnum) + "\n";
    r += "A: dev=189:" + std::to_string(devnum - 1) + "\n";
    r += "A: speed=12\nA: bConfigurationValue=1\n";
    // The whole descriptor set goes into one hex attribute, so the interface class chosen here is
    // the one libusb reads.
    r += "H: descriptors=" + hex(descriptors(vid, pid, bcd, dev_class, interface_class)) + "\n";
    return r;
}

// The records of a device's sysfs attributes that serial-port listing reads,
// and, in VCP mode, of its interface bound to the kernel driver and the
// serial port below it.
std::string vcp_records(const device_config& config, const std::string& syspath) {
    // These records are appended right after the device's own record and so carry on describing
    // the same sysfs path.
    char ids[64];
    std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\n", config.vendor_id, config.product_id);
    std::string r = ids;
    r += "A: product=" + config.product + "\nA: serial=" + config.serial + "\n";
    if (config.kernel_driver.empty()) {
        return r;
    }
    // Last path component, for example "1-2" from ".../usb1/1-2", which gives the interface
    // "1-2:1.0".
    const std::string name = syspath.substr(syspath.rfind('/') + 1);
    const std::string interface = syspath + "/" + name + ":1.0";
    r += "\nP: " + interface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
    r += "E: DRIVER=" + config.kernel_driver + "\nA: bInterfaceClass=02\nA: bInterfaceNumber=00\n";
    // As the kernel links it; only the link's last component is read.
    r += "L: driver=../../../../bus/usb/drivers/" + config.kernel_driver + "\n";
    // The blank line starts a new record: the tty device below the interface, whose device link
    // climbs back to the interface.
    r += "\nP: " + interface + "/tty/" + config.tty + "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + config.tty + "\n";
    r += "L: device=../../../" + name + ":1.0\n";
    return r;
}

// Appends the XOR of every byte already in the frame, so the XOR of the whole frame, check byte
// included, is zero.
void xor_into(std::vector<std::uint8_t>& frame) { frame.push_back(xor_of(frame)); }

// Reads eight bytes at offset in host byte order; memcpy avoids reading through a misaligned or
// differently typed pointer.
double double_at(const std::array<std::uint8_t, 16>& rec, std::size_t offset) {
    double d;
    std::memcpy(&d, rec.data() + offset, sizeof d);
    return d;
}

} // namespace

// An empty input gives 0.
std::uint8_t xor_of(const std::vector<std::uint8_t>& bytes) {
    std::uint8_t x = 0;
    for (auto b : bytes) {
        x ^= b;
    }
    return x;
}

// Example: frame(0x02, {3}) yields {0x02, 0x03, 0x01}, since 0x02 XOR 0x03 is 0x01.
reply reply::frame(std::uint8_t request, const std::vector<std::uint8_t>& payload) {
    reply r;
    r.data.push_back(request);
    r.data.insert(r.data.end(), payload.begin(), payload.end());
    xor_into(r.data);
    return r;
}

// A stall is a failed URB with status -EPIPE and no data.
reply reply::stall() { return failed(-EPIPE); }

reply reply::failed(int urb_status) {
    reply r;
    r.status = urb_status;
    return r;
}

reply reply::silent() {
    reply r;
    r.never = true;
    return r;
}

// Copies the doubles' memory as it is, eight bytes each; an empty input gives an empty vector and
// skips the memcpy.
std::vector<std::uint8_t> doubles_to_bytes(const std::vector<double>& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(double));
    if (!values.empty()) {
        std::memcpy(out.data(), values.data(), out.size());
    }
    return out;
}

// One URB submitted by libusb and not yet reaped.
struct fake_device::urb {
    // Reaps only match URBs of the same client, so several open handles never receive each other's
    // replies.
    UMockdevIoctlClient* client = nullptr; // the connection (one per open handle)
    UMockdevIoctlData* urb_data = nullptr;
    UMockdevIoctlData* buffer = nullptr;
    // Discard requests name URBs by this address, and discard matches on it together with the
    // client.
    gulong address = 0; // the URB's address in libusb's process
    // Submission time plus the reply's delay; unplug resets it to the moment of removal.
    clock_type::time_point ready_at;
    reply answer;
    // Set by a discard; the next reap ends the URB with -ENOENT and leaves the reply unused.
    bool discarded = false;

    // The URB owns the references that resolve returned for its structure and its data buffer, and
    // drops them when the last shared_ptr goes.
    ~urb() {
        if (buffer) {
            g_object_unref(buffer);
        }
        if (urb_data) {
            g_object_unref(urb_data);
        }
    }
    // A discarded URB is ready at once. A silent one is never ready unless it is discarded, and
    // any other becomes ready once its delay has passed.
    bool ready(clock_type::time_point now) const { return discarded || (!answer.never && ready_at <= now); }
};

struct usb_testbed::impl {
    UMockdevTestbed* bed = nullptr;
    // Handlers are unreferenced in the destructor before the devices are dropped, since each
    // handler's signal carries a raw fake_device pointer.
    std::vector<UMockdevIoctlBase*> handlers;
    std::set<std::string> paths; // sysfs paths already present (hubs, devices)
    // Devnums for intermediate hubs, handed out from 100 upward, one per new hub path.
    std::uint8_t next_hub_address = 100;
    // Keeps every device alive for as long as its handler may dispatch to it, even after unplug or
    // after the test drops its pointer.
    std::vector<std::shared_ptr<fake_device>> devices;
};

// Serves the usbfs requests of one device node on umockdev's thread.
struct ioctl_dispatch {
    // Completes every request it receives, including unknown ones, so no ioctl is left for
    // umockdev to handle.
    static gboolean handle(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
        auto* dev = static_cast<fake_device*>(user);
        const auto request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        switch (request) {
        // Reports no capabilities by zeroing the 32-bit word that libusb passed.
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = resolve(arg, 0, sizeof(guint32));
            if (!caps) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return TRUE;
            }
            // The resolved data only stands for libusb's memory; the zeros are written through it
            // before the call completes.
            std::memset(caps->data, 0, sizeof(guint32));
            umockdev_ioctl_client_complete(client, 0, 0);
            g_object_unref(caps);
            return TRUE;
        }
        case USBDEVFS_SUBMITURB: submit(*dev, client, arg); return TRUE;
        case USBDEVFS_REAPURBNDELAY:
        case USBDEVFS_REAPURB: reap(*dev, client, arg); return TRUE;
        case USBDEVFS_DISCARDURB: discard(*dev, client, arg); return TRUE;
        default: umockdev_ioctl_client_complete(client, -1, ENOTTY); return TRUE;
        }
    }

    // The argument of a usbfs request is a pointer; resolve what it points to.
    static UMockdevIoctlData* resolve(UMockdevIoctlData* data, gsize offset, gsize len) {
        // A failed resolve only yields null; the error text is dropped, and callers complete with
        // EFAULT or EINVAL.
        GError* error = nullptr;
        UMockdevIoctlData* out = umockdev_ioctl_data_resolve(data, offset, len, &error);
        if (error) {
            g_error_free(error);
        }
        return out;
    }

    // Runs wholly under the device's lock, so a responder is called with that lock held and must
    // not call firmware(), transfers() or any other locking member of the same device.
    static void submit(fake_device& dev, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        std::lock_guard lock(dev.mutex_);
        // Once a device is unplugged or has vanished, every submission fails with ENODEV before it
        // is recorded.
        if (dev.removed_ || dev.state_.vanished) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return;
        }
        UMockdevIoctlData* urb_data = resolve(arg, 0, sizeof(usbdevfs_urb));
        if (!urb_data) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        auto* u = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
        UMockdevIoctlData* buffer = nullptr;
        // Only control URBs with room for the 8-byte setup packet are accepted; anything else
        // fails with EINVAL and is not logged.
        if (u->type == USBDEVFS_URB_TYPE_CONTROL && u->buffer_length >= 8) {
            buffer = resolve(urb_data, offsetof(usbdevfs_urb, buffer), static_cast<gsize>(u->buffer_length));
        }
        if (!buffer) {
            g_object_unref(urb_data);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        const std::uint8_t* b = buffer->data;
        // wValue, wIndex and wLength are little-endian: bytes 02 01 give 0x0102.
        setup_packet setup{b[0], b[1], static_cast<std::uint16_t>(b[2] | (b[3] << 8)),
                           static_cast<std::uint16_t>(b[4] | (b[5] << 8)),
                           static_cast<std::uint16_t>(b[6] | (b[7] << 8))};
        // Logged before it is answered, so transfers() also lists requests that the firmware
        // stalls.
        dev.transfers_.push_back(setup);

        auto pending = std::make_shared<fake_device::urb>();
        pending->client = client;
        pending->urb_data = urb_data;
        pending->buffer = buffer;
        pending->address = urb_data->client_addr;
        // The reply, and any firmware state it changes, is settled now, at submission; reaping
        // only delivers it.
        pending->answer = dev.answer(setup);
        // Checked after answering, so the matching request still gets its normal reply and only
        // later submissions fail.
        if (dev.state_.vanish_after && dev.state_.vanish_after->first == setup.request &&
            dev.state_.vanish_after->second == setup.index) {
            dev.state_.vanished = true;
        }
        // With a zero delay the URB can be reaped at once; a silent reply leaves ready_at unused.
        pending->ready_at = clock_type::now() + pending->answer.delay;
        dev.pending_.push_back(std::move(pending));
        // Submission itself succeeds; any error reaches libusb only through the URB status at
        // reap.
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // Takes the first ready URB of this client in submission order, so a delayed URB does not
    // block a later one that is already ready.
    static void reap(fake_device& dev, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        std::shared_ptr<fake_device::urb> done;
        {
            std::lock_guard lock(dev.mutex_);
            // Every reap then fails with EIO, even when URBs are ready, which
            // fake_device::fail_event_handling uses to break libusb's event handling.
            if (dev.fail_reap_) {
                umockdev_ioctl_client_complete(client, -1, EIO);
                return;
            }
            const auto now = clock_type::now();
            // Erased under the lock, so the reply can then be copied without holding it.
            auto it = std::find_if(dev.pending_.begin(), dev.pending_.end(),
                                   [&](const auto& p) { return p->client == client && p->ready(now); });
            if (it == dev.pending_.end()) {
                // Nothing ready: EAGAIN while the device is plugged in, ENODEV after unplug.
                umockdev_ioctl_client_complete(client, -1, dev.removed_ ? ENODEV : EAGAIN);
                return;
            }
            done = *it;
            dev.pending_.erase(it);
        }
        auto* u = reinterpret_cast<usbdevfs_urb*>(done->urb_data->data);
        int actual = 0;
        // A discarded URB reports -ENOENT and zero length, whatever its reply held.
        if (done->discarded) {
            u->status = -ENOENT;
        } else {
            u->status = done->answer.status;
            // The data stage follows the 8-byte setup packet in libusb's buffer. With
            // buffer_length 72 there are 64 bytes of room, so a 100-byte reply is cut to 64 and a
            // 10-byte reply stays 10.
            const auto room = static_cast<std::size_t>(std::max(0, u->buffer_length - 8));
            const auto n = std::min(room, done->answer.data.size());
            if (n > 0) {
                umockdev_ioctl_data_update(done->buffer, 8, const_cast<guint8*>(done->answer.data.data()),
                                           static_cast<gint>(n));
            }
            actual = static_cast<int>(n);
        }
        u->actual_length = actual;
        UMockdevIoctlData* out = resolve(arg, 0, sizeof(gpointer));
        if (!out) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        // The reap's argument is a pointer to libusb's URB pointer; it is set to the address of
        // the URB just finished.
        umockdev_ioctl_data_set_ptr(out, 0, done->urb_data);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(out);
    }

    // Marks one pending URB of this client as discarded; it stays in pending_ until the next reap
    // ends it.
    static void discard(fake_device& dev, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        std::lock_guard lock(dev.mutex_);
        gulong address = 0;
        // The argument holds the URB's address; if it is too short the address stays 0, which
        // normally matches no URB.
        if (arg->data_len >= static_cast<gint>(sizeof(gulong))) {
            std::memcpy(&address, arg->data, sizeof address);
        }
        for (auto& p : dev.pending_) {
            if (p->client == client && p->address == address && !p->discarded) {
                p->discarded = true;
                umockdev_ioctl_client_complete(client, 0, 0);
                return;
            }
        }
        // No such URB, or one already discarded: EINVAL.
        umockdev_ioctl_client_complete(client, -1, EINVAL);
    }
};

// ---------------------------------------------------------------- fake_device

fake_device::fake_device(usb_testbed& bed, device_config config) : bed_(bed), config_(std::move(config)) {}

// Bus 1 only; address 5 gives "/dev/bus/usb/001/005".
std::string fake_device::devnode() const {
    char num[8];
    std::snprintf(num, sizeof num, "%03u", config_.address);
    return std::string("/dev/bus/usb/001/") + num;
}

// Each port adds one level that extends the previous name: port_path {2, 3} gives
// "/sys/devices/usb1/1-2/1-2.3".
std::string fake_device::syspath() const {
    std::string path = "/sys/devices/usb1";
    std::string name = "1-";
    for (std::size_t i = 0; i < config_.port_path.size(); ++i) {
        name += std::to_string(config_.port_path[i]);
        path += "/" + name;
        name += ".";
    }
    return path;
}

// fn runs under the same lock as submit, so its changes never interleave with the answer to a
// transfer.
void fake_device::firmware(const std::function<void(firmware_state&)>& fn) {
    std::lock_guard lock(mutex_);
    fn(state_);
}

void fake_device::set_responder(responder r) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(r);
}

void fake_device::set_string_descriptor(std::uint8_t index, std::vector<std::uint8_t> raw) {
    std::lock_guard lock(mutex_);
    string_overrides_[index] = std::move(raw);
}

std::vector<setup_packet> fake_device::transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_;
}

std::vector<setup_packet> fake_device::vendor_transfers() const {
    std::lock_guard lock(mutex_);
    std::vector<setup_packet> out;
    std::copy_if(transfers_.begin(), transfers_.end(), std::back_inserter(out),
                 [](const setup_packet& s) { return s.request_type == 0xC0; });
    return out;
}

void fake_device::clear_transfers() {
    std::lock_guard lock(mutex_);
    transfers_.clear();
}

std::size_t fake_device::in_flight() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

// Stays in force until it is called again with false.
void fake_device::fail_event_handling(bool on) {
    std::lock_guard lock(mutex_);
    fail_reap_ = on;
}

// The node lives under the testbed's root directory. Each call only switches between the two forms
// and does nothing if the node already has the requested one.
void fake_device::set_openable(bool on) {
    const std::string node = bed_.root_dir() + devnode();
    struct stat st {};
    const bool is_dir = ::stat(node.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // Restoring recreates the node as an empty file.
    if (on && is_dir) {
        ::rmdir(node.c_str());
        std::ofstream create(node);
    } else if (!on && !is_dir) {
        ::unlink(node.c_str());
        ::mkdir(node.c_str(), 0755);
    }
}

// The responder is consulted first; when it returns nothing, or none is set, the firmware answers.
reply fake_device::answer(const setup_packet& setup) {
    if (responder_) {
        if (auto r = responder_(setup)) {
            return *r;
        }
    }
    return firmware_answer(setup);
}

// An override returns its bytes exactly as given, even for index 0 or an unknown index.
reply fake_device::string_descriptor(std::uint8_t index) const {
    reply r;
    if (auto it = string_overrides_.find(index); it != string_overrides_.end()) {
        r.data = it->second;
        return r;
    }
    // Index 0 gets a fixed four-byte reply; indexes 1 to 3 are built from the config strings, and
    // any other index stalls.
    if (index == 0) {
        r.data = {4, 3, 0x09, 0x04};
        return r;
    }
    const std::string* text = index == 1   ? &config_.manufacturer
                              : index == 2 ? &config_.product
                              : index == 3 ? &config_.serial
                                           : nullptr;
    if (!text) {
        return reply::stall();
    }
    // The length byte counts the two header bytes plus two per character, and each character is
    // followed by a zero byte: "Ostrel" gives a length of 14.
    r.data = {static_cast<std::uint8_t>(2 + 2 * text->size()), 3};
    for (char c : *text) {
        r.data.push_back(static_cast<std::uint8_t>(c));
        r.data.push_back(0);
    }
    return r;
}

reply fake_device::firmware_answer(const setup_packet& s) {
    // A standard get-descriptor request for a string is answered here; the string index is the low
    // byte of wValue.
    if (s.request_type == 0x80 && s.request == 6 && (s.value >> 8) == 3) {
        return string_descriptor(static_cast<std::uint8_t>(s.value & 0xFF));
    }
    // Every other request except the 0xC0 vendor reads stalls, so the firmware never answers any
    // other standard request.
    if (s.request_type != 0xC0) {
        return reply::stall();
    }
    auto& st = state_;
    const auto code = s.request;
    if (std::find(st.unsupported.begin(), st.unsupported.end(), code) != st.unsupported.end()) {
        return reply::stall();
    }
    // Most reads take their channel from the low byte of wValue; the chained writes below split
    // wValue differently.
    const auto channel = static_cast<std::uint8_t>(s.value & 0xFF);
    switch (code) {
    // Reports the number of chip ids, one per channel.
    case 0x02: return reply::frame(code, {static_cast<std::uint8_t>(st.chip_ids.size())});
    case 0x01:
        if (channel >= st.chip_ids.size()) {
            return reply::stall();
        }
        return reply::frame(code, {static_cast<std::uint8_t>(st.chip_ids[channel] & 0xFF)});
    case 0x10:
    case 0x11: {
        auto& table = code == 0x10 ? st.raw : st.calibration;
        auto it = table.find(channel);
        if (it == table.end()) {
            return reply::stall();
        }
        return reply::frame(code, it->second);
    }
    case 0x20: {
        auto it = st.user_points.find(channel);
        if (it == st.user_points.end()) {
            return reply::stall();
        }
        return reply::frame(code, doubles_to_bytes({it->second.begin(), it->second.end()}));
    }
    case 0x21:
    case 0x23: {
        // One 16-byte buffer per request code, so chained writes with 0x21 and 0x23 do not mix.
        auto& rec = st.words[code];
        // A wIndex other than 0xFFFF stores one word: wIndex must be even and at most 14, the high
        // byte of wValue goes to rec[wIndex] and the low byte to rec[wIndex + 1].
        if (s.index != 0xFFFF) {
            if (s.index > 14 || (s.index & 1)) {
                return reply::stall();
            }
            rec[s.index] = static_cast<std::uint8_t>(s.value >> 8);
            rec[s.index + 1] = static_cast<std::uint8_t>(s.value & 0xFF);
            return reply::frame(code, {});
        }
        // A commit (wIndex 0xFFFF) takes the channel from the high byte of wValue and the slot
        // from the low byte.
        const auto ch = static_cast<std::uint8_t>(s.value >> 8);
        const auto slot = static_cast<std::uint8_t>(s.value & 0xFF);
        // With bit 7 of the slot set, 0x23 writes coefficient slot & 0x7F (0 to 2) from the
        // buffer's first eight bytes. A channel's coefficients start as {0, 1, 0}.
        if (code == 0x23 && (slot & 0x80)) {
            const auto id = slot & 0x7F;
            if (id > 2) {
                return reply::stall();
            }
            st.user_coeffs.try_emplace(ch, std::array<double, 3>{0, 1, 0});
            st.user_coeffs[ch][id] = double_at(rec, 0);
        } else {
            if (slot > 2) {
                return reply::stall();
            }
            auto& table = code == 0x21 ? st.legacy_points : st.user_points;
            const double nan = std::numeric_limits<double>::quiet_NaN();
            // Points start as NaN, so any coordinate not yet committed stays NaN. Slot 1 sets
            // entries 2 and 3 from buffer bytes 0 to 7 and 8 to 15.
            table.try_emplace(ch, std::array<double, 6>{nan, nan, nan, nan, nan, nan});
            table[ch][2 * slot] = double_at(rec, 0);
            table[ch][2 * slot + 1] = double_at(rec, 8);
        }
        // Cleared only after a successful commit; a stalled commit keeps the collected words.
        rec.fill(0);
        return reply::frame(code, {});
    }
    case 0x30: st.frc = s.value; return reply::frame(code, {});
    case 0x31: st.asc = s.value != 0; return reply::frame(code, {});
    case 0x32: return reply::frame(code, {static_cast<std::uint8_t>(st.asc ? 1 : 0)});
    // Any other value disarms, so a wrong guard also cancels an earlier arm.
    case 0xFE:
        if (s.value != firmware_state::kz_guard) {
            st.kz_armed = false;
            return reply::stall();
        }
        st.kz_armed = true;
        return reply::frame(code, {});
    case 0xFA:
        if (!st.kz_armed) {
            return reply::stall();
        }
        st.kz_armed = false;
        // The value is wValue times wIndex, and the arm is used up: wValue 3 and wIndex 1000 store
        // 3000, and a second 0xFA stalls.
        st.kz = static_cast<long>(s.value) * static_cast<long>(s.index);
        return reply::frame(code, {});
    case 0xFB: st.protocol = s.value; return reply::frame(code, {});
    case 0xFD: ++st.resets; return reply::frame(code, {});
    default: return reply::stall();
    }
}

// ---------------------------------------------------------------- usb_testbed

usb_testbed::usb_testbed() : impl_(std::make_unique<impl>()) {
    // Checked before any umockdev object is created, so no emulated bus exists without the preload
    // library.
    if (!preloaded()) {
        throw std::runtime_error("not running under umockdev: set LD_PRELOAD=libumockdev-preload.so.0");
    }
    impl_->bed = umockdev_testbed_new();
}

// Handlers go first, because their signals carry raw pointers into the devices cleared next.
usb_testbed::~usb_testbed() {
    for (auto* h : impl_->handlers) {
        g_object_unref(h);
    }
    impl_->devices.clear();
    if (impl_->bed) {
        g_object_unref(impl_->bed);
    }
}

bool usb_testbed::preloaded() {
    // The library must really be loaded: an environment variable alone proves nothing.
    void* lib = ::dlopen("libumockdev-preload.so.0", RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD only returns a handle if the library is already loaded, so this check never
    // loads it; dlclose drops the reference the check took.
    if (!lib) {
        return false;
    }
    ::dlclose(lib);
    return true;
}

// An empty string when umockdev returns no directory.
std::string usb_testbed::root_dir() const {
    gchar* dir = umockdev_testbed_get_root_dir(impl_->bed);
    std::string out = dir ? dir : "";
    g_free(dir);
    return out;
}

// A failed add throws, and records added earlier in the same call stay in the testbed.
std::shared_ptr<fake_device> usb_testbed::add_device(const device_config& config) {
    auto add = [this](const std::string& record) {
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(impl_->bed, record.c_str(), &error)) {
            std::string msg = error ? error->message : "unknown error";
            if (error) {
                g_error_free(error);
            }
            throw std::runtime_error("cannot add emulated device: " + msg);
        }
    };
    // The root hub is added once per testbed, at the first device.
    if (!impl_->paths.count("/devices/usb1")) {
        add(bus_record("/devices/usb1", 1, 0x1D6B, 0x0002, 0x0510, hub_class));
        impl_->paths.insert("/devices/usb1");
    }
    std::shared_ptr<fake_device> dev(new fake_device(*this, config));
    // Intermediate hubs so that libusb sees the whole port path.
    std::string path = "/devices/usb1";
    std::string name = "1-";
    // Every port except the last gets a hub, unless an earlier device already created that path:
    // port_path {2, 3} adds the hub "/devices/usb1/1-2".
    for (std::size_t i = 0; i + 1 < config.port_path.size(); ++i) {
        name += std::to_string(config.port_path[i]);
        path += "/" + name;
        name += ".";
        if (!impl_->paths.count(path)) {
            add(bus_record(path, impl_->next_hub_address++, 0x1D6B, 0x0002, 0x0100, hub_class));
            impl_->paths.insert(path);
        }
    }
    // umockdev takes sysfs paths without the "/sys" prefix, and paths stores them in the same
    // form.
    const std::string syspath = dev->syspath().substr(4); // without "/sys"
    auto* handler = umockdev_ioctl_base_new();
    // The handler gets a non-owning pointer to the device; devices keeps the device alive until
    // the testbed is destroyed.
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&ioctl_dispatch::handle), dev.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(impl_->bed, dev->devnode().c_str(), handler, &error)) {
        std::string msg = error ? error->message : "unknown error";
        if (error) {
            g_error_free(error);
        }
        g_object_unref(handler);
        throw std::runtime_error("cannot attach ioctl handler: " + msg);
    }
    impl_->handlers.push_back(handler);
    // The handler is attached before this record is added, so it is in place by the time the
    // device can be listed.
    add(bus_record(syspath, config.address, config.vendor_id, config.product_id, config.bcd_device, 0,
                   config.kernel_driver.empty() ? vendor_class : cdc_class) +
        vcp_records(config, syspath));
    impl_->paths.insert(syspath);
    impl_->devices.push_back(dev);
    return dev;
}

// The device stays in devices, so its handler can still answer reaps with ENODEV.
void usb_testbed::unplug(const std::shared_ptr<fake_device>& device) {
    {
        std::lock_guard lock(device->mutex_);
        device->removed_ = true;
        // In-flight URBs become ready at once with -ENODEV, so the next reaps end them as
        // disconnected.
        for (auto& p : device->pending_) {
            p->answer = reply::failed(-ENODEV);
            p->ready_at = clock_type::now();
        }
    }
    const auto sys = device->syspath();
    // A remove event is sent first, then the device is deleted from the testbed.
    umockdev_testbed_uevent(impl_->bed, sys.c_str(), "remove");
    umockdev_testbed_remove_device(impl_->bed, sys.c_str());
    // The path can be added again, but the header warns that VCP links stay behind, so port paths
    // and tty names should not be reused.
    impl_->paths.erase(sys.substr(4));
}

// pred is checked before each sleep, so a condition that already holds returns true at once
// without sleeping.
bool usb_testbed::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    const auto until = clock_type::now() + bound;
    // After the bound has passed, one more failed check returns false; the total wait can run
    // slightly past the bound because of the 1 ms sleeps.
    while (!pred()) {
        if (clock_type::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace ostrel::testbed
