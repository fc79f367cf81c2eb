// Device client: lifecycle, descriptor, protocol callbacks and the reading chain.

#include "ostrel/device/usb/client.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/api_v1.hpp"
#include "ostrel/protocol/channel_type.hpp"
#include "ostrel/protocol/usb/client.hpp"
#include "ostrel/protocol/usb/context.hpp"
#include "ostrel/protocol/utils.hpp"

namespace ostrel::device::usb {

namespace {

using std::chrono::milliseconds;
constexpr milliseconds no_delay{0};
constexpr std::uint16_t no_chip = 0xFF;

std::uint8_t byte_size(std::size_t size) {
    return static_cast<std::uint8_t>(std::min<std::size_t>(size, std::numeric_limits<std::uint8_t>::max()));
}

} // namespace

client::client(ostrel::device::vault::handle::manager handle, std::shared_ptr<ostrel::protocol::usb::context> context,
               milliseconds transfer_timeout, milliseconds polling, const std::string& serial, bool brantel,
               unsigned int max_retry, double sea_level)
    : vault_handle(std::move(handle)),
      timeout(transfer_timeout),
      polling_interval(polling),
      serial_number(serial),
      brantel_device(brantel),
      sea_level_pressure(sea_level) {
    const std::function<std::shared_ptr<ostrel::protocol::usb::client>(std::shared_ptr<ostrel::protocol::usb::context>)>
        factory = [transfer_timeout, serial, max_retry](std::shared_ptr<ostrel::protocol::usb::context> ctx) {
            return std::make_shared<ostrel::protocol::usb::client>(std::move(ctx), transfer_timeout, serial,
                                                                   static_cast<std::uint32_t>(max_retry));
        };
    protocol_client = context->create<ostrel::protocol::usb::client>(factory);
}

client::~client() { stop(); }

bool client::start(std::shared_ptr<ostrel::protocol::usb::device_handle> handle, std::uint8_t bus_number,
                   std::uint8_t device_address, std::uint8_t port_number, const std::vector<std::uint8_t>& port_path,
                   std::uint16_t vendor, std::uint16_t product_identifier, const std::string& manufacturer_text,
                   const std::string& product_name, std::uint8_t major, std::uint8_t minor) {
    if (started) {
        OSTREL_WARN("client with serial_number({}) is already started: skipping...", serial_number);
        return false;
    }
    started = true;
    set_descriptor(bus_number, device_address, port_number, port_path, vendor, product_identifier, manufacturer_text,
                   product_name, major, minor);
    init_callbacks();
    if (!protocol_client || !protocol_client->init(std::move(handle))) {
        OSTREL_WARN("unable to start client with serial_number({})", serial_number);
        stop();
        return false;
    }
    if (!protocol_client->start()) {
        OSTREL_WARN("client with serial({}) failed to start", serial_number);
        stop();
        return false;
    }
    return true;
}

void client::set_descriptor(std::uint8_t bus_number, std::uint8_t device_address, std::uint8_t port_number,
                            const std::vector<std::uint8_t>& port_path, std::uint16_t vendor,
                            std::uint16_t product_identifier, const std::string& manufacturer_text,
                            const std::string& product_name, std::uint8_t major, std::uint8_t minor) {
    asc_support = ostrel::protocol::is_zel470_product(product_name);
    frc_support = asc_support;
    kz_support = ostrel::protocol::is_zel580_product(product_name);
    bus = bus_number;
    address = device_address;
    port = port_number;
    port_numbers = port_path;
    vendor_id = vendor;
    product_id = product_identifier;
    firmware_version_major = major;
    firmware_version_minor = minor;
    product = product_name;
    manufacturer = ostrel::protocol::normalize_manufacturer(manufacturer_text);
    model = fmt::format("{}/v1", product);
}

void client::init_callbacks() {
    if (callbacks_initialized || !protocol_client) {
        return;
    }
    // Weak references: the protocol client outlives its registration with the
    // context, and a handler arriving for a stopped or released client does nothing.
    const std::weak_ptr<client> weak = shared_from_this();
    const auto bind = [weak](auto member) {
        return [weak, member](auto... args) {
            auto self = weak.lock();
            if (self && self->started) {
                ((*self).*member)(std::move(args)...);
            }
        };
    };
    auto& p = *protocol_client;
    p.set_ready_callback(bind(&client::on_ready));
    p.set_number_channels_sent_callback(bind(&client::on_number_channels));
    p.set_channel_chip_id_sent_callback(bind(&client::on_channel_chip_id));
    p.set_channel_calibration_sent_callback(bind(&client::on_channel_calibration));
    p.set_channel_user_calibration_sent_callback(bind(&client::on_channel_user_calibration));
    p.set_channel_raw_sent_callback(bind(&client::on_channel_raw));
    p.set_unavailable_callback(bind(&client::on_unavailable));
    p.set_zel470_asc_received_callback(bind(&client::on_zel470_asc_received));
    p.set_zel470_asc_sent_callback(bind(&client::on_zel470_asc_sent));
    p.set_zel470_frc_sent_callback(bind(&client::on_zel470_frc_sent));
    p.set_zel580_kz_sent_callback(bind(&client::on_zel580_kz_sent));
    p.set_legacy_user_calibration_sent_callback(bind(&client::on_legacy_user_calibration_sent));
    p.set_user_calibration_points_sent_callback(bind(&client::on_user_calibration_points_sent));
    p.set_user_calibration_coeffs_sent_callback(bind(&client::on_user_calibration_coeffs_sent));
    callbacks_initialized = true;
}

void client::stop() {
    if (!started) {
        OSTREL_DEBUG("client with serial_number({}) is not started: skipping...", serial_number);
        return;
    }
    if (vault_handle.remove) {
        vault_handle.remove(serial_number, usb_interface);
    }
    reset();
    if (protocol_client) {
        protocol_client->stop();
    }
    OSTREL_INFO("client with serial_number({}) stopped", serial_number);
}

void client::reset() {
    OSTREL_DEBUG("resetting client({}) last known bus({}) address({}) port({}) vendor_id({}) product_id({})",
                 serial_number, bus, address, port, vendor_id, product_id);
    started = false;
    ready = false;
    first_user_calibration_pass = true;
    user_calibration_scanned = false;
    has_any_user_calibration = false;
    simple_calibration = false;
    getting_data = false;
    get_data_requested = false;
    set_user_calibration_in_progress = false;
    set_user_calibration_pending = false;
    virtual_channels_created = false;
    channel_details_initialized = false;

    asc_support = frc_support = kz_support = false;
    bus = address = port = 0;
    vendor_id = product_id = 0;
    firmware_version_major = firmware_version_minor = 0;
    port_numbers.clear();
    product.clear();
    manufacturer.clear();
    model.clear();

    number_channels = 0;
    channel_names.clear();
    chip_ids.clear();
    channel_internal.clear();
    uncalibrated_values.clear();
    calibrated_values.clear();
    calibration_layout.clear();
    calibration_block_count = 0;
    calibration_blocks.clear();
    calibration_block_lengths.clear();
    channel_calibrations.clear();
    first_user_calibration_channel = 0;
    has_user_calibration.clear();
    user_calibration_points.clear();

    pending_user_calibration.clear();
    pending_user_calibration_points.clear();
    pending_user_calibration_coeffs.clear();
    legacy_user_calibration = true;
    active_user_calibration.clear();
    active_user_calibration_points.clear();
    active_user_calibration_coeffs.clear();

    number_virtual_channels = 0;
    virtual_channel_names.clear();
    virtual_channel_types.clear();
    virtual_channel_internal.clear();
    calibrated_virtual_channel_types.clear();
    virtual_has_user_calibration.clear();
    uncalibrated_virtual_values.clear();
    calibrated_virtual_values.clear();
    uncalibrated_virtual_updaters.clear();
    calibrated_virtual_updaters.clear();

    asc_enabled.reset();
    channel_indexes.clear();
}

void client::get_data() {
    if (!ready) {
        OSTREL_DEBUG("client with serial_number({}) is not ready: skipping...", serial_number);
        return;
    }
    if (getting_data) {
        if (!brantel_device) {
            OSTREL_DEBUG("client with serial_number({}) is already getting data: skipping...", serial_number);
        }
        return;
    }
    if (set_user_calibration_in_progress) {
        OSTREL_DEBUG("client with serial_number({}) set_user_calibration is in progress: requesting get_data after...",
                     serial_number);
        get_data_requested = true;
        return;
    }
    start_get_data();
}

void client::start_get_data() {
    getting_data = true;
    OSTREL_TRACE("client with serial_number({}) get data started", serial_number);
    if (has_any_user_calibration) {
        protocol_client->send_channel_user_calibration_command(first_user_calibration_channel, no_delay);
    } else {
        protocol_client->send_channel_raw_command(0, no_delay);
    }
}

// ---------------------------------------------------------------- reading chain

void client::on_ready() { protocol_client->send_number_channels_command(no_delay); }

void client::on_number_channels(std::uint8_t count) {
    if (count == 0) {
        // Nothing to read and no room for a chip identifier: such a device cannot be served.
        OSTREL_WARN("client with serial_number({}) reports no channels: stopping", serial_number);
        stop();
        return;
    }
    number_channels = count;
    chip_ids.assign(count, 0);
    OSTREL_INFO("client with serial_number({}) has {} channels", serial_number, count);
    protocol_client->send_channel_chip_id_command(0, no_delay);
}

void client::on_channel_chip_id(std::uint8_t channel, std::uint16_t chip_id) {
    if (channel >= chip_ids.size()) {
        OSTREL_WARN("client with serial_number({}) chip id for unknown channel({}): stopping", serial_number, channel);
        stop();
        return;
    }
    chip_ids[channel] = chip_id;
    if (channel + 1 < number_channels) {
        protocol_client->send_channel_chip_id_command(static_cast<std::uint8_t>(channel + 1), no_delay);
        return;
    }

    std::vector<std::uint16_t> kept;
    kept.reserve(chip_ids.size());
    std::copy_if(chip_ids.begin(), chip_ids.end(), std::back_inserter(kept), [](auto id) { return id != no_chip; });
    if (kept.size() != chip_ids.size()) {
        OSTREL_INFO("client with serial_number({}) has chip_ids none for at least one channel", serial_number);
        number_channels = static_cast<std::uint8_t>(kept.size());
        chip_ids = std::move(kept);
    }
    if (number_channels == 0) {
        OSTREL_WARN("client with serial_number({}) reports no channels: stopping", serial_number);
        stop();
        return;
    }

    const std::size_t n = number_channels;
    channel_names.resize(n);
    uncalibrated_values.resize(n);
    calibrated_values.resize(n);
    channel_calibrations.resize(n);
    has_user_calibration.resize(n, true);
    user_calibration_points.resize(n);
    pending_user_calibration.resize(n, false);
    pending_user_calibration_points.resize(n);
    pending_user_calibration_coeffs.resize(n);
    active_user_calibration.resize(n, false);
    active_user_calibration_points.resize(n);
    active_user_calibration_coeffs.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        channel_names[k] = ostrel::protocol::api_v1::channel_name(product, static_cast<std::uint8_t>(k), chip_ids[k]);
    }
    simple_calibration = ostrel::protocol::has_simple_calibration(chip_ids);

