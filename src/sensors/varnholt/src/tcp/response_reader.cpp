/*
 * Decodes a byte stream of hub responses into whole response messages, one fixed-size piece per
 * feed call. The caller reads exactly `want` bytes and passes them to feed. Each step stores its
 * piece in `current`, then uses expect to set the next step and size. finish returns the built
 * message and goes back to expecting a one-byte code. Across messages the reader keeps channel
 * counts per serial, plus the subscribed and announced serials. List and connect messages fill
 * these in, and data messages use them, because data responses carry neither a device count nor a
 * channel count.
 */
#include "ostrel/varnholt/tcp/response_reader.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "ostrel/varnholt/utils.hpp"

namespace ostrel::varnholt::tcp {

namespace {

// Data and device-connect responses begin with an 8-byte word after the code byte, read before any
// per-device blocks.
constexpr std::size_t word_size = 8;
constexpr std::size_t header_block_size = sizeof(responses::device_header_block_payload);
constexpr std::size_t channel_block_size = sizeof(responses::device_channel_block_payload);
constexpr std::size_t calpoints_block_size = sizeof(responses::device_calpoints_payload);
constexpr std::size_t data_channel_block_size = sizeof(responses::data_channel_block_payload);

// Copies bytes into record from offset on: the code byte of a response
// record is set already and not part of what is read.
template <typename Record>
void fill(Record& record, std::span<const std::uint8_t> bytes, std::size_t offset = 0) {
    // memcpy into the record is only defined for trivially copyable types, so any other payload
    // type fails to compile here.
    static_assert(std::is_trivially_copyable_v<Record>);
    // Reads sizeof(Record) - offset bytes, so bytes must hold at least that many; on_code sizes
    // the fixed records with the same "- 1" for the code byte already in place.
    std::memcpy(reinterpret_cast<unsigned char*>(&record) + offset, bytes.data(), sizeof(Record) - offset);
}

// Builds a record from the front of bytes with no offset, for blocks that carry no code byte.
template <typename Record>
Record load(std::span<const std::uint8_t> bytes) {
    Record record;
    fill(record, bytes);
    return record;
}

// Copies the bytes verbatim, so a NUL inside the span stays in the string.
std::string text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

} // namespace

// Every step change goes through here, so the step and the exact byte count of the next feed call
// always change together.
void response_reader::expect(step next, std::size_t size) noexcept {
    at = next;
    want = size;
}

// Unlike finish, this drops what was learned about devices: channel counts and subscribed and
// announced serials. It is also the only way out of step::failed.
void response_reader::reset() {
    expect(step::code, 1);
    left = 0;
    channels_left = 0;
    current = pong_response{};
    counts.clear();
    subscribed_serials.clear();
    announced_serials.clear();
}

// Only the message is handed back, with a pong left in current; counts and serial sets carry over
// to the next message.
std::optional<response> response_reader::finish() {
    expect(step::code, 1);
    return std::exchange(current, pong_response{});
}

// The first byte picks the message type and how many bytes follow. For fixed records the code byte
// already sits in the record, so one less is read: a 12-byte record asks for 11.
std::optional<response> response_reader::on_code(std::uint8_t code) {
    switch (code) {
    case response_code::hello:
        current = hello_response{};
        expect(step::hello_record, sizeof(responses::hello_payload) - 1);
        return std::nullopt;
    case response_code::list:
        current = list_response{};
        expect(step::list_count, sizeof(responses::list_payload) - 1);
        return std::nullopt;
    case response_code::subscribe:
        current = responses::subscribe_payload{};
        expect(step::subscribe, sizeof(responses::subscribe_payload) - 1);
        return std::nullopt;
    case response_code::unsubscribe:
        current = responses::unsubscribe_payload{};
        expect(step::unsubscribe, sizeof(responses::unsubscribe_payload) - 1);
        return std::nullopt;
    case response_code::data:
        current = data_response{};
        expect(step::data_word, word_size);
        return std::nullopt;
    case response_code::device_connect:
        current = device_connect_event{};
        expect(step::connect_word, word_size);
        return std::nullopt;
    case response_code::device_disconnect:
        current = responses::device_disconnect_payload{};
        expect(step::disconnect, sizeof(responses::device_disconnect_payload) - 1);
        return std::nullopt;
    // A pong has no body and is complete on its code alone.
    case response_code::pong: current = pong_response{}; return finish();
    default:
        // Without a length on the wire the next message cannot be found.
        expect(step::failed, 1);
        return unknown_code{code};
    }
}

// left counts the devices still to come; at zero the list is complete. The count comes from one
// byte, so a list holds at most 255 devices.
std::optional<response> response_reader::next_list_device() {
    if (left == 0) {
        return finish();
    }
    --left;
    expect(step::list_header, header_block_size);
    return std::nullopt;
}

// One channel block per channel; once a device's channels are done, the next device header
// follows.
std::optional<response> response_reader::next_list_channel() {
    if (channels_left == 0) {
        return next_list_device();
    }
    expect(step::list_channel, channel_block_size);
    return std::nullopt;
}

// Data responses carry no device count; left was derived in the data_word step.
std::optional<response> response_reader::next_data_device() {
    if (left == 0) {
        return finish();
    }
    --left;
    expect(step::data_device, sizeof(responses::data_device_block_payload));
    return std::nullopt;
}

// A connect event has a single device, so no channels left means the event is done.
std::optional<response> response_reader::next_connect_channel() {
    if (channels_left == 0) {
        return finish();
    }
    expect(step::connect_channel, channel_block_size);
    return std::nullopt;
}

// A call whose size differs from want, or any call after a failure, is ignored: it returns nothing
// and the step stays unchanged. A response comes back only when a message completes or an unknown
// code is met.
std::optional<response> response_reader::feed(std::span<const std::uint8_t> bytes) {
    if (at == step::failed || bytes.size() != want) {
        return std::nullopt;
    }
    switch (at) {
    case step::code: return on_code(bytes[0]);

    case step::hello_record: {
        auto& message = std::get<hello_response>(current);
        fill(message.payload, bytes, 1);
        // A zero-length name would ask for an empty read, so the message ends here instead.
        if (message.payload.name_len == 0) {
            return finish();
        }
        expect(step::hello_name, message.payload.name_len);
        return std::nullopt;
    }
    case step::hello_name: std::get<hello_response>(current).name = text(bytes); return finish();

    case step::list_count:
        // The count byte serves both as the device counter and as the stored device_count.
        left = bytes[0];
        std::get<list_response>(current).payload.device_count = bytes[0];
        return next_list_device();
    case step::list_header: {
        auto& message = std::get<list_response>(current);
        const auto& header = message.headers.emplace_back(
            swap_bytes(load<responses::list_device_header_block_payload>(bytes)));
        // The channel count is remembered per serial so that later data responses know how many
        // channel blocks each device sends.
        counts[utils::from_fixed_serial(header.serial)] = header.channel_count;
        // An empty channel list and calpoint list per device keep these vectors index-aligned with
        // headers, so back() below always means the current device.
        message.channels.emplace_back();
        message.calpoints.emplace_back();
        channels_left = header.channel_count;
        if (header.name_len != 0) {
            expect(step::list_name, header.name_len);
            return std::nullopt;
        }
        // An empty name is pushed when none follows, keeping names aligned with headers.
        message.names.emplace_back();
        return next_list_channel();
    }
    case step::list_name: std::get<list_response>(current).names.push_back(text(bytes)); return next_list_channel();
    case step::list_channel: {
        auto& message = std::get<list_response>(current);
        message.channels.back().push_back(swap_bytes(load<responses::list_channel_block_payload>(bytes)));
        // With the flag set, each channel block is followed by one calpoints block, and the
        // channel is counted off only after that block.
        if (has_flag(message.headers.back().flags, calibration_points_flag)) {
            expect(step::list_calpoints, calpoints_block_size);
            return std::nullopt;
        }
        --channels_left;
        return next_list_channel();
    }
    case step::list_calpoints:
        std::get<list_response>(current).calpoints.back().push_back(
            swap_bytes(load<responses::list_calpoints_payload>(bytes)));
        --channels_left;
        return next_list_channel();

    case step::subscribe: {
        auto& payload = std::get<responses::subscribe_payload>(current);
        fill(payload, bytes, 1);
        if (payload.error == 0) {
            // Only successful subscriptions count toward the devices expected in data responses;
            // unsubscribe likewise removes a serial only on success.
            subscribed_serials.insert(utils::from_fixed_serial(payload.serial));
        }
        return finish();
    }
    case step::unsubscribe: {
        auto& payload = std::get<responses::unsubscribe_payload>(current);
        fill(payload, bytes, 1);
        if (payload.error == 0) {
            subscribed_serials.erase(utils::from_fixed_serial(payload.serial));
        }
        return finish();
    }

    case step::data_word: {
        auto& message = std::get<data_response>(current);
        fill(message.payload, bytes, 1);
        message.payload = swap_bytes(message.payload);
        // The hub sends a block for every device this connection both
        // subscribed and saw announced; nothing on the wire says how many.
        left = static_cast<std::size_t>(std::count_if(subscribed_serials.begin(), subscribed_serials.end(),
                                                      [&](const auto& s) { return announced_serials.contains(s); }));
        // With subscribed {A, B, C} and announced {B, C, D}, left is 2: two device blocks are
        // read, and devices and channels each get two entries.
        message.devices.reserve(left);
        message.channels.reserve(left);
        return next_data_device();
    }
    case step::data_device: {
        auto& message = std::get<data_response>(current);
        const auto& device = message.devices.emplace_back(load<responses::data_device_block_payload>(bytes));
        const auto found = counts.find(utils::from_fixed_serial(device.serial));
        // A device whose channel count is unknown is read as having none. It gets an empty channel
        // list, which keeps channels aligned with devices.
        const std::size_t channels = found == counts.end() ? 0 : found->second;
        if (channels == 0) {
            message.channels.emplace_back();
            return next_data_device();
        }
        // All channel blocks of one device are read in one call: three channels of S bytes ask for
        // 3·S bytes.
        expect(step::data_channels, channels * data_channel_block_size);
        return std::nullopt;
    }
    case step::data_channels: {
        // data_device set the byte count to a whole number of blocks, so this division leaves no
        // remainder.
        std::vector<responses::data_channel_block_payload> blocks(bytes.size() / data_channel_block_size);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            blocks[i] = swap_bytes(
                load<responses::data_channel_block_payload>(bytes.subspan(i * data_channel_block_size)));
        }
        std::get<data_response>(current).channels.push_back(std::move(blocks));
        return next_data_device();
    }

    case step::connect_word: {
        auto& message = std::get<device_connect_event>(current);
        fill(message.payload, bytes, 1);
        message.payload = swap_bytes(message.payload);
        expect(step::connect_header, header_block_size);
        return std::nullopt;
    }
    case step::connect_header: {
        auto& message = std::get<device_connect_event>(current);
        message.header = swap_bytes(load<responses::device_header_block_payload>(bytes));
        const auto serial = utils::from_fixed_serial(message.header.serial);
        // A connect event records the serial as announced; together with a subscription, that
        // makes the device count in data responses.
        counts[serial] = message.header.channel_count;
        announced_serials.insert(serial);
        channels_left = message.header.channel_count;
        if (message.header.name_len != 0) {
            expect(step::connect_name, message.header.name_len);
            return std::nullopt;
        }
        return next_connect_channel();
    }
    case step::connect_name: std::get<device_connect_event>(current).name = text(bytes); return next_connect_channel();
    case step::connect_channel: {
        auto& message = std::get<device_connect_event>(current);
        message.channels.push_back(swap_bytes(load<responses::device_channel_block_payload>(bytes)));
        if (has_flag(message.header.flags, calibration_points_flag)) {
            expect(step::connect_calpoints, calpoints_block_size);
            return std::nullopt;
        }
        --channels_left;
        return next_connect_channel();
    }
    case step::connect_calpoints:
        std::get<device_connect_event>(current).calpoints.push_back(
            swap_bytes(load<responses::device_calpoints_payload>(bytes)));
        --channels_left;
        return next_connect_channel();

    case step::disconnect: {
        auto& payload = std::get<responses::device_disconnect_payload>(current);
        fill(payload, bytes, 1);
        payload = swap_bytes(payload);
        // The device stays subscribed: when it is announced again, data responses carry it again.
        announced_serials.erase(utils::from_fixed_serial(payload.serial));
        return finish();
    }

    // failed is already turned away at the top, so this case only completes the switch.
    case step::failed: break;
    }
    return std::nullopt;
}

} // namespace ostrel::varnholt::tcp
