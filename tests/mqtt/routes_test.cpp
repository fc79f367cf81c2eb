// Adding and removing brokers through real HTTP requests, in both reply
// styles; the vault's device events reaching a real broker; the service's
// brokers coming back from the clients file.

#include <gtest/gtest.h>

#include "../http/fixture.hpp"
#include "ostrel/gateway/mqtt/utils.hpp"
#include "ostrel_test/log_capture.hpp"
#include "support.hpp"

namespace ostrel::test {
namespace {

using nlohmann::json;

// Passed as the vault's last init argument. Its send drops every payload, so MQTT is the only
// place the tests can see the vault's output.
struct no_ws {
    void send(std::shared_ptr<const std::string>) {}
};

// The HTTP server and the vault of the gateway tests, with a started MQTT manager.
struct mqtt_gateway {
    // The manager is created, initialised and started first, so the vault and the HTTP server both
    // receive a running manager.
    mqtt_gateway() {
        mqtt = make_manager(loop);
        EXPECT_TRUE(mqtt->init());
        EXPECT_TRUE(mqtt->start());
        EXPECT_TRUE(gateway.vault->init(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, mqtt,
                                        std::make_shared<no_ws>()));
        // Each try takes a new port from free_port, because a port found free can still be taken
        // before the server binds it. started stays false only if all 20 tries fail, and the
        // expectation below reports that.
        for (int attempt = 0; attempt < 20 && !started; ++attempt) {
            gateway.port = free_port();
            gateway.http = std::make_shared<gateway_fixture::http_manager>(gateway.port);
            started = gateway.http->init(gateway.sleep, gateway.vault, nullptr, mqtt, nullptr) && gateway.http->start();
        }
        EXPECT_TRUE(started);
    }
    // Stops the manager and runs its stop work on the loop thread. After this body, members are
    // destroyed in reverse order: gateway, then mqtt, then loop.
    ~mqtt_gateway() { shut_down(loop, mqtt); }

    // Sends a POST to the local server with only a Host header, and returns the status and body.
    http_answer post(const std::string& path, const std::string& body) {
        return send_request(gateway.port, "POST", path, {"Host: 127.0.0.1"}, body);
    }

