/*
 * Wraps libusb to find sensors and to run asynchronous vendor control requests on them.
 * device_handle counts nested opens of one device and takes its own libusb reference, so it
 * outlives the device list it came from. transfer_handle registers each allocated transfer with
 * the shared context until the transfer is freed. control_transfer packs a setup packet and hands
 * the buffer, transfer, handle and context to a heap transfer_request; transfer_callback takes
 * that request back, queues the close and passes the reply payload to the caller's callback.
 * list_devices and for_each_device walk the libusb device list, dropping unsupported vendors and
 * devices a kernel serial driver holds, and device_details reads and validates one device's string
 * descriptors.
 */
#include "ostrel/protocol/usb/utils.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <span>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostrel/common/locker.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/common/string.hpp"
#include "ostrel/platform/usb_interfaces.hpp"
#include "ostrel/protocol/usb/context.hpp"
#include "ostrel/protocol/usb/requests.hpp"
#include "ostrel/protocol/usb_ids.hpp"
#include "ostrel/protocol/utils.hpp"

namespace ostrel::protocol::usb {

namespace {

// Refused by list_devices whatever the vendor.
constexpr std::uint16_t brindlow_product_id = 0x0B00;
// Together with brantel_product_id, the only pair is_brantel_device accepts.
constexpr std::uint16_t brantel_vendor_id = 0x1781;
constexpr std::uint16_t brantel_product_id = 0x0A98;
// Language id passed as wIndex when reading string descriptors.
constexpr std::uint16_t english_us = 0x0409;

// User data of one submitted transfer; the only owner of its transfer handle
// and buffer while the transfer is in flight.
struct transfer_request {
    // Only failures other than the reset and stall cases handled in transfer_callback are logged
    // under this flag.
    bool log_failures = false;
    transfer_completion callback;
    // These shared copies keep the buffer, transfer, open device and context alive until
    // transfer_callback deletes the request.
    std::shared_ptr<std::array<std::uint8_t, transfer_buffer_size>> buffer;
    std::shared_ptr<transfer_handle> transfer;
    std::shared_ptr<device_handle> device;
    std::shared_ptr<context> ctx;
};

// Both helpers return 0 for a null device, so log calls never dereference null.
std::uint8_t bus_of(libusb_device* device) { return device ? libusb_get_bus_number(device) : 0; }
std::uint8_t address_of(libusb_device* device) { return device ? libusb_get_device_address(device) : 0; }

// Root hub ports down to the device; empty when libusb cannot tell.
std::vector<std::uint8_t> port_path_of(libusb_device* device) {
    std::array<std::uint8_t, 7> ports{};
    // Seven slots; libusb returns a negative error if the chain is deeper, and std::max turns any
    // negative result into an empty path.
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    return {ports.begin(), ports.begin() + std::max(0, depth)};
}

} // namespace

// ---------------------------------------------------------------- device_handle

device_handle::device_handle(libusb_device* dev) : device(dev) {
    // The extra reference keeps the device valid after the device list is freed, because
    // create_device_list frees that list with unref set.
    if (device) {
        libusb_ref_device(device);
    }
}

device_handle::~device_handle() {
    // Closes once whatever open_count holds, so any outstanding opens or deferred closes end here.
    if (handle && open_count != 0) {
        libusb_close(handle);
    }
    if (device) {
        libusb_unref_device(device);
    }
}

bool device_handle::open() {
    // Nested opens share the one libusb handle, and each needs a matching release.
    if (open_count > 0) {
        ++open_count;
        return true;
    }
    const int result = libusb_open(device, &handle);
    if (result < 0) {
        // Cleared so that release and the destructor see no handle after a failed open.
        handle = nullptr;
        OSTREL_WARN("failed to open device handle for bus({}) address({}) with error_name({})", bus_of(device),
                    address_of(device), libusb_error_name(result));
        return false;
    }
    open_count = 1;
    return true;
}

// Only counts; the matching releases wait until close() is called.
void device_handle::defer_close() { ++pending_closes; }

void device_handle::close() {
    // Example: with open_count 3 and pending_closes 2 the handle stays open with count 1; with
    // pending_closes 3 it is closed.
    for (std::uint64_t i = 0; i < pending_closes; ++i) {
        release();
    }
    pending_closes = 0;
}

void device_handle::release() {
    // A release with no open is ignored, so surplus deferred closes cannot drive the count below
    // zero.
    if (!handle || open_count == 0) {
        return;
    }
    if (open_count == 1) {
        libusb_close(handle);
        handle = nullptr;
        open_count = 0;
        return;
    }
    --open_count;
}

// ---------------------------------------------------------------- transfer_handle

transfer_handle::transfer_handle(std::shared_ptr<context> c, int iso_packets) : ctx(std::move(c)) {
    // Counted before allocating, so the context's total includes this transfer from the start; the
    // deleter below removes it.
    ctx->add_transfer();
    libusb_transfer* raw = libusb_alloc_transfer(iso_packets);
    if (!raw) {
        // Nothing will be freed, so the count goes back at once.
        ctx->remove_transfer();
        return;
    }
    // The deleter holds its own context pointer, so the counter it decrements is still alive when
    // the last owner of the transfer lets go.
    transfer = std::shared_ptr<libusb_transfer>(raw, [owner = ctx](libusb_transfer* t) {
        if (t) {
            libusb_free_transfer(t);
            owner->remove_transfer();
        }
    });
}

// ---------------------------------------------------------------- transfers

device_list create_device_list(const std::shared_ptr<context>& ctx) {
    libusb_device** raw = nullptr;
    // A negative count is a libusb error code. It is kept in out.count so that callers' count < 1
    // tests treat it like an empty bus.
    const auto count = libusb_get_device_list(ctx->get_libusb_context(), &raw);
    device_list out;
    out.count = count;
    if (count < 0) {
        OSTREL_WARN("failed to get USB device list with error_name({})", libusb_error_name(static_cast<int>(count)));
        raw = nullptr;
    }
    // Freeing with unref 1 drops the list's reference on each device; device_handle takes its own
    // reference, so devices that are kept survive.
    out.list = std::shared_ptr<libusb_device*>(raw, [](libusb_device** l) {
        if (l) {
            libusb_free_device_list(l, 1);
        }
    });
    return out;
}

bool control_transfer(std::shared_ptr<context> ctx, std::shared_ptr<device_handle> device,
                      std::chrono::milliseconds timeout, std::uint8_t bm_request_type, std::uint8_t b_request,
                      std::uint16_t w_value, std::uint16_t w_index, transfer_completion callback, bool log_failures) {
    // Rejected before the open, so nothing needs undoing.
    if (!callback) {
        OSTREL_INFO("callback is null: skipping...");
        return false;
    }
    // Each later failure path balances this open with defer_close; on success, transfer_callback
    // does it.
    if (!device->open()) {
        OSTREL_WARN("failed to open device handle for b_request({}) on bus({}) address({}): skipping...", b_request,
                    bus_of(device->get_device()), address_of(device->get_device()));
        return false;
    }
    // Zero isochronous packets, as a control transfer needs.
    auto transfer = std::make_shared<transfer_handle>(ctx, 0);
    if (!transfer->get()) {
        OSTREL_WARN("failed to allocate control transfer for b_request({}) on bus({}) address({}): skipping...",
                    b_request, bus_of(device->get_device()), address_of(device->get_device()));
        device->defer_close();
        return false;
    }
    auto buffer = std::make_shared<std::array<std::uint8_t, transfer_buffer_size>>();
    buffer->fill(0);
    // Writes the 8-byte setup packet at the head of buffer with wLength set to
    // transfer_data_length; the data stage lands right after it.
    libusb_fill_control_setup(buffer->data(), bm_request_type, b_request, w_value, w_index, transfer_data_length);

    // Ownership passes to libusb as user_data, and transfer_callback wraps it in a unique_ptr that
    // deletes it.
    auto* request = new transfer_request{log_failures, std::move(callback), buffer, transfer, device, ctx};
    // libusb_fill_control_transfer takes the transfer length from the setup packet's wLength plus
    // the setup size.
    libusb_fill_control_transfer(transfer->get(), device->get_handle(), buffer->data(), &transfer_callback, request,
                                 static_cast<unsigned int>(timeout.count()));
    const int result = libusb_submit_transfer(transfer->get());
    if (result < 0) {
        OSTREL_WARN("failed to submit control transfer with error_name({})", libusb_error_name(result));
        // The request also holds transfer. Deleting the request first lets transfer.reset() drop
        // the last reference, which frees the transfer and decrements the context's count.
        delete request;
        transfer.reset();
        device->defer_close();
        return false;
    }
    return true;
}

void LIBUSB_CALL transfer_callback(libusb_transfer* transfer) {
    // Owning the request here frees it, together with its shared buffer, transfer, handle and
    // context copies, on every return path.
    std::unique_ptr<transfer_request> request(static_cast<transfer_request*>(transfer->user_data));
    if (!request) {
        OSTREL_WARN("transfer user data is null: skipping...");
        return;
    }
    auto ctx = request->ctx;
    auto device = request->device;
    // The device handle outlives this completion until the end of the pass.
    ostrel::common::locker defer(nullptr, [ctx, device] { ctx->defer_release(device); });
    // guard unlocks defer when the function exits, after whichever callback ran. ctx and device
    // are declared earlier, so both are still alive at that point.
    std::lock_guard guard(defer);

    // Byte 1 of the setup packet is bRequest, so the request code is read back from the buffer
    // rather than stored in the request.
    const std::uint8_t b_request = (*request->buffer)[1];
    // Queues the release of the open that control_transfer made; the close itself happens on a
    // later close().
    device->defer_close();
    libusb_device* dev = device->get_device();

    if (transfer->status != LIBUSB_TRANSFER_COMPLETED) {
        // A reset request reports success whatever the status: success true, reply_ok true, empty
        // payload.
        if (b_request == request::reset_code) {
            OSTREL_TRACE("transfer for reset_firmware b_request({}) on bus({}) address({}) completed with status({}): "
                         "treating as success",
                         b_request, bus_of(dev), address_of(dev), libusb_error_name(transfer->status));
            request->callback(true, true, {});
            return;
        }
        // A stall on the user calibration request is reported as success true, reply_ok false.
        if (b_request == request::user_calibration_code && transfer->status == LIBUSB_TRANSFER_STALL) {
            OSTREL_TRACE("transfer stalled for get_user_calibration_points on bus({}) address({}): not supported by "
                         "device",
                         bus_of(dev), address_of(dev));
            request->callback(true, false, {});
            return;
        }
        // Other failures fall through, so the callback still gets whatever bytes arrived, with
        // success false.
        if (request->log_failures) {
            if (transfer->status == LIBUSB_TRANSFER_TIMED_OUT) {
                OSTREL_WARN("Transfer timed out for b_request({}) on bus({}) address({})", b_request, bus_of(dev),
                            address_of(dev));
            } else {
                OSTREL_WARN("Transfer failed with error_name({}) for b_request({}) on bus({}) address({})",
                            libusb_error_name(transfer->status), b_request, bus_of(dev), address_of(dev));
            }
        }
    }

    // actual_length counts only the data stage. It is clamped at 0 and to the space after the
    // setup packet; for example, 12 bytes received copy buffer bytes 8 to 19 into reply.
    const auto length = static_cast<std::size_t>(std::max(0, transfer->actual_length));
    const auto available = std::min(length, transfer_buffer_size - LIBUSB_CONTROL_SETUP_SIZE);
    const auto* data = request->buffer->data() + LIBUSB_CONTROL_SETUP_SIZE;
    std::vector<std::uint8_t> reply(data, data + available);
    // check_reply decides from the request code and the bytes alone, and its result gates the
    // payload below.
    const bool reply_ok = request::check_reply(b_request, reply);
    if (b_request == request::user_calibration_code && transfer->status == LIBUSB_TRANSFER_COMPLETED && !reply_ok) {
        // Only a stall means "no user calibration"; a corrupt answer is a failed read,
        // never a reason to drop the channel's calibration.
        OSTREL_WARN("reply check failed for get_user_calibration_points on bus({}) address({})", bus_of(dev),
                    address_of(dev));
        request->callback(false, false, {});
        return;
    }
    std::vector<std::uint8_t> payload;
    if (reply_ok) {
        // Drops the first and the last byte, so a 12-byte reply gives a 10-byte payload; this only
        // happens when check_reply accepted the reply.
        payload.assign(reply.begin() + 1, reply.end() - 1);
    }
    // A completed transfer whose reply was rejected reaches the callback as (true, false, empty).
    request->callback(transfer->status == LIBUSB_TRANSFER_COMPLETED, reply_ok, std::move(payload));
}

// ---------------------------------------------------------------- enumeration

bool is_brantel_device(std::uint16_t vendor_id, std::uint16_t product_id) {
    // Both ids must match exactly; another product id from the same vendor id returns false.
    return vendor_id == brantel_vendor_id && product_id == brantel_product_id;
}

bool get_string_descriptor(libusb_device_handle* handle, std::uint8_t index, std::string& text) {
    // 255 bytes is the most a descriptor's one-byte length field can describe.
    std::array<std::uint8_t, 255> buffer{};
    // Synchronous request with a one-second timeout. wValue carries the descriptor type in the
    // high byte and the index in the low byte, so index 3 gives 0x0303.
    const int n = libusb_control_transfer(handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                          static_cast<std::uint16_t>((LIBUSB_DT_STRING << 8) | index), english_us,
                                          buffer.data(), static_cast<std::uint16_t>(buffer.size()), 1000);
    if (n < 0) {
        OSTREL_WARN("Error getting string descriptor: {}", libusb_error_name(n));
        return false;
    }
    // At least the length and type bytes must arrive.
    if (n < 2) {
        OSTREL_WARN("Invalid string descriptor length({}) it must be greather than ({})", n, 2);
        return false;
    }
    if (buffer[1] != LIBUSB_DT_STRING) {
        OSTREL_WARN("Invalid string descriptor type({}) expected LIBUSB_DT_STRING({})", buffer[1],
                    static_cast<int>(LIBUSB_DT_STRING));
        return false;
    }
    // A short read is only logged; the bytes that did arrive are still converted.
    if (n < buffer[0]) {
        OSTREL_WARN("Only able to read {} bytes from a length if {}: resulting string will be truncated", n, buffer[0]);
    }
    // Skips the two header bytes: 10 bytes read leave 8 bytes of UTF-16LE, which is four
    // characters.
    text = ostrel::common::string::utf16le_to_utf8(
        std::span<const std::uint8_t>(buffer.data() + 2, static_cast<std::size_t>(n - 2)));
    return true;
}

std::string vcp_mode_driver(libusb_device* device, const std::filesystem::path& sysfs_root) {
    libusb_config_descriptor* raw = nullptr;
    if (libusb_get_active_config_descriptor(device, &raw) != LIBUSB_SUCCESS || !raw) {
        return {}; // unconfigured: nothing can hold it
    }
    // The descriptor is freed on every return below.
    const std::unique_ptr<libusb_config_descriptor, decltype(&libusb_free_config_descriptor)> config(
        raw, &libusb_free_config_descriptor);
    const auto port_path = port_path_of(device);
    // Without a port path the sysfs lookup cannot be built, so the device is treated as not held.
    if (port_path.empty()) {
        return {};
    }
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const auto& interface = config->interface[i];
        if (interface.num_altsetting < 1) {
            continue;
        }
        // Only the class of the first alternate setting is checked.
        const auto& setting = interface.altsetting[0];
        // Only communication and data class interfaces are looked at; all other interfaces are
        // skipped.
        if (setting.bInterfaceClass != LIBUSB_CLASS_COMM && setting.bInterfaceClass != LIBUSB_CLASS_DATA) {
            continue;
        }
        auto driver = platform::usb_interface_driver(sysfs_root, libusb_get_bus_number(device), port_path,
                                                     config->bConfigurationValue, setting.bInterfaceNumber);
        // A driver reported as usbfs does not count; the first interface bound to any other driver
        // decides the result.
        if (!driver.empty() && driver != "usbfs") {
            return driver;
        }
    }
    return {};
}

