/*
 * Builds the device's control requests on top of control_transfer. Each public call starts one
 * request and returns whether it was started. Its completion turns the (transfer_ok, reply_ok,
 * payload) triple into a typed callback. Calibration writes are chains: a record of encoded
 * doubles is sent two bytes at a time, with each word's completion sending the next word. A final
 * commit request at index commit_index then carries the channel and the slot. set_zel580_kz chains
 * in the same way: it sends a guard request and then the scaled value. check_reply defines what a
 * well-formed reply frame is.
 */
#include "ostrel/protocol/usb/requests.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/usb/context.hpp"
#include "ostrel/protocol/usb/utils.hpp"

namespace ostrel::protocol::usb::request {

namespace {

using ms = std::chrono::milliseconds;
using done_step = std::function<void(bool ok)>;
using point_record = std::array<std::uint8_t, 16>;
using coeff_record = std::array<std::uint8_t, 8>;

// This is the index field of the commit request; it lies outside the word offsets 0 to 14.
constexpr std::uint16_t commit_index = 0xFFFF;
// Point indexes and coefficient ids must be below this value, so only 0, 1 and 2 are accepted.
constexpr std::uint8_t max_slot = 3;
// Every calibration write waits at least this long per transfer, whatever timeout the caller
// passed.
constexpr ms write_timeout_floor{1000};

bool send(const context_ptr& ctx, const device_ptr& device, ms timeout, std::uint8_t code, std::uint16_t value,
          std::uint16_t index, transfer_completion completion, bool log_failures = true) {
    return control_transfer(ctx, device, timeout, request_type, code, value, index, std::move(completion),
                            log_failures);
}

// Little-endian IEEE 754, whatever the host order.
void put_double(std::uint8_t* out, double value) {
    // Copies the bits instead of casting the pointer. The shifts then emit the lowest byte first;
    // for example, 1.0 (bits 0x3FF0000000000000) becomes six zero bytes followed by 0xF0 and 0x3F.
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
}

template <std::size_t N>
std::uint16_t word_at(const std::array<std::uint8_t, N>& record, int offset) {
    // Reads the two bytes big-endian: bytes {0x12, 0x34} at offset give the word 0x1234.
    return static_cast<std::uint16_t>((record[offset] << 8) | record[offset + 1]);
}

// What distinguishes the three calibration writes.
struct write_kind {
    std::uint8_t code;
    bool is_coefficient;
    bool legacy;
    ostrel::common::severity level;
};

constexpr write_kind legacy_point_write{legacy_user_calibration_write_code, false, true,
                                        ostrel::common::severity::debug};
constexpr write_kind point_write{user_calibration_write_code, false, false, ostrel::common::severity::warning};
constexpr write_kind coeff_write{user_calibration_write_code, true, false, ostrel::common::severity::warning};

void log_word_failure(const write_kind& kind, int offset, std::uint8_t channel, std::uint8_t slot) {
    if (kind.legacy) {
        OSTREL_DEBUG("unable to send user calibration points for i({})", offset);
    } else if (!kind.is_coefficient) {
        OSTREL_WARN("unable to send coeff user calibration points for i({})", offset);
    } else {
        OSTREL_WARN("unable to send user calibration coeff for channel({}) and coeff_id({})", channel, slot);
    }
}

void log_save_failure(const write_kind& kind, std::uint8_t channel, std::uint8_t slot) {
    if (kind.legacy) {
        OSTREL_DEBUG("unable to save user calibration points for channel({}) and point_index({})", channel, slot);
    } else if (!kind.is_coefficient) {
        OSTREL_WARN("unable to save user coeff calibration points for channel({}) and point_index({})", channel, slot);
    } else {
        OSTREL_WARN("unable to save user calibration coeff for channel({}) and coeff_id({})", channel, slot);
    }
}

// Sends the word at `offset` of the record; its completion sends the next word
// or hands the outcome to the words-done step.
template <std::size_t N>
bool send_word(const write_kind& kind, context_ptr ctx, device_ptr device, ms timeout, std::uint8_t channel,
               std::uint8_t slot, std::shared_ptr<const std::array<std::uint8_t, N>> record, int offset,
               done_step words_done, bool log_failures) {
    // Both bytes of the word must lie inside the record. For N = 16, the valid offsets are 0 to
    // 14.
    if (offset < 0 || static_cast<std::size_t>(offset) + 1 >= N) {
        log_word_failure(kind, offset, channel, slot);
        return false;
    }
    const auto value = word_at(*record, offset);
    // The lambda holds copies of the record pointer and the step functions, so the bytes stay
    // alive until every asynchronous completion has run.
    auto step = [kind, ctx, device, timeout, channel, slot, record, offset, words_done,
                 log_failures](bool transfer_ok, bool reply_ok, std::vector<std::uint8_t>) {
        if (!transfer_ok || !reply_ok) {
            log_word_failure(kind, offset, channel, slot);
            words_done(false);
            return;
        }
        // Offset 14 of a 16-byte record, or offset 6 of an 8-byte record, is the last word. A
        // point write therefore sends 8 words and a coefficient write sends 4.
        if (static_cast<std::size_t>(offset) + 2 >= N) {
            words_done(true);
            return;
        }
        if (!send_word<N>(kind, ctx, device, timeout, channel, slot, record, offset + 2, words_done, log_failures)) {
            log_word_failure(kind, offset, channel, slot);
            words_done(false);
        }
    };
    // The byte offset goes in the index field, so the device can place each word.
    return send(ctx, device, timeout, kind.code, value, static_cast<std::uint16_t>(offset), std::move(step),
                log_failures);
}

// The words-done step: commit after the last word, or report the failure.
done_step make_words_done(const write_kind& kind, context_ptr ctx, device_ptr device, ms timeout, std::uint8_t channel,
                          std::uint8_t slot, std::function<void(bool)> callback, bool log_failures) {
    return [kind, ctx, device, timeout, channel, slot, callback = std::move(callback), log_failures](bool ok) {
        if (!ok) {
            log_save_failure(kind, channel, slot);
            callback(false);
            return;
        }
        // Coefficient slots get the high bit set. Channel 2 with coefficient id 1 commits value
        // 0x0281, while point slot 1 on channel 2 commits 0x0201.
        const auto slot_byte = kind.is_coefficient ? static_cast<std::uint8_t>(slot | 0x80) : slot;
        const auto value = static_cast<std::uint16_t>((channel << 8) | slot_byte);
        auto commit = [kind, channel, slot, callback](bool transfer_ok, bool reply_ok, std::vector<std::uint8_t>) {
            if (!transfer_ok || !reply_ok) {
                log_save_failure(kind, channel, slot);
                callback(false);
                return;
            }
            callback(true);
        };
        // If the commit cannot be started, the caller is told false without a save-failure log.
        if (!send(ctx, device, timeout, kind.code, value, commit_index, std::move(commit), log_failures)) {
            callback(false);
        }
    };
}

template <std::size_t N>
bool start_write(const write_kind& kind, context_ptr ctx, device_ptr device, ms timeout, std::uint8_t channel,
                 std::uint8_t slot, std::shared_ptr<const std::array<std::uint8_t, N>> record,
                 std::function<void(bool)> callback, bool log_failures) {
    // For example, a 200 ms timeout becomes 1000 ms. The raised value is captured by every word
    // step and by the commit.
    timeout = std::max(timeout, write_timeout_floor);
    // The commit step is built first, so that each word step can hand its outcome to it.
    auto words_done = make_words_done(kind, ctx, device, timeout, channel, slot, std::move(callback), log_failures);
    return send_word<N>(kind, ctx, device, timeout, channel, slot, std::move(record), 0, std::move(words_done),
                        log_failures);
}

// Puts x in bytes 0 to 7 and y in bytes 8 to 15, each encoded with put_double.
std::shared_ptr<const point_record> make_point_record(double x, double y) {
    auto record = std::make_shared<point_record>();
    put_double(record->data(), x);
    put_double(record->data() + 8, y);
    return record;
}

} // namespace

// A reply needs at least two bytes. Its first byte must echo the request code, and its last byte
// must equal the XOR of every byte before it. For example, {0x05, 0x03, 0x06} passes because 0x05
// ^ 0x03 = 0x06.
bool check_reply(std::uint8_t request, const std::vector<std::uint8_t>& reply) {
    if (reply.size() < 2 || reply.front() != request) {
        return false;
    }
    std::uint8_t x = 0;
    for (std::size_t i = 0; i + 1 < reply.size(); ++i) {
        x ^= reply[i];
    }
    return x == reply.back();
}

bool number_channels(context_ptr ctx, device_ptr device, ms timeout,
                     std::function<void(bool ok, std::uint8_t count)> callback) {
    auto completion = [callback = std::move(callback)](bool transfer_ok, bool reply_ok, std::vector<std::uint8_t> p) {
        // A reply that checks out but has an empty payload still reports ok, with a count of 0.
        const bool has = reply_ok && !p.empty();
        callback(transfer_ok && reply_ok, has ? p[0] : 0);
    };
    return send(ctx, device, timeout, number_channels_code, 0, 0, std::move(completion));
}

bool chip_id(context_ptr ctx, device_ptr device, ms timeout, std::uint8_t channel,
             std::function<void(bool ok, std::uint8_t channel, std::uint16_t chip_id)> callback) {
    auto completion = [channel, callback = std::move(callback)](bool transfer_ok, bool reply_ok,
                                                                std::vector<std::uint8_t> p) {
        const bool has = reply_ok && !p.empty();
        // Only the first payload byte is used, widened to 16 bits.
        callback(transfer_ok && reply_ok, channel, has ? static_cast<std::uint16_t>(p[0]) : std::uint16_t{0});
    };
    return send(ctx, device, timeout, chip_id_code, channel, 0, std::move(completion));
}

namespace {
bool bytes_request(std::uint8_t code, context_ptr ctx, device_ptr device, ms timeout, std::uint8_t channel,
                   std::function<void(bool, std::uint8_t, std::vector<std::uint8_t>)> callback) {
    auto completion = [channel, callback = std::move(callback)](bool transfer_ok, bool reply_ok,
                                                                std::vector<std::uint8_t> p) {
        // The payload is forwarded only when the reply checked out; otherwise the callback gets an
        // empty vector. The channel travels in the request's value field.
        callback(transfer_ok && reply_ok, channel, reply_ok ? std::move(p) : std::vector<std::uint8_t>{});
    };
    return send(ctx, device, timeout, code, channel, 0, std::move(completion));
}

bool ok_request(std::uint8_t code, std::uint16_t value, context_ptr ctx, device_ptr device, ms timeout,
                std::function<void(bool)> callback) {
    auto completion = [callback = std::move(callback)](bool transfer_ok, bool reply_ok, std::vector<std::uint8_t>) {
        callback(transfer_ok && reply_ok);
    };
    return send(ctx, device, timeout, code, value, 0, std::move(completion));
}
} // namespace

bool calibration(context_ptr ctx, device_ptr device, ms timeout, std::uint8_t channel,
                 std::function<void(bool ok, std::uint8_t channel, std::vector<std::uint8_t> bytes)> callback) {
    return bytes_request(calibration_code, std::move(ctx), std::move(device), timeout, channel, std::move(callback));
}

bool raw(context_ptr ctx, device_ptr device, ms timeout, std::uint8_t channel,
         std::function<void(bool ok, std::uint8_t channel, std::vector<std::uint8_t> bytes)> callback) {
    return bytes_request(raw_code, std::move(ctx), std::move(device), timeout, channel, std::move(callback));
}

bool user_calibration(
    context_ptr ctx, device_ptr device, ms timeout, std::uint8_t channel,
    std::function<void(bool transfer_ok, bool valid, std::uint8_t channel, ostrel::protocol::points points)> callback) {
    auto completion = [channel, callback = std::move(callback)](bool transfer_ok, bool reply_ok,
                                                                std::vector<std::uint8_t> p) {
        if (!transfer_ok) {
            // If the transfer itself failed, the callback gets three zero points and valid is
            // false.
            ostrel::protocol::points zeros{point{0, 0}, point{0, 0}, point{0, 0}};
            callback(false, false, channel, zeros);
            return;
        }
        ostrel::protocol::points set;
        if (!reply_ok || !ostrel::protocol::points_from_bytes(p, set)) {
            // If the reply was bad or could not be parsed, every point that set holds is
            // invalidated. The callback then gets transfer_ok true and valid false.
            for (auto& pt : set) {
                pt.invalidate();
            }
            callback(true, false, channel, set);
            return;
        }
        callback(true, true, channel, set);
    };
    return send(ctx, device, timeout, user_calibration_code, channel, 0, std::move(completion));
}

bool get_zel470_asc(context_ptr ctx, device_ptr device, ms timeout,
                    std::function<void(bool ok, bool enabled)> callback) {
    auto completion = [callback = std::move(callback)](bool transfer_ok, bool reply_ok, std::vector<std::uint8_t> p) {
        // A reply counts only when its payload is exactly one byte. Any nonzero byte means
        // enabled, and ok then follows transfer_ok alone.
        if (reply_ok && p.size() == 1) {
            callback(transfer_ok, p[0] != 0);
        } else {
            callback(false, false);
        }
    };
    return send(ctx, device, timeout, get_zel470_asc_code, 0, 0, std::move(completion));
}

bool set_zel470_asc(context_ptr ctx, device_ptr device, ms timeout, bool enabled,
                    std::function<void(bool ok, bool enabled)> callback) {
    auto completion = [enabled, callback = std::move(callback)](bool transfer_ok, bool reply_ok,
                                                                std::vector<std::uint8_t>) {
        callback(transfer_ok && reply_ok, enabled);
    };
    return send(ctx, device, timeout, set_zel470_asc_code, enabled ? 1 : 0, 0, std::move(completion));
}

bool set_zel470_frc(context_ptr ctx, device_ptr device, ms timeout, int target,
                    std::function<void(bool ok, int target)> callback) {
    auto completion = [target, callback = std::move(callback)](bool transfer_ok, bool reply_ok,
                                                               std::vector<std::uint8_t>) {
        callback(transfer_ok && reply_ok, target);
    };
    // Only the low 16 bits of target are sent. For example, 70000 goes out as 4464 and -1 goes out
    // as 0xFFFF. The callback still receives the original target.
    return send(ctx, device, timeout, set_zel470_frc_code, static_cast<std::uint16_t>(target & 0xFFFF), 0,
                std::move(completion));
}

bool set_protocol_vcp(context_ptr ctx, device_ptr device, ms timeout, std::function<void(bool ok)> callback) {
    return ok_request(set_protocol_code, protocol_vcp, std::move(ctx), std::move(device), timeout, std::move(callback));
}

bool reset(context_ptr ctx, device_ptr device, ms timeout, std::function<void(bool ok)> callback) {
    return ok_request(reset_code, 0, std::move(ctx), std::move(device), timeout, std::move(callback));
}

bool set_legacy_user_calibration(context_ptr ctx, device_ptr device, ms timeout, std::uint8_t channel,
                                 std::uint8_t point_index, double x, double y, std::function<void(bool ok)> callback,
                                 bool log_failures) {
    // When the index is out of range, this returns false without invoking the callback. Failures
    // in this legacy path are logged at debug level, and log_failures also reaches the transfers.
    if (point_index >= max_slot) {
        OSTREL_DEBUG("invalid point index({}) for set_legacy_user_calibration", point_index);
        return false;
    }
    return start_write<16>(legacy_point_write, std::move(ctx), std::move(device), timeout, channel, point_index,
                           make_point_record(x, y), std::move(callback), log_failures);
}

bool set_user_calibration_points(context_ptr ctx, device_ptr device, ms timeout, std::uint8_t channel,
                                 std::uint8_t point_index, double x, double y, std::function<void(bool ok)> callback) {
    if (point_index >= max_slot) {
        OSTREL_WARN("invalid point index({}) for set_user_calibration_points", point_index);
        return false;
    }
    return start_write<16>(point_write, std::move(ctx), std::move(device), timeout, channel, point_index,
                           make_point_record(x, y), std::move(callback), true);
}

bool set_user_calibration_coeffs(context_ptr ctx, device_ptr device, ms timeout, std::uint8_t channel,
                                 std::uint8_t coeff_id, double value, std::function<void(bool ok)> callback) {
    if (coeff_id >= max_slot) {
        OSTREL_WARN("invalid coeff index({}) for set_user_calibration_coeffs", coeff_id);
        return false;
    }
    // The 8-byte record holds a single double, so it is written as 4 words. It is converted to a
    // pointer-to-const to match start_write.
    auto record = std::make_shared<coeff_record>();
    put_double(record->data(), value);
    return start_write<8>(coeff_write, std::move(ctx), std::move(device), timeout, channel, coeff_id,
                          std::shared_ptr<const coeff_record>(std::move(record)), std::move(callback), true);
}

// Divides by ten until the value fits in 16 bits and counts the divisions in factor; the dropped
// digits are lost. For example, 1234567 becomes 123456 and then 12345, with factor 100. Values
// below 65536 keep factor 1.
std::pair<std::uint16_t, std::uint16_t> encode_kz(int value) {
    long scaled = value;
    long factor = 1;
    while (scaled >= 65536) {
        scaled /= 10;
        factor *= 10;
    }
    return {static_cast<std::uint16_t>(scaled), static_cast<std::uint16_t>(factor)};
}

bool set_zel580_kz(context_ptr ctx, device_ptr device, ms timeout, int value,
                   std::function<void(bool ok, int value)> callback) {
    // When the value is out of range, this returns false without invoking the callback.
    if (value < 0 || value > max_kz_value) {
        OSTREL_WARN("invalid kz value({}): it must be between 0 and {}", value, max_kz_value);
        return false;
    }
    // The value request is sent only after the guard request succeeds. Any failure in either step
    // reports false along with the requested value.
    auto guard_step = [ctx, device, timeout, value, callback](bool transfer_ok, bool reply_ok,
                                                              std::vector<std::uint8_t>) {
        if (!transfer_ok || !reply_ok) {
            callback(false, value);
            return;
        }
        const auto [scaled, factor] = encode_kz(value);
        auto value_step = [value, callback](bool t_ok, bool r_ok, std::vector<std::uint8_t>) {
            callback(t_ok && r_ok, value);
        };
        // The scaled value goes in the value field and the power-of-ten factor in the index field.
        if (!send(ctx, device, timeout, set_zel580_kz_code, scaled, factor, std::move(value_step))) {
            callback(false, value);
        }
    };
    return send(ctx, device, timeout, kz_guard_code, kz_guard_value, 0, std::move(guard_step));
}

} // namespace ostrel::protocol::usb::request