    // Declared first, so it is destroyed last and outlives the manager and gateway that post work
    // to it.
    loop_thread loop;
    std::shared_ptr<gateway::mqtt::manager> mqtt;
    gateway_fixture gateway;
    bool started{false};
};

// Two channels whose values share one timestamp. The broker test expects this timestamp, these
// units and these magnitudes in the published payloads.
json device(const std::string& serial) {
    const auto value = [](json magnitude, const char* unit) {
        return json{{"magnitude", magnitude}, {"unit", unit}, {"timestamp", "2026-12-13T10:00:00.250Z"}};
    };
    return {{"model", "pth/v1"},
            {"info", {{"serial", serial}, {"product", "pth"}}},
            {"channel_list", {"temperature", "co2"}},
            {"channels", {{"temperature", {{"value", value(21.5, "°C")}}}, {"co2", {{"value", value(415, "ppm")}}}}}};
}

// Each case runs under every prefix. Prefixes that contain 3.6.0 answer in the success/reason
// style, and the others answer with a single message field.
TEST(MqttRoutes, RequestsAreCheckedAndAnsweredInTheirVersionsStyle) {
    program_data data;
    mqtt_gateway g;
    const std::vector<std::string> prefixes{"/3.6.0", "/expert/3.6.0", "/3.7.0", "/3.8.0", "/3.8.1"};
    struct request_case {
        const char* route;
        std::string body;
        int status;
        std::string text; // empty: success
    };
    // Whitespace is told apart from an empty body, and null or a wrong shape gives invalid Json
    // input. Client names and hosts have their own messages. The two 200 cases change nothing: one
    // adds an empty client set, the other removes a name that was never added.
    const std::vector<request_case> cases{
        {"add_mqtt_clients", "", 400, "empty input"},
        {"add_mqtt_clients", "   ", 400, "unable to parse input json"},
        {"add_mqtt_clients", "null", 400, "invalid Json input"},
        {"add_mqtt_clients", R"({"mqtt":{"clients":["a"]}})", 400, "invalid Json input"},
        {"add_mqtt_clients", R"({"mqtt":{"clients":{"a":{"port":0}}}})", 400, "invalid Json input"},
        {"add_mqtt_clients", R"({"mqtt":{"clients":{"a":{"keep_alive":65536}}}})", 400, "invalid Json input"},
        {"add_mqtt_clients", R"({"mqtt":{"clients":{"a+b":{}}}})", 400,
         "client name(a+b) cannot contain '/', '+', '#' or '~'"},
        {"add_mqtt_clients", R"({"mqtt":{"clients":{"a":{"host":""}}}})", 400, "host cannot be empty"},
        {"add_mqtt_clients", R"({"mqtt":{"clients":{}}})", 200, ""},
        {"remove_mqtt_client", R"({"mqtt":{"clients":[]}})", 400, "invalid Json input"},
        {"remove_mqtt_client", R"({"mqtt":{"clients":{"a":{}}}})", 400, "invalid Json input"},
        {"remove_mqtt_client", "{", 400, "unable to parse input json"},
        {"remove_mqtt_client", R"({"mqtt":{"clients":["nobody"]}})", 200, ""},
    };
    g.gateway.stayed_awake();
    for (const auto& prefix : prefixes) {
        // Both /3.6.0 and /expert/3.6.0 match, so two of the five prefixes use the success/reason
        // style.
        const bool success_flag = prefix.find("3.6.0") != std::string::npos;
        for (const auto& c : cases) {
            SCOPED_TRACE(prefix + "/" + c.route + " " + c.body);
            const auto answer = g.post(prefix + "/" + c.route, c.body);
            EXPECT_EQ(answer.status, c.status);
            json expected;
            // For "empty input" the body is {"reason":"empty input","success":false}. A success is
            // {"success":true}.
            if (success_flag) {
                expected = c.text.empty() ? json{{"success", true}} : json{{"reason", c.text}, {"success", false}};
            } else {
                // The newer style gives {"message":"empty input"}, and a success gives
                // {"message":"success"}.
                expected = json{{"message", c.text.empty() ? "success" : c.text}};
            }
            // Compared as text, so compact formatting and key order count. nlohmann objects keep
            // their keys sorted, which puts reason before success.
            EXPECT_EQ(answer.body, expected.dump());
            EXPECT_TRUE(g.gateway.stayed_awake());
        }
    }
    // Nothing refused reached the file.
    EXPECT_EQ(read_json(data.clients_file()), clients_document(json::object()));
    // The query value TRUE is accepted. The body is then indented four spaces, as dump(4) writes
    // it.
    const json pretty{{"message", "empty input"}};
    EXPECT_EQ(g.post("/3.8.1/add_mqtt_clients?pretty=TRUE", "").body, pretty.dump(4));
}

// Builds count clients named prefix plus 0..count-1, each on port 1 with reconnect disabled. For
// example, many_clients(2) names c0 and c1.
json many_clients(int count, const std::string& prefix = "c") {
    json entries = json::object();
    for (int i = 0; i < count; ++i) {
        entries[prefix + std::to_string(i)] = entry(1, {{"reconnect", {{"enable", false}}}});
    }
    return clients_document(entries);
}

// Reads the file right away with no waiting. It counts the entries under mqtt.clients.
std::size_t saved_count(const program_data& data) { return read_json(data.clients_file())["mqtt"]["clients"].size(); }

// The answer comes once the clients file holds the change: every check of the
// file below is made right after the answer, without waiting.
TEST(MqttRoutes, AddRequestsAreBoundedCheckedAndSavedBeforeTheAnswer) {
    ostrel_test::log_capture log;
    program_data data;
    mqtt_gateway g;
    struct refused {
        const char* label;
        std::string body;
        std::string message;
    };
    // Every refusal leaves the file empty. That includes the mixed case, where a is valid but b is
    // true. For names, 65521 bytes is over the 65279 limit, while exactly 65279 is accepted
    // further down.
    const std::vector<refused> refusals{
        {"one more than the limit", many_clients(65).dump(),
         "too many mqtt clients: 65 in the request, at most 64 allowed"},
        {"5000 clients", many_clients(5000).dump(), "too many mqtt clients: 5000 in the request, at most 64 allowed"},
        {"a number", R"({"mqtt":{"clients":{"a":5}}})", "invalid Json input"},
        {"a text", R"({"mqtt":{"clients":{"a":"x"}}})", "invalid Json input"},
        {"an array", R"({"mqtt":{"clients":{"a":[]}}})", "invalid Json input"},
        {"null", R"({"mqtt":{"clients":{"a":null}}})", "invalid Json input"},
        {"one good, one not an object", R"({"mqtt":{"clients":{"a":{},"b":true}}})", "invalid Json input"},
        {"a name the broker keeps for itself", R"({"mqtt":{"clients":{"$SYS":{}}}})",
         "client name($SYS) cannot start with '$'"},
        {"a name too long for a topic", clients_document({{std::string(65521, 'n'), json::object()}}).dump(),
         "client name is too long with length(65521): at most 65279 bytes"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.label);
        const auto answer = g.post("/3.8.1/add_mqtt_clients", r.body);
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, json({{"message", r.message}}).dump());
        EXPECT_EQ(read_json(data.clients_file()), clients_document(json::object()));
    }
    // The answer only says invalid Json input, but the log names the entry that was not an object.
    EXPECT_TRUE(log.contains("mqtt client 'b' must be an object"));

