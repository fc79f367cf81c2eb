/*
 * Checks the API v1 lookups: channel names by product and position with a chip-name fallback,
 * product codes, channel details, and the device info documents built from them. Lookups that miss
 * log warnings, which log_capture inspects, and repeated misses for one product are limited.
 * device_info_json gives the basic form without internal channels. device_info_json_extended lists
 * every channel and reads per-channel flag lists by position, and those lists may be shorter than
 * the types.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/protocol/api_v1.hpp"
#include "ostrel/protocol/channel_type.hpp"
#include "ostrel/protocol/definitions.hpp"
#include "ostrel_test/log_capture.hpp"

namespace {

using namespace ostrel::protocol;
using namespace ostrel::protocol::api_v1;
using nlohmann::json;

// Every field starts at a value no lookup should give, so each one shows whether channel_details
// wrote it.
struct details {
    std::string description{"old"}, type_text{"old"};
    bool internal{true}, is_private{true}, removable{true};
    std::uint16_t index{999};
};

details details_of(const std::string& product, std::uint8_t index, channel_type type) {
    details d;
    // Every field is passed by reference and filled as an output.
    channel_details(product, index, type, d.description, d.type_text, d.internal, d.is_private, d.removable, d.index);
    return d;
}

TEST(ApiV1Lookups, NamesFallBackToChipNamesWithAWarning) {
    ostrel_test::log_capture log;
    std::string name = "untouched";
    EXPECT_TRUE(find_channel_name("USB-ZEL310", 2, name));
    EXPECT_EQ(name, "altitude");
    name = "untouched";
    // Position 3 is not listed. Product names must match exactly: usb-ZEL310 misses because of its
    // case. Misses leave name untouched and log nothing.
    EXPECT_FALSE(find_channel_name("USB-ZEL310", 3, name));
    EXPECT_FALSE(find_channel_name("USB-ZEL580pt", 0, name));
    EXPECT_FALSE(find_channel_name("usb-ZEL310", 0, name));
    EXPECT_EQ(name, "untouched");
    EXPECT_TRUE(log.entries().empty());

    EXPECT_EQ(channel_name("VCP-ZEL340", 0, 999), "atmospheric_pressure"); // naming is by position alone
    // An unlisted position falls back to the chip name for chip 21 and logs a warning.
    EXPECT_EQ(channel_name("VCP-ZEL340", 7, 21), "MS5611 Pressure");
    // With both the product and chip 300 unknown, the name is "unknown".
    EXPECT_EQ(channel_name("NO-SUCH", 0, 300), "unknown");
    EXPECT_EQ(log.entries(),
              (std::vector<std::string>{
                  "warning|product_name(VCP-ZEL340), channel_index(7) and chip_id(21) has no API v1 channel name set",
                  "warning|product_name(NO-SUCH), channel_index(0) and chip_id(300) has no API v1 channel name set",
              }));
    // The raw line carries a source location tag.
    EXPECT_NE(log.raw().at(0).find("[LOC] src/sensors/protocol/src/api_v1.cpp#L"), std::string::npos);
}

// Names are looked up for every data response of a device: a product outside
// the catalogue is reported once per channel, and once more only past the
// bound of remembered products, then at most every 10 s.
TEST(ApiV1Lookups, RepeatedLookupsOfAnUnknownProductWarnOnce) {
    ostrel_test::log_capture log;
    // 100 responses of 3 channels each make 300 name lookups and 100 code lookups.
    for (int response = 0; response < 100; ++response) {
        for (std::uint8_t channel = 0; channel < 3; ++channel) {
            EXPECT_EQ(channel_name("NOT-LISTED", channel, 32), "SHT31 Temperature");
        }
        EXPECT_EQ(product_sku("NOT-LISTED"), "");
    }
    // 300 lookups give 3 warnings, one for each channel.
    EXPECT_EQ(log.count("warning", "product_name(NOT-LISTED)"), 3u);
    // 100 failed code lookups give one warning.
    EXPECT_EQ(log.count("warning", "unable to get sku for product name(NOT-LISTED)"), 1u);

    // A hub inventing product names costs no more than the bound of lines.
    log.clear();
    // 5000 distinct invented names.
    for (int product = 0; product < 5000; ++product) {
        product_sku("INVENTED-" + std::to_string(product));
    }
    // Between 1000 and 1024 warnings, not 5000.
    EXPECT_LE(log.count("warning", "unable to get sku"), 1024u);
    EXPECT_GE(log.count("warning", "unable to get sku"), 1000u);
}

TEST(ApiV1Lookups, DetailsFromDefinitionsOrFromTheType) {
    ostrel_test::log_capture log;
    const auto known = details_of("USB-ZEL690", 5, 176);
    EXPECT_EQ(known.description, "Internal temperature");
    EXPECT_EQ(known.type_text, "Temperature");
    EXPECT_TRUE(known.internal && known.is_private && !known.removable);
    EXPECT_EQ(known.index, 5);

    struct fallback_case {
        std::string product;
        std::uint8_t index;
        channel_type type;
        const char* text;
        bool internal;
    };
    // The fallback text fills both description and type. internal depends on the chip type: 176,
    // 177 and 264 are internal, 32 is not, and the unknown 400 gives "unknown".
    const fallback_case cases[] = {
        {"NO-SUCH", 3, 176, "Internal Temperature", true},    {"NO-SUCH", 4, 177, "Internal Relative Humidity", true},
        {"USB-ZEL580pt", 0, 264, "Internal dew point", true}, {"USB-ZEL310", 3, 32, "SHT31 Temperature", false},
        {"USB-ZEL310", 200, 400, "unknown", false},
    };
    // No fallback is private or removable, and the index passes through unchanged.
    for (const auto& c : cases) {
        const auto d = details_of(c.product, c.index, c.type);
        EXPECT_EQ(d.description, c.text);
        EXPECT_EQ(d.type_text, c.text);
        EXPECT_EQ(d.internal, c.internal);
        EXPECT_FALSE(d.is_private);
        EXPECT_FALSE(d.removable);
        EXPECT_EQ(d.index, c.index);
    }
    EXPECT_TRUE(log.entries().empty());
}

TEST(ApiV1Lookups, ProductCodes) {
    ostrel_test::log_capture log;
    std::string sku = "untouched";
    // A trailing space makes the lookup miss, and sku is left untouched.
    EXPECT_FALSE(find_sku("USB-ZEL580 ", sku));
    EXPECT_EQ(sku, "untouched");
    EXPECT_TRUE(find_sku("USB-ZEL580", sku));
    EXPECT_EQ(sku, product_skus.at("USB-ZEL580"));
    // Each product variant has its own code.
    EXPECT_NE(product_sku("USB-ZEL580"), product_sku("VCP-ZEL580"));
    EXPECT_NE(product_sku("USB-ZEL580"), product_sku("USB-ZEL580-CAL"));
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(product_sku("NO-SUCH"), "");
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"warning|unable to get sku for product name(NO-SUCH)"}));
}

TEST(DeviceInfo, BasicFormLeavesOutInternalChannels) {
    ostrel_test::log_capture log;
    // 90 and 91 become the two CO2 channels. 176, 177 and 264 are internal, so the basic form
    // leaves them out.
    const std::vector<channel_type> types{90, 91, 176, 177, 264};
    // The two flags after the model select interfaces. Here true, false gives usb only.
    const auto doc = device_info_json("USB-ZEL580", "Ostrel technologies inc.", "USB-ZEL580/v1", true, false, types);
    const auto expected = json::parse(R"js({
        "channels": {
            "co2_filtered": {"description": "CO2 (filtered)", "details": {"virtual": false}, "label": "co2_filtered",
                             "type": "Gas concentration", "unit": "%"},
            "co2_instant": {"description": "CO2 (instant)", "details": {"virtual": false}, "label": "co2_instant",
                            "type": "Gas concentration", "unit": "%"}
        },
        "info": {"interfaces": {"usb": "morelusb"}, "name": "USB-ZEL580", "sku": "SKU",
                 "vendor": "Ostrel technologies inc."},
        "model": "USB-ZEL580/v1"
    })js");
    auto expected_doc = expected;
    // The sku is taken from product_skus rather than written out.
    expected_doc["info"]["sku"] = product_skus.at("USB-ZEL580");
    EXPECT_EQ(doc, expected_doc);
    EXPECT_TRUE(log.entries().empty());
}

TEST(DeviceInfo, ExtendedFormListsEveryChannelWithItsFlags) {
    const std::vector<channel_type> types{90, 91, 176, 177, 264};
    // The three lists are read by channel position. The first feeds has_user_calibration
    // (positions 0 and 2), the second has_set_user_calibration (position 1), and the third
    // has_user_calibration_input (position 4).
    const auto doc = device_info_json_extended("VCP-ZEL580", "v", "VCP-ZEL580/v1", true, true, types,
                                               {true, false, true, false, false}, {false, true, false, false, false},
                                               {false, false, false, false, true});
    ASSERT_EQ(doc["channels"].size(), 5u);
    EXPECT_EQ(doc["info"]["interfaces"], json::parse(R"({"usb": "morelusb", "vcp": "morelvcp"})"));
    const auto& instant = doc["channels"]["co2_instant"]["details"];
    EXPECT_EQ(instant, json::parse(R"({"has_asc_support": false, "has_frc_support": false, "has_kz_support": true,
        "has_set_user_calibration": true, "has_user_calibration": false, "has_user_calibration_input": false,
        "internal": false, "private": false, "removable": false, "virtual": false, "zel_version": "200"})"));
    EXPECT_EQ(doc["channels"]["co2_filtered"]["details"]["has_kz_support"], false);
    EXPECT_EQ(doc["channels"]["co2_filtered"]["details"]["has_user_calibration"], true);
    const auto& dew = doc["channels"]["internal_dew_point"];
    EXPECT_EQ(dew["details"]["internal"], true);
    EXPECT_EQ(dew["details"]["virtual"], true);
    EXPECT_EQ(dew["details"]["has_user_calibration_input"], true);
    // The degree sign followed by C.
    EXPECT_EQ(dew["unit"], "\u00B0C");

    // Capability flags and zel_version depend on the product, not on the lists.
    const auto zel470 = device_info_json_extended("USB-ZEL470", "v", "m", true, false, {74}, {false}, {false}, {false});
    EXPECT_EQ(zel470["channels"]["co2"]["details"]["has_asc_support"], true);
    EXPECT_EQ(zel470["channels"]["co2"]["details"]["has_frc_support"], true);
    EXPECT_EQ(zel470["channels"]["co2"]["details"]["zel_version"], "100");
    EXPECT_EQ(zel470["channels"]["co2"]["unit"], "ppm");
    // With empty flag lists and a product that has no version, zel_version is null.
    const auto plain = device_info_json_extended("USB-ZEL210", "v", "m", true, false, {52}, {}, {}, {});
    EXPECT_TRUE(plain["channels"]["temperature"]["details"]["zel_version"].is_null());
}

TEST(DeviceInfo, UnknownProductsAndEdgeShapes) {
    ostrel_test::log_capture log;
    // With both interface flags false, interfaces is an empty object. The unknown product gets an
    // empty sku and one warning.
    const auto empty = device_info_json("NO-SUCH", "v", "NO-SUCH/v1", false, false, {});
    EXPECT_EQ(empty, json::parse(R"({"channels": {}, "info": {"interfaces": {}, "name": "NO-SUCH", "sku": "",
        "vendor": "v"}, "model": "NO-SUCH/v1"})"));
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"warning|unable to get sku for product name(NO-SUCH)"}));
    log.clear();

    // Two channels of one chip type on an unknown product share a name: the later one stays.
    const auto twice = device_info_json_extended("NO-SUCH", "v", "m", true, false, {32, 32, 176}, {true, false}, {},
                                                 {});
    // {32,32,176} gives two entries. The second 32 has no flag, so it reads false and replaces the
    // first entry's true.
    ASSERT_EQ(twice["channels"].size(), 2u);
    EXPECT_EQ(twice["channels"]["SHT31 Temperature"]["details"]["has_user_calibration"], false);
    EXPECT_EQ(twice["channels"]["SHT31 Temperature"]["label"], "SHT31 Temperature");
    EXPECT_EQ(twice["channels"]["Internal Temperature"]["details"]["internal"], true);
    EXPECT_EQ(twice["channels"]["Internal Temperature"]["type"], "Internal Temperature");
    // Three warnings, one per position, even though two positions share a name.
    EXPECT_EQ(log.count("warning", "has no API v1 channel name set"), 3u);

    // Short flag lists read as false instead of past their end.
    const auto basic = device_info_json("NO-SUCH", "v", "m", true, false, {32, 32, 176});
    // The internal 176 is left out, so only the shared chip-name entry remains.
    EXPECT_EQ(basic["channels"].size(), 1u);
}

TEST(DeviceInfo, ChannelIndexIsWideButCappedAt255) {
    ostrel_test::log_capture log(spdlog::level::err);
    // 300 distinct types: an 8-bit counter would wrap and never end or repeat names.
    std::vector<channel_type> types;
    // Types 1000 to 1299, none of them known.
    for (channel_type t = 0; t < 300; ++t) {
        types.push_back(static_cast<channel_type>(1000 + t));
    }
    const auto doc = device_info_json_extended("NO-SUCH", "v", "m", true, false, types, {}, {}, {});
    EXPECT_EQ(doc["channels"].size(), 1u); // all fall back to "unknown"

    // 300 positions alternating between 32 and 176 on a listed product.
    std::vector<channel_type> named(300, 32);
    for (std::size_t i = 0; i < named.size(); ++i) {
        named[i] = static_cast<channel_type>(i % 2 == 0 ? 32 : 176);
    }
    const auto capped = device_info_json_extended("USB-ZEL690", "v", "m", true, false, named, {}, {}, {});
    // With the index capped at 255 the loop ends, and 16 distinct names remain.
    EXPECT_EQ(capped["channels"].size(), 14u + 2u);
}

} // namespace
