/*
 * Computes a 16-bit CRC one bit at a time in either bit order, with the polynomial, the reflection
 * flag and the starting value supplied by the caller. Nothing is applied to the register after the
 * last byte, so the result is the register as it stands.
 */
#include "ostrel/protocol/crc16.hpp"

namespace ostrel::protocol {

namespace {

// Mirrors all 16 bits, so 0x8005 becomes 0xA001.
std::uint16_t reverse_bits(std::uint16_t value) {
    std::uint16_t result = 0;
    for (int bit = 0; bit < 16; ++bit) {
        result = static_cast<std::uint16_t>((result << 1) | ((value >> bit) & 1U));
    }
    return result;
}

} // namespace

std::uint16_t crc16(const std::uint8_t* data, std::size_t size, const crc16_parameters& parameters,
                    std::uint16_t initial) {
    std::uint32_t crc = initial;
    // The reflected form feeds each byte into the low bits and shifts right, so it needs the
    // mirrored polynomial.
    if (parameters.reflected) {
        const std::uint32_t polynomial = reverse_bits(parameters.polynomial);
        for (std::size_t i = 0; i < size; ++i) {
            crc ^= data[i];
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1U) != 0 ? (crc >> 1) ^ polynomial : crc >> 1;
            }
        }
    } else {
        for (std::size_t i = 0; i < size; ++i) {
            crc ^= static_cast<std::uint32_t>(data[i]) << 8;
            for (int bit = 0; bit < 8; ++bit) {
                // crc is held in 32 bits, so each left shift is masked back down to 16.
                crc = (crc & 0x8000U) != 0 ? ((crc << 1) ^ parameters.polynomial) & 0xFFFFU : (crc << 1) & 0xFFFFU;
            }
        }
    }
    return static_cast<std::uint16_t>(crc);
}

} // namespace ostrel::protocol