    if (simple_calibration) {
        calibration_layout = ostrel::protocol::make_channel_calibration_layout(chip_ids, true);
        const auto it = std::find_if(chip_ids.begin(), chip_ids.end(), ostrel::protocol::is_simple_calibration_channel);
        if (it == chip_ids.end()) {
            OSTREL_WARN("has simple calibration, but lacks simple calibration channels");
            protocol_client->send_channel_user_calibration_command(0, no_delay);
            return;
        }
        protocol_client->send_channel_calibration_command(static_cast<std::uint8_t>(it - chip_ids.begin()), no_delay);
        return;
    }

    calibration_layout = ostrel::protocol::make_channel_calibration_layout(chip_ids, false);
    // One buffer per block index (not per layout entry): a channel may need
    // more blocks than there are entries. Each block is kept to the longest
    // length that an entry reading it expects.
    calibration_block_count = byte_size(ostrel::protocol::calibration_block_count(calibration_layout));
    calibration_blocks.assign(calibration_block_count, {});
    calibration_block_lengths.assign(calibration_block_count, 0);
    for (const auto& entry : calibration_layout) {
        for (std::size_t l = 0; l < entry.block_count; ++l) {
            const std::size_t block = static_cast<std::size_t>(entry.first_block) + l;
            if (block < calibration_block_lengths.size()) {
                calibration_block_lengths[block] = std::max<std::size_t>(calibration_block_lengths[block],
                                                                         entry.block_size);
            }
        }
    }
    OSTREL_INFO("client with serial_number({}) initialized with chip ids({::#06x})", serial_number, chip_ids);
    if (calibration_block_count != 0) {
        protocol_client->send_channel_calibration_command(0, no_delay);
    } else {
        protocol_client->send_channel_user_calibration_command(0, no_delay);
    }
}

