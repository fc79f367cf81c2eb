/*
 * Tests the gateway's HTTP routes end to end: each test sends real requests to a started
 * gateway_fixture and compares status, body bytes, headers and log lines. The Routes suite starts
 * one fixture holding two USB devices and one hub device, and all of its tests share it. Expected
 * bodies are either literal JSON texts or dumps of the same device documents, so the routes'
 * output must match nlohmann's serialisation byte for byte. The sea-level tests check that only
 * altitude channels are re-expressed for a requested pressure, and that unreadable or non-positive
 * pressures fall back with exactly one warning. Further tests build their own fixture for a
 * configured sea level, an empty vault, versioned route registration, and bodies after vault
 * updates.
 */
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "ostrel/gateway/http/routes/devices.hpp"
#include "ostrel/gateway/http/routes/v3_7_0.hpp"
#include "ostrel/gateway/http/routes/v3_8_1.hpp"
#include "ostrel/gateway/http/service.hpp"
#include "ostrel/common/json.hpp"
#include "ostrel/gateway/vault/json.hpp"

namespace {

using nlohmann::json;
using ostrel::test::gateway_fixture;
using ostrel::test::log_capture;
using ostrel::test::send_request;

// Every channel value shares this timestamp, so the literal measurement texts below can spell it
// out.
const char* const stamp = "2026-01-01T00:00:00.000Z";

// nlohmann's default json keeps object keys sorted, so a dump of this object comes out as
// magnitude, timestamp, unit. The literal texts below rely on that order.
json value(double magnitude, const char* unit) {
    return {{"magnitude", magnitude}, {"timestamp", stamp}, {"unit", unit}};
}

// A USB device with an altitude, a particle size (a length unit that is no
// altitude) and an error value.
json usb_device_u1() {
    // U1's altitude of 0.0 m is what the configured-sea-level tests expect back when a value is
    // left as stored. The temperature value carries an error and a null magnitude, and its
    // measurement keeps only the error.
    return {{"channel_list", {"altitude", "particle_size", "temperature"}},
            {"channels",
             {{"altitude", {{"value", value(0.0, "m")}}},
              {"particle_size", {{"value", value(2.5, "μm")}}},
              {"temperature",
               {{"value", {{"error", "No Data"}, {"magnitude", nullptr}, {"timestamp", stamp}, {"unit", "°C"}}}}}}},
            {"info", {{"product", "pth"}, {"serial", "U1"}}},
            {"model", "pth/v1"}};
}

// An altitude in feet, and device text that is not valid UTF-8.
json usb_device_u2() {
    // The 0xff byte makes the name invalid UTF-8. Routes replace it when dumping, which is why
    // usb_list puts U+FFFD in its place.
    return {{"channel_list", {"altitude"}},
            {"channels", {{"altitude", {{"value", value(1000.0, "ft")}}}}},
            {"info", {{"product", "baro"}, {"serial", "U2"}, {"name", std::string("bad\xff")}}},
            {"model", "baro/v1"}};
}

json hub_device_b1() {
    // B1 reaches the gateway through a hub connection that has its own serial. Version 3.7.0 lists
    // the device without that serial, and 3.8.x lists it with it.
    return {{"channel_list", {"altitude"}},
            {"channels", {{"altitude", {{"value", value(100.0, "m")}}}}},
            {"connections",
             {{"brindlow", {{"device_port", 1}, {"host", "127.0.0.1"}, {"port", 10396}, {"serial", "HUB0001"}}}}},
            {"info", {{"product", "baro"}, {"serial", "B1"}}},
            {"model", "baro/v1"}};
}

// Error bodies are compact dumps, as every route answers unless pretty output is asked for.
const std::string not_found = R"({"error":"Not Found"})";
const std::string forbidden = R"({"error":"Forbidden"})";
const std::string not_implemented = R"({"error":"Not Implemented"})";
// The service info that every version answers at /ostrel-service-info, compact.
const std::string info =
    R"({"service_name":"sondehost","status":"ok","version":{"major":3,"minor":8,"patch":1,"tag":"v3.8.1-r4","tweak":0}})";
// In the measurement form each value keeps only its magnitude and unit, or only its error. The
// device's serial and a single timestamp sit at the top.
const std::string u1_measurement =
    R"({"serial":"U1","timestamp":"2026-01-01T00:00:00.000Z","values":{"altitude":{"magnitude":0.0,"unit":"m"},)"
    R"("particle_size":{"magnitude":2.5,"unit":"μm"},"temperature":{"error":"No Data"}}})";
const std::string u2_measurement =
    R"({"serial":"U2","timestamp":"2026-01-01T00:00:00.000Z","values":{"altitude":{"magnitude":1000.0,"unit":"ft"}}})";
const std::string b1_measurement =
    R"({"serial":"B1","timestamp":"2026-01-01T00:00:00.000Z","values":{"altitude":{"magnitude":100.0,"unit":"m"}}})";

// Suite sharing one started gateway. Its tests may run in any order, so none of them changes the
// vault.
class Routes : public ::testing::Test {
protected:
    // The source passed to add decides the family: "usbmorel" devices appear under /devices/usb
    // and "varnholt:HUB0001" devices under /devices/brindlow. The last argument is the product
    // entry listed under the device's model.
    static void SetUpTestSuite() {
        g = new gateway_fixture();
        g->add("U1", "usbmorel", usb_device_u1(), {{"name", "pth"}});
        g->add("U2", "usbmorel", usb_device_u2(), {{"name", "baro"}});
        g->add("B1", "varnholt:HUB0001", hub_device_b1(), {{"name", "baro"}});
        ASSERT_TRUE(g->start());
    }
    // Deleting the fixture stops its gateway before the next suite starts its own.
    static void TearDownTestSuite() {
        delete g;
        g = nullptr;
    }

