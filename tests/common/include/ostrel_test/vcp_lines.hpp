#pragma once

// Lines as a device writes them: payload, "*", the CRC in four upper-case
// hexadecimal digits.

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "ostrel/protocol/crc16.hpp"

namespace vcptest {

inline std::string crc_text(const std::string& payload) {
    const auto crc = ostrel::protocol::crc16(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
                                             ostrel::protocol::xmodem_parameters, 0);
    return fmt::format("{:04X}", crc);
}

// Without the line end, as the client hands lines to the parser.
inline std::string checked(const std::string& payload) { return payload + "*" + crc_text(payload); }

// With the line end, as it travels on the wire.
inline std::string wire(const std::string& payload) { return checked(payload) + "\r\n"; }

} // namespace vcptest