void client::on_channel_calibration(std::uint8_t index, std::vector<std::uint8_t> bytes) {
    if (simple_calibration) {
        if (index >= channel_calibrations.size()) {
            OSTREL_WARN("client with serial_number({}) calibration for unknown channel({}): stopping", serial_number,
                        index);
            stop();
            return;
        }
        channel_calibrations[index] = std::move(bytes);
        const auto next = std::find_if(chip_ids.begin() + index + 1, chip_ids.end(),
                                       ostrel::protocol::is_simple_calibration_channel);
        if (next != chip_ids.end()) {
            protocol_client->send_channel_calibration_command(static_cast<std::uint8_t>(next - chip_ids.begin()),
                                                              no_delay);
            return;
        }
        OSTREL_TRACE("client with serial_number({}) has received all calibration data", serial_number);
    } else {
        if (index >= calibration_blocks.size()) {
            OSTREL_WARN("client with serial_number({}) calibration block({}) out of range({}): stopping", serial_number,
                        index, calibration_blocks.size());
            stop();
            return;
        }
        bytes.resize(std::min(bytes.size(), calibration_block_lengths[index]));
        calibration_blocks[index] = std::move(bytes);
        if (index + 1 < calibration_block_count) {
            protocol_client->send_channel_calibration_command(static_cast<std::uint8_t>(index + 1), no_delay);
            return;
        }
        OSTREL_TRACE("client with serial_number({}) has received all calibration data", serial_number);
        for (std::size_t j = 0; j < calibration_layout.size() && j < channel_calibrations.size(); ++j) {
            if (calibration_layout[j].block_count == 0) {
                continue;
            }
            if (!ostrel::protocol::assemble_channel_calibration(channel_calibrations[j], calibration_layout[j],
                                                                calibration_blocks)) {
                OSTREL_WARN("client with serial_number({}) incomplete calibration for channel({})", serial_number, j);
            }
        }
    }

    std::size_t from = 0;
    if (first_user_calibration_pass) {
        first_user_calibration_channel = 0;
    } else if (has_any_user_calibration) {
        from = first_user_calibration_channel;
    } else {
        first_user_calibration_pass = false;
        request_raw_data();
        return;
    }
    first_user_calibration_pass = false;
    for (std::size_t c = from; c < number_channels; ++c) {
        if (has_user_calibration[c]) {
            OSTREL_TRACE("client with serial_number({}) is getting user calibration for channel({})", serial_number, c);
            protocol_client->send_channel_user_calibration_command(static_cast<std::uint8_t>(c), no_delay);
            return;
        }
    }
    OSTREL_TRACE("client with serial_number({}) has no channel with user calibration", serial_number);
    request_raw_data();
}

