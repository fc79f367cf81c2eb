// The command line of the switcher.

#include <gtest/gtest.h>

#include <vector>

#include "ostrel/protocol/switcher/config.hpp"
#include "ostrel_test/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel::protocol::switcher::config;

// Prepends "lumaswap" as argv[0] so the parser sees a real command line; args is taken by value,
// so the insert never touches the caller's vector.
config::parse_result parse(config& c, std::vector<const char*> args) {
    args.insert(args.begin(), "lumaswap");
    return c.parse(static_cast<int>(args.size()), args.data());
}

TEST(switcher_config, defaults_and_overrides) {
    config c;
    // Only two options are given, so the expected text below keeps every other field at its
    // default, such as usb_manager_timeout at 500ms.
    ASSERT_EQ(parse(c, {"--usb-interval", "75", "--vcp-duration", "3"}), config::parse_result::loaded);
    EXPECT_EQ(c.usb_manager_interval, 75ms);
    EXPECT_EQ(c.vcp_manager_duration, 3ms);
    EXPECT_EQ(c.to_string(),
              "is_loaded(true), vcp_detection_interval(500ms), vcp_manager_interval(20ms), "
              "vcp_manager_failed_retry_delay(550ms), usb_detection_interval(500ms), usb_manager_interval(75ms), "
              "usb_manager_duration(10ms), usb_manager_timeout(500ms), usb_manager_polling_interval(100ms)");
    // A loaded record is not parsed into again.
    EXPECT_EQ(parse(c, {"--usb-interval", "5"}), config::parse_result::failed);
    // The refused second parse leaves the first value, 75ms, in place.
    EXPECT_EQ(c.usb_manager_interval, 75ms);
}

TEST(switcher_config, rejected_command_lines_leave_the_record_unchanged) {
    // Five refused lines: a negative number, a word, a missing value, an unknown option, and
    // 4294967296, which is one past the largest 32-bit unsigned value.
    for (const auto& args : std::vector<std::vector<const char*>>{{"--usb-timeout", "-1"},
                                                                  {"--usb-timeout", "soon"},
                                                                  {"--usb-timeout"},
                                                                  {"--bogus"},
                                                                  {"--usb-timeout", "4294967296"}}) {
        SCOPED_TRACE(args.front());
        // A fresh capture for each case, so the count of one error line applies to that command
        // line alone.
        ostrel_test::log_capture log;
        config c;
        EXPECT_EQ(parse(c, args), config::parse_result::failed);
        EXPECT_FALSE(c.is_loaded);
        // 500ms is the default timeout; a failed parse must not leave a partial value behind.
        EXPECT_EQ(c.usb_manager_timeout, 500ms);
        EXPECT_EQ(log.count("error", "error: "), 1u);
    }
}

} // namespace
