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
// Every command in the reading chain is sent immediately; pacing comes only from each reply's
// callback sending the next request.
constexpr milliseconds no_delay{0};
// The chip id that on_channel_chip_id treats as an absent chip; channels reporting it are dropped
// once the scan ends.
constexpr std::uint16_t no_chip = 0xFF;

// Clamps a size to the byte range, so 300 becomes 255. It is used for counts kept in byte fields
// and for lengths passed to the conversion routines.
std::uint8_t byte_size(std::size_t size) {
    return static_cast<std::uint8_t>(std::min<std::size_t>(size, std::numeric_limits<std::uint8_t>::max()));
}

} // namespace

// The protocol client is created through the context with a factory that captures the timeout,
// serial and retry count. start() treats a null result as a failure.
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
    // A client starts once until stopped. started is set before init so that a failing init or
    // start reaches stop(), which then removes the vault entry and resets all state.
    if (life.started) {
        OSTREL_WARN("client with serial_number({}) is already started: skipping...", serial_number);
        return false;
    }
    life.started = true;
    set_descriptor(bus_number, device_address, port_number, port_path, vendor, product_identifier, manufacturer_text,
                   product_name, major, minor);
    // Callbacks are installed before the protocol client is initialised or started. Because
    // init_callbacks calls shared_from_this, start must be called on a client owned by a
    // shared_ptr.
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
    // ASC and FRC support both follow the zel470 product check, and KZ support follows the zel580
    // check.
    life.asc_support = ostrel::protocol::is_zel470_product(product_name);
    life.frc_support = life.asc_support;
    life.kz_support = ostrel::protocol::is_zel580_product(product_name);
    life.bus = bus_number;
    life.address = device_address;
    life.port = port_number;
    life.port_numbers = port_path;
    life.vendor_id = vendor;
    life.product_id = product_identifier;
    life.firmware_version_major = major;
    life.firmware_version_minor = minor;
    life.product = product_name;
    life.manufacturer = ostrel::protocol::normalize_manufacturer(manufacturer_text);
    // The model string is the product name followed by "/v1", and it is handed to the vault when
    // the device is first added.
    life.model = fmt::format("{}/v1", life.product);
}

