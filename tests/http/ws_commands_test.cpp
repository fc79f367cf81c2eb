// The WebSocket command side without a network: envelopes and commands run
// against a real vault and a real (unstarted) USB device manager; replies are
// read from a recording channel.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "recording_channel.hpp"
#include "ostrel/device/usb/manager.hpp"
#include "ostrel/gateway/ws/routes/endpoints.hpp"

namespace {

using nlohmann::json;
namespace endpoints = ostrel::gateway::ws::routes::endpoints;
using namespace std::chrono_literals;

using ostrel::test::recording_channel;

// A device document and the exhaustive product of its model.
std::pair<json, json> device(const std::string& serial, const std::string& product) {
    // Builds the device document from the serial and product name, with the model derived from the
    // product. For example, serial "Z470" with product "USB-ZEL470" gives model "USB-ZEL470/v1",
    // plus a temperature and a humidity channel, each holding a value with magnitude and unit.
    json dev = {{"info", {{"serial", serial}, {"product", product}}},
                {"model", product + "/v1"},
                {"channels",
                 {{"temperature", {{"value", {{"magnitude", 20.0}, {"unit", "°C"}}}}},
                  {"humidity", {{"value", {{"magnitude", 40.0}, {"unit", "%"}}}}}}}};
    // Only temperature is marked as having user calibration. The calibration cases below expect
    // "humidity" to be refused as unsupported and "temperature" to accept a temperature unit.
    json prod = {{"channels",
                  {{"temperature", {{"details", {{"has_user_calibration", true}}}, {"unit", "°C"}}},
                   {"humidity", {{"details", {{"has_user_calibration", false}}}, {"unit", "%"}}}}}};
    return {dev, prod};
}

// Each test gets a fresh log capture, gateway fixture, USB manager and recording channel. Nothing
// carries over between tests except what the tests themselves set up.
class WebSocketCommands : public ::testing::Test {
protected:
    // Registers three devices in the vault under "usbmorel". The cases below expect Z470 to refuse
    // kz, and Z580 to refuse asc and frc, so which serial gets which product matters. The std::map
    // visits them in key order: CAL1, Z470, Z580.
    void SetUp() override {
        for (const auto& [serial, product] :
             std::map<std::string, std::string>{{"Z470", "USB-ZEL470"}, {"Z580", "USB-ZEL580"}, {"CAL1", "USB-TH"}}) {
            const auto [dev, prod] = device(serial, product);
            gateway.add(serial, "usbmorel", dev, prod);
        }
        // The manager is given `execution`, which only handed_to_usb polls, and `detection`, which
        // no test runs. Work the manager queues therefore waits until the test polls.
        usb = std::make_shared<ostrel::device::usb::manager>(execution.get_executor(), detection.get_executor(), 10,
                                                             1ms, 3, 100ms, 1000ms, 250ms, 100ms, 20ms, 10ms, 20ms, 0us,
                                                             false, 101325.0);
        // The last member, the varnholt link, is left empty here. The hub test fills it in. The
        // last test relies on it staying empty, which makes the hub command answer "unable to
        // connect".
        with = {gateway.sleep, gateway.vault, ostrel::gateway::ws::make_usb_link(usb), {}};
    }

    // The replies to one message; the USB manager's queue runs afterwards.
    std::vector<std::string> send(const std::string& message) {
        // Dispatch answers synchronously into the channel, so every reply to this message is
        // recorded once it returns.
        endpoints::dispatch(channel, message, with);
        // The cast holds because `channel` is always created as a recording_channel. Taking the
        // replies empties the record, so each call sees only the replies to its own message.
        return static_cast<recording_channel&>(*channel).take();
    }

    // How many commands reached the USB manager since the last call.
    std::size_t handed_to_usb() {
        // No device is connected, so each command the manager runs is expected to log this
        // warning. The change in the warning count is the number of commands handed on.
        const auto before = log.count("warning", "no client found for serial_number(");
        // Restart is needed because a previous poll that ran out of work leaves the context
        // stopped, and a stopped context would run nothing.
        execution.restart();
        // Poll runs every ready handler without blocking and returns once the queue is empty.
        execution.poll();
        return log.count("warning", "no client found for serial_number(") - before;
    }

