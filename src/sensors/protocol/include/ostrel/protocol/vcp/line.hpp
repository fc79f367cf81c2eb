#pragma once

// The line protocol of devices in virtual-COM-port mode. A device line is
// "type,product id,serial number,message,[value,unit,]...,*CRC" ended by
// "\r\n"; the CRC is CRC-16/XMODEM of everything before the "*", trailing
// comma included, as four hexadecimal digits. Pure functions, no state.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::protocol::vcp {

// What the host sends; every command ends with the line end.
inline constexpr std::string_view line_end = "\r\n";
inline constexpr std::string_view info_command = "INFO\r\n";
inline constexpr std::string_view protocol_usb_command = "PROTOCOL USB\r\n";
inline constexpr std::string_view reset_command = "RESET\r\n";

// A device line longer than this (line end not counted) is dropped rather
// than buffered: a port that never sends "\r\n" must not grow memory.
inline constexpr std::size_t max_line_size = 4096;

// True when the line (without "\r\n") has exactly one "*" between non-empty
// pieces and its four CRC characters match the CRC of the payload.
bool check_integrity(const std::string& line);

// True exactly for 'C' (calibration), 'D' (data) and 'I' (information).
bool is_valid_header(char type);

struct vcp_line {
    std::string type;
    std::string product_id;
    std::string serial_number;
    std::string message;
    // (value, unit) as received, in line order.
    std::vector<std::pair<std::string, std::string>> points;
    std::string crc;

    // Fills every member from a checked line; on false the record is unchanged.
    bool parse(const std::string& line);
};

// Cuts a byte stream into lines at "\r\n". Bytes after the last line end are
// kept for the next feed, so a line may arrive in any number of pieces. NUL
// bytes are removed and empty lines skipped. A line that grows beyond
// max_size is discarded up to its line end.
class line_buffer {
public:
    explicit line_buffer(std::size_t max_size = max_line_size);

    // Appends the complete lines found to lines; returns how many over-long
    // lines were dropped (counted when they cross the limit).
    std::size_t feed(std::string_view bytes, std::vector<std::string>& lines);
    // Forgets a partial line, e.g. when the port is reopened.
    void clear();
    // Bytes held of the current, incomplete line.
    std::size_t pending_size() const { return pending.size(); }

private:
    std::size_t max_size;
    std::string pending;
    bool discarding = false;
};

} // namespace ostrel::protocol::vcp
