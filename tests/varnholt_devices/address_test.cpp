/*
 * Tests the hub address helpers and the persisted clients file. The tests cover preference ranking
 * of host strings by tier, then family, numeric value and zone; detection of direct link-local
 * pairs and of the local address for a route; capped exponential reconnect delay; where the
 * clients file lives; and merging known addresses into a JSON document. Most cases are table rows
 * checked in a loop, with SCOPED_TRACE naming the failing row.
 */
#include <gtest/gtest.h>

#include "ostrel/device/varnholt/address.hpp"
#include "ostrel/device/varnholt/persisted_clients.hpp"
#include "support.hpp"

namespace {

namespace vh = ostrel::device::varnholt;
using std::chrono::milliseconds;

// Each row states whether a is preferred over b; rows expecting true are also checked in reverse,
// so the ordering is strict. The equal pair shows that an address is never preferred over itself.
TEST(hub_address, tiers_and_preference_order) {
    struct row {
        const char* a;
        bool a_direct;
        const char* b;
        bool b_direct;
        bool a_first;
    };
    const row rows[] = {
        {"169.254.1.2", true, "192.168.1.20", false, true},   // direct link-local beats everything
        {"169.254.1.2", false, "192.168.1.20", false, false}, // link-local over a routed path loses to a literal
        {"192.168.1.20", false, "hub.local", false, true},    // literal beats a host name
        {"169.254.1.2", false, "hub.local", false, true},
        {"10.0.0.1", false, "fe80::1", true, false},         // tier 0 IPv6 beats tier 1 IPv4
        {"192.168.1.20", false, "2001:db8::1", false, true}, // same tier: IPv4 before IPv6
        {"10.0.0.2", false, "10.0.0.10", false, true},       // numerically smaller first
        {"fe80::1%3", true, "fe80::1%7", true, true},        // then by zone
        {"hub-a", false, "hub-b", false, true},
        {"hub", false, "hub-a", false, true},
        {"127.0.0.1", false, "127.0.0.1", false, false}, // never before itself
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " vs " + r.b);
        EXPECT_EQ(vh::is_preferred(r.a, r.a_direct, r.b, r.b_direct), r.a_first);
        if (r.a_first) {
            EXPECT_FALSE(vh::is_preferred(r.b, r.b_direct, r.a, r.a_direct));
        }
    }
    // Tiers run from 0 for a direct IPv6 link-local address to 3 for a host name; a loopback
    // literal is tier 1 even when marked direct.
    EXPECT_EQ(vh::address_tier("fe80::1", true), 0u);
    EXPECT_EQ(vh::address_tier("127.0.0.1", true), 1u);
    EXPECT_EQ(vh::address_tier("169.254.3.7", false), 2u);
    EXPECT_EQ(vh::address_tier("hub.local", true), 3u);
}

TEST(hub_address, direct_links_and_routes) {
    // Only a pair of link-local addresses counts as direct, IPv4 169.254 with IPv6 fe80 included;
    // an empty local side never does.
    EXPECT_TRUE(vh::is_direct_link("169.254.1.2", "fe80::5"));
    EXPECT_FALSE(vh::is_direct_link("169.254.1.2", "192.168.1.3"));
    EXPECT_FALSE(vh::is_direct_link("", "169.254.1.1"));
    EXPECT_TRUE(vh::is_link_local_literal("fe80::1%1"));
    EXPECT_FALSE(vh::is_link_local_literal("fec0::1"));
    EXPECT_FALSE(vh::is_link_local_literal("hub.local"));
    // The loopback route exists everywhere; no datagram is sent to find it.
    EXPECT_EQ(vh::local_address_for("127.0.0.1", 10395), "127.0.0.1");
    // A host name is not resolved here, so no local address is found and an empty string comes
    // back.
    EXPECT_EQ(vh::local_address_for("hub.local", 10395), "");
    EXPECT_FALSE(vh::is_link_local_route("127.0.0.1", 10395));
}

