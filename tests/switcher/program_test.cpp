// The lumaswap program as a subprocess: help and version, refused command
// lines, a data folder that cannot be used, and a clean stop on SIGINT.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "ostrel_test/process.hpp"
#include "ostrel_test/temp_folder.hpp"

namespace {

using namespace std::chrono_literals;

struct outcome {
    int exit_code;
    std::string output;
};

class program : public ::testing::Test {
protected:
    // Runs the program binary with APPDATA set to the data folder and Qt offscreen, sending both
    // stdout and stderr to out; the pid stays -1 if spawning fails.
    pid_t start(const std::vector<std::string>& arguments, const std::string& appdata) {
        pid_t pid = -1;
        const auto environment = ostrel_test::environment_with(
            {{"APPDATA", appdata}, {"QT_QPA_PLATFORM", std::string("offscreen")}});
        EXPECT_EQ(ostrel_test::spawn(pid, LUMASWAP_PATH, arguments, environment, out, out), 0);
        return pid;
    }

    // Waits up to 60s and returns the exit code with the combined output.
    outcome run(const std::vector<std::string>& arguments) {
        auto pid = start(arguments, folder.path().string());
        const int code = ostrel_test::wait_exit(pid, 60s);
        return {code, ostrel_test::read_file(out)};
    }

    ostrel_test::temp_folder folder;
    // Declared after folder, and members initialize in declaration order, so folder already exists
    // when this path is built.
    std::filesystem::path out = folder / "output.txt";
};

TEST_F(program, version_and_help_print_and_end_with_zero) {
    auto version = run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // The version is matched as a whole line.
    EXPECT_NE(version.output.find("\n3.8.1.0\n"), std::string::npos);
    EXPECT_NE(version.output.find("graphics backend: "), std::string::npos);
    // Version output ends the program before the harness runs.
    EXPECT_EQ(version.output.find("harness run"), std::string::npos);

    auto help = run({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const auto* option :
         {"--vcp-detection-interval", "--vcp-interval", "--vcp-duration", "--vcp-failed-retry-delay",
          "--usb-detection-interval", "--usb-interval", "--usb-duration", "--usb-timeout", "--usb-polling-interval"}) {
        EXPECT_NE(help.output.find(option), std::string::npos) << option;
    }
    // Help shows the defaults, such as 550 for the retry delay, the same value config reports.
    EXPECT_NE(help.output.find("--vcp-failed-retry-delay UINT=550"), std::string::npos) << "defaults are shown";
}

TEST_F(program, refused_configurations_end_with_one) {
    struct row {
        std::vector<std::string> arguments;
        const char* line;
    };
    // The first two lines are refused while parsing; the last two pass parsing and fail when a
    // manager loads with a zero interval.
    for (const auto& r :
         {row{{"--bogus"}, "unable to load config"}, row{{"--usb-timeout", "-1"}, "unable to load config"},
          row{{"--usb-interval", "0"}, "failed to load usb manager"},
          row{{"--vcp-interval", "0"}, "failed to load vcp manager"}}) {
        SCOPED_TRACE(r.line);
        const auto result = run(r.arguments);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.output.find(r.line), std::string::npos);
    }
}

TEST_F(program, unusable_data_folder_ends_with_one) {
    // A plain file sits where the data folder should be, so the log directory cannot be created.
    ostrel_test::write_bytes(folder / "file", "");
    auto pid = start({}, (folder / "file").string());
    EXPECT_EQ(ostrel_test::wait_exit(pid, 60s), 1);
    EXPECT_NE(ostrel_test::read_file(out).find("Unable to create log directory"), std::string::npos);
}

TEST_F(program, sigint_stops_the_threads_and_exits_with_zero) {
    auto pid = start({"--usb-detection-interval", "50", "--vcp-detection-interval", "50"}, folder.path().string());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls every 20ms, for up to 60s, until the USB manager reports it has started, so SIGINT
    // arrives while the threads are running.
    while (ostrel_test::read_file(out).find("usb manager started") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(ostrel_test::wait_exit(pid, 60s), 0);
    const auto output = ostrel_test::read_file(out);
    for (const auto* line :
         {"SIGINT signal caught", "signal handling done", "on about to quit: started", "usb manager stopped",
          "on about to quit: gracefully finished", "application gracefully exited"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line;
    }
    // The final line also reaches the log file under APPDATA, not just the console.
    EXPECT_NE(ostrel_test::read_file(folder / "Ostrel/lumaswap-log.log").find("application gracefully exited"),
              std::string::npos);
}

} // namespace