    struct accepted {
        const char* label;
        std::string route;
        std::string body;
        int status;
        std::string message;
        std::size_t saved;
    };
    // The steps build on each other. 64 clients fill the limit. new0 would be the 65th, so it is
    // refused with the shorter message that has no request count. c0 is already saved, so
    // replacing it keeps 64. Removing c1, c2 and the unknown nobody leaves 62. The 65279-byte name
    // then brings the total to 63.
    const std::vector<accepted> steps{
        {"as many as the limit", "add_mqtt_clients", many_clients(64).dump(), 200, "success", 64},
        {"one more", "add_mqtt_clients", many_clients(1, "new").dump(), 400,
         "too many mqtt clients: at most 64 allowed", 64},
        {"a replacement at the limit", "add_mqtt_clients", many_clients(1).dump(), 200, "success", 64},
        {"two removed", "remove_mqtt_client", R"({"mqtt":{"clients":["c1","c2","nobody"]}})", 200, "success", 62},
        {"the longest name", "add_mqtt_clients", clients_document({{std::string(65279, 'n'), json::object()}}).dump(),
         200, "success", 63},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.label);
        // Cleared at each step so the count of file updates covers only that request.
        log.clear();
        const auto answer = g.post("/3.8.1/" + step.route, step.body);
        EXPECT_EQ(answer.status, step.status);
        EXPECT_EQ(answer.body, json({{"message", step.message}}).dump());
        EXPECT_EQ(saved_count(data), step.saved);
        // One write per request, however many clients it names.
        EXPECT_EQ(log.count("info", "mqtt client file updated"), step.status == 200 ? 1u : 0u);
    }
    // The file left after all the steps still passes the strict check.
    EXPECT_TRUE(gateway::mqtt::utils::validate_clients_strict(read_json(data.clients_file())));
}