// Rows expect interval times factor to the power of attempts, capped at max. For example 1000 ×
// 2^8 = 256000, while 2^9 gives 512000 and is capped at 300000. A factor of 0 or 1 keeps the base
// interval, a max of 0 yields 0, and huge attempts or factors must still land on the cap.
TEST(hub_address, reconnect_backoff) {
    struct row {
        std::uint64_t attempts;
        long interval;
        std::uint32_t factor;
        long max;
        long delay;
    };
    const row rows[] = {
        {0, 1000, 2, 300000, 1000},
        {1, 1000, 2, 300000, 2000},
        {2, 1000, 2, 300000, 4000},
        {8, 1000, 2, 300000, 256000},
        {9, 1000, 2, 300000, 300000},
        {~0ull, 1000, 2, 300000, 300000},
        {5, 1000, 1, 300000, 1000},
        {5, 1000, 0, 300000, 1000},
        {3, 5000, 2, 5000, 5000},
        {3, 1000, 2, 0, 0},
        {70, 1000, 4294967295u, 300000, 300000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.attempts);
        EXPECT_EQ(vh::backoff_delay(r.attempts, milliseconds(r.interval), r.factor, milliseconds(r.max)).count(),
                  r.delay);
    }
}

TEST(hub_address, clients_file_lies_in_the_data_folder) {
    hubtest::data_folders folders;
    // The machine-wide location has its folder created, while the user location only computes a
    // path and leaves its folder absent.
    const auto primary = vh::clients_file_path("clients.json", true, true);
    EXPECT_EQ(primary, folders.machine_file("clients.json"));
    EXPECT_TRUE(std::filesystem::is_directory(primary.parent_path()));
    const auto secondary = vh::clients_file_path("clients.json", false, false);
    EXPECT_EQ(secondary, folders.user_file("clients.json"));
    EXPECT_FALSE(std::filesystem::exists(secondary.parent_path()));
    // Host and port are joined with a plain colon, with no brackets even for IPv6.
    EXPECT_EQ(vh::address_key("fe80::1", 10395), "fe80::1:10395");
}

} // namespace

namespace {

// A null document, or an object without the varnholt section, gains the entry. An existing entry
// with the same key is left as it is, so its port stays 1. Wrong shapes are refused and leave the
// document untouched.
TEST(hub_clients_file, layout_is_checked_before_anything_is_added) {
    const std::map<std::string, std::pair<std::string, std::uint16_t>> addresses{
        {"10.0.0.1:10395", {"10.0.0.1", 10395}}};
    struct row {
        const char* text;
        bool accepted;
        bool changed;
    };
    const row rows[] = {
        {"null", true, true},
        {R"({"other": 1})", true, true},
        {R"({"varnholt": {"clients": {"10.0.0.1:10395": {"host": "kept", "port": 1}}}})", true, false},
        {R"({"varnholt": {"clients": []}})", false, false},
        {R"({"varnholt": 5})", false, false},
        {"[]", false, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto document = hubtest::json::parse(r.text);
        const auto before = document;
        // Starts true so the test sees the function clear it on refusal and on a no-change merge.
        bool changed = true;
        EXPECT_EQ(vh::add_persisted_clients(document, addresses, changed), r.accepted);
        EXPECT_EQ(changed, r.changed);
        if (!r.accepted) {
            EXPECT_EQ(document, before);
        } else if (before.is_object() && before.contains("other")) {
            EXPECT_EQ(document["other"], 1);
        }
        if (r.accepted) {
            std::vector<vh::persisted_client> entries;
            EXPECT_TRUE(vh::read_persisted_clients(document, "test", entries));
            ASSERT_EQ(entries.size(), 1u);
            // A newly added entry carries the map's port 10395; a kept entry keeps its stored port
            // 1.
            EXPECT_EQ(entries[0].port, r.changed ? 10395 : 1);
        }
    }
}

} // namespace
