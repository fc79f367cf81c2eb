// The MQTT manager: the clients file (creation, modes, backups, strict and
// lenient checks), publication fan-out to several brokers, replacement and removal.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "ostrel/gateway/mqtt/utils.hpp"
#include "ostrel_test/log_capture.hpp"
#include "support.hpp"

namespace ostrel::test {
namespace {

namespace utils = gateway::mqtt::utils;
using nlohmann::json;

// Exercises the MQTT manager made by make_manager on a loop_thread: init creates, repairs or trims
// the clients file in program_data's folder, start adds the clients it holds, and publish,
// add_clients and remove_client act on running clients. Unreadable or over-limit files are moved
// aside as .bak copies, which backups finds by listing that folder, without recursion, for the
// extension. The file checks compare the lenient utils::validate_clients, which applies defaults,
// with validate_clients_strict. Tests end with shut_down on the loop.
std::vector<stdfs::path> backups(const stdfs::path& folder) {
    std::vector<stdfs::path> found;
    for (const auto& e : stdfs::directory_iterator(folder)) {
        if (e.path().extension() == ".bak") {
            found.push_back(e.path());
        }
    }
    return found;
}

TEST(MqttClientsFile, CreatedPrivateWhenMissingAndUnreadableOnesAreKept) {
    ostrel_test::log_capture log;
    program_data data;
    loop_thread loop;
    {
        auto mqtt = make_manager(loop);
        ASSERT_TRUE(mqtt->init());
        // A missing file is written as an empty clients document, readable and writable by the
        // owner only, in a folder closed to group and others.
        EXPECT_EQ(read_json(data.clients_file()), clients_document(json::object()));
        EXPECT_EQ(mode_of(data.clients_file()), stdfs::perms::owner_read | stdfs::perms::owner_write);
        EXPECT_EQ(mode_of(data.folder()), stdfs::perms::owner_all);
        ASSERT_TRUE(mqtt->start());
        // With no clients, start still succeeds and logs that it skipped adding them.
        EXPECT_TRUE(log.wait_for("no mqtt clients found to add: skipping..."));
        shut_down(loop, mqtt);
    }

    struct bad_file {
        const char* label;
        std::string content;
    };
    // The first content breaks off before its closing braces and holds a password; the second
    // gives the port as text.
    for (const auto& bad : {bad_file{"not JSON", R"({"mqtt":{"clients":{"a":{"password":"s3cret")"},
                            bad_file{"fails the lenient check", R"({"mqtt":{"clients":{"a":{"port":"1883"}}}})"}}) {
        SCOPED_TRACE(bad.label);
        // Backups from the previous case are removed, so exactly one .bak is counted per case.
        for (const auto& b : backups(data.folder())) {
            stdfs::remove(b);
        }
        ostrel_test::write_bytes(data.clients_file(), bad.content);
        // The file is opened to group and others before init, so the checks below show that init
        // makes both the new file and the backup private.
        stdfs::permissions(data.clients_file(), stdfs::perms::owner_read | stdfs::perms::owner_write |
                                                    stdfs::perms::group_read | stdfs::perms::others_read);
        auto mqtt = make_manager(loop);
        ASSERT_TRUE(mqtt->init());
        EXPECT_EQ(read_json(data.clients_file()), clients_document(json::object()));
        EXPECT_EQ(mode_of(data.clients_file()), stdfs::perms::owner_read | stdfs::perms::owner_write);
        const auto kept = backups(data.folder());
        ASSERT_EQ(kept.size(), 1u);
        // The backup holds the bad bytes unchanged.
        EXPECT_EQ(ostrel_test::read_bytes(kept[0]), bad.content);
        EXPECT_EQ(mode_of(kept[0]), stdfs::perms::owner_read | stdfs::perms::owner_write);
    }

    // Passes the lenient check but not the strict one: the service must not start.
    ostrel_test::write_bytes(data.clients_file(), clients_document({{"a", json::object()}}).dump());
    auto mqtt = make_manager(loop);
    ASSERT_TRUE(mqtt->init());
    EXPECT_FALSE(mqtt->start());
    EXPECT_TRUE(log.contains("failed to add mqtt clients: invalid Json from configuration file"));
    shut_down(loop, mqtt);
}

// A FIFO (or a link to one) where the file should be would block an ordinary
// open for ever; here it is set aside like any unreadable file.
TEST(MqttClientsFile, AFifoInItsPlaceIsSetAsideWithoutWaitingOnIt) {
    ostrel_test::log_capture log;
    program_data data;
    loop_thread loop;
    stdfs::create_directories(data.folder());
    const auto fifo = data.folder() / "elsewhere.fifo";
    // The clients file becomes a symbolic link to this FIFO.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    stdfs::create_symlink(fifo, data.clients_file());
    auto mqtt = make_manager(loop);
    ASSERT_TRUE(mqtt->init());
    // The error names the file and its type instead of the test blocking in open.
    EXPECT_TRUE(log.contains("failed to read file(" + data.clients_file().string() +
                             ") with error: (not a regular file but a FIFO)"));
    EXPECT_EQ(read_json(data.clients_file()), clients_document(json::object()));
    // The FIFO itself stays in place; only the link is moved aside, as the .bak being a symlink
    // shows.
    EXPECT_TRUE(stdfs::is_fifo(fifo));
    ASSERT_EQ(backups(data.folder()).size(), 1u);
    EXPECT_TRUE(stdfs::is_symlink(backups(data.folder())[0]));
}

// Each client holds a socket: a file with more clients than the limit (from
// before the limit, or edited by hand) must not lock the service out of its
// descriptors at every start. The first ones stay; the whole file is kept aside.
TEST(MqttClientsFile, MoreClientsThanTheLimitAreSetAsideAtInit) {
    ostrel_test::log_capture log;
    program_data data;
    loop_thread loop;
    stdfs::create_directories(data.folder());
    json entries = json::object();
    // Written in reverse order; the document's keys are kept sorted, so a, b and c are the first
    // three.
    for (const char* name : {"e", "d", "c", "b", "a"}) {
        entries[name] = entry(1883);
    }
    const auto written = clients_document(entries).dump();
    ostrel_test::write_bytes(data.clients_file(), written);
    // Left by a service killed while it rewrote the file.
    const auto stray = data.folder() / ("." + std::string(clients_file_name) + ".999999999.0.1.tmp");
    ostrel_test::write_bytes(stray, "{");

    // The third argument is the client limit, 3, as the log line checked below confirms.
    auto mqtt = make_manager(loop, 1, 3);
    ASSERT_TRUE(mqtt->init());
    EXPECT_FALSE(stdfs::exists(stray));
    EXPECT_TRUE(log.contains("holds 5 clients, more than the limit(3): keeping the first 3"));
    const auto file = read_json(data.clients_file());
    // The trimmed file keeps a, b and c with their entries unchanged, while the backup holds all
    // five.
    EXPECT_EQ(file, clients_document({{"a", entry(1883)}, {"b", entry(1883)}, {"c", entry(1883)}}));
    ASSERT_EQ(backups(data.folder()).size(), 1u);
    EXPECT_EQ(ostrel_test::read_bytes(backups(data.folder())[0]), written);
}

TEST(MqttClientsFile, Checks) {
    ostrel_test::log_capture log;
    const auto defaults = test_defaults();
    const json full{
        {"name", "a"},           {"host", "h"},
        {"port", 1883},          {"ssl", false},
        {"username", ""},        {"password", ""},
        {"protocol_version", 4}, {"clean_session", true},
        {"keep_alive", 60},      {"reconnect", {{"enable", true}, {"min_delay", 1000}, {"max_delay", 60000}}}};
    // merge_patch applies the patch to the complete entry, so each row differs from a valid entry
    // in one member.
    auto with = [&](json patch) {
        json e = full;
        e.merge_patch(patch);
        return clients_document({{"a", e}});
    };
    struct check {
        const char* label;
        json document;
        bool lenient, strict;
        const char* warning;
    };
    // Each row gives the expected lenient and strict results and a warning fragment; the port
    // beyond 32 bits is 2^32 + 1883, which would read as the valid 1883 if cut to 32 bits, yet is
    // refused.
    const std::vector<check> checks{
        {"complete entry", with(json::object()), true, true, ""},
        {"no clients", clients_document(json::object()), true, true, ""},
        {"clients not an object", clients_document(json::array()), false, false, "/mqtt/clients must be an object"},
        {"empty entry", clients_document({{"a", json::object()}}), true, false, "missing required fields"},
        {"entry not an object", clients_document({{"a", 5}}), false, false, "mqtt client 'a' must be an object"},
        {"entry an array", clients_document({{"a", json::array()}}), false, false, "must be an object"},
        {"port as text", with({{"port", "1883"}}), false, false, "incorrect"},
        {"port 0", with({{"port", 0}}), false, false, "port must be greater than zero"},
        {"port 65536", with({{"port", 65536}}), false, false, "port must be <= 65535"},
        {"port beyond 32 bits", with({{"port", 4294969179LL}}), false, false, "port must be <= 65535"},
        {"keep-alive 65536", with({{"keep_alive", 65536}}), false, false, "keep_alive must be <= 65535"},
        {"keep-alive negative", with({{"keep_alive", -1}}), false, false, "keep_alive must be >= 0"},
        {"protocol 6", with({{"protocol_version", 6}}), false, false, "protocol_version must be 3, 4, or 5"},
        {"max below min", with({{"reconnect", {{"min_delay", 5}, {"max_delay", 4}}}}), false, false,
         "max_delay must be >= min_delay"},
        {"negative delay", with({{"reconnect", {{"min_delay", -5}, {"max_delay", 4}}}}), false, false,
         "min_delay must be >= 0"},
        {"min above the default max", clients_document({{"a", {{"reconnect", {{"min_delay", 70000}}}}}}), false, false,
         "(after defaults applied)"},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.label);
        // Cleared per row, so each row's warnings are judged alone.
        log.clear();
        EXPECT_EQ(utils::validate_clients(c.document, defaults), c.lenient);
        EXPECT_EQ(utils::validate_clients_strict(c.document), c.strict);
        // Warnings appear exactly when either check fails.
        EXPECT_EQ(log.warnings().empty(), c.lenient && c.strict);
        if (!(c.lenient && c.strict)) {
            EXPECT_TRUE(log.contains(c.warning));
        }
    }

