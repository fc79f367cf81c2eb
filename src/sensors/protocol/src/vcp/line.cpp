/*
 * Reassembles text lines from a byte stream, verifies each line's CRC-16, and splits it into
 * header fields and value/unit points. A line_buffer gathers bytes across feed calls until a CRLF
 * arrives, skips NUL bytes, and discards lines that are longer than its limit. vcp_line::parse
 * then calls check_integrity first. check_integrity compares the four-character hex CRC after the
 * single '*' with a CRC computed over the text before it. Only after that passes does parse read
 * the comma-separated fields. On any rejection it leaves the object's earlier contents as they
 * were.
 */
#include "ostrel/protocol/vcp/line.hpp"

#include <cstdint>
#include <cstdlib>

#include "ostrel/common/log.hpp"
#include "ostrel/common/string.hpp"
#include "ostrel/protocol/crc16.hpp"

namespace ostrel::protocol::vcp {

namespace {

// Exactly four characters, enough for the 16-bit CRC written in hex.
constexpr std::size_t crc_text_size = 4;
// The type, product id, serial number and message fields come before any point.
constexpr std::size_t header_fields = 4;

// Reads the CRC text the way std::stoi(text, nullptr, 16) does (leading
// blanks, a sign and "0x" accepted, trailing characters ignored), but
// without throwing.
bool read_crc(const std::string& text, long& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    value = std::strtol(begin, &end, 16);
    // The only failure is when strtol consumes no digit, which leaves end at begin; "12zz" still
    // reads as 0x12.
    return end != begin;
}

} // namespace

bool check_integrity(const std::string& line) {
    const auto pieces = common::string::split(line, "*", false);
    // A line with no '*' or with two of them is rejected, as is CRC text of any length but four:
    // "C,1,2,3*1A2B" splits into "C,1,2,3" and "1A2B".
    if (pieces.size() != 2 || pieces[1].size() != crc_text_size) {
        return false;
    }
    long received = 0;
    if (!read_crc(pieces[1], received)) {
        OSTREL_ERROR("invalid argument to std::stoi({}) with error({})", pieces[1], "invalid stoi argument");
        return false;
    }
    const auto& payload = pieces[0];
    // The CRC covers only the bytes before the '*', so the separator and the CRC text are not part
    // of it.
    const auto computed = crc16(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
                                xmodem_parameters, 0);
    // Only the low 16 bits are compared. A signed text such as "-001" parses as -1 and becomes
    // 0xFFFF here.
    const auto control = static_cast<std::uint16_t>(static_cast<unsigned long>(received) & 0xFFFFU);
    if (control != computed) {
        OSTREL_WARN("crc control({:04X}) is different than crc computed({:04X})", control, computed);
        return false;
    }
    return true;
}

bool is_valid_header(char type) { return type == 'C' || type == 'D' || type == 'I'; }

// Members are assigned only after every check passes, so a rejected line never leaves a
// half-filled object.
bool vcp_line::parse(const std::string& line) {
    if (!check_integrity(line)) {
        OSTREL_WARN("invalid vcp line({}): skipping...", line);
        return false;
    }
    const auto pieces = common::string::split(line, ",*", false);
    const auto fields = common::string::split(pieces.front(), ",", true);
    if (fields.size() < header_fields) {
        OSTREL_WARN("not enough data parts in vcp line({})", line);
        return false;
    }
    // After the four header fields, every point takes two fields, a value and a unit; 8 fields
    // give 2 points, while 7 are refused.
    if (fields.size() % 2 != 0) {
        OSTREL_WARN("points need to have value and unit for each point in vcp line({})", line);
        return false;
    }
    type = fields[0];
    product_id = fields[1];
    serial_number = fields[2];
    message = fields[3];
    // Clears earlier points so that a reused object does not keep points from its previous line.
    points.clear();
    for (std::size_t i = header_fields; i + 1 < fields.size(); i += 2) {
        points.emplace_back(fields[i], fields[i + 1]);
    }
    // The text after the last split piece is stored as crc only once the fields have been
    // accepted.
    crc = pieces.back();
    return true;
}

line_buffer::line_buffer(std::size_t max_size) : max_size(max_size) {}

// Returns how many overlong lines were dropped during this call. pending and discarding persist
// between calls, so a line split across two chunks is joined.
std::size_t line_buffer::feed(std::string_view bytes, std::vector<std::string>& lines) {
    std::size_t dropped = 0;
    for (const char c : bytes) {
        // NUL bytes are skipped entirely and do not count toward the length.
        if (c == '\0') {
            continue;
        }
        // Only CRLF ends a line; a lone '\n' stays as content. Empty lines and lines that were
        // being discarded are not emitted, and the end of a line always leaves discard mode.
        if (c == '\n' && !pending.empty() && pending.back() == '\r') {
            pending.pop_back();
            if (!discarding && !pending.empty()) {
                lines.push_back(std::move(pending));
            }
            // pending was moved from, so it is cleared before it is reused.
            pending.clear();
            discarding = false;
            continue;
        }
        if (discarding) {
            // Only a '\r' that may start the line end is worth keeping.
            pending.assign(c == '\r' ? 1 : 0, '\r');
            continue;
        }
        pending.push_back(c);
        // A trailing '\r' may still turn out to be the line end.
        const auto content = pending.size() - (c == '\r' ? 1 : 0);
        // With max_size 3, "abc\r" still fits (content 3). "abcd" reaches 4, so the line counts
        // once as dropped and the rest of it is ignored until CRLF.
        if (content > max_size) {
            ++dropped;
            discarding = true;
            // This can follow a '\r' too: with "abc\r\r", the first '\r' becomes content (4 > 3),
            // while the second may still end the line.
            pending.assign(c == '\r' ? 1 : 0, '\r');
        }
    }
    return dropped;
}

// Drops any partial line and leaves discard mode; max_size is kept.
void line_buffer::clear() {
    pending.clear();
    discarding = false;
}

} // namespace ostrel::protocol::vcp