    // Declared first so it is built before, and destroyed after, the members whose logging it
    // counts.
    ostrel::test::log_capture log;
    ostrel::test::gateway_fixture gateway;
    asio::io_context execution;
    asio::io_context detection;
    std::shared_ptr<ostrel::device::usb::manager> usb;
    endpoints::managers with;
    // Held through the base type, as the gateway sees it, so the hub test can drop it and watch
    // its lifetime.
    std::shared_ptr<ostrel::gateway::http::websocket_channel> channel = std::make_shared<recording_channel>();
};

// One message and at most one expected reply.
struct command_case {
    std::string message;
    // The one reply expected, or empty when the command is handed on silently.
    std::string reply;
};

TEST_F(WebSocketCommands, EnvelopeErrorsAndUnknownCommands) {
    // Every case here yields exactly one reply. With a null payload, the payload check fires
    // before the command name is looked at. An unknown command, matched case-sensitively, echoes
    // its payload with keys sorted ("b","a" becomes "a","b"), drops the extra field and carries no
    // "success" field.
    const std::vector<command_case> cases{
        {"", R"({"message":"unable to parse input json"})"},
        {R"({"command":"set_zel_kz","payload":{)", R"({"message":"unable to parse input json"})"},
        {"[1,2]", R"({"message":"missing or invalid 'command' field"})"},
        {"42", R"({"message":"missing or invalid 'command' field"})"},
        {R"({"command":5,"payload":{}})", R"({"message":"missing or invalid 'command' field"})"},
        {R"({"command":"set_zel_kz"})", R"({"message":"missing or invalid 'payload' field"})"},
        {R"({"command":"set_zel_kz","payload":[]})", R"({"message":"missing or invalid 'payload' field"})"},
        {R"({"command":"nope","payload":null})", R"({"message":"missing or invalid 'payload' field"})"},
        {R"({"command":"SET_ZEL_KZ","payload":{"b":[1],"a":"x"},"extra":1})",
         R"j({"command":"SET_ZEL_KZ","message":"unknown command(SET_ZEL_KZ)","payload":{"a":"x","b":[1]}})j"},
    };
    // Every case is sent through the same fixture, in order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(send(c.message), std::vector<std::string>{c.reply});
    }
    // Envelope errors do not keep the computer awake; device commands do, refused or not.
    EXPECT_FALSE(gateway.stayed_awake());
    // An empty payload is refused for its missing serial, yet still counts as a device command.
    send(R"({"command":"set_zel_kz","payload":{}})");
    EXPECT_TRUE(gateway.stayed_awake());
}

