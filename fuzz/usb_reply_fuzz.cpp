// Replies as a device (or a faulty one) may send them: the reply check, then
// the payload decoders the device client runs on what passes it: the channel
// count and chip ids, the calibration layout with the calibration blocks
// assembled per channel, and the user-calibration points. Nothing outside a
// buffer may be read, and assembled calibration bytes always have the size
// the layout asks for.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "ostrel/protocol/conversion/conversion.hpp"
#include "ostrel/protocol/point.hpp"
#include "ostrel/protocol/usb/requests.hpp"

namespace protocol = ostrel::protocol;
namespace request = ostrel::protocol::usb::request;

namespace {

// What the transfer callback hands on: the bytes between code and check byte.
std::vector<std::uint8_t> payload_of(std::uint8_t code, const std::vector<std::uint8_t>& reply) {
    if (!request::check_reply(code, reply)) {
        return {};
    }
    if (reply.size() < 2) {
        std::abort();
    }
    return {reply.begin() + 1, reply.end() - 1};
}

// A reply that passes the check, carrying the given payload.
std::vector<std::uint8_t> framed(std::uint8_t code, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> reply{code};
    reply.insert(reply.end(), payload.begin(), payload.end());
    std::uint8_t check = 0;
    for (const auto byte : reply) {
        check ^= byte;
    }
    reply.push_back(check);
    return reply;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto code = input.ConsumeIntegral<std::uint8_t>();
    const auto raw_reply = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 80));
    (void)payload_of(code, raw_reply);

    // Chip ids as the device reports them, one reply per channel.
    std::vector<std::uint16_t> chip_ids;
    const auto channels = input.ConsumeIntegralInRange<std::size_t>(0, 12);
    for (std::size_t i = 0; i < channels; ++i) {
        const auto payload = payload_of(0x03, framed(0x03, input.ConsumeBytes<std::uint8_t>(1)));
        chip_ids.push_back(payload.empty() ? 0 : payload[0]);
    }
    const bool simple = input.ConsumeBool() || protocol::has_simple_calibration(chip_ids);
    const auto layout = protocol::make_channel_calibration_layout(chip_ids, simple);
    if (layout.size() != chip_ids.size()) {
        std::abort();
    }
    const auto block_count = protocol::calibration_block_count(layout);
    std::vector<std::vector<std::uint8_t>> blocks;
    for (std::size_t i = 0; i < block_count && input.remaining_bytes() > 0; ++i) {
        blocks.push_back(
            payload_of(request::calibration_code,
                       framed(request::calibration_code,
                              input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64)))));
    }
    for (const auto& record : layout) {
        std::vector<std::uint8_t> bytes;
        const bool ok = protocol::assemble_channel_calibration(bytes, record, blocks);
        if (ok && bytes.size() != std::size_t{record.block_count} * record.block_size) {
            std::abort();
        }
        if (!ok && !bytes.empty()) {
            std::abort();
        }
    }

    protocol::points set;
    const auto points = payload_of(request::user_calibration_code,
                                   framed(request::user_calibration_code, input.ConsumeRemainingBytes<std::uint8_t>()));
    (void)protocol::points_from_bytes(points, set);
    return 0;
}
