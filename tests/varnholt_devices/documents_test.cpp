/*
 * Builds client documents from hand-made device references and checks their JSON against fixed
 * expectations. The fixture creates one client per test on a one-thread pool, initializes it
 * against the test vault, and gives it a hub identity before any document is made. Each document
 * method fills two outputs: a plain variant and a fuller one (exhaustive or extended). The tests
 * compare which channels, calibration details and patches appear in each.
 */
#include <bit>
#include <limits>

#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "ostrel/device/varnholt/client.hpp"
#include "support.hpp"

namespace {

namespace vh = ostrel::device::varnholt;
using hubtest::json;
using namespace std::chrono_literals;

// Fills a reference the way a hub description would, with firmware 1.2, device port 3, and flag
// 0x10 only when calibrated. A calibrated reference gets exactly one calibration block per channel
// type, so the two vectors stay equal in length.
vh::device_reference reference(const std::string& product, std::vector<std::uint16_t> types, bool calibrated) {
    vh::device_reference r;
    r.product = product;
    r.channel_types = std::move(types);
    r.header.firmware_version_major = 1;
    r.header.firmware_version_minor = 2;
    r.header.device_port = 3;
    r.header.flags = calibrated ? 0x10u : 0u;
    if (calibrated) {
        for (std::size_t i = 0; i < r.channel_types.size(); ++i) {
            ostrel::varnholt::responses::device_calpoints_payload block;
            const double nan = std::numeric_limits<double>::quiet_NaN();
            // Points are stored as raw 64-bit words, and bit_cast keeps the exact bits of each
            // double. Only the first point (10, 11) is set. The quiet NaN in the other two marks
            // them unset, and the exhaustive document shows them as null x and y.
            block.x0 = std::bit_cast<std::uint64_t>(10.0);
            block.y0 = std::bit_cast<std::uint64_t>(11.0);
            block.x1 = std::bit_cast<std::uint64_t>(nan);
            block.y1 = std::bit_cast<std::uint64_t>(nan);
            block.x2 = std::bit_cast<std::uint64_t>(nan);
            block.y2 = std::bit_cast<std::uint64_t>(nan);
            r.calpoints.push_back(block);
        }
    }
    return r;
}

class hub_documents : public testing::Test {
protected:
    hub_documents() {
        hubtest::log();
        c = std::make_shared<vh::client>(pool.get_executor(), "192.168.1.20", 10395, 10, 1ms, 200ms, 500ms, 30ms,
                                         101325.0);
        // The first init succeeds and a second one on the same client returns false, so init is
        // checked to take effect only once.
        EXPECT_TRUE(c->init(ostrel::device::vault::handle::manager(bed.vault)));
        EXPECT_FALSE(c->init(ostrel::device::vault::handle::manager(bed.vault)));
        // Serial and firmware major and minor that the hub document reports; the test below
        // expects 2 and 5.
        c->set_hub_identity("HUB0001", 2, 5);
    }
    ~hub_documents() override {
        // Releases the test's pointer to the client before joining, so the join waits only for
        // work still queued on the pool thread.
        c.reset();
        pool.join();
    }
    hubtest::vault_bed bed;
    asio::thread_pool pool{1};
    std::shared_ptr<vh::client> c;
};

TEST_F(hub_documents, hub_documents_name_the_address_in_both_variants) {
    json device;
    json exhaustive;
    c->make_hub_document(device, exhaustive);
    // With no devices added, both variants are identical and hold empty channel collections.
    EXPECT_EQ(device, exhaustive);
    EXPECT_EQ(device["model"], "BRINDLOW/v1");
    EXPECT_EQ(device["info"]["serial"], "HUB0001");
    EXPECT_EQ(device["info"]["firmware_version_major"], 2);
    EXPECT_EQ(device["info"]["firmware_version_minor"], 5);
    const json address = {{"host", "192.168.1.20"}, {"port", 10395}};
    EXPECT_EQ(device["connections"], json({{"udp", address}, {"tcp", address}}));
    EXPECT_EQ(device["channels"], json::object());
    EXPECT_EQ(device["channel_list"], json::array());

    json product;
    json exhaustive_product;
    vh::client::make_hub_product_document(product, exhaustive_product);
    EXPECT_EQ(product, exhaustive_product);
    EXPECT_EQ(product["info"]["interfaces"], json({{"udp", "brindlow"}, {"tcp", "brindlow"}}));
    // Only the length of the sku is fixed, not its content.
    EXPECT_EQ(product["info"]["sku"].get<std::string>().size(), 6u);
}

TEST_F(hub_documents, calibrated_device_shows_its_points_in_the_default_unit) {
    c->add_reference("DEV0001", reference("USB-ZEL320-CAL", {32, 25}, true));
    json device;
    json exhaustive;
    c->make_device_document("DEV0001", device, exhaustive);
    EXPECT_EQ(device["model"], "USB-ZEL320-CAL/v1");
    EXPECT_EQ(device["connections"]["brindlow"],
              json({{"host", "192.168.1.20"}, {"port", 10395}, {"device_port", 3}, {"serial", "HUB0001"}}));
    // Two channel types (32 and 25) expand into five channels, in this order.
    EXPECT_EQ(device["channel_list"], json({"temperature", "relative_humidity", "dew_point", "humidex", "heat_index"}));
    EXPECT_EQ(device["channels"]["temperature"].size(), 2u); // period_ms and value only
    EXPECT_EQ(device["channels"]["temperature"]["period_ms"], 100);

    const auto& temperature = exhaustive["channels"]["temperature"];
    // Unset points cannot be converted: all three stay in the sensor's own unit.
    EXPECT_EQ(temperature["user_calibration"]["points"][0], json({{"x", 10.0}, {"y", 11.0}}));
    EXPECT_EQ(temperature["user_calibration"]["points"][1], json({{"x", nullptr}, {"y", nullptr}}));
    EXPECT_EQ(temperature["user_calibration"]["unit"], "\u00B0C");
    EXPECT_TRUE(exhaustive["channels"]["relative_humidity"]["user_calibration"].is_object());
    EXPECT_TRUE(exhaustive["channels"]["dew_point"]["user_calibration"].is_null());
    EXPECT_TRUE(exhaustive["channels"]["dew_point"].contains("uncalibrated_value"));

    json product;
    json extended;
    c->make_product_document("DEV0001", product, extended);
    EXPECT_EQ(product["model"], "USB-ZEL320-CAL/v1");
    const auto& channels = extended["channels"];
    EXPECT_TRUE(channels["temperature"]["details"]["has_user_calibration"].get<bool>());
    EXPECT_FALSE(channels["dew_point"]["details"]["has_user_calibration"].get<bool>());
    EXPECT_TRUE(channels["dew_point"]["details"]["has_user_calibration_input"].get<bool>());
    for (const auto& [name, channel] : channels.items()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(channel["details"]["has_set_user_calibration"].get<bool>());
    }
}

TEST_F(hub_documents, internal_channels_stay_out_of_the_plain_variants) {
    // An uncalibrated product with four channel types: the plain variant lists two channels, and
    // the exhaustive one lists five.
    c->add_reference("DEV0002", reference("USB-ZEL580", {90, 91, 176, 177}, false));
    json device;
    json exhaustive;
    c->make_device_document("DEV0002", device, exhaustive);
    EXPECT_EQ(device["channel_list"], json({"co2_filtered", "co2_instant"}));
    EXPECT_EQ(exhaustive["channel_list"].size(), 5u); // with the internal dew point
    EXPECT_TRUE(exhaustive["channels"].contains("internal_dew_point"));
    EXPECT_FALSE(device["channels"].contains("internal_temperature"));
    for (const auto& [name, channel] : exhaustive["channels"].items()) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(channel["user_calibration"].is_null()); // not a -CAL product
    }

