#pragma once

// The response side of a hub connection without the socket: it says how many
// bytes the next block of the stream has, takes exactly that many and, once a
// message is complete, hands it over in host byte order. Message sizes follow
// from the code byte, from fields read before and, for the data response, from
// what this connection learnt earlier (successful subscriptions, announced
// devices and the channel count of each serial), which the reader keeps.
// Nothing is ever read beyond the bytes handed in. Used on the connection's
// executor only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/varnholt/payloads.hpp"

namespace ostrel::varnholt::tcp {

struct hello_response {
    responses::hello_payload payload;
    std::string name; // raw bytes, NUL bytes and invalid UTF-8 included
};

// Entry i of every vector describes the i-th listed device; calpoints[i] is
// empty unless the device's flags carry calibration_points_flag.
struct list_response {
    responses::list_payload payload;
    std::vector<responses::list_device_header_block_payload> headers;
    std::vector<std::string> names;
    std::vector<std::vector<responses::list_channel_block_payload>> channels;
    std::vector<std::vector<responses::list_calpoints_payload>> calpoints;
};

// One entry per device that was both subscribed and announced, in the hub's order.
struct data_response {
    responses::data_payload payload;
    std::vector<responses::data_device_block_payload> devices;
    std::vector<std::vector<responses::data_channel_block_payload>> channels;
};

struct device_connect_event {
    responses::device_connect_payload payload;
    responses::device_header_block_payload header;
    std::string name;
    std::vector<responses::device_channel_block_payload> channels;
    std::vector<responses::device_calpoints_payload> calpoints;
};

struct pong_response {};

// A code byte outside 0 to 7: the stream cannot be followed any further.
struct unknown_code {
    std::uint8_t code = 0;
};

using response = std::variant<hello_response, list_response, responses::subscribe_payload,
                              responses::unsubscribe_payload, data_response, device_connect_event,
                              responses::device_disconnect_payload, pong_response, unknown_code>;

class response_reader {
public:
    // Bytes the next call of feed must bring; never 0 (empty blocks are skipped).
    std::size_t wanted() const noexcept { return want; }

    // Takes the next block, exactly wanted() bytes (anything else is refused
    // and nothing changes). Returns the message it completes, if any. After an
    // unknown code the reader waits for a reset.
    std::optional<response> feed(std::span<const std::uint8_t> bytes);

    // Back to the start of a message with no device state (a new connection).
    void reset();

    // Serials this connection subscribed successfully and has not unsubscribed.
    const std::set<std::string>& subscribed() const noexcept { return subscribed_serials; }

private:
    enum class step : std::uint8_t {
        code,
        hello_record,
        hello_name,
        list_count,
        list_header,
        list_name,
        list_channel,
        list_calpoints,
        subscribe,
        unsubscribe,
        data_word,
        data_device,
        data_channels,
        connect_word,
        connect_header,
        connect_name,
        connect_channel,
        connect_calpoints,
        disconnect,
        failed,
    };

    std::optional<response> on_code(std::uint8_t code);
    std::optional<response> next_list_device();
    std::optional<response> next_list_channel();
    std::optional<response> next_data_device();
    std::optional<response> next_connect_channel();
    std::optional<response> finish();
    void expect(step next, std::size_t size) noexcept;

    step at = step::code;
    std::size_t want = 1;
    std::size_t left = 0;          // devices (list, data) still to come
    std::size_t channels_left = 0; // channel entries of the current device
    response current;              // the message being read

    std::map<std::string, std::uint8_t> counts;
    std::set<std::string> subscribed_serials;
    std::set<std::string> announced_serials;
};

} // namespace ostrel::varnholt::tcp
