#pragma once

// Device handles, transfer handles, asynchronous control transfers, device
// enumeration and identification over libusb.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <libusb.h>

namespace ostrel::protocol::usb {

class context;

// One USB device whose open handle is shared by use count. Closes asked for
// during a pass (defer_close) are applied by close() at the end of the pass.
class device_handle {
public:
    explicit device_handle(libusb_device* device);
    ~device_handle();
    device_handle(const device_handle&) = delete;
    device_handle& operator=(const device_handle&) = delete;

    // Counted open; libusb_open only for the first user.
    bool open();
    // Records one release, applied by close().
    void defer_close();
    // Applies the recorded releases.
    void close();
    // One immediate release.
    void release();

    libusb_device* get_device() const { return device; }
    libusb_device_handle* get_handle() const { return handle; }
    std::uint64_t get_open_count() const { return open_count; }
    std::uint64_t get_pending_closes() const { return pending_closes; }

private:
    libusb_device* device = nullptr;
    libusb_device_handle* handle = nullptr;
    std::uint64_t open_count = 0;
    std::uint64_t pending_closes = 0;
};

// Owns one libusb transfer and keeps the context's live-transfer count.
class transfer_handle {
public:
    transfer_handle(std::shared_ptr<context> ctx, int iso_packets);
    libusb_transfer* get() const { return transfer.get(); }

private:
    std::shared_ptr<context> ctx;
    std::shared_ptr<libusb_transfer> transfer;
};

// Completion of a control transfer: whether the transfer completed, whether
// the reply passed the reply check, and the reply without echo and check byte.
using transfer_completion = std::function<void(bool transfer_ok, bool reply_ok, std::vector<std::uint8_t> payload)>;

// Setup packet (8 bytes) plus the data stage the device may fill.
inline constexpr std::size_t transfer_buffer_size = 72;
inline constexpr std::uint16_t transfer_data_length = 64;

struct device_list {
    std::shared_ptr<libusb_device*> list;
    std::int64_t count = 0;
};

device_list create_device_list(const std::shared_ptr<context>& ctx);

// Submits one asynchronous control transfer on endpoint 0 (wLength 64). True
// when submitted: the callback then runs exactly once, inside the context's
// event handling; never when false.
bool control_transfer(std::shared_ptr<context> ctx, std::shared_ptr<device_handle> device,
                      std::chrono::milliseconds timeout, std::uint8_t bm_request_type, std::uint8_t b_request,
                      std::uint16_t w_value, std::uint16_t w_index, transfer_completion callback, bool log_failures);

// libusb completion of every transfer submitted by control_transfer.
void LIBUSB_CALL transfer_callback(libusb_transfer* transfer);

// Vendor 0x1781 with product 0x0A98: the older adapter firmware.
bool is_brantel_device(std::uint16_t vendor_id, std::uint16_t product_id);

// Synchronous read of one string descriptor (language 0x0409) as UTF-8.
bool get_string_descriptor(libusb_device_handle* handle, std::uint8_t index, std::string& text);

// The kernel driver, other than libusb's own "usbfs", bound to a CDC
// interface (communication or data class) of the device's active
// configuration: the device is in VCP mode and served through its serial
// port. Empty otherwise. Reads sysfs only; the device is not opened.
std::string vcp_mode_driver(libusb_device* device, const std::filesystem::path& sysfs_root = "/sys");

// Both enumerations below leave a device in VCP mode alone (never opened, no
// request sent) and log it once at debug level while it stays attached.

// Device handles of the supported vendors (product 0x0B00 skipped), in libusb's order.
std::vector<std::shared_ptr<device_handle>> list_devices(const std::shared_ptr<context>& ctx,
                                                         const std::vector<std::uint16_t>& vendor_filter);

using device_details_callback = std::function<void(
    std::uint8_t bus, std::uint8_t address, std::uint8_t port, const std::vector<std::uint8_t>& port_numbers,
    std::uint16_t vendor_id, std::uint16_t product_id, const std::string& manufacturer, const std::string& product,
    std::uint8_t firmware_major, std::uint8_t firmware_minor, const std::string& serial_number,
    std::shared_ptr<device_handle> handle)>;

// Opens the device, identifies it and reports it through the callback unless
// its serial is known, invalid or a placeholder. True when reported or known.
bool device_details(std::shared_ptr<device_handle> handle, const std::unordered_set<std::string>& known_serials,
                    const device_details_callback& callback);

// The switcher's enumeration: every device of a supported vendor (in the
// filter when it is not empty) whose serial is not known goes through
// device_details, which reports it to the callback. Quiet logs nothing.
void for_each_device(std::shared_ptr<context> ctx, const std::vector<std::uint16_t>& vendor_filter,
                     const std::unordered_set<std::string>& known_serials, bool quiet,
                     const device_details_callback& callback);

} // namespace ostrel::protocol::usb
