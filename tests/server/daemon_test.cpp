/*
 * Exercises the daemon class's systemd unit install and uninstall, its one-time init, and the
 * reports that need a service manager. The ServiceInstall fixture gives each test a private
 * temporary unit folder. It points the daemon at a generated shell script run in place of
 * systemctl, which appends each call's arguments to a record file. commands() reads that record
 * back, so tests can check which systemctl calls ran and in what order. Log text is checked
 * through a log_capture held for the fixture's lifetime.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel_test/log_capture.hpp"
#include "ostrel/windows/daemon.hpp"
#include "ostrel/windows/utils.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel::windows::daemon;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Do-nothing callbacks whose only job is to be non-null, since init refuses a null main or control
// callback.
void body(ostrel::windows::dword, char**) {}
ostrel::windows::dword control(ostrel::windows::dword, ostrel::windows::dword, void*, void*) { return 0; }

// Returns the whole file as one string; a file that cannot be opened yields an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits the file into lines without their newlines; a missing file gives an empty vector, which
// is how commands() reports that no systemctl call ran.
std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A temporary unit folder and a systemctl stand-in that records its arguments
// and answers is-active (and optionally one failing command) as configured.
class ServiceInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name joins the process id and the test name so concurrent test processes and
        // tests in one process keep separate folders, and remove_all clears anything an earlier
        // crashed run left.
        root = fs::temp_directory_path() / ("ostrel-daemon-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        units = root / "units";
        fs::create_directories(units);
        record = root / "systemctl.log";
        stand_in = root / "systemctl";
        // Default script: is-active exits 3, which the daemon reads as not running, and no command
        // is made to fail.
        configure_stand_in(3, "");
        // ASSERT stops the test here if init fails, since every later call on service depends on
        // it.
        ASSERT_TRUE(service.init("sondehost", "Ostrel Technologies Service", "Detects the devices.", body, control));
        service.set_unit_folder(units);
        service.set_systemctl(stand_in.string());
    }
    void TearDown() override { fs::remove_all(root); }

    // Rewrites the script in place: each call appends "$*" (all arguments joined by spaces) as one
    // line to record, is-active exits with is_active_status, a first argument equal to
    // failing_command exits 1, and anything else exits 0. For example configure_stand_in(3,
    // "start") makes "start sondehost" fail while daemon-reload and enable succeed.
    void configure_stand_in(int is_active_status, const std::string& failing_command) {
        std::ofstream script(stand_in);
        script << "#!/bin/sh\n"
               << "echo \"$*\" >> '" << record.string() << "'\n"
               << "if [ \"$1\" = is-active ]; then exit " << is_active_status << "; fi\n"
               << "if [ \"$1\" = '" << failing_command << "' ]; then exit 1; fi\n"
               << "exit 0\n";
        // Closing before setting permissions flushes the script, so the daemon does not run a
        // partly written file.
        script.close();
        // owner_all grants read, write and execute to the owner, which makes the script runnable.
        fs::permissions(stand_in, fs::perms::owner_all);
    }

    // Every systemctl call since the record was last removed, in call order.
    std::vector<std::string> commands() { return read_lines(record); }

    fs::path root, units, record, stand_in;
    daemon service;
    ostrel_test::log_capture log;
};

TEST_F(ServiceInstall, WritesTheUnitThenEnablesAndStartsIt) {
    // The path holds a systemd specifier, a variable reference and double quotes, to check that
    // install escapes each of them.
    const fs::path executable = root / "odd dir %h $HOME \"q\"" / "sondehost";
    ASSERT_TRUE(service.install(executable, "--run"));
    // Expected escaping: % becomes %%, $ becomes $$, a double quote becomes backslash-quote, and
    // the whole executable is double-quoted before the arguments. The third init argument becomes
    // the leading comment line and the second becomes Description.
    EXPECT_EQ(read(units / "sondehost.service"), "# Detects the devices.\n"
                                                 "[Unit]\n"
                                                 "Description=Ostrel Technologies Service\n"
                                                 "\n"
                                                 "[Service]\n"
                                                 "Type=notify\n"
                                                 "ExecStart=\"" +
                                                     root.string() +
                                                     "/odd dir %%h $$HOME \\\"q\\\"/sondehost\" --run\n"
                                                     "\n"
                                                     "[Install]\n"
                                                     "WantedBy=multi-user.target\n");
    // Reload comes first so systemd sees the new unit, then enable and start, in that order.
    EXPECT_THAT(commands(), ElementsAre("daemon-reload", "enable sondehost", "start sondehost"));
    EXPECT_TRUE(log.contains("installed service sondehost successfully"));
}

TEST_F(ServiceInstall, RelativeExecutableIsMadeAbsolute) {
    // The relative path is resolved against the process's working directory at install time.
    ASSERT_TRUE(service.install("bin/sondehost", "--run"));
    EXPECT_THAT(read(units / "sondehost.service"),
                HasSubstr("ExecStart=\"" + (fs::current_path() / "bin/sondehost").string() + "\" --run\n"));
}

TEST_F(ServiceInstall, ExistingUnitIsNeverOverwritten) {
    // A unit file already present makes install fail with the create error code, leaving its
    // content untouched and running no systemctl command.
    std::ofstream(units / "sondehost.service") << "mine";
    EXPECT_FALSE(service.install("/usr/bin/sondehost", "--run"));
    EXPECT_EQ(read(units / "sondehost.service"), "mine");
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(log.contains("failed to create service sondehost with error: code(17)"));
}

TEST_F(ServiceInstall, FailuresAreReported) {
    // A unit folder that doesn't exist makes install fail before any systemctl call, and uninstall
    // fails as well without running one.
    service.set_unit_folder(root / "missing");
    EXPECT_FALSE(service.install("/usr/bin/sondehost", "--run"));
    EXPECT_TRUE(log.contains("unable to open the service manager with error: code(2)"));
    EXPECT_FALSE(service.uninstall());
    EXPECT_TRUE(commands().empty());

    // A unit that cannot be started stays installed.
    service.set_unit_folder(units);
    // Only the start command fails, so reload and enable succeed and the written unit is kept; the
    // log quotes the full command line and its exit status.
    configure_stand_in(3, "start");
    EXPECT_FALSE(service.install("/usr/bin/sondehost", "--run"));
    EXPECT_TRUE(fs::exists(units / "sondehost.service"));
    EXPECT_TRUE(log.contains("unable to start the service sondehost with error: '" + stand_in.string() +
                             " start sondehost' ended with status 1"));

    // The unit from the previous install is present but no file exists at this systemctl path, so
    // uninstall cannot run its status query and fails with the error code.
    service.set_systemctl((root / "no-such-systemctl").string());
    EXPECT_FALSE(service.uninstall());
    EXPECT_TRUE(log.contains("unable to query status for service sondehost with error: code(2)"));
}

TEST_F(ServiceInstall, UninstallRefusesWhileActiveAndRemovesOtherwise) {
    // With no unit file, uninstall succeeds without calling systemctl.
    EXPECT_TRUE(service.uninstall());
    EXPECT_TRUE(log.contains("service sondehost doesn't exist: no need to uninstall"));
    EXPECT_TRUE(commands().empty());

    std::ofstream(units / "sondehost.service") << "unit";
    // is-active now exits 0, read as running, so uninstall refuses, keeps the unit and runs only
    // the status query.
    configure_stand_in(0, "");
    EXPECT_FALSE(service.uninstall());
    EXPECT_TRUE(log.contains("service sondehost is running"));
    EXPECT_TRUE(log.contains("service is running: cannot uninstall"));
    EXPECT_TRUE(log.contains("stop the service before uninstalling"));
    EXPECT_TRUE(fs::exists(units / "sondehost.service"));
    EXPECT_THAT(commands(), ElementsAre("is-active --quiet sondehost"));

    // Deleting the record starts a fresh command list, so the next check sees only this
    // uninstall's calls.
    fs::remove(record);
    configure_stand_in(3, "");
    // A nonzero is-active lets uninstall proceed: stop, disable, remove the unit file, then
    // daemon-reload so systemd drops it.
    EXPECT_TRUE(service.uninstall());
    EXPECT_TRUE(log.contains("service sondehost is not running"));
    EXPECT_FALSE(fs::exists(units / "sondehost.service"));
    EXPECT_THAT(commands(),
                ElementsAre("is-active --quiet sondehost", "stop sondehost", "disable sondehost", "daemon-reload"));
    EXPECT_TRUE(log.contains("service uninstalled"));
}

TEST(ServiceDaemon, InitOnlyOnceAndWithBothCallbacks) {
    ostrel_test::log_capture log;
    daemon first;
    // A rejected call leaves the object uninitialized, which is why the third call with both
    // callbacks succeeds.
    EXPECT_FALSE(first.init("a", "b", "c", nullptr, control));
    EXPECT_TRUE(log.contains("cannot initialize: main_callback is nullptr"));
    EXPECT_FALSE(first.init("a", "b", "c", body, nullptr));
    EXPECT_TRUE(log.contains("cannot initialize: control_callback is nullptr"));
    EXPECT_TRUE(first.init("a", "b", "c", body, control));
    // A second init is refused even with valid arguments, and the name from the first call stays,
    // as unit_path shows.
    EXPECT_FALSE(first.init("x", "y", "z", body, control));
    EXPECT_TRUE(log.contains("cannot initialize: already initialized"));
    EXPECT_THAT(first.unit_path().string(), ::testing::EndsWith("/a.service"));
}

TEST(ServiceDaemon, ReportsNeedTheServiceManager) {
    ostrel_test::log_capture log;
    daemon service;
    ASSERT_TRUE(service.init("sondehost", "b", "c", body, control));
    // Before run there is no status handle, so set_status fails.
    EXPECT_FALSE(service.set_status(ostrel::windows::service_running));
    EXPECT_TRUE(log.contains("status handle is nullptr"));

    ::unsetenv("NOTIFY_SOCKET");
    // NOTIFY_SOCKET is unset just above so the result doesn't depend on whether the test process
    // itself runs under systemd; without it, run cannot start the dispatcher and fails.
    EXPECT_FALSE(service.run());
    EXPECT_TRUE(log.contains("unable to start the service dispatcher with error: code("));
}

TEST(ServiceDaemon, ErrorMessageNamesCodeAndText) {
    // error_message formats as code(N) followed by the system's text for that code.
    EXPECT_EQ(ostrel::windows::error_message(13), "code(13) with error message: Permission denied");
}

} // namespace
