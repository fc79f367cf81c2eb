/*
 * Tests the usb::request helpers, from pure encoding checks to full exchanges with an emulated
 * device. check_reply accepts a reply only when its first byte echoes the request code and its
 * last byte is the XOR of all the bytes before it. encode_kz divides by ten until the value fits
 * in 16 bits. Each fixture test submits a request, runs passes through finish until the callback
 * fires, then checks the callback's values, the vendor setup packets the device saw and the
 * firmware state they changed. Multi-word writes send one 16-bit word per transfer and end with a
 * commit packet.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "ostrel/protocol/usb/requests.hpp"
#include "support.hpp"

namespace usbtest {
namespace {

namespace req = usb::request;

TEST(reply_check, echo_and_xor_decide) {
    using bytes = std::vector<std::uint8_t>;
    // {0x02,0x05,0x07} passes because 0x02 XOR 0x05 is 0x07. {0x02,0x02} passes because the XOR of
    // the lone 0x02 is 0x02. One byte or none is too short.
    const std::vector<std::pair<bytes, bool>> cases = {
        {bytes{0x02, 0x05, 0x07}, true},
        {bytes{0x02, 0x05, 0x06}, false},
        {bytes{0x02, 0x02}, true}, // echo and check byte only
        {bytes{0x02}, false},      // too short
        {bytes{}, false},
        {bytes{0x03, 0x04, 0x07}, false}, // xor matches, echo does not
    };
    for (const auto& [reply, ok] : cases) {
        EXPECT_EQ(req::check_reply(0x02, reply), ok) << ::testing::PrintToString(reply);
    }
}

TEST(kz_encoding, scales_by_tens_until_it_fits_sixteen_bits) {
    // wValue carries the value and wIndex the power of ten it was divided by, with the remainder
    // dropped. So 123456 becomes 12345 with 10, 655360 needs two divisions (65536 still does not
    // fit) and becomes 6553 with 100, and 655359999 becomes 65535 with 10000.
    const std::vector<std::tuple<int, int, int>> cases = {{0, 0, 1},           {65535, 65535, 1},
                                                          {65536, 6553, 10},   {123456, 12345, 10},
                                                          {655360, 6553, 100}, {655359999, 65535, 10000}};
    for (auto [value, scaled, factor] : cases) {
        const auto [w_value, w_index] = req::encode_kz(value);
        EXPECT_EQ(w_value, scaled) << value;
        EXPECT_EQ(w_index, factor) << value;
    }
}

class requests_test : public usb_fixture {
protected:
    // Every test starts with one plugged sensor whose firmware holds three chip ids, raw bytes for
    // channel 1, calibration for channel 2, user points for channel 0, and the asc flag set.
    void SetUp() override {
        usb_fixture::SetUp();
        make_context();
        h = plug(sensor(), &dev);
        ASSERT_TRUE(h);
        dev->firmware([](tb::firmware_state& s) {
            s.chip_ids = {18, 42, 106};
            s.raw[1] = {0x12, 0x34};
            s.calibration[2] = {1, 2, 3, 4, 5, 6};
            s.user_points[0] = {1, 2, 3, 4, 5, 6};
            s.asc = true;
        });
    }

    // Runs passes until `done`, then applies the deferred closes.
    void finish(const bool& done) {
        // A fatal assertion here returns only from this helper, not from the calling test, which
        // then goes on with its own checks.
        ASSERT_TRUE(pass_until([&] { return done; }));
        h->close();
    }

    // Set by plug in SetUp. It gives access to the emulated firmware state and to the setup
    // packets the device received.
    std::shared_ptr<tb::fake_device> dev;
    std::shared_ptr<usb::device_handle> h;
};

TEST_F(requests_test, single_requests_decode_the_firmware_replies) {
    bool done = false;
    std::uint8_t count = 0;
    // Three chip ids give three channels.
    ASSERT_TRUE(req::number_channels(ctx, h, 500ms, [&](bool ok, std::uint8_t n) {
        done = ok;
        count = n;
    }));
    finish(done);
    EXPECT_EQ(count, 3);

    done = false;
    std::uint16_t chip = 0;
    std::uint8_t ch = 0;
    // Channel 1 maps to the second chip id, 42.
    ASSERT_TRUE(req::chip_id(ctx, h, 500ms, 1, [&](bool ok, std::uint8_t c, std::uint16_t id) {
        done = ok;
        ch = c;
        chip = id;
    }));
    finish(done);
    EXPECT_EQ(ch, 1);
    EXPECT_EQ(chip, 42);

    done = false;
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(req::raw(ctx, h, 500ms, 1, [&](bool ok, std::uint8_t, std::vector<std::uint8_t> b) {
        done = ok;
        bytes = b;
    }));
    finish(done);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x12, 0x34}));

    done = false;
    ASSERT_TRUE(req::calibration(ctx, h, 500ms, 2, [&](bool ok, std::uint8_t, std::vector<std::uint8_t> b) {
        done = ok;
        bytes = b;
    }));
    finish(done);
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));

    done = false;
    ostrel::protocol::points pts;
    bool valid = false;
    // The six stored values for channel 0 come back as three points, so pts[0].x holds the first
    // value and pts[2].y the sixth.
    ASSERT_TRUE(req::user_calibration(ctx, h, 500ms, 0, [&](bool t, bool v, std::uint8_t, ostrel::protocol::points p) {
        done = t;
        valid = v;
        pts = p;
    }));
    finish(done);
    EXPECT_TRUE(valid);
    EXPECT_EQ(pts[0].x, 1);
    EXPECT_EQ(pts[2].y, 6);

    // Channel 1 has no user calibration: the device stalls, which is no failure.
    done = false;
    ASSERT_TRUE(req::user_calibration(ctx, h, 500ms, 1, [&](bool t, bool v, std::uint8_t, ostrel::protocol::points p) {
        done = t;
        valid = v;
        pts = p;
    }));
    finish(done);
    EXPECT_FALSE(valid);
    // Points without valid data are NaN, not zero.
    EXPECT_TRUE(std::isnan(pts[0].x) && std::isnan(pts[2].y));

    done = false;
    bool enabled = false;
    ASSERT_TRUE(req::get_zel470_asc(ctx, h, 500ms, [&](bool ok, bool e) {
        done = ok;
        enabled = e;
    }));
    finish(done);
    EXPECT_TRUE(enabled);

    done = false;
    int target = 0;
    // 70000 does not fit in 16 bits, so the packet carries 70000 - 65536 = 4464, while the
    // callback reports the requested 70000.
    ASSERT_TRUE(req::set_zel470_frc(ctx, h, 500ms, 70000, [&](bool ok, int t) {
        done = ok;
        target = t;
    }));
    finish(done);
    EXPECT_EQ(target, 70000);
    EXPECT_EQ(dev->vendor_transfers().back().value, 4464);

    done = false;
    ASSERT_TRUE(req::set_protocol_vcp(ctx, h, 500ms, [&](bool ok) { done = ok; }));
    finish(done);
    dev->firmware([](tb::firmware_state& s) { EXPECT_EQ(s.protocol, 2); });
    // 0xC0 marks a device-to-host vendor request. Request 0xFB with value 2 sets protocol 2, with
    // a 64-byte reply buffer.
    EXPECT_EQ(dev->vendor_transfers().back(), (tb::setup_packet{0xC0, 0xFB, 2, 0, 64}));
}

TEST_F(requests_test, replies_that_fail_their_check_or_shape_report_not_ok) {
    struct bad_case {
        std::uint8_t code;
        tb::reply answer;
    };
    // The first reply fails the XOR (0x02^0x05 is 0x07, not 0x06). The second passes the check but
    // carries a two-byte payload. The third has no payload at all.
    const std::vector<bad_case> cases = {
        {0x02, tb::reply{0, {0x02, 0x05, 0x06}}}, // wrong check byte
        {0x32, tb::reply::frame(0x32, {1, 0})},   // asc state must be one byte
        {0x01, tb::reply::frame(0x01, {})},       // no payload byte: no value is read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.code));
        // Captures the case by reference; only the request under test gets the bad answer.
        dev->set_responder([&c](const tb::setup_packet& s) -> std::optional<tb::reply> {
            return s.request == c.code ? std::optional<tb::reply>(c.answer) : std::nullopt;
        });
        bool called = false;
        bool ok = true;
        int value = -1;
        if (c.code == 0x02) {
            ASSERT_TRUE(req::number_channels(ctx, h, 500ms, [&](bool o, std::uint8_t n) {
                called = true;
                ok = o;
                value = n;
            }));
        } else if (c.code == 0x32) {
            ASSERT_TRUE(req::get_zel470_asc(ctx, h, 500ms, [&](bool o, bool e) {
                called = true;
                ok = o;
                value = e;
            }));
        } else {
            ASSERT_TRUE(req::chip_id(ctx, h, 500ms, 0, [&](bool o, std::uint8_t, std::uint16_t id) {
                called = true;
                ok = o;
                value = id;
            }));
        }
        finish(called);
        EXPECT_EQ(ok, c.code == 0x01); // an empty but valid chip reply passes the check
        // Every case leaves the reported value at 0, whether the exchange failed or came back
        // empty.
        EXPECT_EQ(value, 0);
    }
    // A user calibration reply that is not 48 bytes: answered, but no valid points.
    dev->set_responder([](const tb::setup_packet& s) -> std::optional<tb::reply> {
        return s.request == 0x20 ? std::optional<tb::reply>(tb::reply::frame(0x20, {1, 2, 3})) : std::nullopt;
    });
    bool done = false, valid = true;
    ASSERT_TRUE(req::user_calibration(ctx, h, 500ms, 0, [&](bool t, bool v, std::uint8_t, ostrel::protocol::points) {
        done = t;
        valid = v;
    }));
    finish(done);
    EXPECT_FALSE(valid);
}

TEST_F(requests_test, point_write_goes_word_by_word_then_commits) {
    bool called = false, ok = false;
    // Writes channel 1, point 2, with x = 1.0 and y = 2.5.
    ASSERT_TRUE(req::set_user_calibration_points(ctx, h, 200ms, 1, 2, 1.0, 2.5, [&](bool o) {
        called = true;
        ok = o;
    }));
    finish(called);
    EXPECT_TRUE(ok);
    const auto wire = dev->vendor_transfers();
    ASSERT_EQ(wire.size(), 9u);
    // As IEEE 754 doubles, 1.0 is 0x3FF0000000000000 and 2.5 is 0x4004000000000000. Their
    // little-endian bytes are sent two at a time with the earlier byte in the high half, so each
    // value ends in the word 0xF03F or 0x0440.
    const std::vector<std::uint16_t> words = {0, 0, 0, 0xF03F, 0, 0, 0, 0x0440};
    for (std::size_t i = 0; i < 8; ++i) {
        // Eight words go out with request 0x23, with byte offsets 0, 2, ... 14 in wIndex.
        EXPECT_EQ(wire[i], (tb::setup_packet{0xC0, 0x23, words[i], static_cast<std::uint16_t>(2 * i), 64})) << i;
    }
    // The commit carries channel 1 in the high byte and point 2 in the low byte, with wIndex
    // 0xFFFF in place of an offset.
    EXPECT_EQ(wire[8], (tb::setup_packet{0xC0, 0x23, 0x0102, 0xFFFF, 64}));
    dev->firmware([](tb::firmware_state& s) {
        // Point 2 fills stored slots 4 and 5, x then y.
        EXPECT_EQ(s.user_points[1][4], 1.0);
        EXPECT_EQ(s.user_points[1][5], 2.5);
    });
    // Read back through the protocol.
    bool done = false;
    ostrel::protocol::points pts;
    ASSERT_TRUE(req::user_calibration(ctx, h, 500ms, 1, [&](bool t, bool, std::uint8_t, ostrel::protocol::points p) {
        done = t;
        pts = p;
    }));
    finish(done);
    EXPECT_EQ(pts[2].x, 1.0);
    EXPECT_EQ(pts[2].y, 2.5);
}

TEST_F(requests_test, coefficient_and_legacy_writes_commit_their_slot) {
    bool called = false, ok = false;
    // Writes channel 3, coefficient 0, value -0.5: one double as four words, then the commit.
    ASSERT_TRUE(req::set_user_calibration_coeffs(ctx, h, 200ms, 3, 0, -0.5, [&](bool o) {
        called = true;
        ok = o;
    }));
    finish(called);
    EXPECT_TRUE(ok);
    auto wire = dev->vendor_transfers();
    ASSERT_EQ(wire.size(), 5u);
    // Commit value 0x0380 has channel 3 in the high byte and 0x80 in the low byte for coefficient
    // 0.
    EXPECT_EQ(wire[4], (tb::setup_packet{0xC0, 0x23, 0x0380, 0xFFFF, 64}));
    dev->firmware([](tb::firmware_state& s) { EXPECT_EQ(s.user_coeffs[3][0], -0.5); });

    dev->clear_transfers();
    called = false;
    // A legacy point write goes through request 0x21: eight words, then a commit.
    ASSERT_TRUE(req::set_legacy_user_calibration(
        ctx, h, 200ms, 0, 1, 10.0, 11.0,
        [&](bool o) {
            called = true;
            ok = o;
        },
        true));
    finish(called);
    EXPECT_TRUE(ok);
    wire = dev->vendor_transfers();
    ASSERT_EQ(wire.size(), 9u);
    // Commit value 0x0001 has channel 0 high and point 1 low.
    EXPECT_EQ(wire[8], (tb::setup_packet{0xC0, 0x21, 0x0001, 0xFFFF, 64}));
    dev->firmware([](tb::firmware_state& s) {
        EXPECT_EQ(s.legacy_points[0][2], 10.0);
        EXPECT_EQ(s.legacy_points[0][3], 11.0);
    });
}

TEST_F(requests_test, slot_indexes_beyond_two_are_refused_without_a_transfer) {
    // Any call of this callback fails the test, so a refused write must not report through it.
    auto never = [](bool) { ADD_FAILURE() << "callback of a refused write"; };
    EXPECT_FALSE(req::set_user_calibration_points(ctx, h, 200ms, 0, 3, 1, 1, never));
    EXPECT_TRUE(logged(spdlog::level::warn, "invalid point index(3) for set_user_calibration_points"));
    EXPECT_FALSE(req::set_legacy_user_calibration(ctx, h, 200ms, 0, 3, 1, 1, never, true));
    EXPECT_TRUE(logged(spdlog::level::debug, "invalid point index(3) for set_legacy_user_calibration"));
    EXPECT_FALSE(req::set_user_calibration_coeffs(ctx, h, 200ms, 0, 3, 1, never));
    EXPECT_TRUE(logged(spdlog::level::warn, "invalid coeff index(3) for set_user_calibration_coeffs"));
    // A negative value is refused by the kz write as well.
    EXPECT_FALSE(req::set_zel580_kz(ctx, h, 200ms, -1, [](bool, int) { ADD_FAILURE(); }));
    // None of the refused calls reached the wire or opened the device.
    EXPECT_TRUE(dev->vendor_transfers().empty());
    EXPECT_EQ(h->get_open_count(), 0u);
}

TEST_F(requests_test, first_failed_word_ends_the_chain) {
    // Invalid reply to the word at offset 6 of a legacy write.
    dev->set_responder([](const tb::setup_packet& s) -> std::optional<tb::reply> {
        if (s.request == 0x21 && s.index == 6) {
            return tb::reply{0, {0x21, 0x00, 0x00}};
        }
        return std::nullopt;
    });
    bool called = false, ok = true;
    ASSERT_TRUE(req::set_legacy_user_calibration(
        ctx, h, 200ms, 1, 0, 1, 2,
        [&](bool o) {
            called = true;
            ok = o;
        },
        false));
    finish(called);
    EXPECT_FALSE(ok);
    const auto wire = dev->vendor_transfers();
    // Words at offsets 0, 2, 4 and 6 were sent, and nothing after the failing one.
    ASSERT_EQ(wire.size(), 4u);
    EXPECT_EQ(wire.back().index, 6);
    EXPECT_TRUE(logged(spdlog::level::debug, "unable to send user calibration points for i(6)"));
    EXPECT_TRUE(
        logged(spdlog::level::debug, "unable to save user calibration points for channel(1) and point_index(0)"));
}

TEST_F(requests_test, word_that_cannot_be_submitted_names_the_last_accepted_offset) {
    // Three words (offsets 0, 2, 4) reach the device and the next one is not submitted. The
    // warning names offset 4, the last word accepted.
    dev->firmware([](tb::firmware_state& s) { s.vanish_after = std::make_pair(std::uint8_t{0x23}, std::uint16_t{4}); });
    bool called = false, ok = true;
    ASSERT_TRUE(req::set_user_calibration_points(ctx, h, 200ms, 1, 0, 1, 2, [&](bool o) {
        called = true;
        ok = o;
    }));
    finish(called);
    EXPECT_FALSE(ok);
    EXPECT_EQ(dev->vendor_transfers().size(), 3u);
    EXPECT_TRUE(logged(spdlog::level::warn, "unable to send coeff user calibration points for i(4)"));
    EXPECT_TRUE(
        logged(spdlog::level::warn, "unable to save user coeff calibration points for channel(1) and point_index(0)"));
    // The failed submission leaves no transfer counted as live.
    EXPECT_EQ(ctx->get_live_transfers(), 0u);
}

TEST_F(requests_test, kz_write_sends_guard_then_scaled_value) {
    bool called = false, ok = false;
    int reported = 0;
    ASSERT_TRUE(req::set_zel580_kz(ctx, h, 200ms, 123456, [&](bool o, int v) {
        called = true;
        ok = o;
        reported = v;
    }));
    finish(called);
    EXPECT_TRUE(ok);
    EXPECT_EQ(reported, 123456);
    const auto wire = dev->vendor_transfers();
    ASSERT_EQ(wire.size(), 2u);
    // The guard packet goes first, then the value: 123456 encodes to 12345 with factor 10.
    EXPECT_EQ(wire[0], (tb::setup_packet{0xC0, 0xFE, req::kz_guard_value, 0, 64}));
    EXPECT_EQ(wire[1], (tb::setup_packet{0xC0, 0xFA, 12345, 10, 64}));
    // The device stores 12345 * 10 = 123450, so the last digit is lost to scaling.
    dev->firmware([](tb::firmware_state& s) { EXPECT_EQ(s.kz, 123450); });

    // A guard the device refuses: no value transfer.
    dev->clear_transfers();
    dev->set_responder([](const tb::setup_packet& s) -> std::optional<tb::reply> {
        // The guard reply fails the check: the XOR of the lone 0xFE is 0xFE, not 0x01.
        return s.request == 0xFE ? std::optional<tb::reply>(tb::reply{0, {0xFE, 0x01}}) : std::nullopt;
    });
    called = false;
    ASSERT_TRUE(req::set_zel580_kz(ctx, h, 200ms, 400, [&](bool o, int v) {
        called = true;
        ok = o;
        reported = v;
    }));
    finish(called);
    EXPECT_FALSE(ok);
    // Even on failure, the callback reports the requested value.
    EXPECT_EQ(reported, 400);
    // Only the guard packet was sent.
    EXPECT_EQ(dev->vendor_transfers().size(), 1u);
}

} // namespace
} // namespace usbtest