    json patch;
    json exhaustive_patch;
    c->make_value_patches("DEV0002", patch, exhaustive_patch);
    // Worked count: 10 patches are 5 exhaustive channels times value and uncalibrated_value, and 2
    // patches are 2 plain channels times value. Index 1 is co2_filtered's uncalibrated value, so
    // each channel's two patches sit together, and index 9 is the last channel's second patch.
    ASSERT_EQ(exhaustive_patch.size(), 10u);
    ASSERT_EQ(patch.size(), 2u);
    EXPECT_EQ(patch[0]["path"], "/channels/co2_filtered/value");
    EXPECT_EQ(exhaustive_patch[1]["path"], "/channels/co2_filtered/uncalibrated_value");
    EXPECT_EQ(exhaustive_patch[9]["path"], "/channels/internal_dew_point/uncalibrated_value");
    // Every patch applies to its own document.
    EXPECT_NO_THROW(device.patch(patch));
    EXPECT_NO_THROW(exhaustive.patch(exhaustive_patch));
}

TEST_F(hub_documents, unknown_serial_leaves_the_outputs_alone) {
    json device;
    // Starts as an empty array rather than null, so any write by either call would show in the
    // final comparison.
    json exhaustive = json::array();
    c->make_device_document("NOPE", device, exhaustive);
    // Value patches for an unknown serial also leave both outputs untouched and only log the
    // missing reference.
    c->make_value_patches("NOPE", device, exhaustive);
    EXPECT_TRUE(device.is_null());
    EXPECT_EQ(exhaustive, json::array());
    EXPECT_TRUE(hubtest::log().contains("reference is missing serial(NOPE)"));
}

} // namespace