TEST_F(WebSocketCommands, CheckOrderAndReplies) {
    // Keys appear in sorted order: command, message, payload, success. The payload is spliced in
    // verbatim, so each test payload must already be compact with sorted keys to match the echoed
    // form.
    const auto error = [](const std::string& command, const std::string& payload, const std::string& message) {
        return R"({"command":")" + command + R"(","message":")" + message + R"(","payload":)" + payload +
               R"(,"success":false})";
    };
    // The case of one command: its payload and the refusal expected, none when handed on.
    const auto command = [&](const std::string& name) {
        // `name` is captured by value because it is the outer lambda's parameter and dies when
        // that lambda returns. `error` lives for the whole test.
        return [&error, name](const std::string& payload, const std::string& message = {}) {
            // An empty refusal message means the command is expected to be handed on with no reply
            // at all.
            return command_case{R"({"command":")" + name + R"(","payload":)" + payload + "}",
                                message.empty() ? "" : error(name, payload, message)};
        };
    };
    const auto kz = command("set_zel_kz");
    const auto asc = command("set_zel_asc");
    const auto frc = command("set_zel_frc");
    const auto cal = command("set_user_calibration");
    const auto clear = command("clear_all_user_calibration");
    const std::string points = R"([{"x":1,"y":2}])";
    // `rest` is appended after "serial". It must start with a comma, and its keys must sort after
    // "serial" (as "unit" does) to keep the payload in the order the reply echoes.
    const auto cal_payload = [&](const std::string& channel, const std::string& rest) {
        return R"({"channel":")" + channel + R"(","points":)" + points + R"(,"serial":"CAL1")" + rest + "}";
    };

    // Each numeric wrap case is one that would land in range if cut to 32 bits. 4294967296 is 2^32
    // and would become 0. 4294967696 is 2^32 + 400 and would become 400, the lowest valid FRC
    // value. 18446744073709551615 is 2^64 - 1. The calibration cases each add one field to pass
    // the previous check and reach the next one.
    const std::vector<command_case> cases{
        // The serial steps, shared by the device commands.
        kz("{}", "missing or invalid 'serial' field"),
        kz(R"({"serial":5})", "missing or invalid 'serial' field"),
        kz(R"({"serial":""})", "empty serial provided"),
        kz(R"({"serial":"NOPE"})", "unable to find serial(NOPE)"),
        clear(R"({"serial":"NOPE"})", "unable to find serial(NOPE)"),
        // A serial holding "/" names no member deeper in the documents.
        clear(R"({"serial":"CAL1/info"})", "unable to find serial(CAL1/info)"),
        // The product is tested before the value.
        kz(R"({"serial":"Z470"})", "device with serial(Z470) does not support kz"),
        asc(R"({"serial":"Z580"})", "device with serial(Z580) does not support asc"),
        frc(R"({"serial":"Z580"})", "device with serial(Z580) does not support frc"),
        kz(R"({"serial":"Z580"})", "missing or invalid 'ppm' field"),
        kz(R"({"ppm":"5","serial":"Z580"})", "missing or invalid 'ppm' field"),
        asc(R"({"enabled":1,"serial":"Z470"})", "missing or invalid 'enabled' field"),
        asc(R"({"enabled":"true","serial":"Z470"})", "missing or invalid 'enabled' field"),
        frc(R"({"serial":"Z470","zz":1})", "missing or invalid 'value' field"),
        // Bounds, ends included; numbers past 32 bits are not wrapped into range.
        kz(R"({"ppm":0,"serial":"Z580"})"),
        kz(R"({"ppm":220000,"serial":"Z580"})"),
        kz(R"({"ppm":220000.9,"serial":"Z580"})"),
        kz(R"({"ppm":-1,"serial":"Z580"})", "'ppm' must be between 0 and 220000"),
        kz(R"({"ppm":220001,"serial":"Z580"})", "'ppm' must be between 0 and 220000"),
        kz(R"({"ppm":4294967296,"serial":"Z580"})", "'ppm' must be between 0 and 220000"),
        kz(R"({"ppm":18446744073709551615,"serial":"Z580"})", "'ppm' must be between 0 and 220000"),
        kz(R"({"ppm":-4294967296,"serial":"Z580"})", "'ppm' must be between 0 and 220000"),
        kz(R"({"ppm":9223372036854775807,"serial":"Z580"})", "'ppm' must be between 0 and 220000"),
        asc(R"({"enabled":true,"serial":"Z470"})"),
        frc(R"({"serial":"Z470","value":400})"),
        frc(R"({"serial":"Z470","value":2000})"),
        frc(R"({"serial":"Z470","value":400.7})"),
        frc(R"({"serial":"Z470","value":399})", "'value' must be between 400 and 2000"),
        frc(R"({"serial":"Z470","value":2001})", "'value' must be between 400 and 2000"),
        frc(R"({"serial":"Z470","value":4294967696})", "'value' must be between 400 and 2000"),
        // User calibration, in the order of its checks.
        cal(R"({"serial":"NOPE"})", "unable to find serial(NOPE)"),
        cal(R"({"serial":"CAL1"})", "missing or invalid 'channel' field"),
        cal(R"({"channel":"temperature","serial":"CAL1"})", "missing or invalid 'points' field"),
        cal(R"({"channel":"temperature","points":[],"serial":"CAL1"})",
            "'points' must contain between 1 and 3 valid entries"),
        cal(R"({"channel":"temperature","points":[{"x":1,"y":1},{"x":2,"y":2},{"x":3,"y":3},{"x":4,"y":4}],"serial":"CAL1"})",
            "'points' must contain between 1 and 3 valid entries"),
        cal(R"({"channel":"temperature","points":[{"x":1}],"serial":"CAL1"})",
            "'points' must contain between 1 and 3 valid entries"),
        cal(cal_payload("nope", ""), "channel(nope) not found for serial(CAL1)"),
        // Not a path into the channel's members.
        cal(cal_payload("temperature/value", ""), "channel(temperature/value) not found for serial(CAL1)"),
        cal(cal_payload("humidity", R"(,"unit":"%")"), "channel(humidity) does not support user calibration"),
        cal(cal_payload("temperature", ""), "missing 'unit' field"),
        cal(cal_payload("temperature", R"(,"unit":5)"), "invalid 'unit' value()"),
        cal(cal_payload("temperature", R"(,"unit":null)"), "invalid 'unit' value()"),
        cal(cal_payload("temperature", R"(,"unit":"furlong")"), "invalid 'unit' value(furlong)"),
        cal(cal_payload("temperature", R"(,"unit":"default")"),
            "unit(default) does not match channel(temperature) category(temperature)"),
        cal(cal_payload("temperature", R"(,"unit":"m")"),
            "unit(m) does not match channel(temperature) category(temperature)"),
        cal(cal_payload("temperature", R"(,"unit":"°F")")),
        clear(R"({"serial":"CAL1"})"),
    };
    // Counts the cases expected to reach the USB manager, for comparison after all messages have
    // been sent.
    std::size_t accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto replies = send(c.message);
        if (c.reply.empty()) {
            // A handed-on command must produce no reply, not even a success message.
            EXPECT_TRUE(replies.empty());
            ++accepted;
        } else {
            // A refused command must produce exactly its one error reply.
            EXPECT_EQ(replies, std::vector<std::string>{c.reply});
        }
    }
    // Every accepted command, and only those, reached the USB device manager.
    EXPECT_EQ(handed_to_usb(), accepted);
}