void client::request_raw_data() {
    OSTREL_TRACE("client with serial_number({}) is getting data", serial_number);
    protocol_client->send_channel_raw_command(0, no_delay);
}

void client::on_channel_user_calibration(std::uint8_t channel, bool valid, ostrel::protocol::points points) {
    if (channel >= number_channels) {
        OSTREL_WARN("client with serial_number({}) user calibration for unknown channel({}): stopping", serial_number,
                    channel);
        stop();
        return;
    }
    has_user_calibration[channel] = valid;
    user_calibration_points[channel] = points;
    for (std::size_t c = channel + 1; c < number_channels; ++c) {
        if (has_user_calibration[c]) {
            OSTREL_TRACE("client with serial_number({}) is getting user calibration for channel({})", serial_number, c);
            protocol_client->send_channel_user_calibration_command(static_cast<std::uint8_t>(c), no_delay);
            return;
        }
    }
    if (!user_calibration_scanned) {
        const auto it = std::find(has_user_calibration.begin(), has_user_calibration.end(), true);
        if (it != has_user_calibration.end()) {
            has_any_user_calibration = true;
            first_user_calibration_channel = static_cast<std::uint8_t>(it - has_user_calibration.begin());
        }
        user_calibration_scanned = true;
    }
    if (has_any_user_calibration) {
        OSTREL_TRACE("client with serial_number({}) has received all user calibration data", serial_number);
    } else {
        OSTREL_TRACE("client with serial_number({}) has no user calibration", serial_number);
    }
    create_virtual_channels();
    init_channel_details();
    virtual_channel_names.resize(number_virtual_channels);
    for (std::size_t i = 0; i < number_virtual_channels; ++i) {
        virtual_channel_names[i] = ostrel::protocol::api_v1::channel_name(
            product, static_cast<std::uint8_t>((number_channels + i) % 256), virtual_channel_types[i]);
    }
    request_raw_data();
}