namespace {

// Leaves alone, for one enumeration, the devices in VCP mode: on Linux
// libusb opens them (their serial driver holds only the interfaces), and
// vendor requests would go to a firmware that speaks the serial protocol. Each
// is logged once while it stays attached: the context keeps those of the
// previous enumeration.
class vcp_mode_devices {
public:
    // Swaps an empty set into the context and keeps the previous enumeration's keys in before; the
    // destructor puts this enumeration's keys back.
    vcp_mode_devices(std::shared_ptr<context> c, bool log_skips)
        : ctx(std::move(c)), log(log_skips), before(ctx->exchange_driver_held({})) {}
    // Keys not seen in this enumeration are dropped here, so a device that returns later is logged
    // again.
    ~vcp_mode_devices() { ctx->exchange_driver_held(std::move(now)); }
    vcp_mode_devices(const vcp_mode_devices&) = delete;
    vcp_mode_devices& operator=(const vcp_mode_devices&) = delete;

    bool skip(libusb_device* device) {
        // Any non-empty driver name means the device is skipped, whether or not it is logged.
        const auto driver = vcp_mode_driver(device);
        if (driver.empty()) {
            return false;
        }
        // Example: bus 1, ports 2 and 3, address 7 give the path 2.3 and the key 1-2.3@7.
        const auto path = fmt::format("{}", fmt::join(port_path_of(device), "."));
        // The address is new at every plug-in: a device plugged in again is logged again.
        const auto key = fmt::format("{}-{}@{}", bus_of(device), path, address_of(device));
        // insert runs first, so the key is recorded even when logging is off. Only a key that is
        // new in this pass and absent from the last one is logged.
        if (now.insert(key).second && !before.count(key) && log) {
            OSTREL_DEBUG("device on bus({}) port path({}) address({}) is in VCP mode (held by kernel driver({})): "
                         "skipping...",
                         bus_of(device), path, address_of(device), driver);
        }
        return true;
    }

private:
    std::shared_ptr<context> ctx;
    bool log;
    std::set<std::string> before;
    std::set<std::string> now;
};

// In the caller's filter (when it has one) and of a supported vendor.
bool vendor_accepted(std::uint16_t vendor_id, const std::unordered_set<std::uint16_t>& filter, bool log) {
    // An empty filter lets every supported vendor through. A vendor missing from a non-empty
    // filter is refused silently, before the supported check.
    if (!filter.empty() && !filter.count(vendor_id)) {
        return false;
    }
    const auto& supported = ostrel::protocol::usb::vendor_ids;
    if (std::find(supported.begin(), supported.end(), vendor_id) == supported.end()) {
        if (log) {
            OSTREL_INFO("VID({}) not supported: skipping...", vendor_id);
        }
        return false;
    }
    return true;
}

} // namespace

