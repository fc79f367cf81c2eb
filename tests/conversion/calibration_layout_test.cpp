// Calibration-block layout of a device's channels, the simple scheme, and
// the assembly of a channel's calibration bytes from fetched blocks.

#include <gtest/gtest.h>

#include "ostrel/protocol/conversion/conversion.hpp"
#include "test_support.hpp"

namespace {

using namespace ostrel::protocol;
using namespace ostrel::test;
using layout = std::vector<channel_calibration_layout>;

// Each layout row begins with the chip id and is compared whole. The block count follows shared
// blocks: 18 alone gives 1 and 21 alone gives 2, yet 18, 21, 22 gives 3, because 22 reuses 21's
// blocks. Likewise 190 and 191 share 2 blocks, while 32, 25 and 5 get none.
TEST(calibration_layout, blocks_per_chip_list) {
    struct row {
        std::vector<std::uint16_t> chips;
        layout want;
        std::size_t blocks;
    };
    const std::vector<row> table{
        {{18, 21, 22}, {{18, 1, 2, 0, 0}, {21, 2, 6, 1, 2}, {22, 2, 6, 1, 2}}, 3},
        {{190, 191, 5}, {{190, 2, 6, 0, 0}, {191, 2, 6, 0, 0}, {5, 0, 0, 0, 0}}, 2},
        {{21}, {{21, 2, 6, 0, 0}}, 2},
        {{18}, {{18, 1, 2, 0, 0}}, 1},
        {{32, 25}, {{32, 0, 0, 0, 0}, {25, 0, 0, 0, 0}}, 0},
    };
    for (const auto& r : table) {
        const auto got = make_channel_calibration_layout(r.chips, false);
        EXPECT_EQ(got, r.want);
        EXPECT_EQ(calibration_block_count(got), r.blocks);
    }
}

TEST(calibration_layout, pt100_outside_the_first_channel_gets_no_block) {
    log_capture log;
    // Chip 18 gets a block only at index 0; anywhere else it gets an all-zero entry and a logged
    // message naming its index.
    const auto got = make_channel_calibration_layout({21, 18}, false);
    EXPECT_EQ(got, (layout{{21, 2, 6, 0, 0}, {18, 0, 0, 0, 0}}));
    EXPECT_EQ(log.count("PT100_RTD chip found at index(1) (expected at index 0)"), 1U);
}

TEST(calibration_layout, simple_scheme) {
    const std::vector<std::uint16_t> co2{106, 108, 109, 110, 190};
    EXPECT_TRUE(has_simple_calibration(co2));
    // 106 leads the accepted list; the list with 108 first is refused.
    EXPECT_FALSE(has_simple_calibration({108, 106}));
    // Under the simple scheme every entry is zero, so no block is fetched.
    EXPECT_EQ(make_channel_calibration_layout(co2, true),
              (layout{{106, 0, 0, 0, 0}, {108, 0, 0, 0, 0}, {109, 0, 0, 0, 0}, {110, 0, 0, 0, 0}, {190, 0, 0, 0, 0}}));
    for (const std::uint16_t chip : {108, 109, 110, 190}) {
        EXPECT_TRUE(is_simple_calibration_channel(chip)) << chip;
    }
    for (const std::uint16_t chip : {21, 22, 191, 106, 18}) {
        EXPECT_FALSE(is_simple_calibration_channel(chip)) << chip;
    }
}

TEST(calibration_layout, empty_chip_list) {
    log_capture log;
    EXPECT_TRUE(make_channel_calibration_layout({}, false).empty());
    EXPECT_FALSE(has_simple_calibration({}));
    // One message comes from each of the two calls.
    EXPECT_EQ(log.count("no chip ids provided: skipping..."), 2U);
}

TEST(calibration_layout, assembling_a_channel_from_blocks) {
    const auto layout = make_channel_calibration_layout({18, 21, 22}, false);
    const std::vector<bytes> blocks{hex("64 00"), hex("BF 9C 3C 90 15 5B"), hex("F2 5A B8 82 98 6E")};

    bytes pt100;
    EXPECT_TRUE(assemble_channel_calibration(pt100, layout[0], blocks));
    EXPECT_EQ(pt100, hex("64 00"));
    bytes ms5611;
    EXPECT_TRUE(assemble_channel_calibration(ms5611, layout[1], blocks));
    // This channel's bytes are the second and third blocks joined, 6 + 6 bytes.
    EXPECT_EQ(ms5611, hex("BF 9C 3C 90 15 5B F2 5A B8 82 98 6E"));

    bytes none{1, 2, 3};
    // A channel with no blocks clears any old bytes and succeeds.
    EXPECT_TRUE(assemble_channel_calibration(none, {32, 0, 0, 0, 0}, blocks));
    EXPECT_TRUE(none.empty());
}

// A reply of another length than the block size, or a block that never
// arrived, leaves the channel without calibration bytes: its converter then
// refuses the reading instead of computing with half a coefficient set.
TEST(calibration_layout, mismatched_or_missing_blocks_give_no_calibration) {
    const auto layout = make_channel_calibration_layout({18, 21}, false);
    const std::vector<std::vector<bytes>> bad{
        {hex("64 00"), hex("BF 9C 3C 90 15"), hex("F2 5A B8 82 98 6E")},       // short
        {hex("64 00"), hex("BF 9C 3C 90 15 5B 00"), hex("F2 5A B8 82 98 6E")}, // long
        {hex("64 00"), hex("BF 9C 3C 90 15 5B")},                              // missing
        {},
    };
    for (const auto& blocks : bad) {
        bytes cal{9, 9};
        // Failure also clears the output, here preset to {9, 9}, so no partial set remains.
        EXPECT_FALSE(assemble_channel_calibration(cal, layout[1], blocks));
        EXPECT_TRUE(cal.empty());
        quantity out;
        EXPECT_FALSE(convert_raw_value(out, 21, hex("1A A2 8A 3E C1 82").data(), 6, cal.data(),
                                       static_cast<std::uint8_t>(cal.size())));
        EXPECT_EQ(out.type, quantity_type::error);
    }
    bytes cal;
    // A one-byte block is refused for the first channel, whose block above holds two bytes.
    EXPECT_FALSE(assemble_channel_calibration(cal, layout[0], {hex("64")}));
}

} // namespace
