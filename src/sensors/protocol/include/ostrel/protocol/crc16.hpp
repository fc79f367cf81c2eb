#pragma once

// Table-free CRC-16 over a byte sequence; no final XOR is applied.

#include <cstddef>
#include <cstdint>

namespace ostrel::protocol {

struct crc16_parameters {
    std::uint16_t polynomial = 0;
    // Reflected: bits enter at the low end and the polynomial is bit-reversed.
    bool reflected = false;
};

// Polynomial 0x1021, not reflected, initial value 0: CRC-16/XMODEM.
inline constexpr crc16_parameters xmodem_parameters{0x1021, false};

// An empty input gives the initial value.
std::uint16_t crc16(const std::uint8_t* data, std::size_t size, const crc16_parameters& parameters,
                    std::uint16_t initial);

} // namespace ostrel::protocol
