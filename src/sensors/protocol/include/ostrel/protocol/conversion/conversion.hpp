#pragma once

// Raw sensor bytes to a quantity, by chip identifier, and the layout of the
// factory calibration blocks that some chips need.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostrel/protocol/quantity.hpp"

namespace ostrel::protocol {

// Converts one channel's raw payload (and its factory calibration bytes, for
// the chips that need them) into a quantity in the chip's native unit.
// True when `out` holds a measured value. False either when the chip id has no
// converter (`out` untouched, nothing logged) or when the converter refused its
// input (`out` is then an error quantity in the chip's unit).
bool convert_raw_value(quantity& out, std::uint16_t chip_id, const std::uint8_t* raw, std::uint8_t raw_size,
                       const std::uint8_t* cal, std::uint8_t cal_size);

#pragma pack(push, 1)
// Where a channel's calibration bytes come from: blocks first_block ..
// first_block + block_count - 1, each block_size bytes, concatenated. Channels
// with the same first_block_id share the same blocks.
struct channel_calibration_layout {
    std::uint16_t chip_id = 0;
    std::uint8_t block_count = 0;
    std::uint8_t block_size = 0;
    std::uint8_t first_block = 0;
    std::uint8_t first_block_id = 0;

    friend bool operator==(const channel_calibration_layout&, const channel_calibration_layout&) = default;
};
#pragma pack(pop)
static_assert(sizeof(channel_calibration_layout) == 6);

// One record per chip id, in order. With `simple` set every record is zero.
std::vector<channel_calibration_layout> make_channel_calibration_layout(const std::vector<std::uint16_t>& chip_ids,
                                                                        bool simple);

// True when the first chip id is 106 (CO2 concentration): such devices hand
// out each factor channel's calibration bytes as one reply.
bool has_simple_calibration(const std::vector<std::uint16_t>& chip_ids);

// The channels that receive calibration bytes in the simple scheme.
bool is_simple_calibration_channel(std::uint16_t chip_id);

// Number of distinct blocks the layout refers to: blocks 0 .. N-1 are fetched.
std::size_t calibration_block_count(const std::vector<channel_calibration_layout>& layout);

// Builds one channel's calibration bytes from the fetched blocks (block i at
// index i). Every block the channel needs must be there and be exactly
// block_size bytes long; otherwise `out` is left empty (so the channel's
// converter refuses the reading) and the result is false. Nothing outside
// either buffer is read or written. A channel without blocks gets an empty
// `out` and true.
bool assemble_channel_calibration(std::vector<std::uint8_t>& out, const channel_calibration_layout& record,
                                  const std::vector<std::vector<std::uint8_t>>& blocks);

} // namespace ostrel::protocol