std::vector<std::shared_ptr<device_handle>> list_devices(const std::shared_ptr<context>& ctx,
                                                         const std::vector<std::uint16_t>& vendor_filter) {
    // Duplicate ids in vendor_filter fold together in the set.
    const std::unordered_set<std::uint16_t> filter(vendor_filter.begin(), vendor_filter.end());
    std::vector<std::shared_ptr<device_handle>> out;
    const auto devices = create_device_list(ctx);
    // Returns before vcp_mode is built, so the context keeps the set from the previous enumeration
    // as it was.
    if (devices.count < 1) {
        OSTREL_DEBUG("no USB device found");
        return out;
    }
    // Declared after devices, so its destructor stores the set before the device list is freed.
    vcp_mode_devices vcp_mode(ctx, true);
    for (std::int64_t i = 0; i < devices.count; ++i) {
        libusb_device* device = devices.list.get()[i];
        libusb_device_descriptor descriptor{};
        const int r = libusb_get_device_descriptor(device, &descriptor);
        if (r < 0) {
            OSTREL_WARN("failed to get device descriptor with error_name({}) for device index({})",
                        libusb_error_name(r), i);
            continue;
        }
        // The vendor test runs first, so sysfs is only consulted for supported vendors.
        if (!vendor_accepted(descriptor.idVendor, filter, true) || vcp_mode.skip(device)) {
            continue;
        }
        // Refused by product id alone, whatever the vendor.
        if (descriptor.idProduct == brindlow_product_id) {
            OSTREL_DEBUG("Brindlow PID({}) is not supported on USB: skipping...", descriptor.idProduct);
            continue;
        }
        // The handle is not opened here; its own device reference keeps it valid after devices is
        // freed on return.
        out.push_back(std::make_shared<device_handle>(device));
    }
    return out;
}

