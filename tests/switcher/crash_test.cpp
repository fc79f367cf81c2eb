// The crash report: a child process dies of a fatal signal on purpose, leaves
// a readable report next to its log file and dies by that same signal.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>

#include "ostrel/common/crash.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel_test/process.hpp"
#include "ostrel_test/temp_folder.hpp"

namespace {

// One fatal path: a name for the trace and for choosing the expected log reason, the signal the
// child must die by, and the call that crashes it.
struct crash_case {
    const char* name;
    int signal;
    std::function<void()> crash;
};

// Called from a noexcept lambda, the throw leaves a noexcept function, so std::terminate runs and
// the child dies by SIGABRT with "boom" as the exception text.
[[noreturn]] void throw_boom() { throw std::runtime_error("boom"); }

// Counts occurrences, overlapping ones included, because each search resumes one past the last
// hit: "aaa" holds "aa" twice.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A real fault on a page that may not be touched.
void touch_forbidden_page() {
    // The page is mapped with PROT_NONE, so the write below raises a genuine SIGSEGV rather than a
    // raised one.
    auto* page = static_cast<volatile int*>(::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    *page = 1;
}

TEST(crash_report, fatal_signals_leave_a_report_and_kill_by_the_same_signal) {
    // Five cases; both "abort" and "uncaught exception" end in SIGABRT but leave different reason
    // lines.
    const crash_case cases[] = {
        {"segmentation fault", SIGSEGV, touch_forbidden_page},
        {"raised bus error", SIGBUS, [] { ::raise(SIGBUS); }},
        {"raised floating-point error", SIGFPE, [] { ::raise(SIGFPE); }},
        {"abort", SIGABRT, [] { std::abort(); }},
        {"uncaught exception", SIGABRT, []() noexcept { throw_boom(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so one case's report or log cannot satisfy the next.
        ostrel_test::temp_folder folder;
        const auto log_file = folder / "crashy-log.log";
        // Forking confines the crash to the child; the parent reads its status and files.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child logs to the file before installing the handler, so the "installed" line
            // and any reason line land in log_file.
            ostrel::common::get_logger() = spdlog::basic_logger_st("crash", log_file.string());
            // The report is expected beside the log as "crashy-crash.dmp", the given name plus
            // "-crash.dmp".
            ostrel::common::install_crash_handler("crashy", log_file.string());
            // Flushed now because the process dies before any normal flush.
            ostrel::common::get_logger()->flush();
            // Reaching _exit(0) means the crash did not happen, and WIFSIGNALED then fails.
            c.crash();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.signal);

        const auto report = ostrel_test::read_file(folder / "crashy-crash.dmp");
        // For SIGSEGV this looks for "signal: 11 ("; the signal name follows the parenthesis.
        EXPECT_NE(report.find("signal: " + std::to_string(c.signal) + " ("), std::string::npos) << report;
        // The pid seen by the parent must match the one the child wrote into its report.
        EXPECT_NE(report.find("pid: " + std::to_string(pid) + "\n"), std::string::npos);
        EXPECT_NE(report.find("thread id: "), std::string::npos);
        EXPECT_NE(report.find("backtrace:\n"), std::string::npos);
        const auto log = ostrel_test::read_file(log_file);
        EXPECT_NE(
            log.find("crash handler installed: dumps will be written to(" + (folder / "crashy-crash.dmp").string()),
            std::string::npos);
        // An abort gives one reason line: the exception's, or the signal handler's own.
        const std::string reason = std::string(c.name) == "uncaught exception" ? "abnormal termination: boom"
                                   : c.signal == SIGABRT ? "abnormal termination: no active exception"
                                                         : "";
        // Abort cases need exactly one reason line; the others need none, so a second line from
        // another handler would fail the count.
        EXPECT_EQ(count_of(log, "abnormal termination: "), reason.empty() ? 0u : 1u) << log;
        if (!reason.empty()) {
            EXPECT_NE(log.find(reason), std::string::npos) << log;
        }
    }
}

// kill -ABRT from outside, no exception in flight: the handler's line reaches
// the log in the log's own layout, before the report is written.
TEST(crash_report, an_abort_signal_from_outside_leaves_its_line_in_the_log) {
    ostrel_test::temp_folder folder;
    const auto log_file = folder / "crashy-log.log";
    // The pipe holds off the kill until the handler is installed; an earlier SIGABRT would take
    // the default action and leave no report.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        ostrel::common::get_logger() = spdlog::basic_logger_st("crash", log_file.string());
        ostrel::common::install_crash_handler("crashy", log_file.string());
        ostrel::common::get_logger()->flush();
        (void)!::write(ready[1], "r", 1);
        // The child just waits for signals; only the handler ends it.
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child writes its ready byte.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(::kill(pid, SIGABRT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);

    const auto log = ostrel_test::read_file(log_file);
    // A full log line: millisecond timestamp, [pid:thread], level, source location in crash.cpp,
    // then the message. The trailing \n$ makes it the file's last line, so nothing follows it in
    // the log.
    const std::regex line(
        R"(\n\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[)" + std::to_string(pid) +
        R"(:\d+\] \[error\] \[LOC\] \S*crash\.cpp#L\d+ \[MSG\] abnormal termination: no active exception\n$)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    // The report names the signal as well, here 6 for SIGABRT.
    EXPECT_NE(ostrel_test::read_file(folder / "crashy-crash.dmp").find("signal: 6 (SIGABRT)"), std::string::npos);
}

// Without a log file the handler creates none: only the report is written.
TEST(crash_report, an_abort_without_a_log_file_creates_none) {
    ostrel_test::temp_folder folder;
    const auto log_file = folder / "crashy-log.log";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // No logger is set in this child, so the handler has no log of its own to write to.
        ostrel::common::install_crash_handler("crashy", log_file.string());
        std::abort();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    // Only the report may appear in the folder; no log file is created.
    EXPECT_FALSE(std::filesystem::exists(log_file));
    EXPECT_TRUE(std::filesystem::exists(folder / "crashy-crash.dmp"));
}

// Texts for three cases: no exception, one derived from std::exception (its what()), and any other
// thrown type.
TEST(crash_report, exception_texts) {
    EXPECT_EQ(ostrel::common::exception_to_string(nullptr), "no active exception");
    EXPECT_EQ(ostrel::common::exception_to_string(std::make_exception_ptr(std::runtime_error("x"))), "x");
    EXPECT_EQ(ostrel::common::exception_to_string(std::make_exception_ptr(7)),
              "exception of a type not derived from std::exception");
}

} // namespace
