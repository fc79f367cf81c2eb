/*
 * Checks how the varnholt utilities build and recognise interface names. A builder joins a family
 * prefix and its parts with colons, but gives the bare prefix when the first part is empty. The
 * tests accept a name only if it is the exact lower-case prefix or that prefix followed by a
 * colon.
 */
#include <string>

#include <gtest/gtest.h>

#include "ostrel/varnholt/utils.hpp"

namespace {

namespace vu = ostrel::varnholt::utils;

TEST(interface_names, builders_make_names_of_their_own_family) {
    EXPECT_EQ(vu::varnholt_interface("XY00001"), "varnholt:XY00001");
    EXPECT_EQ(vu::varnholt_interface(""), "varnholt");
    EXPECT_EQ(vu::brindlow_interface("192.168.1.20", 10395), "brindlow:192.168.1.20:10395");
    // The host is not bracketed, so an IPv6 address adds more colons.
    EXPECT_EQ(vu::brindlow_interface("fe80::1", 10395), "brindlow:fe80::1:10395");
    EXPECT_EQ(vu::brindlow_interface("", 10395), "brindlow");
    // Port 0 is still written; only an empty host drops the parts.
    EXPECT_EQ(vu::brindlow_interface("h", 0), "brindlow:h:0");
}

TEST(interface_names, tests_check_the_prefix_only) {
    struct row {
        std::string name;
        bool varnholt;
        bool brindlow;
    };
    // Upper case, a trailing space and extra letters without a colon are all rejected.
    const row rows[] = {
        {"varnholt", true, false},    {"varnholt:", true, false},  {"varnholt:a:b:c", true, false},
        {"brindlow", false, true},    {"brindlow:", false, true},  {"brindlow:h:1", false, true},
        {"", false, false},           {"varnhol", false, false},   {"varnholtX", false, false},
        {"VARNHOLT:1", false, false}, {"brindlowX", false, false}, {"usbmorel", false, false},
        {"varnholt ", false, false},  {"brindlo", false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(vu::is_varnholt_interface(r.name), r.varnholt);
        EXPECT_EQ(vu::is_brindlow_interface(r.name), r.brindlow);
    }
}

} // namespace
