// Device client: user calibration writes and the CO2-sensor commands.

#include <algorithm>

#include "ostrel/common/log.hpp"
#include "ostrel/device/usb/client.hpp"
#include "ostrel/protocol/channel_type.hpp"
#include "ostrel/protocol/unit_conversion.hpp"
#include "ostrel/protocol/usb/client.hpp"

namespace ostrel::device::usb {

namespace {

using std::chrono::milliseconds;
// Every command in this file passes this zero delay to the protocol client.
constexpr milliseconds no_delay{0};

// Inclusive bounds checked by set_frc_value before sending. A target of 400 or 2000 is sent, while
// 399 or 2001 is logged and dropped.
constexpr std::int32_t frc_min = 400;
constexpr std::int32_t frc_max = 2000;
// Inclusive bounds for set_kz_ppm, so 0 and 220000 themselves are accepted.
constexpr std::int32_t kz_min = 0;
constexpr std::int32_t kz_max = 220000;
// Highest point index and highest coefficient index in the write chain. Indexes run 0, 1, 2, so
// each channel gets three point writes and, on the newer request, three coefficient writes.
constexpr std::uint8_t last_point = 2;

} // namespace

// Every command entry point checks this first. When the device is not ready it logs at debug
// level, attributed to the caller's site, and returns the flag unchanged.
bool client::ready_for_commands(common::log_site site) const {
    if (!life.ready) {
        common::log_from(site, common::severity::debug, "client with serial_number({}) is not ready: skipping...",
                         serial_number);
    }
    return life.ready;
}

// Shared body of the three set_user_calibration overloads. It finds the channel by name, requires
// user-calibration support, and converts each of the N points from the caller's unit to the chip's
// default unit. It then stages the points and their coefficients as pending. It returns false
// without staging on a failed lookup or conversion.
template <std::size_t N>
bool client::record_user_calibration(const std::string& channel_name, std::uint8_t unit,
                                     const std::array<ostrel::protocol::point, N>& points) {
    if (!ready_for_commands()) {
        return false;
    }
    const auto it = std::find(life.channel_names.begin(), life.channel_names.end(), channel_name);
    if (it == life.channel_names.end()) {
        OSTREL_WARN("client with serial_number({}) channel_name({}) not found: skipping...", serial_number,
                    channel_name);
        return false;
    }
    // The position in channel_names is used as the index into every per-channel vector in life.
    const auto channel = static_cast<std::size_t>(it - life.channel_names.begin());
    if (!life.has_user_calibration[channel]) {
        OSTREL_WARN("client with serial_number({}) channel_name({}) does not support user calibration: skipping...",
                    serial_number, channel_name);
        return false;
    }
    const auto native = ostrel::protocol::sensor_default_unit(life.chip_ids[channel]);
    ostrel::protocol::points converted;
    for (std::size_t i = 0; i < N; ++i) {
        // Any single failed conversion aborts the whole call, so partially converted points are
        // never staged.
        if (!ostrel::protocol::convert_point(converted[i], points[i], static_cast<ostrel::protocol::unit>(unit), native,
                                             false)) {
            OSTREL_WARN("client with serial_number({}) failed to convert point {} for channel_name({})", serial_number,
                        i, channel_name);
            return false;
        }
    }
    // This is only a warning. The new points replace the earlier pending ones below.
    if (life.pending_user_calibration[channel]) {
        OSTREL_WARN("client with serial_number({}) discarding previous pending set_user_calibration for "
                    "channel_name({})",
                    serial_number, channel_name);
    }
    life.set_user_calibration_pending = true;
    life.pending_user_calibration[channel] = true;
    life.pending_user_calibration_points[channel] = converted;
    // Coefficients are derived now from the converted points, so the write chain only sends stored
    // values.
    life.pending_user_calibration_coeffs[channel] = ostrel::protocol::compute_calibration_coefficients(converted);
    // Staged data is written at once only when neither a data read nor another write chain is
    // running. Otherwise finish_channel_writes applies it when the running chain ends.
    if (!life.getting_data && !life.set_user_calibration_in_progress) {
        apply_pending_user_calibration();
    }
    return true;
}

bool client::set_user_calibration(const std::string& channel_name, std::uint8_t unit,
                                  const std::array<ostrel::protocol::point, 1>& points) {
    // The overloads differ only in point count, and each forwards to record_user_calibration.
    return record_user_calibration(channel_name, unit, points);
}

bool client::set_user_calibration(const std::string& channel_name, std::uint8_t unit,
                                  const std::array<ostrel::protocol::point, 2>& points) {
    return record_user_calibration(channel_name, unit, points);
}

bool client::set_user_calibration(const std::string& channel_name, std::uint8_t unit,
                                  const std::array<ostrel::protocol::point, 3>& points) {
    return record_user_calibration(channel_name, unit, points);
}

// Stages an empty point set for every channel that supports user calibration, replacing any
// pending data. It returns true only if at least one channel was staged; with none, nothing is
// flagged or written.
bool client::clear_all_user_calibration() {
    if (!ready_for_commands()) {
        return false;
    }
    bool flagged = false;
    for (std::size_t c = 0; c < life.number_channels; ++c) {
        if (!life.has_user_calibration[c]) {
            continue;
        }
        if (life.pending_user_calibration[c]) {
            OSTREL_WARN("client with serial_number({}) discarding previous pending set_user_calibration for "
                        "channel_index({})",
                        serial_number, c);
        }
        life.pending_user_calibration[c] = true;
        // Default-constructed points. Coefficients are derived from them the same way as for a
        // normal write.
        life.pending_user_calibration_points[c] = ostrel::protocol::points{};
        life.pending_user_calibration_coeffs[c] = ostrel::protocol::compute_calibration_coefficients(
            life.pending_user_calibration_points[c]);
        flagged = true;
    }
    if (flagged) {
        life.set_user_calibration_pending = true;
        if (!life.getting_data && !life.set_user_calibration_in_progress) {
            apply_pending_user_calibration();
        }
    }
    return flagged;
}

// Moves the whole pending set into the active set in one step and clears every pending flag. Calls
// arriving during the writes therefore stage a new batch instead of altering the one being sent.
// It does nothing when no batch is pending.
void client::apply_pending_user_calibration() {
    if (!life.set_user_calibration_pending) {
        return;
    }
    life.active_user_calibration = life.pending_user_calibration;
    life.active_user_calibration_points = life.pending_user_calibration_points;
    life.active_user_calibration_coeffs = life.pending_user_calibration_coeffs;
    life.set_user_calibration_pending = false;
    std::fill(life.pending_user_calibration.begin(), life.pending_user_calibration.end(), false);
    process_user_calibration_writes();
}

// Starts the chain at the lowest-indexed active channel with point 0. Each device acknowledgement
// then triggers the next write through the on_*_sent handlers. With no active channel the
// in-progress flag is cleared again at once.
void client::process_user_calibration_writes() {
    life.set_user_calibration_in_progress = true;
    const auto it = std::find(life.active_user_calibration.begin(), life.active_user_calibration.end(), true);
    if (it == life.active_user_calibration.end()) {
        life.set_user_calibration_in_progress = false;
        OSTREL_TRACE("nothing to do: skipping...");
        return;
    }
    write_point(static_cast<std::uint8_t>(it - life.active_user_calibration.begin()), 0);
}

void client::write_point(std::uint8_t channel, std::uint8_t point_index) {
    const auto& p = life.active_user_calibration_points[channel][point_index];
    // Which request is used can change mid-chain, because on_legacy_user_calibration_sent may
    // clear this flag and restart the channel.
    if (life.legacy_user_calibration) {
        protocol_client->send_set_legacy_user_calibration_command(channel, point_index, p.x, p.y, no_delay);
    } else {
        protocol_client->send_set_user_calibration_points_command(channel, point_index, p.x, p.y, no_delay);
    }
}

void client::write_coefficient(std::uint8_t channel, std::uint8_t coeff_index) {
    const auto& k = life.active_user_calibration_coeffs[channel];
    // Index 0 selects c0, 1 selects c1, and any other index selects c2.
    const double value = coeff_index == 0 ? k.c0 : (coeff_index == 1 ? k.c1 : k.c2);
    protocol_client->send_set_user_calibration_coeffs_command(channel, coeff_index, value, no_delay);
}

// Ends one channel and moves on to the next active channel with a higher index, so channels are
// written in ascending order. When none is left, a data read requested during the writes runs
// first. Otherwise any batch staged meanwhile is applied, which starts a new chain.
void client::finish_channel_writes(std::uint8_t channel) {
    if (channel < life.active_user_calibration.size()) {
        life.active_user_calibration[channel] = false;
    }
    for (std::size_t c = channel + 1; c < life.active_user_calibration.size(); ++c) {
        if (life.active_user_calibration[c]) {
            write_point(static_cast<std::uint8_t>(c), 0);
            return;
        }
    }
    life.set_user_calibration_in_progress = false;
    if (life.get_data_requested) {
        life.get_data_requested = false;
        start_get_data();
    } else {
        apply_pending_user_calibration();
    }
}

// Acknowledgement for the legacy request, which writes points only. After point last_point the
// channel finishes with no coefficient writes. Out-of-range channel or point indexes are ignored.
void client::on_legacy_user_calibration_sent(bool ok, std::uint8_t channel, std::uint8_t point_index) {
    if (channel >= life.active_user_calibration.size() || point_index > last_point) {
        return;
    }
    if (ok) {
        if (point_index < last_point) {
            write_point(channel, static_cast<std::uint8_t>(point_index + 1));
        } else {
            finish_channel_writes(channel);
        }
        return;
    }
    if (life.legacy_user_calibration) {
        // The device does not take the legacy request: use the point request from now on.
        life.legacy_user_calibration = false;
        write_point(channel, 0);
        return;
    }
    // Reached when a legacy acknowledgement fails after legacy mode was already turned off, and
    // the client is stopped.
    stop();
}

// Acknowledgement for the newer point request. After points 0 to 2 the same channel continues with
// coefficients 0 to 2. Any failure logs and stops the client.
void client::on_user_calibration_points_sent(bool ok, std::uint8_t channel, std::uint8_t point_index) {
    if (channel >= life.active_user_calibration.size() || point_index > last_point) {
        return;
    }
    if (!ok) {
        OSTREL_WARN("unable to set user coeff calibration points for channel({}) for client with serial({})", channel,
                    serial_number);
        stop();
        return;
    }
    if (point_index < last_point) {
        write_point(channel, static_cast<std::uint8_t>(point_index + 1));
    } else {
        write_coefficient(channel, 0);
    }
}

// Coefficient acknowledgements carry no success flag, so each one advances the chain. An index at
// or above last_point finishes the channel.
void client::on_user_calibration_coeffs_sent(std::uint8_t channel, std::uint8_t coeff_index) {
    if (channel >= life.active_user_calibration.size()) {
        return;
    }
    if (coeff_index < last_point) {
        write_coefficient(channel, static_cast<std::uint8_t>(coeff_index + 1));
    } else {
        finish_channel_writes(channel);
    }
}

// Only sends the read request. The answer arrives in on_zel470_asc_received, which stores it in
// life.asc_enabled for the device documents.
void client::get_asc_enabled() {
    if (!ready_for_commands()) {
        return;
    }
    if (!life.asc_support) {
        OSTREL_TRACE("client with serial_number({}) has no asc support: skipping...", serial_number);
        return;
    }
    protocol_client->send_get_zel470_asc_command(no_delay);
}

void client::on_zel470_asc_received(bool state) {
    life.asc_enabled = state;
    OSTREL_TRACE("zel470 asc({}) get received for serial({})", state, serial_number);
}

// Sends the new state without updating life.asc_enabled. That cached value changes only when a
// read answer arrives.
void client::set_asc_enabled(bool enabled) {
    if (!ready_for_commands()) {
        return;
    }
    if (!life.asc_support) {
        OSTREL_WARN("client with serial_number({}) has no asc support: skipping...", serial_number);
        return;
    }
    protocol_client->send_set_zel470_asc_command(enabled, no_delay);
}

void client::on_zel470_asc_sent(bool state) {
    OSTREL_INFO("zel470 asc({}) has been set for serial({})", state, serial_number);
}

// Checks readiness, then support, then range, in that order. Any failure logs and sends nothing.
void client::set_frc_value(std::int32_t target) {
    if (!ready_for_commands()) {
        return;
    }
    if (!life.frc_support) {
        OSTREL_WARN("client with serial_number({}) has no frc support: skipping...", serial_number);
        return;
    }
    if (target < frc_min || target > frc_max) {
        OSTREL_WARN("client with serial_number({}) frc value({}) out of range [{}, {}]: skipping...", serial_number,
                    target, frc_min, frc_max);
        return;
    }
    protocol_client->send_set_zel470_frc_command(target, no_delay);
}

void client::on_zel470_frc_sent(int value) {
    OSTREL_INFO("zel470 frc({}) has been set for serial({})", value, serial_number);
}

// Same checks as set_frc_value, with the kz range.
void client::set_kz_ppm(std::int32_t ppm) {
    if (!ready_for_commands()) {
        return;
    }
    if (!life.kz_support) {
        OSTREL_WARN("client with serial_number({}) has no kz support: skipping...", serial_number);
        return;
    }
    if (ppm < kz_min || ppm > kz_max) {
        OSTREL_WARN("client with serial_number({}) kz ppm({}) out of range [{}, {}]: skipping...", serial_number, ppm,
                    kz_min, kz_max);
        return;
    }
    protocol_client->send_set_zel580_kz_command(ppm, no_delay);
}

void client::on_zel580_kz_sent(int value) {
    OSTREL_INFO("zel580 kz({}) has been set for serial({})", value, serial_number);
}

} // namespace ostrel::device::usb