    // Expected /devices/usb body: devices keyed by serial plus products keyed by model, with U2's
    // invalid byte already replaced as the route does.
    static json usb_list() {
        auto u2 = usb_device_u2();
        u2["info"]["name"] = "bad\xEF\xBF\xBD"; // U+FFFD in place of the invalid byte
        return {{"devices", {{"U1", usb_device_u1()}, {"U2", u2}}},
                {"products", {{"baro/v1", {{"name", "baro"}}}, {"pth/v1", {{"name", "pth"}}}}}};
    }
    // Pass false for the 3.7.0 list, which drops the connection's serial; 3.8.x keeps it.
    static json hub_list(bool with_hub_serial) {
        auto b1 = hub_device_b1();
        if (!with_hub_serial) {
            b1["connections"]["brindlow"].erase("serial");
        }
        return {{"devices", {{"B1", b1}}}, {"products", {{"baro/v1", {{"name", "baro"}}}}}};
    }

    // EXPECT rather than ASSERT, so a wrong status is recorded and parsing still goes ahead.
    // json::parse throws if the body is not JSON.
    static json get_json(const std::string& target) {
        const auto answer = send_request(g->port, "GET", target);
        EXPECT_EQ(answer.status, 200) << target;
        return json::parse(answer.body);
    }

