// The built sondehost, run as a subprocess with its data folder in a
// temporary PROGRAMDATA.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http/http_client.hpp"
#include "ostrel/server/device/config.hpp"
#include "ostrel_test/folder_watch.hpp"
#include "ostrel_test/process.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ostrel_test::free_tcp_port;
using ostrel_test::read_file;

// Fixture for running the built program as a subprocess. Each test gets a new root folder under
// the system temp directory, and start points PROGRAMDATA at it, so the program's data folder, the
// Ostrel child of root, and every file checked below belong to this test alone. The fields hold
// the paths and the pid of the last process spawned into pid.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        // The name comes from the process id and a static counter, so consecutive tests in one
        // process get separate folders, for example osp-1234-0 and then osp-1234-1. remove_all
        // clears anything an earlier process with the same id left there.
        root = fs::temp_directory_path() / ("osp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(root);
        fs::create_directories(root);
        data = root / "Ostrel";
        config_file = data / "sondehost-config.json";
    }
    void TearDown() override {
        // The process is killed and reaped before its folder is removed, so no subprocess outlives
        // the test or keeps writing into the deleted tree.
        ostrel_test::kill_and_reap(pid);
        fs::remove_all(root);
    }

    // Settings every run of the program in a test needs: a free port and no
    // discovery broadcasts onto the machine's interfaces.
    json test_settings() {
        // Each call asks free_tcp_port again, so tests that send requests read the port back from
        // the returned object instead of calling this twice.
        return json{{"service", {{"http", {{"port", free_tcp_port()}}}, {"varnholt", {{"enable_udp_scan", false}}}}}};
    }

    // The data folder is created here because the program has not run yet; the text is written as
    // given, with no JSON check.
    void write_config(const std::string& text) {
        fs::create_directories(data);
        std::ofstream(config_file) << text;
    }

    // env is taken by value so PROGRAMDATA can be added; emplace leaves an entry the caller
    // already gave in place. Output and errors always go to root/stdout and root/stderr, and later
    // starts overwrite them. A failed ASSERT here returns only from start, not from the calling
    // test.
    void start(const std::vector<std::string>& arguments, std::map<std::string, std::optional<std::string>> env = {}) {
        env.emplace("PROGRAMDATA", root.string());
        out = root / "stdout";
        err = root / "stderr";
        ASSERT_EQ(ostrel_test::spawn(pid, SONDEHOST_PATH, arguments, ostrel_test::environment_with(env), out, err), 0);
    }

    // The exit code, or -1 when the program did not end in time (it is killed).
    int wait_exit(std::chrono::seconds timeout = 60s) { return ostrel_test::wait_exit(pid, timeout); }

    // The whole log is read again every 20 ms, so a match can come from an earlier run that wrote
    // the same file; tests that restart the program remove the log first.
    bool wait_for_log(const fs::path& log, const std::string& text, std::chrono::seconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (read_file(log).find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Each text appears, after the one before it.
    static void expect_in_order(const std::string& log, const std::vector<std::string>& texts) {
        // Each search starts just past the previous match, so for texts {"a", "b"} a log of "b a"
        // fails on "b". The ASSERT ends only this helper.
        std::size_t at = 0;
        for (const auto& text : texts) {
            const auto found = log.find(text, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text;
            at = found + text.size();
        }
    }

    fs::path root, data, config_file, out, err;
    pid_t pid = -1;
};

// Each row is run in turn against the same fixture; out_text must match exactly, while err_text is
// only a prefix of the error output.
TEST_F(Program, CommandLineSelectsExactlyOneMode) {
    struct row {
        std::vector<std::string> arguments;
        int exit_code;
        std::string out_text;
        std::string err_text;
    };
    const std::vector<row> rows{
        {{"--version"}, 0, "3.8.1.0\n", ""},
        {{"--version", "--dev"}, 0, "3.8.1.0\n", ""},
        {{}, 1, "", "error: "},
        {{"-d", "-r"}, 1, "", "error: "},
        {{"--install", "--uninstall"}, 1, "", "error: "},
        {{"--no-such-option"}, 1, "", "error: "},
    };
    for (const auto& r : rows) {
        start(r.arguments);
        EXPECT_EQ(wait_exit(), r.exit_code);
        EXPECT_EQ(read_file(out), r.out_text);
        EXPECT_THAT(read_file(err), ::testing::StartsWith(r.err_text));
        // The data folder never appears, so none of these argument sets creates or writes a log.
        EXPECT_FALSE(fs::exists(data)) << "nothing is logged before a mode is chosen";
    }

    start({"--help"});
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_THAT(read_file(out), HasSubstr("Ostrel Technologies Device Service"));
    EXPECT_THAT(read_file(out), HasSubstr("-d,--dev"));
}

TEST_F(Program, DevModeWritesDefaultsAndStopsCleanlyOnSignals) {
    // The folder is wiped before each signal, so the second run again starts from only the
    // overrides and writes a fresh log.
    for (const auto& [signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
        fs::remove_all(data);
        const auto overrides = test_settings();
        write_config(overrides.dump());
        start({"--dev"});
        const auto log_file = data / "sondehost-log.log";
        // Waiting for the server to start makes sure the signal lands after startup, so the log
        // holds the whole start and stop sequence checked below.
        ASSERT_TRUE(wait_for_log(log_file, "http server started on port(")) << read_file(log_file);
        ::kill(pid, signal);
        EXPECT_EQ(wait_exit(), 0) << name;

        const auto log = read_file(log_file);
        expect_in_order(log, {"running in dev mode", "Ostrel Device Service version information",
                              "project version:      3.8.1.0", "version string:       3.8.1.0|v3.8.1-r4",
                              std::string(name) + " signal caught", "signal handling done", "sleep manager stopped",
                              "http server stopped", "harness run finished", "service started gracefully",
                              "service stopped gracefully"});

        // The saved file must be the full default configuration with the overrides applied as a
        // JSON merge patch, so the program writes out every default key.
        auto expected = ostrel::server::device::config().to_json();
        expected.merge_patch(overrides);
        EXPECT_EQ(json::parse(read_file(config_file)), expected);
    }
}

// Three values have the wrong type: a string interval, a string retain flag and an integer debug
// flag. The test expects each of them replaced, while the port, awake_duration and the broker
// password are kept as given.
TEST_F(Program, MistypedSettingsKeepDefaultsWhileValidOnesSurvive) {
    auto settings = test_settings();
    settings["service"]["sleep"] = {{"update_interval", "fast"}, {"awake_duration", 3000}};
    settings["service"]["mqtt"] = {{"clients", {{"retain", "yes"}, {"defaults", {{"password", "hunter2"}}}}}};
    settings["other"] = {{"logs_enable_debug", 1}};
    write_config(settings.dump());
    start({"--dev"});
    const auto log_file = data / "sondehost-log.log";
    ASSERT_TRUE(wait_for_log(log_file, "http server started on port("));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);

    const auto saved = json::parse(read_file(config_file));
    EXPECT_EQ(saved.at(json::json_pointer("/service/http/port")), settings["service"]["http"]["port"]);
    EXPECT_EQ(saved.at(json::json_pointer("/service/sleep/awake_duration")), 3000);
    EXPECT_EQ(saved.at(json::json_pointer("/service/sleep/update_interval")), 100);
    EXPECT_EQ(saved.at(json::json_pointer("/service/mqtt/clients/retain")), true);
    EXPECT_EQ(saved.at(json::json_pointer("/service/mqtt/clients/defaults/password")), "hunter2");
    EXPECT_EQ(saved.at(json::json_pointer("/other/logs_enable_debug")), false);

    const auto log = read_file(log_file);
    EXPECT_THAT(log, HasSubstr("active config has more values than the one saved: updating to the latest"));
    // The password is saved in the configuration but must never appear in the log.
    EXPECT_THAT(log, ::testing::Not(HasSubstr("hunter2")));
}

// qos 3 is refused, so startup ends with exit code 1, and the log names the reason before each
// later failure line.
TEST_F(Program, RefusedConfigurationEndsWithFailure) {
    auto settings = test_settings();
    settings["service"]["mqtt"] = {{"clients", {{"qos", 3}}}};
    write_config(settings.dump());
    start({"--dev"});
    EXPECT_EQ(wait_exit(), 1);
    expect_in_order(read_file(data / "sondehost-log.log"),
                    {"mqtt clients qos(3) is invalid", "on_run failed", "service is unable to start",
                     "Check that no other instances of the service is running"});
}

// Permission bits of the path; fs::status follows symlinks.
std::filesystem::perms mode_of(const fs::path& path) { return fs::status(path).permissions(); }

// 0600: read and write for the owner only.
constexpr auto owner_only_file = fs::perms::owner_read | fs::perms::owner_write;
const char* const mqtt_clients_name = "ostrel-mqtt-clients-config.json";
const char* const hub_clients_name = "ostrel-varnholt-clients-config.json";

// The configuration, the brokers' passwords and the folder holding them are
// the service user's alone, with the usual umask of 022: on a fresh start,
// and after a start over files that an older version left readable.
TEST_F(Program, DataFolderConfigurationAndBrokersFileArePrivate) {
    // Under umask 022, a file created with default modes would be group- and world-readable, so
    // the checks below pass only if the program sets the stricter modes itself. The old mask is
    // put back at the end.
    const auto old_mask = ::umask(022);
    // Fresh: nothing written beforehand, so the defaults apply (the hub scan
    // among them): the service runs in a network namespace of its own.
    ASSERT_EQ(ostrel_test::spawn(pid, "/usr/bin/unshare",
                                 {"-rn", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" --dev", SONDEHOST_PATH},
                                 ostrel_test::environment_with({{"PROGRAMDATA", root.string()}}), root / "stdout",
                                 root / "stdout"),
              0);
    const auto log_file = data / "sondehost-log.log";
    // unshare -rn runs the program in new user and network namespaces with only loopback brought
    // up. Where those namespaces cannot be created the program never logs its start, and the test
    // is skipped; both output streams go to root/stdout so the skip message shows why.
    if (!wait_for_log(log_file, "http server started on port(")) {
        GTEST_SKIP() << "no network namespace for the fresh start: " << read_file(root / "stdout");
    }
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
    // owner_all is 0700 for the folder, and the two files must be 0600.
    EXPECT_EQ(mode_of(data), fs::perms::owner_all);
    EXPECT_EQ(mode_of(config_file), owner_only_file);
    EXPECT_EQ(mode_of(data / mqtt_clients_name), owner_only_file);

    // Left readable by everyone: tightened at the next start.
    write_config(test_settings().dump());
    // The files are set to 0644 and the folder to 0755, so the next start has to tighten all three
    // again.
    fs::permissions(config_file,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(data / mqtt_clients_name,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // The old log is removed so the wait below can only match this start.
    fs::remove(log_file);
    start({"--dev"});
    ASSERT_TRUE(wait_for_log(log_file, "http server started on port("));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(mode_of(data), fs::perms::owner_all);
    EXPECT_EQ(mode_of(config_file), owner_only_file);
    EXPECT_EQ(mode_of(data / mqtt_clients_name), owner_only_file);
    ::umask(old_mask);
}

// Every broker answered 200 is in the file, however soon the stop follows.
TEST_F(Program, BrokersAnsweredBeforeASigtermAreInTheFile) {
    auto settings = test_settings();
    // The port is read from the same settings written to the config, so requests reach the port
    // the program listens on.
    const int port = settings["service"]["http"]["port"];
    write_config(settings.dump());
    start({"--dev"});
    ASSERT_TRUE(wait_for_log(data / "sondehost-log.log", "http server started on port("));
    std::vector<std::string> answered;
    for (int i = 0; i < 5; ++i) {
        const auto name = "late" + std::to_string(i);
        const json body{{"mqtt", {{"clients", {{name, {{"host", "127.0.0.1"}, {"port", 1}}}}}}}};
        const auto answer = ostrel::test::send_request(static_cast<std::uint16_t>(port), "POST",
                                                       "/3.8.1/add_mqtt_clients", {"Host: 127.0.0.1"}, body.dump());
        ASSERT_EQ(answer.status, 200) << answer.raw;
        answered.push_back(name);
    }
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
    // SIGTERM came right after the last 200, yet every answered name must already be in the saved
    // brokers file.
    const auto saved = json::parse(read_file(data / mqtt_clients_name));
    for (const auto& name : answered) {
        EXPECT_TRUE(saved["mqtt"]["clients"].contains(name)) << name;
    }
}

// The service is killed the moment it creates the temporary file of a
// rewrite, so the kill lands in the middle of it (tried again in the rare
// case that the rewrite was done first). The hub clients file, rewritten only
// when a hub connects, is written by a helper through the same write path.
// The next start removes every temporary and finds every file whole.
TEST_F(Program, RewritesKilledMidwayLeaveWholeFilesAndTheNextStartRemovesTheirTemporaries) {
    auto settings = test_settings();
    const int port = settings["service"]["http"]["port"];
    // A key the service does not know: the file is kept as .bak, then rewritten.
    auto written = settings;
    // The 4,000,000-character pad makes each rewrite of the config long, which widens the time
    // between the temporary appearing and the rewrite finishing, so the kill is likely to land in
    // between.
    written["unknown"] = {{"pad", std::string(4000000, 'x')}};
    const auto original = written.dump();
    fs::create_directories(data);
    // The hub clients file is seeded with an empty clients map before any start.
    std::ofstream(data / hub_clients_name) << R"({"varnholt":{"clients":{}}})";
    const auto log_file = data / "sondehost-log.log";

    // Runs launch, then kills `process` once a file that `temporary` accepts
    // is created; true when that file is still there: the kill cut the rewrite.
    const auto cut_midway = [&](pid_t& process, const std::function<void()>& launch,
                                const std::function<bool(const std::string&)>& temporary) {
        // The watch is set up before launch so the temporary's creation cannot be missed. SIGKILL
        // gives the process no chance to finish the write, waitpid reaps it, and resetting the pid
        // to -1 keeps TearDown from acting on a reaped pid.
        ostrel_test::folder_watch watch(data);
        launch();
        const auto created = watch.next(temporary);
        ::kill(process, SIGKILL);
        ::waitpid(process, nullptr, 0);
        process = -1;
        // created holds the name of the temporary the predicate accepted; it still existing after
        // the kill means the rewrite was cut before it finished.
        return created.has_value() && fs::exists(data / *created);
    };
    // The .bak copy and then the config itself are cut in turn, with the original text written
    // back before every attempt, up to ten. Either way the config must still equal the original
    // byte for byte.
    for (const auto* file : {"sondehost-config.json.bak", "sondehost-config.json"}) {
        SCOPED_TRACE(file);
        bool cut = false;
        for (int attempt = 0; attempt < 10 && !cut; ++attempt) {
            write_config(original);
            cut = cut_midway(
                pid, [&] { start({"--dev"}); }, ostrel_test::folder_watch::temporaries_of(file));
        }
        ASSERT_TRUE(cut);
        EXPECT_EQ(read_file(config_file), original);
    }

    {
        SCOPED_TRACE("the brokers file, during an add request");
        bool cut = false;
        for (int attempt = 0; attempt < 10 && !cut; ++attempt) {
            fs::remove(log_file);
            start({"--dev"});
            ASSERT_TRUE(wait_for_log(log_file, "http server started on port("));
            // The request runs on its own thread so the kill can land while it is in flight, and
            // the thread is joined only after the kill.
            std::thread request;
            cut = cut_midway(
                pid,
                [&] {
                    request = std::thread([port] {
                        try {
                            const json body{{"mqtt", {{"clients", {{"cut", {{"host", "127.0.0.1"}, {"port", 1}}}}}}}};
                            ostrel::test::send_request(static_cast<std::uint16_t>(port), "POST",
                                                       "/3.8.1/add_mqtt_clients", {"Host: 127.0.0.1"}, body.dump());
                        } catch (const std::exception&) {
                            // The service died under the request, as intended.
                        }
                    });
                },
                ostrel_test::folder_watch::temporaries_of(mqtt_clients_name));
            request.join();
        }
        ASSERT_TRUE(cut);
    }

    {
        SCOPED_TRACE("the hub clients file");
        bool cut = false;
        for (int attempt = 0; attempt < 10 && !cut; ++attempt) {
            // The helper gets its own pid variable, so the fixture's pid and TearDown are not
            // involved. It writes the hub clients file through the same write path, with the
            // arguments shown.
            pid_t writer = -1;
            cut = cut_midway(
                writer,
                [&] {
                    ASSERT_EQ(ostrel_test::spawn(writer, FILE_WRITER_HELPER,
                                                 {(data / hub_clients_name).string(), "4000000", "0"},
                                                 ostrel_test::environment_with({}), root / "writer", root / "writer"),
                              0);
                },
                ostrel_test::folder_watch::temporaries_of(hub_clients_name));
        }
        ASSERT_TRUE(cut);
    }

    // A clean start after all three cuts must leave no temporary in the folder. The config must
    // hold the defaults plus the test settings, without the unknown key, and the .bak must still
    // hold the original text.
    fs::remove(log_file);
    start({"--dev"});
    ASSERT_TRUE(wait_for_log(log_file, "http server started on port("));
    ::kill(pid, SIGTERM);
    ASSERT_EQ(wait_exit(), 0);
    EXPECT_THAT(ostrel_test::temporaries_in(data), ::testing::IsEmpty());
    auto expected = ostrel::server::device::config().to_json();
    expected.merge_patch(settings);
    EXPECT_EQ(json::parse(read_file(config_file)), expected);
    auto backup = config_file;
    backup += ".bak";
    EXPECT_EQ(read_file(backup), original);
    // parse with allow_exceptions false returns a discarded value for invalid JSON, so these
    // checks fail on any file cut in half.
    EXPECT_FALSE(json::parse(read_file(data / mqtt_clients_name), nullptr, false).is_discarded());
    EXPECT_FALSE(json::parse(read_file(data / hub_clients_name), nullptr, false).is_discarded());
    EXPECT_TRUE(wait_for_log(log_file, "of an interrupted rewrite of("));
}

// A blocking TCP connection to 127.0.0.1:port, or -1.
int connect_to(int port) {
    // If socket fails, fd stays -1, connect is skipped and -1 is returned; a failed connect closes
    // the socket and also returns -1.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether a plain request gets its 200 on a new connection.
bool answered(int port) {
    const int fd = connect_to(port);
    if (fd < 0) {
        return false;
    }
    const std::string request = "GET /ostrel-service-info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    pollfd p{fd, POLLIN, 0};
    // Reads until the peer closes, recv fails, or 10 s pass with no data; the request's
    // Connection: close lets the server end the answer by closing.
    while (::poll(&p, 1, 10000) == 1) {
        const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // rfind from position 0 tests only for a prefix: the answer must start with the 200 status
    // line.
    return answer.rfind("HTTP/1.1 200", 0) == 0;
}

TEST_F(Program, ServesDuringAFloodOfIdleConnectionsUnderALowDescriptorLimit) {
    auto settings = test_settings();
    const int port = settings["service"]["http"]["port"];
    write_config(settings.dump());
    out = root / "stdout";
    err = root / "stderr";
    // prlimit caps open files at 256, both soft and hard, before starting the program, and the
    // program must log the limit it sees.
    ASSERT_EQ(ostrel_test::spawn(pid, "/usr/bin/prlimit", {"--nofile=256:256", SONDEHOST_PATH, "--dev"},
                                 ostrel_test::environment_with({{"PROGRAMDATA", root.string()}}), out, err),
              0);
    const auto log_file = data / "sondehost-log.log";
    ASSERT_TRUE(wait_for_log(log_file, "http server started on port(")) << read_file(log_file);
    EXPECT_THAT(read_file(log_file), HasSubstr("open file limit: 256"));

    // More idle connections than the service has descriptors: at its limit
    // each new one makes the oldest waiting for a request give way, so a
    // whole request is served while the flood is still open.
    std::vector<int> flood;
    // 300 connections are more than the 256 descriptors; connects that fail are skipped and not
    // counted.
    for (int i = 0; i < 300; ++i) {
        const int fd = connect_to(port);
        if (fd >= 0) {
            flood.push_back(fd);
        }
    }
    EXPECT_TRUE(answered(port));
    for (const int fd : flood) {
        ::close(fd);
    }
    // After the flood is closed, a new request must still be answered.
    EXPECT_TRUE(answered(port));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
}

TEST_F(Program, TakenPortIsAnErrorWithItsReasonAndAFailedExit) {
    auto settings = test_settings();
    const int port = settings["service"]["http"]["port"];
    // A listening socket on the same loopback port makes the program's bind fail, so startup must
    // end with exit code 1.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    write_config(settings.dump());
    start({"--dev"});
    EXPECT_EQ(wait_exit(), 1);
    ::close(holder);
    EXPECT_THAT(read_file(data / "sondehost-log.log"),
                HasSubstr("[error] [LOC] src/sensors/gateway/include/ostrel/gateway/http/manager.hpp#L"));
    EXPECT_THAT(
        read_file(data / "sondehost-log.log"),
        HasSubstr("http server failed to start on port(" + std::to_string(port) + "): bind: Address already in use"));
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    // The path is copied with room left for the terminating zero, and bound records whether bind
    // worked, since the constructor cannot fail. The socket file is not unlinked by the
    // destructor; it goes with the test's root folder.
    explicit NotifySocket(const fs::path& path) : path(path) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~NotifySocket() { ::close(fd); }

    // Reads messages until one contains text; every message read is kept.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Messages kept from earlier calls are searched first, so a line received while waiting
        // for an earlier text still counts here.
        for (const auto& m : messages) {
            if (m.find(text) != std::string::npos) {
                return true;
            }
        }
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                char buffer[4096];
                // Each recv takes one whole datagram; anything beyond 4096 bytes is cut off.
                const auto size = ::recv(fd, buffer, sizeof(buffer), 0);
                if (size > 0) {
                    messages.emplace_back(buffer, static_cast<std::size_t>(size));
                    if (messages.back().find(text) != std::string::npos) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

    fs::path path;
    int fd = -1;
    bool bound = false;
    std::vector<std::string> messages;
};

// A user without rights to the machine-wide data folder still gets the
// install handed over to sudo (here a stand-in that records its words).
TEST_F(Program, UnprivilegedInstallHandsOverToSudoWithoutItsDataFolder) {
    // setpriv can switch to another user only when the test runs as root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start the program as another user";
    }
    const std::vector<std::string> as_nobody{"--reuid=65534", "--regid=65534", "--clear-groups"};
    auto probe = as_nobody;
    // The probe runs test -x as user and group 65534 with no supplementary groups; if that user
    // cannot execute the program, the test is skipped.
    probe.insert(probe.end(), {"test", "-x", SONDEHOST_PATH});
    ASSERT_EQ(ostrel_test::spawn(pid, "/usr/bin/setpriv", probe, ostrel_test::environment_with({}), root / "probe",
                                 root / "probe"),
              0);
    if (wait_exit() != 0) {
        GTEST_SKIP() << "the build folder is not reachable for another user";
    }

    const auto bin = root / "bin";
    const auto record = root / "record";
    fs::create_directories(bin);
    fs::create_directories(record);
    fs::permissions(record, fs::perms::all);
    // A fake sudo, found first through PATH, writes each of its arguments on its own line into
    // record/words; the record folder is 0777 so the other user can create that file.
    std::ofstream(bin / "sudo") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (record / "words").string() << "\n";
    fs::permissions(bin / "sudo", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);

    auto arguments = as_nobody;
    arguments.insert(arguments.end(), {SONDEHOST_PATH, "--install"});
    out = root / "stdout";
    err = root / "stderr";
    const auto env = ostrel_test::environment_with(
        {{"PROGRAMDATA", root.string()}, {"PATH", bin.string() + ":/usr/bin:/bin"}});
    ASSERT_EQ(ostrel_test::spawn(pid, "/usr/bin/setpriv", arguments, env, out, err), 0);
    EXPECT_EQ(wait_exit(), 0) << read_file(err);
    // Exit code 0, a message about the log directory it could not create, and the handover to
    // sudo.
    EXPECT_THAT(read_file(out), HasSubstr("Unable to create log directory"));
    // sudo must get "--", the program's canonical absolute path and "--install", one per line.
    EXPECT_EQ(read_file(record / "words"), "--\n" + fs::canonical(SONDEHOST_PATH).string() + "\n--install\n");
}

class ProgramUnderSystemd : public Program {
protected:
    void SetUp() override {
        // The skip comes before Program::SetUp, so a skipped test creates no folder.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the service modes run only as root (otherwise they re-run through sudo)";
        }
        Program::SetUp();
    }
};

TEST_F(ProgramUnderSystemd, ReportsReadyAndStoppingAndStopsOnSigterm) {
    NotifySocket notify(root / "notify");
    ASSERT_TRUE(notify.bound);
    write_config(test_settings().dump());
    // NOTIFY_SOCKET points the program at the test's socket; in the --run mode the log goes to
    // sondehost-run-log.log.
    start({"--run"}, {{"NOTIFY_SOCKET", notify.path.string()}});
    ASSERT_TRUE(notify.wait_for("READY=1"));
    const auto log_file = data / "sondehost-run-log.log";
    ASSERT_TRUE(wait_for_log(log_file, "http server started on port("));
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(notify.wait_for("STOPPING=1"));
    EXPECT_TRUE(notify.wait_for("STATUS=stopped"));
    EXPECT_EQ(wait_exit(), 0);

    const auto log = read_file(log_file);
    expect_in_order(log, {"running with administrator privileges", "starting service sondehost daemon",
                          "service sondehost started", "sleep manager started", "sleep manager stopped",
                          "harness run finished", "service stopped gracefully", "service sondehost stopped",
                          "service sondehost daemon: stopped"});
    EXPECT_THAT(log, ::testing::Not(HasSubstr("signal caught"))) << "the stop arrives as a service control";
}

TEST_F(ProgramUnderSystemd, FailedStartIsNotReportedAsSuccess) {
    NotifySocket notify(root / "notify");
    ASSERT_TRUE(notify.bound);
    auto settings = test_settings();
    // A detection_interval of 5 is refused, so the start fails; READY=1 is not awaited.
    settings["service"]["usb"] = {{"detection_interval", 5}};
    write_config(settings.dump());
    start({"--run"}, {{"NOTIFY_SOCKET", notify.path.string()}});
    EXPECT_EQ(wait_exit(), 1);
    // The process has already exited, so any message it sent is already queued on the socket, and
    // a 1 s wait is enough.
    EXPECT_TRUE(notify.wait_for("STATUS=stopped", 1s));
    EXPECT_THAT(read_file(data / "sondehost-run-log.log"), HasSubstr("service is unable to start"));
}

TEST_F(ProgramUnderSystemd, RunOutsideSystemdFails) {
    // The nullopt entry keeps NOTIFY_SOCKET out of the program's environment, so the --run mode
    // must fail and log why.
    start({"--run"}, {{"NOTIFY_SOCKET", std::nullopt}});
    EXPECT_EQ(wait_exit(), 1);
    expect_in_order(read_file(data / "sondehost-run-log.log"), {"unable to start the service dispatcher with error: ",
                                                                "Ostrel Technologies Service daemon failed to run"});
}

} // namespace