bool device_details(std::shared_ptr<device_handle> handle, const std::unordered_set<std::string>& known_serials,
                    const device_details_callback& callback) {
    libusb_device_descriptor descriptor{};
    const int r = libusb_get_device_descriptor(handle->get_device(), &descriptor);
    if (r < 0) {
        OSTREL_WARN("failed to get device descriptor with error_name({})", libusb_error_name(r));
        return false;
    }
    const auto vendor_id = descriptor.idVendor;
    const auto product_id = descriptor.idProduct;

    // opened pairs handle->open() with handle->release(). If lock() fails, the function returns
    // before unlock_on_exit exists.
    ostrel::common::try_locker opened([handle] { return handle->open(); }, [handle] { handle->release(); });
    if (!opened.lock()) {
        return false;
    }
    // Every way out releases the open once.
    struct unlock_on_exit {
        ostrel::common::try_locker& l;
        ~unlock_on_exit() { l.unlock(); }
    } unlock{opened};

    std::string serial;
    if (!get_string_descriptor(handle->get_handle(), descriptor.iSerialNumber, serial)) {
        return false;
    }
    // A serial that is already known ends the call with success, before validation and without the
    // callback or any further reads.
    if (known_serials.count(serial)) {
        return true;
    }
    // is_valid_serial accepts placeholder serials, so they are refused separately below.
    if (!ostrel::protocol::is_valid_serial(serial)) {
        OSTREL_INFO("invalid device serial found with serial number({}) for vendor_id({}) and product_id({})", serial,
                    vendor_id, product_id);
        return false;
    }
    if (ostrel::protocol::is_placeholder_serial(serial)) {
        OSTREL_TRACE("skipping device with non programmed serial number({}) for vendor_id({}) and product_id({})",
                     serial, vendor_id, product_id);
        return false;
    }
    // The numeric and prefixed forms only change the log line; both continue.
    if (ostrel::protocol::is_numeric_serial(serial)) {
        OSTREL_TRACE("dev device found with serial number({}) for vendor_id({}) and product_id({})", serial, vendor_id,
                     product_id);
    } else if (ostrel::protocol::is_prefixed_serial(serial)) {
        OSTREL_TRACE("prod device found with serial number({}) for vendor_id({}) and product_id({})", serial, vendor_id,
                     product_id);
    }

    libusb_device* device = handle->get_device();
    const std::uint8_t bus = libusb_get_bus_number(device);
    const std::uint8_t address = libusb_get_device_address(device);
    // libusb_get_port_number gives 0 when the port is unknown.
    const auto port = static_cast<std::uint8_t>(libusb_get_port_number(device));
    std::array<std::uint8_t, 7> ports{};
    const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
    // Unlike port_path_of, a failure here aborts the call.
    if (depth < 0) {
        OSTREL_WARN("failed to get port numbers with error_name({})", libusb_error_name(depth));
        return false;
    }
    const std::vector<std::uint8_t> port_numbers(ports.begin(), ports.begin() + depth);

    std::string manufacturer;
    std::string product;
    if (!get_string_descriptor(handle->get_handle(), descriptor.iManufacturer, manufacturer)) {
        return false;
    }
    if (!get_string_descriptor(handle->get_handle(), descriptor.iProduct, product)) {
        return false;
    }
    // Example: bcdDevice 0x0215 gives major 2 and minor_bcd 0x15, which decodes to 1*10+5 = 15.
    const auto major = static_cast<std::uint8_t>(descriptor.bcdDevice >> 8);
    const auto minor_bcd = static_cast<std::uint8_t>(descriptor.bcdDevice & 0xFF);
    const auto minor = static_cast<std::uint8_t>((minor_bcd >> 4) * 10 + (minor_bcd & 0x0F));

    // With a null callback the function still returns true once all reads succeed.
    if (callback) {
        callback(bus, address, port, port_numbers, vendor_id, product_id, manufacturer, product, major, minor, serial,
                 handle);
    }
    return true;
}

