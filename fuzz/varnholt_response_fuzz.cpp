// Bytes as a hub sends them on its TCP connection, handed to the response
// reader block by block in exactly the sizes it asks for, as the client's
// reads do. Every message must come out with the shape its counts promise,
// nothing may be read beyond the input, and nothing may crash.
//
// A longer run by hand: scripts/fuzz.sh varnholt_response -runs=10000000 -jobs=4

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "ostrel/varnholt/tcp/response_reader.hpp"

namespace tcp = ostrel::varnholt::tcp;
namespace vh = ostrel::varnholt;

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

template <typename Header, typename Channels, typename Points>
void check_description(const Header& header, const Channels& channels, const Points& points) {
    require(channels.size() == header.channel_count);
    require(points.size() == (vh::has_flag(header.flags, vh::calibration_points_flag) ? channels.size() : 0));
}

void check(const tcp::response& message, const tcp::response_reader& reader) {
    if (const auto* list = std::get_if<tcp::list_response>(&message)) {
        const std::size_t n = list->payload.device_count;
        require(list->headers.size() == n && list->names.size() == n && list->channels.size() == n &&
                list->calpoints.size() == n);
        for (std::size_t i = 0; i < n; ++i) {
            require(list->names[i].size() == list->headers[i].name_len);
            check_description(list->headers[i], list->channels[i], list->calpoints[i]);
        }
    } else if (const auto* event = std::get_if<tcp::device_connect_event>(&message)) {
        require(event->name.size() == event->header.name_len);
        check_description(event->header, event->channels, event->calpoints);
    } else if (const auto* data = std::get_if<tcp::data_response>(&message)) {
        require(data->devices.size() == data->channels.size());
        require(data->devices.size() <= reader.subscribed().size());
    } else if (const auto* hello = std::get_if<tcp::hello_response>(&message)) {
        require(hello->name.size() == hello->payload.name_len);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tcp::response_reader reader;
    std::span<const std::uint8_t> input(data, size);
    bool failed = false;
    while (true) {
        const std::size_t wanted = reader.wanted();
        require(wanted > 0);
        if (input.size() < wanted) {
            break; // the hub stopped in the middle: the client would wait or see the close
        }
        auto message = reader.feed(input.first(wanted));
        input = input.subspan(wanted);
        if (failed) {
            require(!message); // after an unknown code nothing more is read
        }
        if (message) {
            check(*message, reader);
            failed = std::holds_alternative<tcp::unknown_code>(*message);
        }
    }
    return 0;
}
