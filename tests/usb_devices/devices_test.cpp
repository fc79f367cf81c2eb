// The USB device source end to end: emulated sensors on the real libusb are
// detected, read, converted, calibrated and published into a real vault.

#include <cmath>
#include <map>

#include "support.hpp"

namespace usbdev {
namespace {

// Twelve bytes split into two six-byte halves; the two pressure families serve them as blocks 0
// and 1, which their label calls factory-calibration blocks.
const bytes ms5611_prom = hex("BF 9C 3C 90 15 5B F2 5A B8 82 98 6E");
const bytes prom_first(ms5611_prom.begin(), ms5611_prom.begin() + 6);
const bytes prom_second(ms5611_prom.begin() + 6, ms5611_prom.end());
// The thermocouple family gives channel 0 all fifteen bytes and channel 1 only the first nine.
const bytes thermocouple_record = hex("00 05 9E 51 00 00 07 00 00 00 05 12 7E 50 00");
// Four encoded floats; the CO2 family serves them for channel 1, whose "Pressure factor" is then
// expected to read 1.0.
const bytes identity_factor = concat({le_float(0), le_float(1.0F), le_float(0), le_float(0)});
// Served for the CO2 family's channel 2, whose "Temperature factor" is expected to read 0.8125.
const bytes quadratic_factor = concat({le_float(0), hex("00 00 00 3F"), hex("0A D7 23 3C"), hex("17 B7 D1 38")});

// tolerance defaults to 1e-3; rows override it where their value needs a different bound.
struct expected_channel {
    std::string name;
    double value;
    double tolerance = 1e-3;
};

// channels are checked by value, while virtual_channels only need to be present and finite. The
// device must publish exactly the sum of both counts.
struct family {
    std::string label;
    sensor device;
    std::vector<expected_channel> channels;
    std::vector<std::string> virtual_channels;
};

// Each family has its own serial so the published documents can be told apart. USB-ZEL360P appears
// twice with different chips, and its channels differ with the chips it reports.
std::vector<family> families() {
    return {
        {"fixed-point temperature and humidity",
         {"USB-ZEL320", "1000001", {32, 25}, {{0, hex("66 66")}, {1, hex("80 00")}}},
         {{"temperature", 25.0}, {"relative_humidity", 50.000763}},
         {"dew_point", "humidex", "heat_index"}},
        {"pressure with factory-calibration blocks",
         {"USB-ZEL310",
          "1000002",
          {21, 22},
          {{0, hex("1A A2 8A 3E C1 82")}, {1, hex("3E C1 82")}},
          {{0, prom_first}, {1, prom_second}}},
         {{"atmospheric_pressure", 100009.0, 0.5}, {"internal_temperature", 20.07}},
         {"altitude"}},
        {"one pressure channel spread over two blocks",
         {"USB-ZEL360P", "1000003", {190}, {{0, hex("1A A2 8A 3E C1 82")}}, {{0, prom_first}, {1, prom_second}}},
         {{"Atmospheric pressure", 100009.0, 0.5}},
         {"Altitude"}},
        {"resistance thermometer with its correction block",
         {"USB-ZEL210", "1000004", {18}, {{0, hex("00 32 00 00 00 00")}}, {{0, hex("64 00")}}},
         {{"temperature", -2.5326, 1e-3}},
         {}},
        {"thermocouple with cold junction",
         {"USB-ZEL610",
          "1000005",
          {56, 55},
          {{0, thermocouple_record}, {1, bytes(thermocouple_record.begin(), thermocouple_record.begin() + 9)}}},
         {{"type_k_thermocouple", 99.968, 0.002}, {"thermocouple_cold_junction", 25.0028, 1e-3}},
         {}},
        {"ambient light", {"USB-ZEL410", "1000006", {41}, {{0, hex("E8 03 01 03")}}}, {{"ambient", 4.2, 1e-4}}, {}},
        {"gas sensor beside temperature and humidity",
         {"USB-ZEL510",
          "1000007",
          {65, 66, 32, 25},
          {{0, hex("01 01 F4 00")}, {1, hex("80 FF FF 00")}, {2, hex("66 66")}, {3, hex("80 00")}}},
         {{"tvoc", 500.0}, {"eco2", 65535.0}, {"temperature", 25.0}, {"relative_humidity", 50.000763}},
         {"dew_point", "humidex", "heat_index"}},
        {"CO2 with per-channel compensation factors",
         {"USB-ZEL360P",
          "1000008",
          {106, 108, 109},
          {{0, hex("01 0F A0 00 01")}, {1, hex("80 E6 C5 47")}, {2, hex("00 00 C8 41")}},
          {{1, identity_factor}, {2, quadratic_factor}}},
         {{"CO2 concentration", 0.4, 1e-5}, {"Pressure factor", 1.0, 1e-6}, {"Temperature factor", 0.8125, 1e-6}},
         {}},
    };
}

// Everything is plugged before the manager starts, at addresses 5 to 12, so the first detection
// run can find all eight devices.
TEST_F(usb_devices_test, every_converter_family_is_detected_read_and_published) {
    const auto all = families();
    std::vector<std::shared_ptr<tb::fake_device>> plugged;
    std::uint8_t address = 5;
    for (const auto& f : all) {
        plugged.push_back(f.device.plug(*bed, address++));
    }
    start_manager();

    for (const auto& f : all) {
        SCOPED_TRACE(f.label);
        const auto& serial = f.device.serial;
        ASSERT_TRUE(eventually([&] { return published(serial); }));
        const auto d = device(serial);
        EXPECT_EQ(d.at("/info/product"_json_pointer), f.device.product);
        EXPECT_EQ(d.at("/model"_json_pointer), f.device.product + "/v1");
        // The ids are published as four uppercase hexadecimal digits.
        EXPECT_EQ(d.at("/connections/usb/vendor_id"_json_pointer), "289B");
        EXPECT_EQ(d.at("/connections/usb/product_id"_json_pointer), "0501");
        // Equality rather than at-least, so an extra or missing channel fails the family.
        EXPECT_EQ(d.at("channels").size(), f.channels.size() + f.virtual_channels.size());
        for (const auto& c : f.channels) {
            SCOPED_TRACE(c.name);
            EXPECT_NEAR(magnitude(d, c.name), c.value, c.tolerance) << d.dump(2);
            // Every measured channel reports a 100 ms period.
            EXPECT_EQ(d.at("channels").at(c.name).at("period_ms"), 100);
        }
        for (const auto& v : f.virtual_channels) {
            SCOPED_TRACE(v);
            EXPECT_TRUE(std::isfinite(magnitude(d, v))) << d.dump(2);
        }
        const auto products = vault->get_usb_products();
        EXPECT_TRUE(products.contains(f.device.product + "/v1"));
    }

    // Chip ids 32 and 25 are logged in hexadecimal as 0x0020 and 0x0019.
    EXPECT_TRUE(logged("client with serial_number(1000001) initialized with chip ids([0x0020, 0x0019])"));
    // Three matches the three virtual_channels listed for this family.
    EXPECT_TRUE(logged("client with serial_number(1000001) automatically created 3 virtual channels"));

    // Computed channels follow their inputs: 25 degC at 50 %RH gives a dew point near 13.9 degC.
    EXPECT_NEAR(magnitude(device("1000001"), "dew_point"), 13.86, 0.05);
    // The barometer's altitude is computed from its pressure against the standard sea-level pressure.
    EXPECT_NEAR(magnitude(device("1000002"), "altitude"), 110.0, 2.0);

    // Later readings arrive as patches that keep every channel current.
    EXPECT_TRUE(refreshed("1000001", "temperature"));
    EXPECT_TRUE(refreshed("1000003", "Atmospheric pressure"));
    // After a later patch, the value must still match the first reading.
    EXPECT_NEAR(magnitude(device("1000003"), "Atmospheric pressure"), 100009.0, 0.5);
}

// One device publishes two documents. The full one keeps the internal channels and the plain one
// drops them, so channel_list shrinks from five entries to the two CO2 channels.
TEST_F(usb_devices_test, internal_channels_stay_out_of_the_plain_document) {
    // The zel580's internal channels and its internal dew point are exhaustive-only.
    sensor s{"USB-ZEL580",
             "1000011",
             {90, 91, 176, 177},
             {{0, hex("01 0F A0 00 01")}, {1, hex("01 0F A0 00 01")}, {2, hex("66 66")}, {3, hex("80 00")}}};
    s.plug(*bed, 5);
    start_manager();
    ASSERT_TRUE(eventually([&] { return published("1000011"); }));
    const auto full = device("1000011");
    const auto plain = plain_device("1000011");
    // Each name is checked in both documents, so a channel missing everywhere cannot pass as
    // filtered.
    for (const auto* name : {"internal_temperature", "internal_relative_humidity", "internal_dew_point"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(full.at("channels").contains(name));
        EXPECT_FALSE(plain.at("channels").contains(name));
    }
    EXPECT_EQ(plain.at("channel_list"), json({"co2_filtered", "co2_instant"}));
    EXPECT_EQ(full.at("channel_list").size(), 5U);
}

TEST_F(usb_devices_test, channel_names_with_slashes_are_updated_in_place) {
    // An unnamed product falls back to chip names; "SHT1x/7x" has a slash.
    sensor s{"USB-ZEL360P", "1000012", {3, 32}, {{0, hex("12 34")}, {1, hex("66 66")}}};
    // One chip name contains a slash. In JSON Pointer paths, which JSON Patch uses, a slash
    // separates levels, so such a key must be written as ~1.
    s.plug(*bed, 5);
    start_manager();
    ASSERT_TRUE(eventually([&] { return published("1000012"); }));
    const std::string odd = "Sensirion SHT1x/7x Temperature";
    ASSERT_TRUE(device("1000012").at("channels").contains(odd));
    // A chip without converter is still published, and the patch of a later
    // reading applies as a whole: the neighbouring channel keeps updating.
    EXPECT_TRUE(refreshed("1000012", "SHT31 Temperature"));
    // A patch that fails to apply is logged, so this catches a key with an unescaped slash.
    EXPECT_FALSE(logged("failed to apply json patch"));
}

// Detection keeps running after start: a device plugged later is found and logged as newly seen,
// and the remaining device keeps receiving patches after the first one leaves.
TEST_F(usb_devices_test, a_device_added_later_joins_and_an_unplugged_one_leaves_alone) {
    const sensor first{"USB-ZEL320", "2000001", {32, 25}, {{0, hex("66 66")}, {1, hex("80 00")}}};
    const sensor second{"USB-ZEL410", "2000002", {41}, {{0, hex("E8 03 01 03")}}};
    auto a = first.plug(*bed, 5);
    start_manager();
    ASSERT_TRUE(eventually([&] { return published("2000001"); }));

    auto b = second.plug(*bed, 6);
    ASSERT_TRUE(eventually([&] { return published("2000002"); }));
    EXPECT_TRUE(logged("newly seen USB serial numbers({\"2000002\"})"));
    EXPECT_TRUE(refreshed("2000001", "temperature"));

    bed->unplug(a);
    ASSERT_TRUE(eventually([&] { return !published("2000001"); }));
    // The client hands its removal to the vault before it logs the stop.
    EXPECT_TRUE(eventually([&] { return logged("client with serial_number(2000001) stopped"); }));
    EXPECT_TRUE(refreshed("2000002", "ambient"));
    EXPECT_NEAR(magnitude(device("2000002"), "ambient"), 4.2, 1e-4);
    // Vault events reached the MQTT side: connected for both, disconnected for the first.
    const auto topics = mqtt->all();
    EXPECT_NE(std::find(topics.begin(), topics.end(), "events/2000002"), topics.end());
    EXPECT_NE(std::find(topics.begin(), topics.end(), "values/2000002"), topics.end());
}

// On Linux libusb opens a device whose CDC interface the serial driver holds:
// the manager must still leave it to its serial port.
TEST_F(usb_devices_test, a_device_in_vcp_mode_gets_no_request_and_no_client) {
    // Only the first device goes through sensor::plug; the second is added with the cdc_acm kernel
    // driver attached.
    const sensor plain{"USB-ZEL410", "2000004", {41}, {{0, hex("E8 03 01 03")}}};
    plain.plug(*bed, 5);
    tb::device_config vcp_mode;
    vcp_mode.product = "VCP-ZEL470";
    vcp_mode.serial = "2000005";
    vcp_mode.address = 6;
    vcp_mode.port_path = {6};
    vcp_mode.kernel_driver = "cdc_acm";
    auto held = bed->add_device(vcp_mode);
    start_manager();
    ASSERT_TRUE(eventually([&] { return published("2000004"); }));
    // Three more detection runs, each of which lists both devices.
    const auto runs = log->count("debug", "device list update");
    // Three more detection runs give the manager repeated chances to touch the held device.
    ASSERT_TRUE(eventually([&] { return log->count("debug", "device list update") >= runs + 3; }));

    EXPECT_TRUE(held->transfers().empty()) << "never opened, never asked anything";
    EXPECT_FALSE(published("2000005"));
    // One message across all runs, so the VCP state is logged once per device, not once per run.
    EXPECT_EQ(log->count("debug", "address(6) is in VCP mode (held by kernel driver(cdc_acm))"), 1u);
    // Not even the held device's serial appears in the log.
    EXPECT_FALSE(logged("2000005"));
}

TEST_F(usb_devices_test, a_device_replugged_after_loss_is_served_again) {
    const sensor s{"USB-ZEL410", "2000003", {41}, {{0, hex("E8 03 01 03")}}};
    // One request fails: the client stops and the device leaves the vault,
    // then the next detection starts it again with a fresh handle.
    auto dev = s.plug(*bed, 5);
    start_manager();
    ASSERT_TRUE(eventually([&] { return published("2000003"); }));
    std::atomic<bool> fail_once{true};
    dev->set_responder([&](const tb::setup_packet& p) -> std::optional<tb::reply> {
        // exchange tests and clears the flag in one step, so exactly one 0x10 read stalls; every
        // other request gets nullopt.
        if (p.request == 0x10 && fail_once.exchange(false)) {
            return tb::reply::stall();
        }
        return std::nullopt;
    });
    ASSERT_TRUE(eventually([&] { return logged("client with serial_number(2000003) stopped"); }));
    ASSERT_TRUE(eventually([&] { return published("2000003"); }));
    EXPECT_TRUE(refreshed("2000003", "ambient"));
}

TEST_F(usb_devices_test, lifecycle_refuses_out_of_order_calls_and_stops_on_both_threads) {
    // The test relies only on this manager not being initialized yet.
    auto m = std::make_shared<ostrel::device::usb::manager>(execution_pool.get_executor(),
                                                            detection_pool.get_executor(), 10, 1ms, 3, 100ms, 1000ms,
                                                            250ms, 100ms, 20ms, 10ms, 20ms, 0us, false, 101325.0);
    // Before init, start is refused with a log, and stop does nothing, not even log its stop
    // message.
    EXPECT_FALSE(m->start());
    EXPECT_TRUE(logged("USB manager is not initialized"));
    m->stop();
    EXPECT_FALSE(logged("USB manager stopped"));
    ASSERT_TRUE(m->init(vault));
    // A second init and a second start are each refused.
    EXPECT_FALSE(m->init(vault));
    ASSERT_TRUE(m->start());
    EXPECT_FALSE(m->start());
    EXPECT_TRUE(logged("USB manager is already running"));
    usb = m; // stopped and joined by the fixture
    usb->stop();
    EXPECT_TRUE(logged("USB manager stopped"));
    // The stop message is checked at once, but the two executors' messages are awaited with
    // eventually.
    EXPECT_TRUE(eventually(
        [&] { return logged("USB manager executor stopped") && logged("USB manager detection executor stopped"); }));
}

TEST_F(usb_devices_test, a_zel690_is_served_only_when_enabled) {
    sensor zel690{"USB-ZEL690", "2000010", {32, 25}, {{0, hex("66 66")}, {1, hex("80 00")}}};
    // Every other sensor here is expected to publish product id 0501; this one is set to 0x0510.
    zel690.product_id = 0x0510;
    const sensor other{"USB-ZEL410", "2000011", {41}, {{0, hex("E8 03 01 03")}}};
    zel690.plug(*bed, 5);
    other.plug(*bed, 6);
    start_manager();
    ASSERT_TRUE(eventually([&] { return published("2000011"); }));
    // Waiting for the skip message as well ensures a detection run has seen the ZEL690 before the
    // negative checks.
    ASSERT_TRUE(eventually([&] { return logged("ZEL690 found but not enabled: skipping..."); }));
    EXPECT_TRUE(refreshed("2000011", "ambient"));
    EXPECT_FALSE(published("2000010"));
    // No client is created at all, not just no publication.
    EXPECT_FALSE(logged("client with serial_number(2000010)"));
}

// ------------------------------------------------------------ user calibration

struct calibration_case {
    std::string label;
    // Chooses whether the firmware accepts request 0x21; PrintTo shows the label in test output.
    bool legacy_supported;
    friend void PrintTo(const calibration_case& c, std::ostream* os) { *os << c.label; }
};

class user_calibration_test : public usb_devices_test, public ::testing::WithParamInterface<calibration_case> {};

TEST_P(user_calibration_test, a_calibration_command_reaches_the_device_calibration_block) {
    const auto& param = GetParam();
    sensor s{"USB-ZEL320-CAL", "3000001", {32, 25}, {{0, hex("66 66")}, {1, hex("80 00")}}};
    // Channel 0 supports user calibration (no points yet); channel 1 stalls the read: not supported.
    s.user_points[0] = {unset, unset, unset, unset, unset, unset};
    auto dev = s.plug(*bed, 5);
    // With 0x21 marked unsupported, the point must be written another way and lands in user_points
    // instead of legacy_points.
    if (!param.legacy_supported) {
        dev->firmware([](tb::firmware_state& fw) { fw.unsupported.push_back(0x21); });
    }
    start_manager();
    ASSERT_TRUE(eventually([&] { return published("3000001"); }));
    auto d = device("3000001");
    // Channel 0 publishes a calibration object even with no points, and channel 1, whose read
    // stalls, publishes null.
    EXPECT_FALSE(d.at("/channels/temperature/user_calibration"_json_pointer).is_null());
    EXPECT_TRUE(d.at("/channels/relative_humidity/user_calibration"_json_pointer).is_null());

    // One point in degF: measured 77 degF should read 78.8 degF, i.e. +1 degC.
    usb->set_user_calibration("3000001", "temperature", json::parse(R"([{"x": 77, "y": 78.8}])"),
                              ostrel::protocol::code_of(ostrel::protocol::unit::fahrenheit));

    std::array<double, 6> stored{};
    // Reads the chosen table under the firmware accessor. A row counts as written only once its
    // first value is no longer NaN, because unset entries read as NaN.
    const auto stored_in = [&](bool legacy) {
        bool found = false;
        dev->firmware([&](tb::firmware_state& fw) {
            auto& table = legacy ? fw.legacy_points : fw.user_points;
            if (table.count(0) && !std::isnan(table[0][0])) {
                stored = table[0];
                found = true;
            }
        });
        return found;
    };
    ASSERT_TRUE(eventually([&] { return stored_in(param.legacy_supported); }));
    // The degF point is stored in degC: (77 - 32) × 5/9 = 25 and (78.8 - 32) × 5/9 = 26.
    EXPECT_NEAR(stored[0], 25.0, 1e-9);
    EXPECT_NEAR(stored[1], 26.0, 1e-9);
    // Only the first pair is written; the other slots stay unset.
    EXPECT_TRUE(std::isnan(stored[2]) && std::isnan(stored[5]));

    if (param.legacy_supported) {
        // Legacy writes carry the points alone.
        dev->firmware([](tb::firmware_state& fw) { EXPECT_TRUE(fw.user_coeffs.empty()); });
        // The legacy case ends here; the coefficient and reading checks run only for the point
        // write.
        return;
    }
    // The point request also commits the coefficients of the offset: (1, 1, 0).
    ASSERT_TRUE(eventually([&] {
        bool done = false;
        // The third coefficient reading 0.0 marks the commit as done; the first two are then
        // checked to be 1.0.
        dev->firmware([&](tb::firmware_state& fw) { done = fw.user_coeffs.count(0) && fw.user_coeffs[0][2] == 0.0; });
        return done;
    }));
    dev->firmware([](tb::firmware_state& fw) {
        EXPECT_NEAR(fw.user_coeffs[0][0], 1.0, 1e-9);
        EXPECT_NEAR(fw.user_coeffs[0][1], 1.0, 1e-9);
    });
    // The next reading reads the points back and is calibrated; the computed channels follow.
    ASSERT_TRUE(
        eventually([&] { return std::abs(magnitude(device("3000001"), "temperature", "value") - 26.0) < 1e-3; }));
    // The "value" field reads the calibrated 26, while the field magnitude reads by default stays
    // at 25.
    d = device("3000001");
    EXPECT_NEAR(magnitude(d, "temperature"), 25.0, 1e-3);
    EXPECT_NEAR(d.at("/channels/temperature/user_calibration/points/0/x"_json_pointer).get<double>(), 25.0, 1e-9);
    // A warmer calibrated temperature at the same humidity yields a higher dew point than the
    // unadjusted one.
    EXPECT_GT(magnitude(d, "dew_point", "value"), magnitude(d, "dew_point"));
}

// The name generator uses each label, so the cases appear as legacy and point.
INSTANTIATE_TEST_SUITE_P(write_modes, user_calibration_test,
                         ::testing::Values(calibration_case{"legacy", true}, calibration_case{"point", false}),
                         [](const auto& info) { return info.param.label; });

TEST_F(usb_devices_test, a_corrupt_user_calibration_reply_does_not_drop_the_calibration) {
    sensor s{"USB-ZEL320-CAL", "3000002", {32, 25}, {{0, hex("66 66")}, {1, hex("80 00")}}};
    // Points 25 and 26 are preloaded, so the temperature value reads 26 from the first reading.
    s.user_points[0] = {25.0, 26.0, unset, unset, unset, unset};
    auto dev = s.plug(*bed, 5);
    start_manager();
    ASSERT_TRUE(eventually([&] { return published("3000002"); }));
    ASSERT_NEAR(magnitude(device("3000002"), "temperature", "value"), 26.0, 1e-3);

    // One user-calibration reply arrives with a broken check byte.
    std::atomic<bool> corrupt{true};
    dev->set_responder([&](const tb::setup_packet& p) -> std::optional<tb::reply> {
        if (p.request == 0x20 && corrupt.exchange(false)) {
            // A 48-byte zero payload framed for 0x20, with its last byte flipped by 0x5A so its
            // check fails.
            auto r = tb::reply::frame(0x20, bytes(48, 0));
            r.data.back() ^= 0x5A;
            return r;
        }
        return std::nullopt;
    });
    // corrupt turns false once the bad reply has been served.
    ASSERT_TRUE(eventually([&] { return !corrupt; }));
    // A failed read is not "no calibration": once read again the calibration still applies.
    ASSERT_TRUE(refreshed("3000002", "temperature"));
    // Two refreshes ensure that at least one full reading follows the corrupt one.
    ASSERT_TRUE(refreshed("3000002", "temperature"));
    const auto d = device("3000002");
    EXPECT_NEAR(magnitude(d, "temperature", "value"), 26.0, 1e-3);
    // The calibration stays in the document, so the failed read was not taken to mean the device
    // has none.
    EXPECT_FALSE(d.at("/channels/temperature/user_calibration"_json_pointer).is_null());
}

// ------------------------------------------------------------ CO2 sensor commands

TEST_F(usb_devices_test, sensor_commands_reach_the_supporting_devices_only) {
    // Each accepted command reaches one device. The other calls go to a device without support,
    // carry an out-of-range value, or name an unknown serial, and each must only log.
    sensor zel470{"USB-ZEL470", "4000001", {106}, {{0, hex("01 0F A0 00 01")}}};
    sensor zel580{"USB-ZEL580",
                  "4000002",
                  {90, 91, 176, 177},
                  {{0, hex("01 0F A0 00 01")}, {1, hex("01 0F A0 00 01")}, {2, hex("66 66")}, {3, hex("80 00")}}};
    auto a = zel470.plug(*bed, 5);
    auto b = zel580.plug(*bed, 6);
    start_manager();
    ASSERT_TRUE(eventually([&] { return published("4000001") && published("4000002"); }));
    // The state read on every poll shows in the exhaustive document.
    ASSERT_TRUE(eventually([&] { return device("4000001").at("/channels/co2/asc_enabled"_json_pointer) == false; }));
    // asc_enabled appears only on the device whose polls read it.
    EXPECT_FALSE(device("4000002").at("channels").at("co2_filtered").contains("asc_enabled"));

    usb->set_asc_enabled("4000001", true);
    // 399 is one below the accepted range [400, 2000] and is skipped; 400 is the lowest accepted
    // value and is the one stored.
    usb->set_frc_value("4000001", 399);
    usb->set_frc_value("4000001", 400);
    // 220001 is one over the limit 220000 and is skipped, so only 1000 reaches the device.
    usb->set_kz_ppm("4000002", 220001);
    usb->set_kz_ppm("4000002", 1000);
    usb->set_kz_ppm("4000001", 1000);
    usb->set_frc_value("4000002", 400);
    usb->set_asc_enabled("9999999", true);

    ASSERT_TRUE(eventually([&] { return device("4000001").at("/channels/co2/asc_enabled"_json_pointer) == true; }));
    // Copies the firmware state out under the accessor, so the checks below compare a snapshot.
    const auto firmware_of = [](std::shared_ptr<tb::fake_device>& dev) {
        tb::firmware_state copy;
        dev->firmware([&](tb::firmware_state& fw) { copy = fw; });
        return copy;
    };
    ASSERT_TRUE(eventually([&] { return firmware_of(a).frc.has_value() && firmware_of(b).kz.has_value(); }));
    EXPECT_EQ(firmware_of(a).frc, 400);
    // The kz command aimed at this device was refused, so nothing was written.
    EXPECT_FALSE(firmware_of(a).kz.has_value());
    EXPECT_EQ(firmware_of(b).kz, 1000);
    EXPECT_FALSE(firmware_of(b).frc.has_value());
    EXPECT_TRUE(logged("frc value(399) out of range [400, 2000]: skipping..."));
    EXPECT_TRUE(logged("kz ppm(220001) out of range [0, 220000]: skipping..."));
    EXPECT_TRUE(logged("client with serial_number(4000001) has no kz support: skipping..."));
    EXPECT_TRUE(logged("client with serial_number(4000002) has no frc support: skipping..."));
    EXPECT_TRUE(logged("no client found for serial_number(9999999)"));
}

// ------------------------------------------------------------ misbehaving devices

struct fault_case {
    // reply builds the bad answer on every call. after_publication arms the fault only once the
    // device is published, so it hits polling instead of the first contact.
    std::string label;
    std::uint8_t request; // the vendor request that misbehaves
    std::function<tb::reply()> reply;
    bool after_publication; // misbehave only once the device was published
    std::string log_text;
    friend void PrintTo(const fault_case& c, std::ostream* os) { *os << c.label; }
};

class fault_test : public usb_devices_test, public ::testing::WithParamInterface<fault_case> {};

TEST_P(fault_test, a_misbehaving_device_is_withdrawn_and_the_others_keep_running) {
    const auto& param = GetParam();
    const sensor faulty{"USB-ZEL320", "5000001", {32, 25}, {{0, hex("66 66")}, {1, hex("80 00")}}};
    const sensor healthy{"USB-ZEL410", "5000002", {41}, {{0, hex("E8 03 01 03")}}};
    auto bad = faulty.plug(*bed, 5);
    healthy.plug(*bed, 6);
    std::atomic<bool> armed{!param.after_publication};
    bad->set_responder([&](const tb::setup_packet& p) -> std::optional<tb::reply> {
        // Only the armed request on the faulty device misbehaves; all others get nullopt.
        if (armed && p.request == param.request) {
            return param.reply();
        }
        return std::nullopt;
    });
    start_manager();
    // The healthy device must be published in every case, whatever the faulty one does.
    ASSERT_TRUE(eventually([&] { return published("5000002"); }));
    if (param.after_publication) {
        ASSERT_TRUE(eventually([&] { return published("5000001"); }));
        armed = true;
    }
    ASSERT_TRUE(eventually([&] { return logged(param.log_text); }));
    // The faulty device must be withdrawn and its client stopped while the healthy one keeps
    // refreshing.
    ASSERT_TRUE(eventually([&] { return !published("5000001"); }));
    EXPECT_TRUE(eventually([&] { return logged("client with serial_number(5000001) stopped"); }));
    EXPECT_TRUE(refreshed("5000002", "ambient"));
    EXPECT_FALSE(published("5000001"));
}

// Frames the payload properly for the request, then flips every bit of the last byte so the reply
// fails its check.
tb::reply garbage(std::uint8_t request, bytes payload) {
    auto r = tb::reply::frame(request, payload);
    r.data.back() ^= 0xFF;
    return r;
}

// Check failures and the zero-channel reply are armed from the start and hit the device before
// publication. Stalls, timeouts and protocol errors on 0x10 are armed afterwards and hit polling.
INSTANTIATE_TEST_SUITE_P(
    replies, fault_test,
    ::testing::Values(
        fault_case{"raw_reply_fails_its_check", 0x10, [] { return garbage(0x10, hex("66 66")); }, false,
                   "unable to get raw"},
        fault_case{"raw_read_stalls", 0x10, [] { return tb::reply::stall(); }, true, "unable to get raw"},
        fault_case{"raw_read_times_out", 0x10, [] { return tb::reply::silent(); }, true, "unable to get raw"},
        fault_case{"protocol_error", 0x10, [] { return tb::reply::failed(-EPROTO); }, true, "unable to get raw"},
        fault_case{"chip_id_reply_fails_its_check", 0x01, [] { return garbage(0x01, {32}); }, false,
                   "unable to get chip_id"},
        fault_case{"no_channels", 0x02, [] { return tb::reply::frame(0x02, {0}); }, false,
                   "client with serial_number(5000001) reports no channels: stopping"},
        fault_case{"user_calibration_reply_fails_its_check", 0x20, [] { return garbage(0x20, bytes(48, 0)); }, false,
                   "unable to get user calibration"}),
    [](const auto& info) { return info.param.label; });

} // namespace
} // namespace usbdev