    // Missing members take the defaults; a fraction is dropped; names are keys.
    const auto read = utils::read_clients(clients_document({{"b", {{"port", 1883.9}}}, {"a", json::object()}}),
                                          defaults);
    // Entries come back sorted by name, so a is first; b's 1883.9 becomes port 1883, a's missing
    // host and b's max_delay of 400 come from test_defaults.
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].name, "a");
    EXPECT_EQ(read[0].host, "127.0.0.1");
    EXPECT_EQ(read[1].port, 1883);
    EXPECT_EQ(read[1].max_delay, 400);

    // An array of strings passes, even with a repeat or an empty name; an empty array, a
    // non-string and an object of entries fail.
    for (const auto& [names, ok] : {std::pair{json{{"mqtt", {{"clients", {"a", "a", ""}}}}}, true},
                                    std::pair{json{{"mqtt", {{"clients", json::array()}}}}, false},
                                    std::pair{json{{"mqtt", {{"clients", {"a", 1}}}}}, false},
                                    std::pair{clients_document({{"a", json::object()}}), false}}) {
        EXPECT_EQ(utils::validate_client_names(names), ok) << names;
    }
}

TEST(MqttManager, FansOutToEveryBrokerReplacesOnlyWorkingClientsAndRemoves) {
    ostrel_test::log_capture log;
    program_data data;
    broker first, second;
    subscriber on_first(first.port), on_second(second.port);
    loop_thread loop;
    stdfs::create_directories(data.folder());
    ostrel_test::write_bytes(data.clients_file(),
                             utils::make_clients_json({}).dump()); // rewritten below from a live client's own entry
    auto mqtt = make_manager(loop);
    ASSERT_TRUE(mqtt->init());
    ASSERT_TRUE(mqtt->start());
    ASSERT_TRUE(mqtt->add_clients(clients_document({{"one", entry(first.port)}, {"two", entry(second.port)}}), true));
    // Both connections are awaited through the log before publishing, so neither broker misses the
    // first message.
    ASSERT_TRUE(log.wait_for("MQTT client name(one) connected"));
    ASSERT_TRUE(log.wait_for("MQTT client name(two) connected"));

    // One publication reaches each client, which prefixes the topic with its own name and sends
    // with QoS 1.
    mqtt->publish("events/S1", R"({"event":"device connected"})");
    ASSERT_EQ(on_first.wait_for(1).size(), 1u);
    ASSERT_EQ(on_second.wait_for(1).size(), 1u);
    EXPECT_EQ(on_first.all()[0].topic, "one/events/S1");
    EXPECT_EQ(on_second.all()[0].topic, "two/events/S1");
    EXPECT_EQ(on_first.all()[0].qos, 1);
    // A list is published in its order.
    mqtt->publish(
        std::vector<gateway::mqtt::handle::message>{{"values/S1", "1"}, {"events/S2", "2"}, {"values/S1", "3"}});
    // on_second already holds the first event, hence four; indices 1 to 3 are the list in order,
    // with payloads 1, 2 and 3.
    ASSERT_EQ(on_second.wait_for(4).size(), 4u);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(on_second.all()[i].topic, i == 2 ? "two/events/S2" : "two/values/S1");
        EXPECT_EQ(on_second.all()[i].payload, std::to_string(i));
    }

    // The file holds both live clients in full.
    const auto file = read_json(data.clients_file());
    EXPECT_TRUE(utils::validate_clients_strict(file));
    EXPECT_EQ(file["mqtt"]["clients"]["two"]["port"], second.port);
    EXPECT_EQ(file["mqtt"]["clients"]["two"]["name"], "two");

    // A replacement that cannot be initialised leaves the working client alone.
    ASSERT_TRUE(mqtt->add_clients(clients_document({{"one", entry(first.port, {{"host", ""}})}}), true));
    ASSERT_TRUE(log.wait_for("failed to init client name(one)"));
    mqtt->publish("values/S1", "{}");
    // Five on first: the event, the three list items and this value, so the old client still
    // publishes after the failed replacement.
    ASSERT_EQ(on_first.wait_for(5).size(), 5u);
    // The file still holds the old entry for one.
    EXPECT_EQ(read_json(data.clients_file())["mqtt"]["clients"]["one"]["host"], "127.0.0.1");

    // A working replacement moves the client to the other broker.
    ASSERT_TRUE(mqtt->add_clients(clients_document({{"one", entry(second.port)}}), true));
    // The file is rewritten once the replacement works, so the wait is on the port in the file.
    EXPECT_TRUE(
        eventually([&] { return read_json(data.clients_file())["mqtt"]["clients"]["one"]["port"] == second.port; }));
    EXPECT_TRUE(log.contains("client name(one) replaced"));

    mqtt->remove_client("two", true);
    mqtt->remove_client("nobody", true);
    // An unknown name is logged and otherwise ignored.
    ASSERT_TRUE(log.wait_for("unable to remove client name(nobody): not found"));
    EXPECT_FALSE(read_json(data.clients_file())["mqtt"]["clients"].contains("two"));
    shut_down(loop, mqtt);
    // shut_down stops the background update of the clients file, which logs this line.
    EXPECT_TRUE(log.contains("mqtt manager clients update stopped"));
}

} // namespace
} // namespace ostrel::test
