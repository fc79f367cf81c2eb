// The wire records, the serial field, the broadcast addresses and the parsing
// of discovery answers: the pure parts of the hub protocol.

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostrel/platform/network.hpp>
#include <ostrel/varnholt/payloads.hpp>
#include <ostrel/varnholt/udp/client.hpp>
#include <ostrel/varnholt/utils.hpp>

#include "ostrel_test/log_capture.hpp"
#include "wire.hpp"

namespace {

namespace vh = ostrel::varnholt;
using namespace varnholt_test;

// The wire bytes are copied raw into the record, and swap_bytes turns them into host order. The
// size check ties the struct size to the wire length, for example 4 bytes for hello.
template <typename Record>
Record from_wire(const bytes& wire) {
    Record record;
    EXPECT_EQ(wire.size(), sizeof record);
    std::memcpy(&record, wire.data(), sizeof record);
    return vh::swap_bytes(record);
}

// Does the reverse: converts to wire order first, then takes the record's raw bytes.
template <typename Record>
bytes to_wire(const Record& record) {
    const auto converted = vh::swap_bytes(record);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&converted);
    return bytes(p, p + sizeof converted);
}

TEST(WireRecords, ConvertBetweenWireAndHostOrder) {
    // The expected bytes show protocol_magic written as 0x28 0x9B, most significant byte first.
    EXPECT_EQ(to_wire(vh::requests::hello_payload{vh::protocol_magic, 1, 1}), (bytes{0x28, 0x9B, 1, 1}));
    // The discovery record is the hello record with a leading code byte, here 0.
    EXPECT_EQ(to_wire(vh::requests::discovery_payload{0, vh::protocol_magic, 1, 1}), (bytes{0, 0x28, 0x9B, 1, 1}));

    // The record is 7 serial bytes, three one-byte fields (the third is the port, 9), flags as 4
    // bytes {0,0,0,0x10} reading 0x10, then channel count 4 and name length 5.
    const auto header = from_wire<vh::responses::device_header_block_payload>(
        cat({serial("ABC"), {1, 2, 9}, {0, 0, 0, 0x10}, {4, 5}}));
    EXPECT_EQ(header.flags, 0x10u);
    EXPECT_EQ(header.device_port, 9);
    EXPECT_EQ(header.channel_count, 4);
    EXPECT_EQ(header.name_len, 5);
    EXPECT_TRUE(vh::has_flag(header.flags, vh::calibration_points_flag));

    // {0x01, 0x05} reads as 0x0105, high byte first.
    EXPECT_EQ(from_wire<vh::responses::list_channel_block_payload>({0x01, 0x05}).channel_type, 0x0105);

    // The value field carries float bits: 0x3F800000 is IEEE 754 1.0f, after a unit byte of 1 and
    // a type byte of 0.
    const auto block = from_wire<vh::responses::data_channel_block_payload>({0x01, 0x00, 0x3F, 0x80, 0x00, 0x00});
    float value;
    const std::uint32_t bits = block.value;
    std::memcpy(&value, &bits, sizeof value);
    EXPECT_EQ(block.unit, 1);
    EXPECT_EQ(block.type, 0);
    EXPECT_EQ(value, 1.0f);

    // 48 bytes of 8-byte fields. x0 gets 0x7FF8 followed by zeros, a double NaN, and byte 15 ends
    // the second field, so y0 reads as the integer 1.
    auto points_wire = bytes(48, 0);
    points_wire[0] = 0x7F;
    points_wire[1] = 0xF8;
    points_wire[15] = 0x01;
    const auto points = from_wire<vh::responses::list_calpoints_payload>(points_wire);
    double x0;
    const std::uint64_t x0_bits = points.x0;
    std::memcpy(&x0, &x0_bits, sizeof x0);
    EXPECT_TRUE(std::isnan(x0));
    EXPECT_EQ(points.y0, 1u);

    const auto left = from_wire<vh::responses::device_disconnect_payload>(
        cat({{6}, be(0x0102030405060708, 8), serial("ABC")}));
    EXPECT_EQ(left.word, 0x0102030405060708u);
    EXPECT_EQ(vh::utils::from_fixed_serial(left.serial), "ABC");
}

// has_flag holds only when every bit of the mask is set, so 0x10 fails against 0x30. An empty mask
// always holds.
TEST(WireRecords, HasFlagNeedsEveryBitOfTheMask) {
    EXPECT_TRUE(vh::has_flag(0x10, 0x10));
    EXPECT_FALSE(vh::has_flag(0x0F, 0x10));
    EXPECT_FALSE(vh::has_flag(0x10, 0x30));
    EXPECT_TRUE(vh::has_flag(0, 0));
    EXPECT_TRUE(vh::has_flag(0xFFFFFFFF, 0));
}

// The field is 7 bytes: shorter serials are padded with NUL, and longer ones are cut without any
// log line, as the empty log after the loop shows.
TEST(SerialField, ConvertsBothWays) {
    ostrel_test::log_capture log;
    const struct {
        std::string serial;
        bytes field;
    } cases[] = {
        {"ABC", {'A', 'B', 'C', 0, 0, 0, 0}},
        {"ABCDEFG", {'A', 'B', 'C', 'D', 'E', 'F', 'G'}},
        {"ABCDEFGHIJ", {'A', 'B', 'C', 'D', 'E', 'F', 'G'}}, // cut silently
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial);
        const auto field = vh::utils::to_fixed_serial(c.serial);
        EXPECT_EQ(bytes(field.begin(), field.end()), c.field);
        EXPECT_EQ(vh::utils::from_fixed_serial(field), c.serial.substr(0, 7));
    }
    EXPECT_TRUE(log.messages().empty());

    // A NUL between characters does not end the serial.
    EXPECT_EQ(vh::utils::from_fixed_serial({'A', 'B', 0, 'C', 'D', 0, 0}), "ABCD");
}

