/*
 * Checks the VCP serial-line helpers, from the CRC up to line splitting. crc16 is tested against
 * standard check values. check_integrity is tested on each way the star-separated CRC suffix can
 * be malformed, and is_valid_header on the letters it accepts. vcp_line::parse is tested on field
 * splitting and on leaving the object unchanged after a failure, and line_buffer on joining reads
 * into CR LF-ended lines under a 16-byte cap. Table rows run under SCOPED_TRACE, each with its own
 * log_capture, so a failure names its row and log lines from one row never show up in another.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel_test/vcp_lines.hpp"
#include "ostrel/protocol/crc16.hpp"
#include "ostrel/protocol/vcp/line.hpp"
#include "ostrel_test/log_capture.hpp"

namespace vcptest {
namespace {

using ostrel::protocol::crc16;
using ostrel::protocol::crc16_parameters;
namespace vcp = ostrel::protocol::vcp;

// Runs crc16 over the string's own byte count with a start value of 0, so embedded bytes such as
// \x01 are included.
std::uint16_t crc_of(const std::string& text, crc16_parameters parameters) {
    return crc16(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), parameters, 0);
}

TEST(crc16, reference_values) {
    // "123456789" with the XMODEM parameters must give 0x31C3, the standard CRC-16/XMODEM check
    // value.
    EXPECT_EQ(crc_of("123456789", ostrel::protocol::xmodem_parameters), 0x31C3);
    // The reflected form of the same polynomial is CRC-16/KERMIT.
    EXPECT_EQ(crc_of("123456789", {0x1021, true}), 0x2189);
    // With no bytes the start value comes back unchanged, 0xBEEF in and 0xBEEF out, and a null
    // pointer is accepted when the length is 0.
    EXPECT_EQ(crc16(nullptr, 0, ostrel::protocol::xmodem_parameters, 0xBEEF), 0xBEEF);
}

TEST(vcp_line, check_integrity_table) {
    const std::string payload = "I,VCP-ZEL100,E1234,ready,";
    // The four CRC characters that check_integrity accepts after the star for this payload; every
    // variant in the rows below is built from this one value.
    const auto crc = crc_text(payload);
    // A lower-case copy, used to show that the hex digits are read without regard to case.
    std::string lower = crc;
    for (auto& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    struct row {
        std::string name;
        std::string line;
        bool ok;
        std::string log; // "<level>|<text>" of the only expected line, empty for none
    };
    // The CRC covers everything before the star, including the last comma, and exactly four hex
    // characters must follow it. Repeated stars act as one separator. Only a wrong CRC value or an
    // unparsable one is logged; shape errors such as a missing or second separator return false
    // silently.
    const std::vector<row> rows = {
        {"valid", payload + "*" + crc, true, ""},
        {"lower-case digits", payload + "*" + lower, true, ""},
        {"adjacent stars count as one", payload + "**" + crc, true, ""},
        {"CRC without the trailing comma", payload + "*" + crc_text("I,VCP-ZEL100,E1234,ready"), false,
         "warning|crc control(" + crc_text("I,VCP-ZEL100,E1234,ready") + ") is different than crc computed(" + crc +
             ")"},
        {"three CRC characters", payload + "*" + crc.substr(1), false, ""},
        {"five CRC characters", payload + "*" + crc + "0", false, ""},
        {"nothing after the star", payload + "*", false, ""},
        {"starts with the star", "*" + crc, false, ""},
        {"no star", payload + crc, false, ""},
        {"two separators", payload + "*x*" + crc, false, ""},
        {"no hexadecimal digit", payload + "*zzzz", false,
         "error|invalid argument to std::stoi(zzzz) with error(invalid stoi argument)"},
        {"stray byte in the payload",
         "I,VCP-ZEL100,E1234,re\x01"
         "dy,*" +
             crc,
         false,
         "warning|crc control(" + crc + ") is different than crc computed(" +
             crc_text("I,VCP-ZEL100,E1234,re\x01"
                      "dy,") +
             ")"},
        {"empty", "", false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ostrel_test::log_capture capture;
        EXPECT_EQ(vcp::check_integrity(r.line), r.ok);
        const auto logged = capture.entries();
        // An empty expectation means nothing at all was logged, not merely no warning.
        if (r.log.empty()) {
            EXPECT_TRUE(logged.empty());
        } else {
            EXPECT_EQ(logged, std::vector<std::string>{r.log});
        }
    }
}

TEST(vcp_line, header_letters) {
    for (const char c : std::string("CDI")) {
        EXPECT_TRUE(vcp::is_valid_header(c)) << c;
    }
    // Built with an explicit length of 9 so the trailing NUL is one of the tested characters; the
    // const char* constructor would stop before it.
    for (const char c : std::string("cdiXE,* \0", 9)) {
        EXPECT_FALSE(vcp::is_valid_header(c)) << static_cast<int>(c);
    }
}

TEST(vcp_line, parse_valid_lines) {
    using points = std::vector<std::pair<std::string, std::string>>;
    struct row {
        std::string payload;
        std::string type, product, serial, message;
        points pts;
    };
    // parse splits on commas without trimming. The first four fields are type, product id, serial
    // number and message, and each further pair is a value and its unit. Four empty fields
    // (",,,,") still parse, an empty unit stays "", and surrounding spaces stay in the fields.
    const std::vector<row> rows = {
        {"I,VCP-ZEL100,E1234,,", "I", "VCP-ZEL100", "E1234", "", {}},
        {"I,VCP-ZEL100,E1234,Protocol set,", "I", "VCP-ZEL100", "E1234", "Protocol set", {}},
        {"D,VCP-ZEL100,E1234,ok,21.5,C,45.2,%RH,", "D", "VCP-ZEL100", "E1234", "ok", {{"21.5", "C"}, {"45.2", "%RH"}}},
        {"C,VCP-ZEL200,123,cal,1.0,,", "C", "VCP-ZEL200", "123", "cal", {{"1.0", ""}}},
        {",,,,", "", "", "", "", {}},
        {"D, a ,b ,c , 1 , u ,", "D", " a ", "b ", "c ", {{" 1 ", " u "}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.payload);
        vcp::vcp_line line;
        ASSERT_TRUE(line.parse(checked(r.payload)));
        EXPECT_EQ(line.type, r.type);
        EXPECT_EQ(line.product_id, r.product);
        EXPECT_EQ(line.serial_number, r.serial);
        EXPECT_EQ(line.message, r.message);
        EXPECT_EQ(line.points, r.pts);
        // The crc field holds crc_text of the payload that the line was built from.
        EXPECT_EQ(line.crc, crc_text(r.payload));
    }
}

TEST(vcp_line, parse_replaces_points_and_a_failure_changes_nothing) {
    vcp::vcp_line line;
    // A second successful parse replaces the three earlier points with its two instead of
    // appending to them.
    ASSERT_TRUE(line.parse(checked("D,P,1,m,1,a,2,b,3,c,")));
    ASSERT_EQ(line.points.size(), 3U);
    ASSERT_TRUE(line.parse(checked("D,Q,2,n,4,d,5,e,")));
    EXPECT_EQ(line.points, (std::vector<std::pair<std::string, std::string>>{{"4", "d"}, {"5", "e"}}));

    // Snapshot taken after the two successful parses. Every failure below must leave each field
    // equal to it, so a line rejected partway through must not have written any field.
    const auto before = line;
    struct row {
        std::string line;
        std::string warning;
    };
    // Three fields are too few, and after the four leading fields an odd count leaves a value
    // without its unit. A wrong CRC or a line with no separator is reported as an invalid line.
    const std::vector<row> failures = {
        {checked("D,P,1,"), "not enough data parts in vcp line(" + checked("D,P,1,") + ")"},
        {checked("D,P,1,m,7,"),
         "points need to have value and unit for each point in vcp line(" + checked("D,P,1,m,7,") + ")"},
        {"D,P,1,m,7,u,*0000", "invalid vcp line(D,P,1,m,7,u,*0000): skipping..."},
        {"garbage", "invalid vcp line(garbage): skipping..."},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.line);
        ostrel_test::log_capture capture;
        EXPECT_FALSE(line.parse(f.line));
        EXPECT_TRUE(capture.contains(f.warning));
        EXPECT_EQ(line.type, before.type);
        EXPECT_EQ(line.product_id, before.product_id);
        EXPECT_EQ(line.serial_number, before.serial_number);
        EXPECT_EQ(line.message, before.message);
        EXPECT_EQ(line.points, before.points);
        EXPECT_EQ(line.crc, before.crc);
    }
}

TEST(line_buffer, splits_carries_and_caps) {
    struct row {
        std::string name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        std::size_t dropped;
        std::size_t pending; // bytes held after the last chunk
    };
    // 20 bytes, which is over the 16-byte cap the buffer is given below.
    const std::string big(20, 'x');
    // Lines end only at CR LF, even when the pair is split across reads, while a lone CR or LF
    // stays inside the line. NUL bytes are dropped, so "a\0b\r\0\n" yields "ab". A line longer
    // than 16 bytes is discarded through its line end and counted once. Its bytes are not held, so
    // 40 bytes with no line end leave 0 pending.
    const std::vector<row> rows = {
        {"one line", {"abc\r\n"}, {"abc"}, 0, 0},
        {"several lines in one read", {"a\r\nb\r\nc\r\n"}, {"a", "b", "c"}, 0, 0},
        {"a line over three reads", {"ab", "cd", "ef\r\n"}, {"abcdef"}, 0, 0},
        {"line end split between reads", {"abc\r", "\ndef\r\n"}, {"abc", "def"}, 0, 0},
        {"remainder waits for its end", {"abc\r\nde"}, {"abc"}, 0, 2},
        {"empty lines skipped", {"\r\n\r\nabc\r\n\r\n"}, {"abc"}, 0, 0},
        {"lone CR and LF stay in the line", {"a\rb\nc\r\n"}, {"a\rb\nc"}, 0, 0},
        {"NUL bytes removed", {std::string("a\0b\r\0\n", 6)}, {"ab"}, 0, 0},
        {"at the limit kept", {std::string(16, 'y') + "\r\n"}, {std::string(16, 'y')}, 0, 0},
        {"over the limit dropped, next line kept", {big, big, "\r\nok\r\n"}, {"ok"}, 1, 0},
        {"over-long line held at most one byte", {big + big}, {}, 1, 0},
        {"dropped line ending in a split line end", {big + "\r", "\nok\r\n"}, {"ok"}, 1, 0},
        {"two over-long lines", {big + "\r\n" + big + "\r\n"}, {}, 2, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // 16 is the longest line kept: the "at the limit" row passes exactly 16 bytes, and the
        // 20-byte rows are dropped.
        vcp::line_buffer buffer(16);
        std::vector<std::string> lines;
        std::size_t dropped = 0;
        for (const auto& chunk : r.chunks) {
            // feed appends each finished line to lines and returns a count of dropped lines,
            // summed here over all chunks.
            dropped += buffer.feed(chunk, lines);
        }
        EXPECT_EQ(lines, r.lines);
        EXPECT_EQ(dropped, r.dropped);
        EXPECT_EQ(buffer.pending_size(), r.pending);
    }
}

} // namespace
} // namespace vcptest