// The commands hold the USB device manager weakly, through its link: once
// the manager is gone, a command that passes its checks is dropped quietly.
TEST_F(WebSocketCommands, AcceptedCommandsAreDroppedOnceTheUsbManagerIsGone) {
    // Drops the fixture's owning pointer, leaving the link in `with` as the only route to the
    // manager.
    usb.reset();
    for (const auto* message : {R"({"command":"set_zel_kz","payload":{"ppm":0,"serial":"Z580"}})",
                                R"({"command":"clear_all_user_calibration","payload":{"serial":"CAL1"}})"}) {
        SCOPED_TRACE(message);
        // Both commands pass their checks, yet neither gets a reply nor reaches a manager.
        EXPECT_TRUE(send(message).empty());
    }
    // Nothing is queued for a manager that no longer exists.
    EXPECT_EQ(handed_to_usb(), 0U);
}

// The varnholt side as the hub command sees it: add_client on its own thread,
// the completion kept and called by the test.
struct varnholt_stand_in {
    // Records each call as "host:port" and keeps the completion, so the test decides when, and
    // with what outcome, each call is answered.
    void add_client(const std::string& host, std::uint16_t port, ostrel::gateway::ws::add_client_completion done) {
        calls.push_back(host + ":" + std::to_string(port));
        completions.push_back(std::move(done));
    }
    std::vector<std::string> calls;
    std::vector<ostrel::gateway::ws::add_client_completion> completions;
};