// An empty serial logs one error in each direction, two in all.
TEST(SerialField, EmptySerialIsReportedBothWays) {
    ostrel_test::log_capture log;
    EXPECT_EQ(vh::utils::to_fixed_serial(""), vh::fixed_serial{});
    EXPECT_EQ(vh::utils::from_fixed_serial(vh::fixed_serial{}), "");
    EXPECT_EQ(log.messages("error"), (std::vector<std::string>(2, "serial is empty: consider initializing it...")));
}

class BroadcastAddresses : public testing::Test {
protected:
    // Restores the real address source so later tests see the host's interfaces.
    void TearDown() override { ostrel::platform::set_ipv4_address_source(nullptr); }

    // Installs a source that fills in the given rows and returns ok, then renders each broadcast
    // address as text.
    static std::vector<std::string> with_rows(std::vector<ostrel::platform::ipv4_address_row> rows, bool ok = true) {
        ostrel::platform::set_ipv4_address_source([rows, ok](auto& out) {
            out = rows;
            return ok;
        });
        std::vector<std::string> texts;
        for (const auto& a : vh::utils::broadcast_addresses()) {
            texts.push_back(a.to_string());
        }
        return texts;
    }
};

TEST_F(BroadcastAddresses, OnePerRowInTableOrder) {
    EXPECT_EQ(with_rows({{0xC0A80111, 0xFFFFFF00}, {0x0A010203, 0xFF000000}}),
              (std::vector<std::string>{"192.168.1.255", "10.255.255.255"}));
    // Two addresses of one network: the same address twice.
    EXPECT_EQ(with_rows({{0xC0A80111, 0xFFFFFF00}, {0xC0A80112, 0xFFFFFF00}}),
              (std::vector<std::string>{"192.168.1.255", "192.168.1.255"}));
    // Only 127.0.0.1 itself is skipped; a /32 gives the address itself.
    EXPECT_EQ(with_rows({{0x7F000001, 0xFF000000}, {0x7F000002, 0xFF000000}, {0x0A000005, 0xFFFFFFFF}}),
              (std::vector<std::string>{"127.255.255.255", "10.0.0.5"}));
    // A source that reports failure gives no addresses, even though it filled in rows.
    EXPECT_TRUE(with_rows({{0x0A000005, 0xFFFFFF00}}, false).empty());
}

TEST(DiscoveryAnswer, ParsesWhatArrived) {
    ostrel_test::log_capture log;
    // The record is 15 bytes: 2 magic, 4 more bytes, a device count of 3, 7 serial bytes and 1
    // name-length byte. The name follows it.
    const auto record = [](std::uint8_t name_len) {
        return cat({{0x28, 0x9B, 0xAA, 0xBB, 0xCC, 0xDD, 3}, serial("HUB01"), {name_len}});
    };
    const struct {
        const char* label;
        bytes datagram;
        bool parsed;
        std::string name;
        const char* debug; // the debug line expected, if any
    } cases[] = {
        {"no name", record(0), true, "", nullptr},
        {"name as announced", cat({record(4), text("hub\xff")}), true, "hub\xff", nullptr},
        {"more name than announced", cat({record(10), text("twelve bytes")}), true, "twelve bytes",
         "udp client: received name length(12) is not matching expected length(10): using received name length"},
        {"wrong magic", cat({{0x9B, 0x28}, bytes(13, 0)}), false, "", "udp client: magic number mismatch: ignoring..."},
        {"one byte", {0x28}, false, "", "udp client: magic number mismatch: ignoring..."},
        {"magic only",
         {0x28, 0x9B},
         false,
         "",
         "udp client: answer of 2 byte(s) is shorter than its 15-byte record: ignoring..."},
        {"record cut short", cat({{0x28, 0x9B, 0, 0, 0, 0, 3}, serial("HUB01")}), false, "",
         "udp client: answer of 14 byte(s) is shorter than its 15-byte record: ignoring..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The log is cleared for each case so that each checks only its own debug line.
        log.clear();
        const auto answer = vh::udp::parse_discovery_answer(c.datagram);
        ASSERT_EQ(answer.has_value(), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(answer->name, c.name);
            EXPECT_EQ(answer->serial, "HUB01");
            EXPECT_EQ(answer->devices, 3);
        }
        EXPECT_EQ(log.messages("debug"), c.debug ? std::vector<std::string>{c.debug} : std::vector<std::string>{});
    }
}

TEST(DiscoveryAnswer, LongDatagramKeepsTheFirst127NameBytes) {
    // 15 record bytes plus 185 name bytes make 200. Although 185 bytes arrive after an announced
    // length of 127, only 127 are kept.
    auto datagram = cat({{0x28, 0x9B, 0, 0, 0, 0, 1}, serial("HUB01"), {127}, bytes(185, 'n')});
    ASSERT_EQ(datagram.size(), 200u);
    const auto answer = vh::udp::parse_discovery_answer(datagram);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->name, std::string(127, 'n'));
}

} // namespace