void client::create_virtual_channels() {
    if (virtual_channels_created) {
        return;
    }
    ostrel::protocol::init_virtual_channels(chip_ids, has_user_calibration, uncalibrated_values, virtual_channel_types,
                                            virtual_has_user_calibration, uncalibrated_virtual_values,
                                            uncalibrated_virtual_updaters, sea_level_pressure);
    ostrel::protocol::init_virtual_channels(chip_ids, has_user_calibration, calibrated_values,
                                            calibrated_virtual_channel_types, virtual_has_user_calibration,
                                            calibrated_virtual_values, calibrated_virtual_updaters, sea_level_pressure);
    number_virtual_channels = byte_size(virtual_channel_types.size());
    virtual_channels_created = true;
    OSTREL_INFO("client with serial_number({}) automatically created {} virtual channels", serial_number,
                number_virtual_channels);
}

void client::init_channel_details() {
    if (channel_details_initialized) {
        return;
    }
    channel_internal.assign(number_channels, false);
    virtual_channel_internal.assign(number_virtual_channels, false);
    channel_indexes.assign(static_cast<std::size_t>(number_channels) + number_virtual_channels, 0);
    std::string description;
    std::string type_text;
    bool internal = false;
    bool is_private = false;
    bool removable = false;
    std::uint16_t index = 0;
    for (std::size_t i = 0; i < number_channels; ++i) {
        ostrel::protocol::api_v1::channel_details(product, static_cast<std::uint8_t>(i), chip_ids[i], description,
                                                  type_text, internal, is_private, removable, index);
        channel_internal[i] = internal;
        channel_indexes[i] = index;
    }
    for (std::size_t i = 0; i < number_virtual_channels; ++i) {
        ostrel::protocol::api_v1::channel_details(product, static_cast<std::uint8_t>((number_channels + i) % 256),
                                                  virtual_channel_types[i], description, type_text, internal,
                                                  is_private, removable, index);
        virtual_channel_internal[i] = internal;
        channel_indexes[number_channels + i] = index;
    }
    channel_details_initialized = true;
}

