// Bytes as a serial port delivers them: the first byte picks the size of the
// reads, the rest is cut into lines and every line checked and parsed. The
// lines must not depend on how the bytes were cut, none may be empty, hold a
// NUL or exceed the cap, and nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/protocol/vcp/line.hpp"

namespace vcp = ostrel::protocol::vcp;

namespace {

// Small, so that inputs of a few hundred bytes reach the over-long path.
constexpr std::size_t cap = 64;

void check_line(const std::string& line) {
    if (line.empty() || line.size() > cap || line.find('\0') != std::string::npos) {
        std::abort();
    }
    vcp::vcp_line parsed;
    if (parsed.parse(line) && !vcp::check_integrity(line)) {
        std::abort();
    }
    (void)vcp::is_valid_header(line.front());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t step = data[0] % 32 + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    vcp::line_buffer whole(cap);
    std::vector<std::string> lines;
    const auto dropped = whole.feed(bytes, lines);

    vcp::line_buffer pieces(cap);
    std::vector<std::string> piece_lines;
    std::size_t piece_dropped = 0;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        piece_dropped += pieces.feed(bytes.substr(at, step), piece_lines);
    }
    if (lines != piece_lines || dropped != piece_dropped || whole.pending_size() != pieces.pending_size() ||
        whole.pending_size() > cap + 1) {
        std::abort();
    }
    for (const auto& line : lines) {
        check_line(line);
    }

    // The whole input as one line as well, for long and odd lines.
    vcp::vcp_line any;
    (void)any.parse(std::string(bytes));
    return 0;
}
