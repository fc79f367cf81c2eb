/*
 * Checks the server configuration record and the shared config-file loader. The first tests work
 * on config alone: defaults turn into a JSON document of 62 leaf settings and load back unchanged,
 * load reads only values of the right JSON kind and range and records refused paths, load and
 * skip_load act once, and the text and log forms mask the password. The ConfigFile fixture gives
 * each test a fresh folder under the system temp directory and a log capture, then drives
 * ostrel::common::load_config through missing, partial, malformed, hostile, linked, loosely
 * permissioned and non-regular files. After each call it checks the resulting record, the file on
 * disk, any .bak copy and the logged lines.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel_test/log_capture.hpp"
#include "ostrel/common/config_file.hpp"
#include "ostrel/server/device/config.hpp"

namespace {

using json = nlohmann::json;
using ostrel::server::device::config;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Collects JSON-pointer-style paths of every non-object value; the recursion starts at the root
// with an empty path, so each segment adds "/key".
void collect_leaves(const json& value, const std::string& path, std::vector<std::string>& out) {
    // The simulated devices are one setting, whatever they hold.
    if (value.is_object() && path != "/service/sim/devices") {
        for (const auto& [key, member] : value.items()) {
            collect_leaves(member, path + "/" + key, out);
        }
        return;
    }
    out.push_back(path);
}

// Leaf paths of a whole document; its count is used as the number of settings, with the simulated
// devices counted as one.
std::vector<std::string> leaves(const json& document) {
    std::vector<std::string> out;
    collect_leaves(document, "", out);
    return out;
}

TEST(ServerConfig, DefaultsRoundTripThroughTheirJsonForm) {
    const config defaults;
    const auto document = defaults.to_json();
    // 62 leaves, the same count as the name(value) pairs in the text form checked later.
    EXPECT_EQ(leaves(document).size(), 62u);
    EXPECT_EQ(document.size(), 2u);
    EXPECT_EQ(document["service"].size(), 8u);
    EXPECT_EQ(document.at(json::json_pointer("/service/http/port")), 11395);
    // The port is stored as an unsigned JSON number, and the awake duration as an integer, not as
    // text or float.
    EXPECT_TRUE(document.at(json::json_pointer("/service/http/port")).is_number_unsigned());
    EXPECT_TRUE(document.at(json::json_pointer("/service/sleep/awake_duration")).is_number_integer());
    EXPECT_EQ(document.at(json::json_pointer("/service/units/default/length")), "sensor_default");
    EXPECT_EQ(document.at(json::json_pointer("/service/sim/devices")).size(), 2u);
    EXPECT_TRUE(
        document.at(json::json_pointer("/service/sim/devices/SIM0001/channels/temperature/min")).is_number_float());

    config fresh;
    // Loading a defaults document must succeed and leave to_json byte-for-byte equal to it, so no
    // setting is lost or retyped.
    EXPECT_TRUE(fresh.load(document));
    EXPECT_TRUE(fresh.is_loaded);
    EXPECT_EQ(fresh.to_json(), document);
}

TEST(ServerConfig, DocumentsOfAnyShapeKeepTheDefaults) {
    const auto defaults = config().to_json();
    // A non-object document, a non-object service and a non-object section are all accepted: load
    // still returns true and every setting keeps its default.
    for (const auto& document : {json::object(), json::array({1, 2}), json("text"), json(nullptr), json{{"service", 5}},
                                 json{{"service", {{"http", "x"}}}}}) {
        config record;
        EXPECT_TRUE(record.load(document)) << document;
        EXPECT_TRUE(record.is_loaded);
        EXPECT_EQ(record.to_json(), defaults) << document;
    }
}

TEST(ServerConfig, ValuesAreReadOnlyWithTheirJsonKind) {
    struct row {
        json document;
        std::function<bool(const config&)> holds;
        const char* what;
    };
    // Each row loads one document into a fresh record and checks one predicate; values of the
    // wrong JSON kind are ignored silently, while numbers out of a setting's range go into
    // refused_values by path and keep the default.
    const std::vector<row> rows{
        {{{"service", {{"http", {{"port", 8080}}}}}}, [](const config& c) { return c.http_port == 8080; }, "port"},
        {{{"service", {{"http", {{"port", "8080"}}}}}},
         [](const config& c) { return c.http_port == 11395; },
         "port as text"},
        {{{"service", {{"sim", {{"enable", 1}}}}}}, [](const config& c) { return !c.sim_enable; }, "number for bool"},
        {{{"service", {{"sleep", {{"awake_duration", 2000.7}}}}}},
         [](const config& c) { return c.sleep_awake_duration == 2000ms; },
         "fraction truncated"},
        // Out of range for the setting: refused, the default kept.
        {{{"service", {{"sleep", {{"awake_duration", -1}}}}}},
         [](const config& c) {
             // The refused path is in JSON pointer form, matching the document layout.
             return c.sleep_awake_duration == 2000ms &&
                    c.refused_values == std::vector<std::string>{"/service/sleep/awake_duration"};
         },
         "negative duration"},
        {{{"service", {{"http", {{"port", -1}}}}}},
         [](const config& c) { return c.http_port == 11395 && c.refused_values.size() == 1; },
         "negative port"},
        {{{"service", {{"http", {{"port", 4294967296.0}}}}}},
         [](const config& c) { return c.http_port == 11395 && c.refused_values.size() == 1; },
         "port beyond 32 bits"},
        {{{"service", {{"timer", {{"max_number_drifts", 1e30}}}}}},
         [](const config& c) { return c.timer_max_number_drifts == 10 && c.refused_values.size() == 1; },
         "beyond 64 bits"},
        {{{"service", {{"mqtt", {{"clients", {{"qos", 2147483648}}}}}}}},
         [](const config& c) { return c.mqtt_clients_qos == 0 && c.refused_values.size() == 1; },
         "beyond int32"},
        {{{"service", {{"sim", {{"noise_slow_period", -5}}}}}},
         [](const config& c) { return c.sim_noise_slow_period == -5ms; },
         "signed 64-bit period"},
        {{{"service", {{"sim", {{"devices", json::array()}}}}}},
         [](const config& c) { return c.sim_devices.size() == 2; },
         "devices as array"},
        {{{"service", {{"sim", {{"devices", json::object()}}}}}},
         [](const config& c) { return c.sim_devices == json::object(); },
         "no devices"},
        {{{"service", 5}, {"other", {{"logs_enable_debug", true}}}},
         [](const config& c) { return c.logs_enable_debug && c.http_port == 11395; },
         "other read beside bad service"},
        {{{"service", {{"usb", {{"libusb_events_processing_timeout", 250}}}}}},
         [](const config& c) { return c.usb_libusb_events_processing_timeout == 250us; },
         "microseconds"},
        {{{"service", {{"mqtt", {{"clients", {{"defaults", {{"keep_alive", 30}}}}}}}}}},
         [](const config& c) { return c.mqtt_clients_defaults_keep_alive == 30s; },
         "seconds"},
    };
    // load's return value is not checked here, only the resulting fields.
    for (const auto& r : rows) {
        config record;
        record.load(r.document);
        EXPECT_TRUE(r.holds(record)) << r.what;
    }
}

TEST(ServerConfig, LoadAndSkipLoadHappenOnce) {
    ostrel_test::log_capture log;
    config record;
    ASSERT_TRUE(record.load(json{{"service", {{"http", {{"port", 1}}}}}}));
    // A second load returns false and does not change anything: the port stays 1.
    EXPECT_FALSE(record.load(json{{"service", {{"http", {{"port", 2}}}}}}));
    EXPECT_EQ(record.http_port, 1u);

    // skip_load after a real load only logs; it does not reset anything.
    record.skip_load();
    EXPECT_TRUE(log.contains("cannot skip load, already loaded"));

    config unloaded;
    // On a record never loaded, skip_load marks it loaded without reading anything.
    unloaded.skip_load();
    EXPECT_TRUE(unloaded.is_loaded);
}

TEST(ServerConfig, TextFormShowsEverySettingButThePassword) {
    config record;
    record.mqtt_clients_defaults_password = "hunter2";
    const auto text = record.to_string();
    // The text form starts with is_loaded and prints durations with their unit suffix.
    EXPECT_THAT(text, ::testing::StartsWith("is_loaded(false), http_port(11395), timer_max_number_drifts(10), "
                                            "timer_min_interval(1ms), sleep_awake_duration(2000ms), "));
    EXPECT_THAT(text, HasSubstr("mqtt_clients_defaults_keep_alive(60s)"));
    EXPECT_THAT(text, HasSubstr("usb_libusb_events_processing_timeout(0\u00b5s)"));
    EXPECT_THAT(text, HasSubstr("sim_noise_fast_ratio(0.2)"));
    EXPECT_THAT(text, HasSubstr("default_sea_level_pressure(101325)"));
    EXPECT_THAT(text, HasSubstr("mqtt_clients_defaults_password(****)"));
    EXPECT_THAT(text, Not(HasSubstr("hunter2")));
    EXPECT_THAT(text, Not(HasSubstr("sim_devices")));
    EXPECT_THAT(text, ::testing::EndsWith("logs_enable_trace(false)"));
    // One opening parenthesis per setting: 62, with sim_devices left out and is_loaded included.
    EXPECT_EQ(std::count(text.begin(), text.end(), '('), 62);

    // The file keeps the real password; only log forms are masked.
    EXPECT_EQ(record.to_json().at(json::json_pointer("/service/mqtt/clients/defaults/password")), "hunter2");
    EXPECT_EQ(record.to_log_json().at(json::json_pointer("/service/mqtt/clients/defaults/password")), "****");
}

class ConfigFile : public ::testing::Test {
protected:
    // The folder name holds the pid and test name so parallel runs and separate tests never share
    // files; it is removed first in case an interrupted run left one.
    void SetUp() override {
        // Not created here; tests that need a missing folder rely on that.
        folder = std::filesystem::temp_directory_path() /
                 ("ostrel-config-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(folder);
        // The file name matches what load_config builds from the "sondehost" argument, as the
        // nested-folder test confirms.
        file = folder / "sondehost-config.json";
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // Creates the folder if needed and overwrites the file; the temporary ofstream is flushed and
    // closed at the end of the statement.
    void write(const std::string& text) {
        std::filesystem::create_directories(folder);
        std::ofstream(file) << text;
    }
    // Reads the whole file as written, so byte-for-byte comparisons can tell whether load_config
    // touched it.
    std::string read() {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path folder;
    std::filesystem::path file;
    // Captures log lines for the whole test, including those logged during SetUp and TearDown.
    ostrel_test::log_capture log;
};

TEST_F(ConfigFile, MissingFolderAndFileAreCreatedWithTheDefaults) {
    config record;
    // Missing nested folders are created when the creation flag is true, and the file is filled
    // with the defaults.
    EXPECT_TRUE(ostrel::common::load_config(folder / "nested", "sondehost", true, record));
    EXPECT_TRUE(record.is_loaded);
    file = folder / "nested" / "sondehost-config.json";
    EXPECT_EQ(json::parse(read()), config().to_json());
    EXPECT_TRUE(log.contains("config file not found: creating config file("));
    // A freshly created file already holds every setting, so no "more values" update follows.
    EXPECT_FALSE(log.contains("active config has more values than the one saved"));
}

TEST_F(ConfigFile, PartialAndMistypedFilesAreCompletedKeepingValidSettings) {
    // Valid settings survive, a mistyped one falls back to its default, and the unknown "host" key
    // is dropped when the file is rewritten complete.
    write(R"({"service":{"http":{"port":8080,"host":"x"},"sleep":{"update_interval":"fast","awake_duration":3000},
              "mqtt":{"clients":{"retain":"yes","defaults":{"password":"hunter2"}}}}})");
    config record;
    ostrel::common::load_config(folder, "sondehost", true, record);
    EXPECT_EQ(record.http_port, 8080u);
    EXPECT_EQ(record.sleep_awake_duration, 3000ms);
    EXPECT_EQ(record.sleep_update_interval, 100ms);
    EXPECT_TRUE(record.mqtt_clients_retain);
    EXPECT_TRUE(log.contains("active config has more values than the one saved: updating to the latest"));

    const auto saved = json::parse(read());
    // The rewritten file equals the active record and is complete, 62 leaves, keeping the password
    // in clear.
    EXPECT_EQ(saved, record.to_json());
    EXPECT_EQ(leaves(saved).size(), 62u);
    EXPECT_FALSE(saved["service"]["http"].contains("host"));
    EXPECT_EQ(saved.at(json::json_pointer("/service/mqtt/clients/defaults/password")), "hunter2");
    // The password from the file must not appear in any log line, even while the file is repaired.
    for (const auto& line : log.messages()) {
        EXPECT_THAT(line, Not(HasSubstr("hunter2")));
    }
}

TEST_F(ConfigFile, EqualFileIsLeftAlone) {
    auto document = config().to_json();
    // 2000.0 and 2000 compare equal as JSON numbers, so a float spelling of an integer setting
    // does not count as a difference.
    document["service"]["sleep"]["awake_duration"] = 2000.0;
    write(document.dump());
    const auto before = read();
    config record;
    ostrel::common::load_config(folder, "sondehost", true, record);
    // Byte-equal before and after: a file matching the active settings is not rewritten.
    EXPECT_EQ(read(), before);
    EXPECT_FALSE(log.contains("active config has more values"));
}

TEST_F(ConfigFile, UnreadableFileKeepsDefaultsAndIsNotTouched) {
    // A truncated document and an empty file are both unreadable; load_config still returns true
    // with defaults and leaves the file's bytes as they were.
    for (const std::string text : {"{\"service\": {\"http\": ", ""}) {
        write(text);
        config record;
        EXPECT_TRUE(ostrel::common::load_config(folder, "sondehost", true, record));
        EXPECT_TRUE(record.is_loaded);
        EXPECT_EQ(record.to_json(), config().to_json());
        EXPECT_EQ(read(), text);
        EXPECT_TRUE(log.contains("unable to read config file(" + file.string() + "): using default values"));
    }
}

TEST_F(ConfigFile, MissingFileWithoutCreationAndUncreatableFolderUseDefaults) {
    config record;
    // With the creation flag false, a missing file is not created and defaults are used.
    ostrel::common::load_config(folder, "sondehost", false, record);
    EXPECT_TRUE(record.is_loaded);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(log.contains("config file(" + file.string() + ") not found: using default values"));

    write("plain file");
    config other;
    // A folder path below a regular file cannot be created, so loading falls back to defaults and
    // logs the failure.
    ostrel::common::load_config(file / "below", "sondehost", true, other);
    EXPECT_TRUE(other.is_loaded);
    EXPECT_TRUE(log.contains("failed to create folder(" + (file / "below").string() + "): using default values"));
}

TEST_F(ConfigFile, HostileFilesKeepWhatTheUserWrote) {
    struct row {
        const char* name;
        std::string text;
        bool rewritten;
        bool backup;
        std::string logged;
    };
    // 5000 nested brackets exceed the 128-level limit the loader reports.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    // Unparseable files are kept untouched with defaults; files that parse but hold unused keys or
    // are not objects are rewritten with a .bak of the original; files only missing keys, or
    // holding a refused value, are rewritten without a backup.
    const std::vector<row> rows{
        {"deep nesting", R"({"service":{"sim":{"devices":)" + deep + "}}}", false, false,
         "): nesting deeper than 128 levels"},
        {"bad token holding a password",
         "{\"service\":{\"mqtt\":{\"clients\":{\"defaults\":{\"password\":\"hunter2\t\"}}}}}", false, false,
         "): syntax error at line 1, column 63"},
        {"unknown and misspelt keys", R"({"service":{"http":{"port":8080,"prot":1}},"extra":true})", true, true,
         "the config file has keys or values the service does not use: kept as("},
        {"not an object", "[1, 2]", true, true, "the config file has keys or values the service does not use"},
        {"only missing keys", R"({"service":{"http":{"port":8080}}})", true, false,
         "active config has more values than the one saved: updating to the latest"},
        {"negative port", R"({"service":{"http":{"port":-1}}})", true, false,
         "config value of(/service/http/port) is out of range: keeping(11395) and leaving the file as written"},
    };
    auto backup = file;
    backup += ".bak";
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Removing the backup before each row makes the existence check below reflect only that
        // row.
        std::filesystem::remove(backup);
        log.clear();
        write(r.text);
        config record;
        EXPECT_TRUE(ostrel::common::load_config(folder, "sondehost", true, record));
        EXPECT_TRUE(log.contains(r.logged));
        if (r.rewritten) {
            auto expected = record.to_json();
            // A refused value is written back as the user wrote it, so for the negative-port row
            // the expected file keeps -1 instead of the default.
            if (!record.refused_values.empty()) {
                expected["service"]["http"]["port"] = -1;
            }
            EXPECT_EQ(json::parse(read()), expected);
        } else {
            EXPECT_EQ(read(), r.text);
            EXPECT_EQ(record.to_json(), config().to_json());
        }
        ASSERT_EQ(std::filesystem::exists(backup), r.backup);
        if (r.backup) {
            std::ifstream in(backup);
            // The backup holds the exact original text, not a reformatted copy.
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), r.text);
        }
        for (const auto& line : log.messages()) {
            EXPECT_THAT(line, Not(HasSubstr("hunter2")));
        }
    }
}

TEST_F(ConfigFile, LinkedFileIsRewrittenAtItsTargetAndStrayTemporariesGo) {
    const auto target = folder / "real" / "settings.json";
    std::filesystem::create_directories(target.parent_path());
    std::ofstream(target) << R"({"service":{"http":{"port":8080}}})";
    // The config file is a symlink into another folder, so the rewrite must go to the target and
    // leave the link in place.
    std::filesystem::create_symlink(target, file);
    // Left by a writer killed mid-rewrite (no such pid), by an earlier process
    // that had our pid, and one still being written here (its writer holds the lock).
    const auto stray = folder / "real" / ".settings.json.999999999.0.1.tmp";
    // Temporary names carry the writer's pid; a file with this process's pid but no lock holder
    // counts as stray as well.
    const auto earlier = folder / "real" / (".settings.json." + std::to_string(::getpid()) + ".0.1.tmp");
    const auto live = folder / "real" / (".settings.json." + std::to_string(::getpid()) + ".0.2.tmp");
    std::ofstream(stray) << "{";
    std::ofstream(earlier) << "{";
    std::ofstream(live) << "{";
    // flock works on a read-only descriptor; holding LOCK_EX marks this temporary as belonging to
    // a live writer.
    const int writer = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);

    config record;
    // The lock is held for the whole load, so the live temporary must survive it.
    ostrel::common::load_config(folder, "sondehost", true, record);
    ::close(writer);
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(json::parse(read()), record.to_json());
    EXPECT_EQ(record.http_port, 8080u);
    EXPECT_FALSE(std::filesystem::exists(stray));
    EXPECT_FALSE(std::filesystem::exists(earlier));
    EXPECT_TRUE(std::filesystem::exists(live));
    // Only the basename of the stray temporary is logged, next to the path of the linked file
    // being rewritten.
    EXPECT_TRUE(log.contains("removed temporary file(.settings.json.999999999.0.1.tmp) of an interrupted rewrite of(" +
                             file.string() + ")"));
}

} // namespace

namespace {

TEST_F(ConfigFile, FolderAndFileArePrivateAndReadableOnesAreTightened) {
    using std::filesystem::perms;
    // A 022 umask would leave new files readable by group and others, so the expected owner-only
    // modes must come from load_config itself.
    const auto old_mask = ::umask(022);
    config record;
    ostrel::common::load_config(folder, "sondehost", true, record);
    // The created folder is 0700 and the file 0600.
    EXPECT_EQ(std::filesystem::status(folder).permissions(), perms::owner_all);
    EXPECT_EQ(std::filesystem::status(file).permissions(), perms::owner_read | perms::owner_write);

    // Written by an older version, or by hand: readable by everyone.
    std::filesystem::permissions(folder, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                             perms::others_exec);
    std::filesystem::permissions(file, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read);
    // A second load tightens the loosened folder and file back to owner-only.
    config again;
    ostrel::common::load_config(folder, "sondehost", true, again);
    EXPECT_EQ(std::filesystem::status(folder).permissions(), perms::owner_all);
    EXPECT_EQ(std::filesystem::status(file).permissions(), perms::owner_read | perms::owner_write);

    // The copy kept of a file about to lose something is as private as the file.
    write(R"({"extra":{"password":"hunter2"}})");
    config third;
    ostrel::common::load_config(folder, "sondehost", true, third);
    auto backup = file;
    backup += ".bak";
    EXPECT_EQ(std::filesystem::status(backup).permissions(), perms::owner_read | perms::owner_write);
    ::umask(old_mask);
}

TEST_F(ConfigFile, AFifoOrDeviceInPlaceOfTheFileIsRefusedWithoutWaitingOnIt) {
    std::filesystem::create_directories(folder);
    // A FIFO in place of the config file; opening it for reading would block until a writer
    // appears, so load_config has to return without waiting.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    config record;
    EXPECT_TRUE(ostrel::common::load_config(folder, "sondehost", true, record));
    EXPECT_TRUE(record.is_loaded);
    EXPECT_EQ(record.to_json(), config().to_json());
    // The FIFO is left in place, not replaced by a fresh file.
    EXPECT_TRUE(std::filesystem::is_fifo(file));
    EXPECT_TRUE(log.contains("failed to read file(" + file.string() + ") with error: (not a regular file but a FIFO)"));
    EXPECT_TRUE(log.contains("unable to read config file(" + file.string() + "): using default values"));

    std::filesystem::remove(file);
    // A link to a character device is refused the same way, and the link itself is left pointing
    // where it did.
    std::filesystem::create_symlink("/dev/zero", file);
    config other;
    EXPECT_TRUE(ostrel::common::load_config(folder, "sondehost", true, other));
    EXPECT_TRUE(log.contains("with error: (not a regular file but a character device)"));
    EXPECT_EQ(std::filesystem::read_symlink(file), "/dev/zero");
}

} // namespace