void client::on_channel_raw(std::uint8_t channel, std::vector<std::uint8_t> bytes) {
    if (channel >= number_channels) {
        OSTREL_WARN("client with serial_number({}) raw data for unknown channel({}): stopping", serial_number, channel);
        stop();
        return;
    }
    const auto& cal = channel_calibrations[channel];
    if (!ostrel::protocol::convert_raw_value(uncalibrated_values[channel], chip_ids[channel], bytes.data(),
                                             byte_size(bytes.size()), cal.data(), byte_size(cal.size()))) {
        OSTREL_TRACE("unable to convert raw data for channel({}) and chip_id({}) for client with serial_number({})",
                     channel, chip_ids[channel], serial_number);
    }
    calibrated_values[channel] = has_user_calibration[channel]
                                     ? ostrel::protocol::apply_user_calibration(uncalibrated_values[channel],
                                                                                user_calibration_points[channel])
                                     : uncalibrated_values[channel];
    if (channel + 1 < number_channels) {
        protocol_client->send_channel_raw_command(static_cast<std::uint8_t>(channel + 1), no_delay);
        return;
    }

    OSTREL_TRACE("client with serial_number({}) has received all raw data", serial_number);
    for (std::size_t i = 0; i < number_channels; ++i) {
        OSTREL_TRACE("\tchannel {}: quantity {}", i, ostrel::protocol::quantity_to_string(uncalibrated_values[i]));
        if (has_user_calibration[i]) {
            OSTREL_TRACE("\tchannel {}: user calibration quantity {}", i,
                         ostrel::protocol::quantity_to_string(calibrated_values[i]));
        }
    }
    for (std::size_t v = 0; v < number_virtual_channels; ++v) {
        uncalibrated_virtual_updaters[v](uncalibrated_values, uncalibrated_virtual_values);
        OSTREL_TRACE("\tvirtual channel {}: quantity {}", v,
                     ostrel::protocol::quantity_to_string(uncalibrated_virtual_values[v]));
        if (virtual_has_user_calibration[v] && v < calibrated_virtual_updaters.size()) {
            calibrated_virtual_updaters[v](calibrated_values, calibrated_virtual_values);
            OSTREL_TRACE("\tvirtual channel {}: user calibration quantity {}", v,
                         ostrel::protocol::quantity_to_string(calibrated_virtual_values[v]));
        }
    }
    publish();
    getting_data = false;
    apply_pending_user_calibration();
}

void client::publish() {
    if (ready) {
        nlohmann::json patch;
        nlohmann::json exhaustive_patch;
        build_update_patches(patch, exhaustive_patch);
        if (vault_handle.update) {
            vault_handle.update(serial_number, usb_interface, std::move(patch), std::move(exhaustive_patch));
        }
        return;
    }
    ready = true;
    nlohmann::json device;
    nlohmann::json exhaustive_device;
    nlohmann::json product_document;
    nlohmann::json exhaustive_product;
    build_device_documents(device, exhaustive_device);
    build_product_documents(product_document, exhaustive_product);
    // The device moves into the vault: its dump for the trace line is made
    // first, and only when that line is kept.
    std::string text;
    if (common::log_enabled(common::severity::trace)) {
        text = device.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (vault_handle.add) {
        vault_handle.add(serial_number, usb_interface, model, std::move(device), std::move(product_document),
                         std::move(exhaustive_device), std::move(exhaustive_product));
    }
    OSTREL_TRACE("device: {}", common::verbatim{text});
    OSTREL_INFO("client with serial_number({}) has received all information required and is now ready to use",
                serial_number);
}

void client::on_unavailable() { stop(); }

} // namespace ostrel::device::usb