    // Created in SetUpTestSuite and deleted in TearDownTestSuite; null outside the suite.
    static gateway_fixture* g;
};

gateway_fixture* Routes::g = nullptr;

// One request and everything expected of its answer.
struct row {
    std::string method;
    std::string target;
    // Whole header lines such as "Host: example.com", sent as given.
    std::vector<std::string> headers;
    int status;
    std::string body;
    bool awake; // the sleep manager was notified
};

// Checks status, exact body, JSON content type and sleep-manager notification for every route of
// every version, including refused, malformed and foreign requests.
TEST_F(Routes, AnswerEveryPathOfEveryVersion) {
    // Compact dumps, because no row below asks for pretty output of a list.
    const auto usb = usb_list().dump();
    const auto hubs = hub_list(true).dump();
    const auto hubs_without_hub_serial = hub_list(false).dump();
    // Measurement arrays come in serial order, U1 before U2.
    const auto usb_measurements = "[" + u1_measurement + "," + u2_measurement + "]";
    const auto hub_measurements = "[" + b1_measurement + "]";

    // Fixed rows: 3.5.0 serves only the USB list, and 3.6.0 has no brindlow routes. Trailing
    // slashes and a capitalised segment give 404, "..' paths give 400, and unsupported methods
    // give 501. HEAD gets 404 with an empty body. pretty accepts TRUE but not 1. A non-loopback
    // Host or Origin gets 403, and "Origin: null" counts as foreign. The sea-level rows expect
    // stored values for an empty, unreadable, zero or near-default pressure, and for any pressure
    // on versions before 3.8.0. Only served routes set awake.
    std::vector<row> rows = {
        {"GET", "/ostrel-service-info", {}, 200, info, true},
        {"GET",
         "/ostrel-service-info?pretty=TRUE",
         {},
         200,
         "{\n    \"service_name\": \"sondehost\",\n    \"status\": \"ok\",\n    \"version\": {\n        \"major\": 3,\n"
         "        \"minor\": 8,\n        \"patch\": 1,\n        \"tag\": \"v3.8.1-r4\",\n        \"tweak\": 0\n    }\n}",
         true},
        {"GET", "/ostrel-service-info?pretty=1", {}, 200, info, true},
        {"GET", "/3.5.0/devices/usb", {}, 200, usb, true},
        {"GET", "/3.5.0/devices/usb/measurements", {}, 404, not_found, false},
        {"GET", "/3.5.0/devices/usb/U1/measurement", {}, 404, not_found, false},
        {"GET", "/3.6.0/devices/brindlow", {}, 404, not_found, false},
        {"GET", "/3.6.0/devices/brindlow/measurements", {}, 404, not_found, false},
        {"GET", "/3.7.0/devices/brindlow", {}, 200, hubs_without_hub_serial, true},
        {"GET", "/expert/3.6.0/devices/usb", {}, 404, not_found, false},
        {"GET", "/3.8.1/devices/usb/", {}, 404, not_found, false},
        {"GET", "/3.8.1/Devices/usb", {}, 404, not_found, false},
        {"GET", "/3.8.1/devices/usb/U1/measurement/", {}, 404, not_found, false},
        {"GET", "/", {}, 404, not_found, false},
        {"GET", "/index.html", {}, 404, not_found, false},
        {"GET", "/nothing?pretty=true", {}, 404, "{\n    \"error\": \"Not Found\"\n}", false},
        {"GET", "/3.8.1/add_mqtt_clients", {}, 404, not_found, false},
        {"GET", "/../etc/passwd", {}, 400, R"({"error":"Bad Request"})", false},
        {"GET", "/3.8.1/..\\..\\x", {}, 400, R"({"error":"Bad Request"})", false},
        {"POST", "/3.8.1/devices/usb", {}, 501, not_implemented, false},
        {"PUT", "/3.8.1/devices/usb", {}, 501, not_implemented, false},
        {"DELETE", "/ostrel-service-info", {}, 501, not_implemented, false},
        {"OPTIONS", "/nothing", {}, 501, not_implemented, false},
        {"HEAD", "/3.8.1/devices/usb", {}, 404, "", false},
        {"HEAD", "/nothing", {}, 404, "", false},
        // The serial segment is decoded.
        {"GET", "/3.8.1/devices/usb/%55%31/measurement", {}, 200, u1_measurement, true},
        // Requests on behalf of other hosts or origins.
        {"GET", "/ostrel-service-info", {"Host: localhost:1"}, 200, info, true},
        {"GET", "/ostrel-service-info", {"Host: 127.0.0.1"}, 200, info, true},
        {"GET", "/ostrel-service-info", {"Host: [::1]:11395"}, 200, info, true},
        {"GET", "/ostrel-service-info", {"Origin: http://localhost:3000"}, 200, info, true},
        {"GET", "/ostrel-service-info", {"Host: example.com"}, 403, forbidden, false},
        {"GET", "/3.8.1/devices/usb", {"Host: localhost.example.com"}, 403, forbidden, false},
        {"GET", "/3.8.1/devices/usb", {"Host: localhost", "Origin: http://example.com"}, 403, forbidden, false},
        {"GET", "/3.8.1/devices/usb", {"Origin: null"}, 403, forbidden, false},
        {"POST", "/3.8.1/devices/usb", {"Host: example.com"}, 403, forbidden, false},
        {"HEAD", "/nothing", {"Host: example.com"}, 403, "", false},
        // Sea-level requests that leave the values as stored.
        {"GET", "/3.8.1/devices/usb/U1/measurement?sea_level_pressure=", {}, 200, u1_measurement, true},
        {"GET", "/3.8.1/devices/usb/U1/measurement?sea_level_pressure=101326", {}, 200, u1_measurement, true},
        {"GET", "/3.8.0/devices/usb/U1/measurement?sea_level_pressure=101324", {}, 200, u1_measurement, true},
        {"GET", "/3.8.1/devices/usb/U1/measurement?sea_level_pressure=abc", {}, 200, u1_measurement, true},
        {"GET", "/3.8.1/devices/usb/U1/measurement?sea_level_pressure=0", {}, 200, u1_measurement, true},
        {"GET", "/3.7.0/devices/usb/U1/measurement?sea_level_pressure=90000", {}, 200, u1_measurement, true},
        {"GET", "/3.6.0/devices/usb/measurements?sea_level_pressure=90000", {}, 200, usb_measurements, true},
        {"GET", "/3.5.0/devices/usb?sea_level_pressure=90000", {}, 200, usb, true},
        {"GET", "/3.8.1/devices/usb/U1/measurement?sea_level_pressure=", {}, 200, u1_measurement, true},
    };
    // Routes shared by 3.6.0 through 3.8.1. Not-found answers for an empty or unknown serial use a
    // "message" key, unlike the router's "error" bodies, and still set awake.
    for (const std::string version : {"3.6.0", "3.7.0", "3.8.0", "3.8.1"}) {
        const auto prefix = "/" + version;
        rows.push_back({"GET", prefix + "/devices/usb", {}, 200, usb, true});
        rows.push_back({"GET", prefix + "/devices/usb/measurements", {}, 200, usb_measurements, true});
        rows.push_back({"GET", prefix + "/devices/usb/U1/measurement", {}, 200, u1_measurement, true});
        rows.push_back(
            {"GET", prefix + "/devices/usb//measurement", {}, 404, R"({"message":"empty serial provided"})", true});
        rows.push_back({"GET",
                        prefix + "/devices/usb/X1/measurement",
                        {},
                        404,
                        R"x({"message":"unable to find serial(X1)"})x",
                        true});
        // Serials are looked up within their family, so the hub device B1 is unknown under
        // /devices/usb.
        rows.push_back({"GET",
                        prefix + "/devices/usb/B1/measurement",
                        {},
                        404,
                        R"x({"message":"unable to find serial(B1)"})x",
                        true});
        // Brindlow measurement routes exist from 3.7.0. The 3.7.0 brindlow list is a fixed row
        // above, because it drops the hub serial.
        if (version != "3.6.0") {
            if (version != "3.7.0") {
                rows.push_back({"GET", prefix + "/devices/brindlow", {}, 200, hubs, true});
            }
            rows.push_back({"GET", prefix + "/devices/brindlow/measurements", {}, 200, hub_measurements, true});
            rows.push_back({"GET", prefix + "/devices/brindlow/B1/measurement", {}, 200, b1_measurement, true});
            // Likewise, the USB device U1 is unknown under /devices/brindlow.
            rows.push_back({"GET",
                            prefix + "/devices/brindlow/U1/measurement",
                            {},
                            404,
                            R"x({"message":"unable to find serial(U1)"})x",
                            true});
            // A double slash leaves the serial segment empty.
            rows.push_back({"GET",
                            prefix + "/devices/brindlow//measurement",
                            {},
                            404,
                            R"({"message":"empty serial provided"})",
                            true});
        }
    }

    // Each row compares the notification state after one request only. This call discards whatever
    // earlier requests and setup left behind.
    g->stayed_awake();
    for (const auto& r : rows) {
        // Only the first header goes into the trace; no row sends more than two.
        SCOPED_TRACE(r.method + " " + r.target + (r.headers.empty() ? "" : " " + r.headers.front()));
        const auto answer = send_request(g->port, r.method, r.target, r.headers);
        EXPECT_EQ(answer.status, r.status);
        EXPECT_EQ(answer.body, r.body);
        // HEAD rows have empty bodies and no content type to check.
        if (!r.body.empty()) {
            EXPECT_NE(answer.head.find("Content-Type: application/json"), std::string::npos);
        }
        // Shows whether the request just sent woke the sleep manager.
        EXPECT_EQ(g->stayed_awake(), r.awake);
    }
}

// An unreadable pressure is logged with its text and the default that replaces it.
TEST_F(Routes, WarnAboutAnUnreadableSeaLevelPressure) {
    log_capture log;
    get_json("/3.8.1/devices/usb/measurements?sea_level_pressure=abc");
    EXPECT_TRUE(log.contains("invalid sea_level_pressure parameter(abc): using default(101325)"));
}

// Shows that a requested pressure changes only altitude values, in every route that returns them,
// for the versions that support it.
TEST_F(Routes, ReExpressOnlyAltitudesForAnotherSeaLevelPressure) {
    for (const std::string version : {"3.8.0", "3.8.1"}) {
        SCOPED_TRACE(version);
        const auto prefix = "/" + version + "/devices/";

        // U1's 0 m altitude is stored against 101325 Pa. Against the lower 100000 Pa it comes back
        // as about -111.16 m, in metres.
        const auto one = get_json(prefix + "usb/U1/measurement?sea_level_pressure=100000");
        EXPECT_NEAR(one["values"]["altitude"]["magnitude"].get<double>(), -111.1626, 1e-3);
        EXPECT_EQ(one["values"]["altitude"]["unit"], "m");
        // particle_size is a length in μm but not an altitude, so it is left alone. The errored
        // temperature keeps its error.
        EXPECT_EQ(one["values"]["particle_size"], (json{{"magnitude", 2.5}, {"unit", "μm"}}));
        EXPECT_EQ(one["values"]["temperature"], (json{{"error", "No Data"}}));

        const auto all = get_json(prefix + "usb/measurements?sea_level_pressure=100000");
        ASSERT_EQ(all.size(), 2u);
        // The same device must come out identically through the single and all-device routes.
        EXPECT_EQ(all[0], one);
        // 1000 ft (304.8 m) comes back lower, in metres.
        const auto feet = all[1]["values"]["altitude"];
        EXPECT_EQ(feet["unit"], "m");
        EXPECT_LT(feet["magnitude"].get<double>(), 304.8 - 100);
        EXPECT_GT(feet["magnitude"].get<double>(), 304.8 - 120);

        // In the list route the adjusted magnitude replaces the one inside the channel value. The
        // timestamp, other channels and products stay as stored.
        const auto list = get_json(prefix + "usb?sea_level_pressure=100000");
        const auto& channels = list["devices"]["U1"]["channels"];
        EXPECT_EQ(channels["altitude"]["value"]["magnitude"], one["values"]["altitude"]["magnitude"]);
        EXPECT_EQ(channels["altitude"]["value"]["timestamp"], stamp);
        EXPECT_EQ(channels["particle_size"]["value"], value(2.5, "μm"));
        EXPECT_EQ(list["products"], usb_list()["products"]);

        // A pressure above 101325 Pa raises the stored 100 m. The 3.8.x hub list keeps the
        // connection's serial.
        const auto hub = get_json(prefix + "brindlow?sea_level_pressure=102000");
        EXPECT_GT(hub["devices"]["B1"]["channels"]["altitude"]["value"]["magnitude"].get<double>(), 100.0);
        EXPECT_EQ(hub["devices"]["B1"]["connections"]["brindlow"]["serial"], "HUB0001");
        const auto hub_all = get_json(prefix + "brindlow/measurements?sea_level_pressure=102000");
        // List and measurement routes must agree on the adjusted hub altitude.
        EXPECT_EQ(hub_all[0]["values"]["altitude"]["magnitude"],
                  hub["devices"]["B1"]["channels"]["altitude"]["value"]["magnitude"]);
    }
}

// With a configured sea level of 100000 Pa, stored altitudes are taken against that pressure. An
// unreadable request then falls back to 101325 Pa rather than the configured one, and 0 m becomes
// about 110.9 m.
TEST(ConfiguredSeaLevel, AnUnreadableRequestUsesTheDefaultAgainstTheConfiguredPressure) {
    gateway_fixture g(ostrel::test::config_with_sea_level(100000.0));
    g.add("U1", "usbmorel", usb_device_u1(), {{"name", "pth"}});
    ASSERT_TRUE(g.start());
    const auto answer = send_request(g.port, "GET", "/3.8.1/devices/usb/U1/measurement?sea_level_pressure=abc");
    ASSERT_EQ(answer.status, 200);
    // Stored for 100000 Pa, re-expressed for the default 101325 Pa.
    EXPECT_NEAR(json::parse(answer.body)["values"]["altitude"]["magnitude"].get<double>(), 110.9, 0.5);
}

// Only a decimal pressure above 0 is used. Hexadecimal and infinite texts
// once gave -222907 m and 44331 m; at or below 0 no altitude exists, and every
// value is answered as stored, with one warning for the request.
TEST(ConfiguredSeaLevel, OnlyDecimalPressuresAboveZeroAreUsed) {
    // Log capture starts before the fixture, so the gateway's own start-up lines are captured too.
    log_capture log;
    gateway_fixture g(ostrel::test::config_with_sea_level(100000.0));
    g.add("U1", "usbmorel", usb_device_u1(), {{"name", "pth"}});
    ASSERT_TRUE(g.start());
    // One pressure text and the outcome it must have.
    struct row {
        std::string text;
        bool stored; // false: re-expressed for the default 101325 Pa
        std::string warning;
    };
    // Common ending of the warning for texts that are not a usable decimal number.
    const std::string invalid = "using default(101325)";
    // Hexadecimal, infinite, NaN and overflowing texts fall back to 101325 Pa and are re-expressed
    // to about 110.9 m. Zero, negative zero and negative values keep U1's stored 0.0 m and get
    // their own warning.
    for (const auto& r : std::vector<row>{{"0x1p3", false, invalid},
                                          {"0X10", false, invalid},
                                          {"inf", false, invalid},
                                          {"-inf", false, invalid},
                                          {"nan", false, invalid},
                                          {"1e400", false, invalid},
                                          {"0", true, "must be above 0: altitudes left as stored"},
                                          {"-0", true, "must be above 0: altitudes left as stored"},
                                          {"-5.5", true, "must be above 0: altitudes left as stored"}}) {
        SCOPED_TRACE(r.text);
        // Cleared for each row, so the counts below cover one request.
        log.clear();
        const auto answer = send_request(g.port, "GET",
                                         "/3.8.1/devices/usb/U1/measurement?sea_level_pressure=" + r.text);
        ASSERT_EQ(answer.status, 200);
        const auto altitude = json::parse(answer.body)["values"]["altitude"]["magnitude"].get<double>();
        if (r.stored) {
            EXPECT_EQ(altitude, 0.0);
        } else {
            EXPECT_NEAR(altitude, 110.9, 0.5);
        }
        // Exactly one warning per request, and it is the expected one.
        EXPECT_EQ(log.count("warning"), 1u);
        EXPECT_EQ(log.count("warning", r.warning), 1u);
    }
}

// The versions share one registration: each registers under its own prefix
// once and names itself when a second init is refused.
TEST(VersionRoutes, RegisterOnceUnderTheirOwnPrefix) {
    namespace routes = ostrel::gateway::http::routes;
    // Both route versions register into the same service. Their other three dependencies are null,
    // since registration alone is being tested.
    ostrel::gateway::http::service service;
    routes::v3_7_0 older;
    routes::v3_8_1 newer;
    ASSERT_TRUE(older.init(service, nullptr, nullptr, nullptr));
    ASSERT_TRUE(newer.init(service, nullptr, nullptr, nullptr));
    std::map<std::string, std::string> params;
    for (const std::string version : {"3.7.0", "3.8.1"}) {
        SCOPED_TRACE(version);
        // find matches a registered pattern with its {serial} placeholder, and is also given a
        // params map.
        EXPECT_NE(service.find("GET", "/" + version + "/devices/brindlow/{serial}/measurement", params), nullptr);
        EXPECT_NE(service.find("POST", "/" + version + "/remove_mqtt_client", params), nullptr);
    }
    log_capture log;
    // A second init of the same version object is refused and logs its version.
    EXPECT_FALSE(newer.init(service, nullptr, nullptr, nullptr));
    EXPECT_TRUE(log.contains("HTTP v3.8.1 routes are already initialized"));
    // Located at the version's own file, not at the shared registration.
    EXPECT_NE(log.raw().at(0).find("[LOC] src/sensors/gateway/include/ostrel/gateway/http/routes/v3_8_1.hpp#L"),
              std::string::npos);
}

// A fixture made from an empty JSON object, with no devices added, still answers with empty
// structures. The list is an object with empty maps, and the measurements an empty array even when
// a pressure is given.
TEST(EmptyVault, ServesEmptyDocuments) {
    gateway_fixture g(json::object());
    ASSERT_TRUE(g.start());
    EXPECT_EQ(send_request(g.port, "GET", "/3.8.1/devices/usb").body, R"({"devices":{},"products":{}})");
    EXPECT_EQ(send_request(g.port, "GET", "/3.8.1/devices/brindlow/measurements?sea_level_pressure=90000").body, "[]");
}

// The bodies the routes put together from each document's kept texts must be
// the bytes that serialising a deep copy of the documents gives, also after
// updates (in place and copied) and for documents the routes must alter.
TEST(DeviceBodies, MatchSerialisingACopyOfTheDocuments) {
    // Own fixture, because this test changes vault documents.
    gateway_fixture g;
    // U3 has no channels, so the routes must leave it out and warn.
    auto no_channels = usb_device_u2();
    no_channels["channel_list"] = json::array();
    no_channels["info"]["serial"] = "U3";
    // B2 has no hub serial to strip, so the 3.7.0 strip must leave it unchanged.
    auto b2 = hub_device_b1();
    b2["info"]["serial"] = "B2";
    b2["connections"]["brindlow"].erase("serial");
    g.add("U1", "usbmorel", usb_device_u1(), {{"name", "pth"}});
    // The product name is invalid UTF-8 and must come out replaced in the products map.
    g.add("U2", "usbmorel", usb_device_u2(), {{"name", std::string("baro\xfe")}});
    g.add("U3", "usbmorel", no_channels, {{"name", "baro"}});
    g.add("B1", "varnholt:HUB0001", hub_device_b1(), {{"name", "baro"}});
    g.add("B2", "varnholt:HUB0001", b2, {{"name", "baro"}});
    ASSERT_TRUE(g.start());

    using ostrel::gateway::http::routes::adjust_device_altitudes;
    using ostrel::gateway::http::routes::adjust_devices_document_altitudes;
    // Builds the expected body from the vault's current documents with the same strip, extraction
    // and altitude helpers the routes use. It adjusts from 101325 Pa to 90000 Pa, then dumps with
    // indent 4 or compact, no ASCII escaping, and invalid UTF-8 replaced.
    const auto expected = [&g](const std::string& family, const std::string& kind, bool pretty, bool sea_level,
                               bool strip) {
        auto devices = family == "usb" ? g.vault->get_usb_devices() : g.vault->get_brindlow_devices();
        json body;
        if (kind == "list") {
            if (strip) {
                for (auto& [serial, device] : devices.items()) {
                    ostrel::common::json::erase(device, {"/connections/brindlow/serial"}, true);
                }
            }
            body = {{"devices", devices},
                    {"products", family == "usb" ? g.vault->get_usb_products() : g.vault->get_brindlow_products()}};
            if (sea_level) {
                adjust_devices_document_altitudes(body["devices"], 101325.0, 90000.0);
            }
        } else {
            if (kind == "all") {
                body = ostrel::gateway::vault::json::extract_measurements(devices);
                for (auto& measurement : body) {
                    if (sea_level) {
                        adjust_device_altitudes(measurement, 101325.0, 90000.0);
                    }
                }
            } else {
                // Fills body with the device's measurement and must succeed for every serial this
                // test requests.
                EXPECT_TRUE(ostrel::gateway::vault::json::extract_device_measurements(devices, kind, body));
                if (sea_level) {
                    adjust_device_altitudes(body, 101325.0, 90000.0);
                }
            }
        }
        // The dump arguments must match the routes' own, or the byte comparison fails on
        // whitespace or replaced bytes.
        return body.dump(pretty ? 4 : -1, ' ', false, json::error_handler_t::replace);
    };
    // Requests every version, family, route and query combination and compares each body with
    // expected.
    const auto check_all = [&] {
        for (const std::string version : {"3.7.0", "3.8.1"}) {
            for (const std::string family : {"usb", "brindlow"}) {
                for (const std::string kind : {"list", "all", "U1", "U2", "B1"}) {
                    for (const std::string query :
                         {"", "?pretty=true", "?sea_level_pressure=90000", "?sea_level_pressure=90000&pretty=True"}) {
                        // Serials starting with U live only under usb, and those starting with B
                        // only under brindlow. The other family is skipped.
                        if (kind.size() == 2 && (kind[0] == 'U') != (family == "usb")) {
                            continue;
                        }
                        // Only 3.8.1 is exercised with a pressure here; 3.7.0 ignores the
                        // parameter.
                        const bool sea_level = version == "3.8.1" && query.find("sea_level") != std::string::npos;
                        // 3.7.0 drops the hub serial from brindlow lists, which the expected body
                        // mirrors.
                        const bool strip = version == "3.7.0" && family == "brindlow";
                        const auto path = "/" + version + "/devices/" + family +
                                          (kind == "list"  ? ""
                                           : kind == "all" ? "/measurements"
                                                           : "/" + kind + "/measurement");
                        SCOPED_TRACE(path + query);
                        const auto answer = send_request(g.port, "GET", path + query);
                        EXPECT_EQ(answer.status, 200);
                        EXPECT_EQ(answer.body,
                                  expected(family, kind, query.find("pretty") != std::string::npos, sea_level, strip));
                    }
                }
            }
        }
    };
    log_capture log;
    check_all();
    // The device without channels is left out of the list with its warnings, on every request.
    EXPECT_TRUE(log.contains("unable to get channel list from serial(U3)"));
    EXPECT_TRUE(log.contains("unable to extract the measurement from serial(U3)"));
    // Also when the unchanged documents' body was served before.
    const auto reported = [&log] { return log.count("warning", "unable to extract the measurement from serial(U3)"); };
    std::vector<std::size_t> counts{reported()};
    for (int request = 0; request < 2; ++request) {
        EXPECT_EQ(send_request(g.port, "GET", "/3.8.1/devices/usb/measurements").body,
                  expected("usb", "all", false, false, false));
        counts.push_back(reported());
    }
    // Each of the two identical requests must add the same non-zero number of warnings, so an
    // unchanged, already served body does not skip them.
    EXPECT_GT(counts[1], counts[0]);
    EXPECT_EQ(counts[2] - counts[1], counts[1] - counts[0]);

    // A one-operation JSON Patch that replaces the value at path.
    const auto patch = [](const std::string& path, json v) {
        return json::array({{{"op", "replace"}, {"path", path}, {"value", std::move(v)}}});
    };
    // Updates run on vault_io. After run() has returned, the io_context must be restarted before
    // it runs again.
    const auto apply = [&g] {
        g.vault_io.restart();
        g.vault_io.run();
    };
    // In-place change of one magnitude, followed by replacing a whole value object.
    g.vault->update("U1", "usbmorel", patch("/channels/altitude/value/magnitude", 12.5),
                    patch("/channels/altitude/value/magnitude", 12.5));
    g.vault->update("B1", "varnholt:HUB0001", patch("/channels/altitude/value", value(250.0, "m")),
                    patch("/channels/altitude/value", value(250.0, "m")));
    apply();
    check_all();
    // Held by a reader while it changes: the reader's texts stay, the routes serve the new ones.
    const auto held = g.vault->get_usb_device_snapshot();
    // The change on the left brings an invalid byte, which the bodies must replace.
    g.vault->update("U2", "usbmorel", patch("/channels/altitude/value/unit", std::string("f\xfft")),
                    patch("/channels/altitude/value/unit", "ft"));
    apply();
    check_all();
    // The snapshot taken before the update still shows U2's earlier unit, "ft".
    EXPECT_NE(held.at("U2")->member_text().find(R"("unit":"ft")"), std::string::npos);
}

} // namespace