TEST(MqttRoutes, AddedBrokerGetsDeviceEventsAndComesBackAfterARestart) {
    ostrel_test::log_capture log;
    program_data data;
    broker server;
    subscriber watcher(server.port);
    // A distinctive value that every log line is searched for afterwards.
    const std::string password = "hunter2-not-in-any-log";
    {
        // The first service lives only in this block, so the second one starts from the clients
        // file alone.
        mqtt_gateway g;
        const json body = clients_document(
            {{"local", entry(server.port, {{"username", "sonde"}, {"password", password}, {"keep_alive", 10}})}});
        const auto answer = g.post("/3.8.1/add_mqtt_clients", body.dump());
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, R"({"message":"success"})");
        // Waits for the connect line before adding a device, so publishing does not race the
        // connection.
        ASSERT_TRUE(log.wait_for("MQTT client name(local) connected"));

        const auto file = read_json(data.clients_file());
        // The file stores the password, and its mode must be owner read and write only.
        EXPECT_EQ(mode_of(data.clients_file()), stdfs::perms::owner_read | stdfs::perms::owner_write);
        EXPECT_TRUE(gateway::mqtt::utils::validate_clients_strict(file));
        EXPECT_EQ(file["mqtt"]["clients"]["local"]["password"], password); // the stored format keeps it
        // The request gave no max_delay. The 400 comes from test_defaults, so defaults are written
        // into the saved entry.
        EXPECT_EQ(file["mqtt"]["clients"]["local"]["reconnect"]["max_delay"], 400);

        g.gateway.add("S1", "usbmorel", device("S1"), {{"name", "pth"}});
        // Adding one device publishes three messages in this order: events, meta, values. Each
        // topic starts with the client name.
        const auto seen = watcher.wait_for(3);
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_EQ(seen[0].topic, "local/events/S1");
        EXPECT_EQ(
            seen[0].payload,
            R"({"event":"device connected","product":"pth","serial":"S1","timestamp":"2026-12-13T10:00:00.250Z"})");
        EXPECT_EQ(seen[1].topic, "local/meta/S1");
        // meta carries only units. values carries magnitudes plus the reading timestamp, and 415
        // is written as 415.0.
        EXPECT_EQ(seen[1].payload, R"({"co2":{"unit":"ppm"},"temperature":{"unit":"°C"}})");
        EXPECT_EQ(seen[2].topic, "local/values/S1");
        EXPECT_EQ(seen[2].payload,
                  R"({"co2":{"value":415.0},"temperature":{"value":21.5},"timestamp":"2026-12-13T10:00:00.250Z"})");
        // Matches the qos of 1 that make_manager uses by default.
        EXPECT_EQ(seen[2].qos, 1);
    }

    // A new service on the same file gets the same broker back.
    EXPECT_EQ(log.count("", password), 0u);
    // Cleared so the connect line waited on below can only come from the new service.
    log.clear();
    {
        // Built on the same PROGRAMDATA, it loads local from the file without any request.
        mqtt_gateway g;
        // A longer wait, because the broker has to be found again from the saved file.
        ASSERT_TRUE(log.wait_for("MQTT client name(local) connected with client id", 10s));
        g.gateway.add("S2", "usbmorel", device("S2"), {{"name", "pth"}});
        // Searches every message received so far, because S2's values can come after other
        // messages.
        ASSERT_TRUE(eventually([&] {
            for (const auto& m : watcher.all()) {
                if (m.topic == "local/values/S2") {
                    return true;
                }
            }
            return false;
        }));
        // A removal through a 3.6.0 route answers in the success style.
        const auto answer = g.post("/3.6.0/remove_mqtt_client", R"({"mqtt":{"clients":["local"]}})");
        EXPECT_EQ(answer.body, R"({"success":true})");
        ASSERT_TRUE(log.wait_for("client name(local) removed"));
        // Polled here, while the add test reads the file once right after the answer.
        ASSERT_TRUE(eventually([&] { return read_json(data.clients_file()) == clients_document(json::object()); }));
    }
    // Across both services, no log line contains the password.
    EXPECT_EQ(log.count("", password), 0u);
    // The connect line reports the username and shows the password masked.
    EXPECT_TRUE(log.contains("client name(local) using username(sonde) and password(****)"));
}

} // namespace
} // namespace ostrel::test