void client::init_callbacks() {
    // callbacks_initialized sits outside life, so reset() does not clear it. A restart after stop
    // therefore reuses the handlers instead of registering them again.
    if (callbacks_initialized || !protocol_client) {
        return;
    }
    // Weak references: the protocol client outlives its registration with the
    // context, and a handler arriving for a stopped or released client does nothing.
    const std::weak_ptr<client> weak = shared_from_this();
    // Each handler locks the weak reference and calls the member only while the client is started.
    // Arguments are moved into the member, and a reply arriving after stop() or after destruction
    // is dropped.
    const auto bind = [weak](auto member) {
        return [weak, member](auto... args) {
            auto self = weak.lock();
            if (self && self->life.started) {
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
    if (!life.started) {
        OSTREL_DEBUG("client with serial_number({}) is not started: skipping...", serial_number);
        return;
    }
    // The vault entry is removed before reset() clears life, so the device disappears from the
    // vault even when a read was half done.
    if (vault_handle.remove) {
        vault_handle.remove(serial_number, usb_interface);
    }
    // Resetting before stopping the protocol client clears started, so any handler fired while the
    // protocol client shuts down is ignored by the bind guard.
    reset();
    if (protocol_client) {
        protocol_client->stop();
    }
    OSTREL_INFO("client with serial_number({}) stopped", serial_number);
}

void client::reset() {
    OSTREL_DEBUG("resetting client({}) last known bus({}) address({}) port({}) vendor_id({}) product_id({})",
                 serial_number, life.bus, life.address, life.port, life.vendor_id, life.product_id);
    // Everything per-connection returns to defaults, including started, ready, channel counts,
    // calibration data and the virtual channel set, so the next start rebuilds all of it.
    life = {};
}

// The polling entry point. It does nothing until the first reading chain has published and set
// ready, skips while a read is in flight, and while a user calibration is being set it only
// records the request in get_data_requested.
void client::get_data() {
    if (!life.ready) {
        OSTREL_DEBUG("client with serial_number({}) is not ready: skipping...", serial_number);
        return;
    }
    if (life.getting_data) {
        // An overlapping request is still skipped for brantel devices; only the debug line is left
        // out.
        if (!brantel_device) {
            OSTREL_DEBUG("client with serial_number({}) is already getting data: skipping...", serial_number);
        }
        return;
    }
    if (life.set_user_calibration_in_progress) {
        OSTREL_DEBUG("client with serial_number({}) set_user_calibration is in progress: requesting get_data after...",
                     serial_number);
        life.get_data_requested = true;
        return;
    }
    start_get_data();
}

// When any channel has user calibration, a read starts by re-reading user calibration from the
// first such channel, whose handler then continues into raw reads. Otherwise the read starts
// directly with raw channel 0.
void client::start_get_data() {
    life.getting_data = true;
    OSTREL_TRACE("client with serial_number({}) get data started", serial_number);
    if (life.has_any_user_calibration) {
        protocol_client->send_channel_user_calibration_command(life.first_user_calibration_channel, no_delay);
    } else {
        protocol_client->send_channel_raw_command(0, no_delay);
    }
}

// ---------------------------------------------------------------- reading chain

void client::on_ready() { protocol_client->send_number_channels_command(no_delay); }

void client::on_number_channels(std::uint8_t count) {
    // A zero count is stopped here because chip_ids would be empty and the chip-id scan could not
    // start.
    if (count == 0) {
        // Nothing to read and no room for a chip identifier: such a device cannot be served.
        OSTREL_WARN("client with serial_number({}) reports no channels: stopping", serial_number);
        stop();
        return;
    }
    life.number_channels = count;
    // chip_ids is sized to the reported count, and chip ids are then requested one channel at a
    // time from channel 0, each reply asking for the next.
    life.chip_ids.assign(count, 0);
    OSTREL_INFO("client with serial_number({}) has {} channels", serial_number, count);
    protocol_client->send_channel_chip_id_command(0, no_delay);
}

void client::on_channel_chip_id(std::uint8_t channel, std::uint16_t chip_id) {
    // A reply for a channel beyond the reported count breaks the chain's index bookkeeping, so the
    // client stops.
    if (channel >= life.chip_ids.size()) {
        OSTREL_WARN("client with serial_number({}) chip id for unknown channel({}): stopping", serial_number, channel);
        stop();
        return;
    }
    life.chip_ids[channel] = chip_id;
    if (channel + 1 < life.number_channels) {
        protocol_client->send_channel_chip_id_command(static_cast<std::uint8_t>(channel + 1), no_delay);
        return;
    }

    // After the last chip id, channels reporting no_chip are removed and the count shrinks to
    // match. For example, ids {a, no_chip, b} become {a, b} with number_channels 2, and every
    // later per-channel index refers to this compacted list.
    std::vector<std::uint16_t> kept;
    kept.reserve(life.chip_ids.size());
    std::copy_if(life.chip_ids.begin(), life.chip_ids.end(), std::back_inserter(kept),
                 [](auto id) { return id != no_chip; });
    if (kept.size() != life.chip_ids.size()) {
        OSTREL_INFO("client with serial_number({}) has chip_ids none for at least one channel", serial_number);
        life.number_channels = static_cast<std::uint8_t>(kept.size());
        life.chip_ids = std::move(kept);
    }
    if (life.number_channels == 0) {
        OSTREL_WARN("client with serial_number({}) reports no channels: stopping", serial_number);
        stop();
        return;
    }

    // All per-channel vectors are sized to the kept count. has_user_calibration starts true so
    // that the first user-calibration scan asks every channel, each reply replacing its flag with
    // the device's answer.
    const std::size_t n = life.number_channels;
    life.channel_names.resize(n);
    life.uncalibrated_values.resize(n);
    life.calibrated_values.resize(n);
    life.channel_calibrations.resize(n);
    life.has_user_calibration.resize(n, true);
    life.user_calibration_points.resize(n);
    life.pending_user_calibration.resize(n, false);
    life.pending_user_calibration_points.resize(n);
    life.pending_user_calibration_coeffs.resize(n);
    life.active_user_calibration.resize(n, false);
    life.active_user_calibration_points.resize(n);
    life.active_user_calibration_coeffs.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        life.channel_names[k] = ostrel::protocol::api_v1::channel_name(life.product, static_cast<std::uint8_t>(k),
                                                                       life.chip_ids[k]);
    }
    life.simple_calibration = ostrel::protocol::has_simple_calibration(life.chip_ids);

    // In simple mode, calibration is fetched per channel, only for channels that
    // is_simple_calibration_channel accepts, starting with the first such channel.
    if (life.simple_calibration) {
        life.calibration_layout = ostrel::protocol::make_channel_calibration_layout(life.chip_ids, true);
        const auto it = std::find_if(life.chip_ids.begin(), life.chip_ids.end(),
                                     ostrel::protocol::is_simple_calibration_channel);
        // When no channel qualifies, the chain goes straight to the user calibration of channel 0.
        if (it == life.chip_ids.end()) {
            OSTREL_WARN("has simple calibration, but lacks simple calibration channels");
            protocol_client->send_channel_user_calibration_command(0, no_delay);
            return;
        }
        protocol_client->send_channel_calibration_command(static_cast<std::uint8_t>(it - life.chip_ids.begin()),
                                                          no_delay);
        return;
    }

    // In block mode, calibration is read as numbered blocks that a layout maps onto channels.
    life.calibration_layout = ostrel::protocol::make_channel_calibration_layout(life.chip_ids, false);
    // One buffer per block index (not per layout entry): a channel may need
    // more blocks than there are entries. Each block is kept to the longest
    // length that an entry reading it expects.
    life.calibration_block_count = byte_size(ostrel::protocol::calibration_block_count(life.calibration_layout));
    life.calibration_blocks.assign(life.calibration_block_count, {});
    life.calibration_block_lengths.assign(life.calibration_block_count, 0);
    // A block's expected length is the largest block_size among entries covering it. An entry with
    // first_block 2, block_count 2 and block_size 16 raises lengths 2 and 3 to at least 16, and
    // indexes past the clamped block count are ignored.
    for (const auto& entry : life.calibration_layout) {
        for (std::size_t l = 0; l < entry.block_count; ++l) {
            const std::size_t block = static_cast<std::size_t>(entry.first_block) + l;
            if (block < life.calibration_block_lengths.size()) {
                life.calibration_block_lengths[block] = std::max<std::size_t>(life.calibration_block_lengths[block],
                                                                              entry.block_size);
            }
        }
    }
    OSTREL_INFO("client with serial_number({}) initialized with chip ids({::#06x})", serial_number, life.chip_ids);
    // With no blocks to read, calibration is skipped and the chain moves to user calibration.
    if (life.calibration_block_count != 0) {
        protocol_client->send_channel_calibration_command(0, no_delay);
    } else {
        protocol_client->send_channel_user_calibration_command(0, no_delay);
    }
}

// index is a channel number in simple mode and a block number in block mode, and each range check
// below uses the matching vector.
void client::on_channel_calibration(std::uint8_t index, std::vector<std::uint8_t> bytes) {
    if (life.simple_calibration) {
        if (index >= life.channel_calibrations.size()) {
            OSTREL_WARN("client with serial_number({}) calibration for unknown channel({}): stopping", serial_number,
                        index);
            stop();
            return;
        }
        life.channel_calibrations[index] = std::move(bytes);
        // Finds the next simple-calibration channel after this one. Requesting it keeps the chain
        // going until none remain.
        const auto next = std::find_if(life.chip_ids.begin() + index + 1, life.chip_ids.end(),
                                       ostrel::protocol::is_simple_calibration_channel);
        if (next != life.chip_ids.end()) {
            protocol_client->send_channel_calibration_command(static_cast<std::uint8_t>(next - life.chip_ids.begin()),
                                                              no_delay);
            return;
        }
        OSTREL_TRACE("client with serial_number({}) has received all calibration data", serial_number);
    } else {
        if (index >= life.calibration_blocks.size()) {
            OSTREL_WARN("client with serial_number({}) calibration block({}) out of range({}): stopping", serial_number,
                        index, life.calibration_blocks.size());
            stop();
            return;
        }
        // A longer reply is cut to the block's expected length; a shorter one is kept as it is,
        // and assembly may then report the channel as incomplete.
        bytes.resize(std::min(bytes.size(), life.calibration_block_lengths[index]));
        life.calibration_blocks[index] = std::move(bytes);
        if (index + 1 < life.calibration_block_count) {
            protocol_client->send_channel_calibration_command(static_cast<std::uint8_t>(index + 1), no_delay);
            return;
        }
        OSTREL_TRACE("client with serial_number({}) has received all calibration data", serial_number);
        // Once the last block arrives, each layout entry that reads blocks is assembled into its
        // channel's calibration. Entries without blocks are skipped, and a failed assembly is only
        // logged, so the chain continues.
        for (std::size_t j = 0; j < life.calibration_layout.size() && j < life.channel_calibrations.size(); ++j) {
            if (life.calibration_layout[j].block_count == 0) {
                continue;
            }
            if (!ostrel::protocol::assemble_channel_calibration(life.channel_calibrations[j],
                                                                life.calibration_layout[j], life.calibration_blocks)) {
                OSTREL_WARN("client with serial_number({}) incomplete calibration for channel({})", serial_number, j);
            }
        }
    }

    // Decides where the user-calibration scan starts. The first pass starts at channel 0; later
    // passes start at the first channel known to have user calibration; when none has any, the
    // chain goes straight to raw data.
    std::size_t from = 0;
    if (life.first_user_calibration_pass) {
        life.first_user_calibration_channel = 0;
    } else if (life.has_any_user_calibration) {
        from = life.first_user_calibration_channel;
    } else {
        life.first_user_calibration_pass = false;
        request_raw_data();
        return;
    }
    life.first_user_calibration_pass = false;
    // Asks only for channels still flagged. On the first pass every flag is true, so channel from
    // is asked.
    for (std::size_t c = from; c < life.number_channels; ++c) {
        if (life.has_user_calibration[c]) {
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
    if (channel >= life.number_channels) {
        OSTREL_WARN("client with serial_number({}) user calibration for unknown channel({}): stopping", serial_number,
                    channel);
        stop();
        return;
    }
    // Stores the device's answer and moves to the next flagged channel. On the first pass all
    // later flags are still true, so every channel is asked once.
    life.has_user_calibration[channel] = valid;
    life.user_calibration_points[channel] = points;
    for (std::size_t c = channel + 1; c < life.number_channels; ++c) {
        if (life.has_user_calibration[c]) {
            OSTREL_TRACE("client with serial_number({}) is getting user calibration for channel({})", serial_number, c);
            protocol_client->send_channel_user_calibration_command(static_cast<std::uint8_t>(c), no_delay);
            return;
        }
    }
    // After the first complete scan, the lowest channel with valid user calibration is recorded.
    // Because the scan flag is never cleared outside reset, start_get_data keeps starting from
    // that channel for every later read.
    if (!life.user_calibration_scanned) {
        const auto it = std::find(life.has_user_calibration.begin(), life.has_user_calibration.end(), true);
        if (it != life.has_user_calibration.end()) {
            life.has_any_user_calibration = true;
            life.first_user_calibration_channel = static_cast<std::uint8_t>(it - life.has_user_calibration.begin());
        }
        life.user_calibration_scanned = true;
    }
    if (life.has_any_user_calibration) {
        OSTREL_TRACE("client with serial_number({}) has received all user calibration data", serial_number);
    } else {
        OSTREL_TRACE("client with serial_number({}) has no user calibration", serial_number);
    }
    // The virtual channels need the final has_user_calibration flags, so they are built here; both
    // steps run only once per connection because of their own flags.
    create_virtual_channels();
    init_channel_details();
    life.virtual_channel_names.resize(life.number_virtual_channels);
    // Virtual channel numbers continue after the real channels and wrap to fit a byte, so with 3
    // real channels the first virtual channel is named as channel 3.
    for (std::size_t i = 0; i < life.number_virtual_channels; ++i) {
        life.virtual_channel_names[i] = ostrel::protocol::api_v1::channel_name(
            life.product, static_cast<std::uint8_t>((life.number_channels + i) % 256), life.virtual_channel_types[i]);
    }
    request_raw_data();
}

// The same virtual set is built twice, once over the uncalibrated values and once over the
// calibrated ones. Each set gets its own updaters, and the count comes from the uncalibrated type
// list, clamped to 255.
void client::create_virtual_channels() {
    if (life.virtual_channels_created) {
        return;
    }
    ostrel::protocol::init_virtual_channels(life.chip_ids, life.has_user_calibration, life.uncalibrated_values,
                                            life.virtual_channel_types, life.virtual_has_user_calibration,
                                            life.uncalibrated_virtual_values, life.uncalibrated_virtual_updaters,
                                            sea_level_pressure);
    ostrel::protocol::init_virtual_channels(life.chip_ids, life.has_user_calibration, life.calibrated_values,
                                            life.calibrated_virtual_channel_types, life.virtual_has_user_calibration,
                                            life.calibrated_virtual_values, life.calibrated_virtual_updaters,
                                            sea_level_pressure);
    life.number_virtual_channels = byte_size(life.virtual_channel_types.size());
    life.virtual_channels_created = true;
    OSTREL_INFO("client with serial_number({}) automatically created {} virtual channels", serial_number,
                life.number_virtual_channels);
}

void client::init_channel_details() {
    if (life.channel_details_initialized) {
        return;
    }
    life.channel_internal.assign(life.number_channels, false);
    life.virtual_channel_internal.assign(life.number_virtual_channels, false);
    life.channel_indexes.assign(static_cast<std::size_t>(life.number_channels) + life.number_virtual_channels, 0);
    // These outputs are overwritten on every call; only internal and index are kept.
    std::string description;
    std::string type_text;
    bool internal = false;
    bool is_private = false;
    bool removable = false;
    std::uint16_t index = 0;
    for (std::size_t i = 0; i < life.number_channels; ++i) {
        ostrel::protocol::api_v1::channel_details(life.product, static_cast<std::uint8_t>(i), life.chip_ids[i],
                                                  description, type_text, internal, is_private, removable, index);
        life.channel_internal[i] = internal;
        life.channel_indexes[i] = index;
    }
    for (std::size_t i = 0; i < life.number_virtual_channels; ++i) {
        ostrel::protocol::api_v1::channel_details(
            life.product, static_cast<std::uint8_t>((life.number_channels + i) % 256), life.virtual_channel_types[i],
            description, type_text, internal, is_private, removable, index);
        life.virtual_channel_internal[i] = internal;
        // channel_indexes holds the real channels first and then the virtual ones at
        // number_channels + i.
        life.channel_indexes[life.number_channels + i] = index;
    }
    life.channel_details_initialized = true;
}

void client::on_channel_raw(std::uint8_t channel, std::vector<std::uint8_t> bytes) {
    if (channel >= life.number_channels) {
        OSTREL_WARN("client with serial_number({}) raw data for unknown channel({}): stopping", serial_number, channel);
        stop();
        return;
    }
    // A failed conversion is only traced, and the chain still moves on to the remaining channels.
    const auto& cal = life.channel_calibrations[channel];
    if (!ostrel::protocol::convert_raw_value(life.uncalibrated_values[channel], life.chip_ids[channel], bytes.data(),
                                             byte_size(bytes.size()), cal.data(), byte_size(cal.size()))) {
        OSTREL_TRACE("unable to convert raw data for channel({}) and chip_id({}) for client with serial_number({})",
                     channel, life.chip_ids[channel], serial_number);
    }
    // A channel with valid user calibration gets its points applied; any other channel's
    // calibrated value is the uncalibrated one.
    life.calibrated_values[channel] = life.has_user_calibration[channel] ? ostrel::protocol::apply_user_calibration(
                                                                               life.uncalibrated_values[channel],
                                                                               life.user_calibration_points[channel])
                                                                         : life.uncalibrated_values[channel];
    // Raw values are read one channel at a time, with each reply requesting the next.
    if (channel + 1 < life.number_channels) {
        protocol_client->send_channel_raw_command(static_cast<std::uint8_t>(channel + 1), no_delay);
        return;
    }

    OSTREL_TRACE("client with serial_number({}) has received all raw data", serial_number);
    for (std::size_t i = 0; i < life.number_channels; ++i) {
        OSTREL_TRACE("\tchannel {}: quantity {}", i, ostrel::protocol::quantity_to_string(life.uncalibrated_values[i]));
        if (life.has_user_calibration[i]) {
            OSTREL_TRACE("\tchannel {}: user calibration quantity {}", i,
                         ostrel::protocol::quantity_to_string(life.calibrated_values[i]));
        }
    }
    // The virtual updaters derive their values from the full set of real values, so they run only
    // after the last raw reply. Calibrated updaters run only for virtual channels flagged with
    // user calibration that have an updater.
    for (std::size_t v = 0; v < life.number_virtual_channels; ++v) {
        life.uncalibrated_virtual_updaters[v](life.uncalibrated_values, life.uncalibrated_virtual_values);
        OSTREL_TRACE("\tvirtual channel {}: quantity {}", v,
                     ostrel::protocol::quantity_to_string(life.uncalibrated_virtual_values[v]));
        if (life.virtual_has_user_calibration[v] && v < life.calibrated_virtual_updaters.size()) {
            life.calibrated_virtual_updaters[v](life.calibrated_values, life.calibrated_virtual_values);
            OSTREL_TRACE("\tvirtual channel {}: user calibration quantity {}", v,
                         ostrel::protocol::quantity_to_string(life.calibrated_virtual_values[v]));
        }
    }
    // Publishing comes before getting_data is cleared, so a get_data call arriving in between is
    // skipped. Any deferred user calibration is applied only once the read is over.
    publish();
    life.getting_data = false;
    apply_pending_user_calibration();
}

// The first completed read sets ready and adds full device and product documents to the vault.
// Later reads send only patches, and since get_data needs ready, the initial chain started from
// on_ready is what produces that first read.
void client::publish() {
    if (life.ready) {
        nlohmann::json patch;
        nlohmann::json exhaustive_patch;
        build_update_patches(patch, exhaustive_patch);
        if (vault_handle.update) {
            vault_handle.update(serial_number, usb_interface, std::move(patch), std::move(exhaustive_patch));
        }
        return;
    }
    life.ready = true;
    nlohmann::json device;
    nlohmann::json exhaustive_device;
    nlohmann::json product_document;
    nlohmann::json exhaustive_product;
    build_device_documents(device, exhaustive_device);
    build_product_documents(product_document, exhaustive_product);
    // The device moves into the vault: its dump for the trace line is made
    // first, and only when that line is kept.
    std::string text;
    // The device document is moved into the vault below, so its text for the trace line is made
    // first, and only when trace logging is enabled.
    if (common::log_enabled(common::severity::trace)) {
        text = device.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (vault_handle.add) {
        vault_handle.add(serial_number, usb_interface, life.model, std::move(device), std::move(product_document),
                         std::move(exhaustive_device), std::move(exhaustive_product));
    }
    OSTREL_TRACE("device: {}", common::verbatim{text});
    OSTREL_INFO("client with serial_number({}) has received all information required and is now ready to use",
                serial_number);
}

// A device reported unavailable is stopped, which removes it from the vault and clears all
// per-connection state.
void client::on_unavailable() { stop(); }

} // namespace ostrel::device::usb