void for_each_device(std::shared_ptr<context> ctx, const std::vector<std::uint16_t>& vendor_filter,
                     const std::unordered_set<std::string>& known_serials, bool quiet,
                     const device_details_callback& callback) {
    // Checked first, so no device is opened without a consumer.
    if (!callback) {
        if (!quiet) {
            OSTREL_INFO("callback is null: skipping...");
        }
        return;
    }
    const std::unordered_set<std::uint16_t> filter(vendor_filter.begin(), vendor_filter.end());
    const auto devices = create_device_list(ctx);
    if (devices.count < 1) {
        if (!quiet) {
            OSTREL_INFO("no USB device found");
        }
        return;
    }
    // quiet also silences the VCP skip logs, while the keys are still recorded.
    vcp_mode_devices vcp_mode(ctx, !quiet);
    for (std::int64_t i = 0; i < devices.count; ++i) {
        libusb_device* device = devices.list.get()[i];
        libusb_device_descriptor descriptor{};
        const int r = libusb_get_device_descriptor(device, &descriptor);
        if (r < 0) {
            if (!quiet) {
                OSTREL_WARN("failed to get device descriptor with error_name({})", libusb_error_name(r));
            }
            continue;
        }
        if (!vendor_accepted(descriptor.idVendor, filter, !quiet) || vcp_mode.skip(device)) {
            continue;
        }
        // A fresh handle for each device; it is released when device_details returns unless the
        // callback kept a copy.
        if (!device_details(std::make_shared<device_handle>(device), known_serials, callback) && !quiet) {
            OSTREL_WARN("unable to get device details for device list index({})", i);
        }
    }
}

} // namespace ostrel::protocol::usb