TEST_F(WebSocketCommands, HubCommandIsAnsweredByItsCompletion) {
    // Stands in for the varnholt thread. Work posted to it runs only when the test calls run.
    asio::io_context varnholt_thread;
    auto hubs = std::make_shared<varnholt_stand_in>();
    with.varnholt = ostrel::gateway::ws::make_varnholt_link(hubs, varnholt_thread.get_executor());

    // These are refused synchronously, before anything is posted. 4294968321 is 2^32 + 1025, which
    // would become the lowest valid port if cut to 32 bits.
    const std::vector<command_case> refused{
        {R"({"command":"add_varnholt_client","payload":{"port":2000}})",
         R"({"command":"add_varnholt_client","message":"missing or invalid 'host' field","payload":{"port":2000},"success":false})"},
        {R"({"command":"add_varnholt_client","payload":{"host":""}})",
         R"({"command":"add_varnholt_client","message":"empty host provided","payload":{"host":""},"success":false})"},
        {R"({"command":"add_varnholt_client","payload":{"host":"h"}})",
         R"({"command":"add_varnholt_client","message":"missing or invalid 'port' field","payload":{"host":"h"},"success":false})"},
        {R"({"command":"add_varnholt_client","payload":{"host":"h","port":1024}})",
         R"({"command":"add_varnholt_client","message":"'port' must be between 1025 and 65535","payload":{"host":"h","port":1024},"success":false})"},
        {R"({"command":"add_varnholt_client","payload":{"host":"h","port":65536}})",
         R"({"command":"add_varnholt_client","message":"'port' must be between 1025 and 65535","payload":{"host":"h","port":65536},"success":false})"},
        {R"({"command":"add_varnholt_client","payload":{"host":"h","port":4294968321}})",
         R"({"command":"add_varnholt_client","message":"'port' must be between 1025 and 65535","payload":{"host":"h","port":4294968321},"success":false})"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(send(c.message), std::vector<std::string>{c.reply});
    }

    // Accepted ones wait for the varnholt thread; nothing is answered before.
    for (const auto port : {"1025", "65535", "2000", "2001"}) {
        // An accepted hub command gets no immediate reply. Its answer comes only through the
        // completion.
        EXPECT_TRUE(
            send(std::string(R"({"command":"add_varnholt_client","payload":{"host":"hub.local","port":)") + port + "}}")
                .empty());
    }
    // add_client was posted to the varnholt executor, so it has not run yet.
    EXPECT_TRUE(hubs->calls.empty());
    // Draining the executor runs the add_client calls in the order the commands were sent.
    varnholt_thread.run();
    ASSERT_EQ(hubs->calls,
              (std::vector<std::string>{"hub.local:1025", "hub.local:65535", "hub.local:2000", "hub.local:2001"}));

    auto& recorded = static_cast<recording_channel&>(*channel);
    // A successful outcome drops the message it was given. The success reply has no "message"
    // field.
    hubs->completions[0](true, "ignored");
    // A failure with an empty message is reported as "unable to connect".
    hubs->completions[1](false, "");
    // The byte 0xFF is invalid UTF-8. The reply carries U+FFFD in its place, and the rest of the
    // message passes through unchanged.
    hubs->completions[2](false, "This BrindLow (BL\xff) is already connected at 10.0.0.2:10001.");
    EXPECT_EQ(
        recorded.take(),
        (std::vector<std::string>{
            R"({"command":"add_varnholt_client","payload":{"host":"hub.local","port":1025},"success":true})",
            R"({"command":"add_varnholt_client","message":"unable to connect","payload":{"host":"hub.local","port":65535},"success":false})",
            // A hub serial that is not UTF-8 still makes a valid text frame.
            R"({"command":"add_varnholt_client","message":"This BrindLow (BL�) is already connected at 10.0.0.2:10001.","payload":{"host":"hub.local","port":2000},"success":false})",
        }));
    // A client gone before the outcome gets nothing.
    recorded.connected = false;
    // The completion is still called, but the disconnected channel must record nothing.
    hubs->completions[3](true, "");
    EXPECT_TRUE(recorded.take().empty());

    // The hub side may keep a completion as long as the hub: it keeps no client.
    const std::weak_ptr<ostrel::gateway::http::websocket_channel> kept = channel;
    channel.reset();
    // Expired here shows that no completion owns the channel.
    EXPECT_TRUE(kept.expired());
    // Calling a completion after its channel is destroyed must be harmless and record nothing
    // anywhere.
    hubs->completions[0](true, "");
}

// SetUp leaves the varnholt link empty. A valid hub command is therefore refused at once with
// "unable to connect", with no executor to post to.
TEST_F(WebSocketCommands, HubCommandWithoutVarnholtManagerCannotConnect) {
    EXPECT_EQ(
        send(R"({"command":"add_varnholt_client","payload":{"host":"h","port":2000}})"),
        std::vector<std::string>{
            R"({"command":"add_varnholt_client","message":"unable to connect","payload":{"host":"h","port":2000},"success":false})"});
}

} // namespace
