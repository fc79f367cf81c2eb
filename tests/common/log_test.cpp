/*
 * Tests the logging layer: source paths made relative to the build's roots, the OSTREL_* macros
 * with level filtering and lazy argument evaluation, `log_from` with a call site captured by the
 * caller, escaping and cutting of text arguments, and the debug/trace switches. `log_capture`
 * installs a capturing logger at a given level and exposes lines as raw, entries or messages.
 * `init_logging` runs once per process, so it is exercised by launching the helper binary through
 * `popen` with environment variables set, then parsing its key=value output.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "ostrel/common/log.hpp"
#include "ostrel_test/log_capture.hpp"
#include "ostrel_test/temp_folder.hpp"

using ostrel::common::severity;

namespace {
struct fails_to_format {};
} // namespace

// A formatter whose `format` always throws, used to show that a failing argument drops its line
// inside the macro instead of reaching the caller.
template <>
struct fmt::formatter<fails_to_format> : fmt::formatter<int> {
    template <typename Context>
    auto format(fails_to_format, Context&) const -> typename Context::iterator {
        throw std::runtime_error("no text");
    }
};

TEST(LogLocation, RelativeToTheSourceRoot) {
    struct row {
        std::string file, source_root, build_root, expected;
    };
    // Worked rows show the rules. A path under the source root loses that prefix, and one outside
    // it stays as given. "../src/a.cpp" resolves against the build root to /w/sw/ostrel/src/a.cpp
    // and then becomes "src/a.cpp". "./gen/./b.cpp" becomes "build/gen/b.cpp". Backslashes become
    // slashes, and the drive and folder match "c:/work/" regardless of case. Empty roots keep the
    // slashed path, and an empty file stays empty.
    for (const auto& r : std::vector<row>{
             {"/w/sw/ostrel/src/core/a.cpp", "/w/sw/ostrel/", "/w/sw/ostrel/build/", "src/core/a.cpp"},
             {"/elsewhere/x.hpp", "/w/sw/ostrel/", "/w/sw/ostrel/build/", "/elsewhere/x.hpp"},
             {"../src/a.cpp", "/w/sw/ostrel/", "/w/sw/ostrel/build/", "src/a.cpp"},
             {"./gen/./b.cpp", "/w/sw/ostrel/", "/w/sw/ostrel/build/", "build/gen/b.cpp"},
             {"C:\\Work\\Src\\a.cpp", "c:/work/", "", "Src/a.cpp"},
             {"D:\\x\\a.cpp", "", "", "D:/x/a.cpp"},
             {"", "/w/", "/w/build/", ""},
         }) {
        EXPECT_EQ(ostrel::common::relative_source_path(r.file, r.source_root, r.build_root), r.expected) << r.file;
    }
    // The compiled-in roots map this very file to its repository-relative path.
    EXPECT_TRUE(ostrel::common::relative_source_path(__FILE__, ostrel::common::source_root, ostrel::common::build_root)
                    .starts_with("tests/common/log_test.cpp"));
}

TEST(LogCall, WritesLocatedMessagesAtTheirLevel) {
    // Nothing set up: dropped, and the call returns normally.
    ASSERT_FALSE(ostrel::common::get_logger());
    OSTREL_ERROR("nobody listens {}", 1);

    ostrel_test::log_capture logs(spdlog::level::info);
    // The `+ 1` points at the macro call on the next line, which the location must name.
    const auto line = __LINE__ + 1;
    OSTREL_WARN("value {} is {:02X}", "x", 10);
    OSTREL_DEBUG("below the level");
    // Raw lines read "level|[LOC] path#Lline [MSG] text"; `{:02X}` of 10 gives "0A", and the debug
    // line is below the info level, so only one line appears.
    EXPECT_EQ(logs.raw(), std::vector<std::string>{"warning|[LOC] tests/common/log_test.cpp#L" + std::to_string(line) +
                                                   " [MSG] value x is 0A"});

    // The arguments of a dropped line are never evaluated.
    int evaluated = 0;
    const auto argument = [&evaluated] { return ++evaluated; };
    // The level check comes before argument evaluation, so `argument()` runs only for the info
    // call.
    OSTREL_DEBUG("dropped {}", argument());
    OSTREL_TRACE("dropped {}", argument());
    EXPECT_EQ(evaluated, 0);
    OSTREL_INFO("kept {}", argument());
    EXPECT_EQ(evaluated, 1);

    // A format that does not match its arguments does not compile; a value
    // whose formatting fails loses its line and never reaches the caller.
    logs.clear();
    // The exception from `fails_to_format` is swallowed inside the macro, and nothing is logged.
    EXPECT_NO_THROW(OSTREL_WARN("fails {}", fails_to_format{}));
    EXPECT_TRUE(logs.raw().empty());
}

namespace {
// A helper that warns on behalf of its callers.
void warn_unless(bool ok, const std::string& what,
                 ostrel::common::log_site site = ostrel::common::log_site::current()) {
    if (!ok) {
        // `log_from` reports the site it is given, here the caller's because the default argument
        // is evaluated at the call.
        ostrel::common::log_from(site, severity::warning, "{} failed", what);
    }
}
} // namespace

TEST(LogCall, HelpersNameTheirCallersLine) {
    ostrel_test::log_capture logs(spdlog::level::info);
    const auto line = __LINE__ + 1;
    // The newline in the argument is logged as the two characters `\n`, and the location is this
    // line, not the helper's.
    warn_unless(false, "step\n2");
    warn_unless(true, "never");
    // An explicit site does not bypass the level: this debug line is dropped.
    ostrel::common::log_from({"/x/a.cpp", 3}, severity::debug, "below the level {}", "x");
    EXPECT_EQ(logs.raw(), std::vector<std::string>{"warning|[LOC] tests/common/log_test.cpp#L" + std::to_string(line) +
                                                   " [MSG] step\\n2 failed"});
}

TEST(LogCall, TextArgumentsAreEscapedAndCut) {
    ostrel_test::log_capture logs;
    using namespace std::string_literals;
    struct row {
        std::string argument;
        std::string logged;
    };
    // The cut suffix reports the full length, max_logged_text + 10 = 4106, so max_logged_text is
    // 4096 here.
    const std::string long_text(ostrel::common::max_logged_text + 10, 'a');
    // Rows: `\n` and `\r` and `\t` get named escapes; other control bytes, DEL and NUL become
    // `\xNN`; valid multi-byte UTF-8 and backslashes pass unchanged; each byte of an invalid
    // sequence is escaped on its own.
    for (const auto& r : std::vector<row>{
             {"x\n[2026-01-01 00:00:00.000] [error] FORGED", "x\\n[2026-01-01 00:00:00.000] [error] FORGED"},
             {"a\rb\tc\x1b[2J\x7f", "a\\rb\\tc\\x1b[2J\\x7f"},
             {"nul\0end"s, "nul\\x00end"},
             {"°C and \\ stay", "°C and \\ stay"},
             // Bytes that form no UTF-8 character: a stray continuation, a cut
             // sequence, an overlong form, a surrogate, past U+10FFFF.
             {"hub\x80\xff name \xe2\x82 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 €𐍈",
              "hub\\x80\\xff name \\xe2\\x82 \\xc0\\xaf \\xed\\xa0\\x80 \\xf4\\x90\\x80\\x80 €𐍈"},
             {long_text, std::string(ostrel::common::max_logged_text, 'a') + "...(cut, 4106 bytes)"},
         }) {
        logs.clear();
        // The same text goes as `std::string`, `const char*` and `string_view`, so all three
        // argument paths are escaped alike.
        OSTREL_WARN("value({}) as text({}) and view({})", r.argument, r.argument.c_str(), std::string_view(r.argument));
        // `c_str()` stops at the NUL, so the `const char*` form logs only "nul".
        const auto shown = r.argument.find('\0') == std::string::npos ? r.logged : "nul";
        EXPECT_EQ(logs.messages("warning"), std::vector<std::string>{"value(" + r.logged + ") as text(" + shown +
                                                                     ") and view(" + r.logged + ")"});
    }
    // The program's own multi-line text goes as it is.
    logs.clear();
    // `verbatim` skips escaping, so the two newlines split the text into 3 raw lines.
    OSTREL_INFO("dump: {}", ostrel::common::verbatim{"{\n    \"a\": 1\n}"});
    EXPECT_EQ(logs.raw().size(), 3u);
}

TEST(LogCall, UnknownSeverityFallsBackToWarning) {
    ostrel_test::log_capture logs;
    // 7 and -1 are outside the severity values; each yields a warning naming the value, then the
    // message itself at warning.
    for (int value : {7, -1}) {
        logs.clear();
        ostrel::common::log(static_cast<severity>(value), {"/x/a.cpp", 3}, "msg {}", true);
        EXPECT_EQ(logs.entries(), (std::vector<std::string>{"warning|unknown severity level(" + std::to_string(value) +
                                                                ") using WARNING as fallback",
                                                            "warning|msg true"}));
    }
}

TEST(LogSwitches, OnlyEverMakeTheLogMoreVerbose) {
    using spdlog::level::level_enum;
    struct row {
        level_enum current;
        void (*change)(bool);
        bool on;
        level_enum expected;
        std::string message; // empty: none
    };
    const auto debug = ostrel::common::set_debug_logging;
    const auto trace = ostrel::common::set_trace_logging;
    // Each switch only moves the level toward more detail. Disabling at debug or trace changes
    // nothing and logs nothing. From info, both enabling and disabling log a message. Enabling
    // debug at trace logs nothing, while enabling trace always logs.
    for (const auto& r : std::vector<row>{
             {level_enum::info, debug, true, level_enum::debug, "debug logging enabled"},
             {level_enum::info, debug, false, level_enum::info, "debug logging disabled"},
             {level_enum::info, trace, true, level_enum::trace, "trace logging enabled"},
             {level_enum::info, trace, false, level_enum::info, "trace logging disabled"},
             {level_enum::debug, debug, true, level_enum::debug, "debug logging enabled"},
             {level_enum::debug, debug, false, level_enum::debug, ""},
             {level_enum::debug, trace, true, level_enum::trace, "trace logging enabled"},
             {level_enum::debug, trace, false, level_enum::debug, ""},
             {level_enum::trace, debug, true, level_enum::trace, ""},
             {level_enum::trace, debug, false, level_enum::trace, ""},
             {level_enum::trace, trace, true, level_enum::trace, "trace logging enabled"},
             {level_enum::trace, trace, false, level_enum::trace, ""},
         }) {
        // A fresh capture per row starts each case at `r.current`.
        ostrel_test::log_capture logs(r.current);
        r.change(r.on);
        EXPECT_EQ(logs.get().level(), r.expected);
        EXPECT_EQ(logs.entries(),
                  r.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{"info|" + r.message});
    }
}

// ---- the set-up, once per process: run in a helper process ----

namespace {

struct run_result {
    std::string out;
    // Returns the rest of the line after the first "key="; when the key is absent, it returns a
    // "<missing key>" marker so that expectations fail with a readable value.
    std::string value(const std::string& key) const {
        const auto at = out.find(key + "=");
        if (at == std::string::npos) {
            return "<missing " + key + ">";
        }
        const auto from = at + key.size() + 1;
        // With no newline after the value, `find` gives npos and `substr` takes the rest of the
        // output.
        return out.substr(from, out.find('\n', from) - from);
    }
};

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "[YYYY-MM-DD hh:mm:ss.mmm] [pid:tid] [level] [LOC] <location>#L<n> [MSG] <message>"
bool matches_line_pattern(const std::string& line, const std::string& level, const std::string& location,
                          const std::string& message) {
    // Fixed positions of "[YYYY-MM-DD hh:mm:ss.mmm] [": '[' at 0, '-' at 5 and 8, ' ' at 11, ':'
    // at 14 and 17, '.' at 20, and "] [" at 24–26.
    if (line.size() < 26 || line[0] != '[' || line[5] != '-' || line[8] != '-' || line[11] != ' ' || line[14] != ':' ||
        line[17] != ':' || line[20] != '.' || line.compare(24, 3, "] [") != 0) {
        return false;
    }
    // Each pair is the start and length of a digit run: year, month, day, hour, minute, second and
    // milliseconds.
    for (const auto& [from, count] : {std::pair{1, 4}, {6, 2}, {9, 2}, {12, 2}, {15, 2}, {18, 2}, {21, 3}}) {
        if (!all_digits(line.substr(from, count))) {
            return false;
        }
    }
    // The "pid:tid" field runs from index 27 to the next ']' and must be two digit runs around a
    // colon.
    const auto ids_end = line.find(']', 27);
    const auto ids = line.substr(27, ids_end - 27);
    const auto colon = ids.find(':');
    if (ids_end == std::string::npos || colon == std::string::npos || !all_digits(ids.substr(0, colon)) ||
        !all_digits(ids.substr(colon + 1))) {
        return false;
    }
    // After the ids come the level, the location and "#L", then a digit line number, then " [MSG]
    // " and the exact message.
    const std::string head = " [" + level + "] [LOC] " + location + "#L";
    if (line.compare(ids_end + 1, head.size(), head) != 0) {
        return false;
    }
    const auto number_from = ids_end + 1 + head.size();
    const auto msg = line.find(" [MSG] ", number_from);
    // 7 is the length of " [MSG] ".
    return msg != std::string::npos && all_digits(line.substr(number_from, msg - number_from)) &&
           line.substr(msg + 7) == message;
}

run_result run_helper(const std::string& args) {
    run_result result;
    // `2>&1` merges stderr into the captured output so that error text can be searched. A failed
    // `popen` leaves `out` empty, and each `value()` then reports missing.
    FILE* pipe = popen((std::string(LOG_INIT_HELPER) + " " + args + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    // `fread` returns 0 at end of output, which ends the loop.
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        result.out.append(buffer, n);
    }
    pclose(pipe);
    return result;
}

} // namespace

TEST(LogSetup, WritesTheRotatingFileAndEchoesToTheConsole) {
    ostrel_test::temp_folder dir;
    setenv("PROGRAMDATA", dir.path().c_str(), 1);
    // With machine_wide 1, the file goes under PROGRAMDATA as Ostrel/<stem>-log.log.
    const auto expected_path = (dir / "Ostrel" / "sondehost-log.log").string();

    const auto run = run_helper("sondehost 1 100000000 twice");
    EXPECT_EQ(run.value("result"), "1") << run.out;
    EXPECT_EQ(run.value("path"), expected_path);
    // The "twice" run calls `init_logging` again with another stem; it returns 1, leaves its path
    // argument unchanged and creates no other-log.log.
    EXPECT_EQ(run.value("second"), "1 untouched"); // a second set-up changes nothing
    EXPECT_EQ(run.value("flushed"), "1");
    EXPECT_FALSE(std::filesystem::exists(dir / "Ostrel" / "other-log.log"));

    const std::string file = ostrel_test::read_bytes(expected_path);
    // The file's first line is the set-up banner: an info line from log.cpp whose message is 61
    // '=' characters.
    EXPECT_TRUE(matches_line_pattern(file.substr(0, file.find('\n')), "info", "src/core/common/src/log.cpp",
                                     std::string(61, '=')))
        << file;
    EXPECT_NE(file.find("[info] [LOC] src/core/common/src/log.cpp#L"), std::string::npos);
    EXPECT_NE(file.find(" [MSG] logs initialized using log app file(" + expected_path + ")\n"), std::string::npos);
    EXPECT_NE(file.find("[info] [LOC] tests/common/log_init_helper.cpp#L"), std::string::npos);
    EXPECT_NE(file.find(" [MSG] hello 42\n"), std::string::npos);
    EXPECT_NE(file.find(" [MSG] debug logging enabled\n"), std::string::npos);
    EXPECT_NE(file.find("[debug] [LOC] tests/common/log_init_helper.cpp#L"), std::string::npos);
    // "hidden" was logged before debug was enabled, and "before set-up" before any logger existed,
    // so neither is in the file.
    EXPECT_EQ(file.find("hidden"), std::string::npos);
    EXPECT_EQ(file.find("before set-up"), std::string::npos);

    // Readable by owner and group only, whatever the umask.
    EXPECT_EQ(std::filesystem::status(expected_path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read);

    // The console gets the same lines, without colour codes when it is not a terminal.
    EXPECT_NE(run.out.find(" [MSG] hello 42\n"), std::string::npos);
    // The console is a pipe here, so no escape codes are written.
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

TEST(LogSetup, ReportsWhatCannotBeSetUp) {
    ostrel_test::temp_folder dir;
    ostrel_test::write_bytes(dir / "plain", "x");
    std::filesystem::create_directories(dir / "Ostrel" / "blocked-log.log");
    struct row {
        std::string args;
        std::optional<std::string> appdata, programdata;
        std::string error;
        std::string path;
    };
    // With these unset, only APPDATA and PROGRAMDATA decide the folder; machine_wide 0 reads
    // APPDATA and 1 reads PROGRAMDATA.
    unsetenv("XDG_DATA_HOME");
    unsetenv("HOME");
    // Rows: no variable gives the environment error, and the path stays "unset". A file where the
    // folder should be fails the directory step, and the path stays "unset". A max_size of 0, or a
    // directory at the file's path, fails the file step after the path is already set.
    for (const auto& r : std::vector<row>{
             {"lumaswap 0 1000", std::nullopt, std::nullopt, "Error: Unable to get data folder environment variable\n",
              "unset"},
             {"sondehost 1 1000", std::nullopt, (dir / "plain").string(),
              "Error: Unable to create log directory: " + (dir / "plain" / "Ostrel").string() + " (", "unset"},
             {"sondehost 1 0", std::nullopt, dir.path().string(),
              "Error: Unable to create log file: " + (dir / "Ostrel" / "sondehost-log.log").string() + " (",
              (dir / "Ostrel" / "sondehost-log.log").string()},
             {"blocked 0 1000", dir.path().string(), std::nullopt,
              "Error: Unable to create log file: " + (dir / "Ostrel" / "blocked-log.log").string() + " (",
              (dir / "Ostrel" / "blocked-log.log").string()},
         }) {
        for (const auto& [name, value] : {std::pair{"APPDATA", r.appdata}, std::pair{"PROGRAMDATA", r.programdata}}) {
            // The child started by `popen` inherits this process's environment, so each row's
            // variables reach the helper.
            value ? setenv(name, value->c_str(), 1) : unsetenv(name);
        }
        const auto run = run_helper(r.args);
        EXPECT_EQ(run.value("result"), "0") << r.args << "\n" << run.out;
        EXPECT_NE(run.out.find(r.error), std::string::npos) << r.args << "\n" << run.out;
        EXPECT_EQ(run.value("path"), r.path) << r.args;
    }
}

TEST(LogSetup, FailedSetUpCanBeRetriedInAnExistingFolder) {
    ostrel_test::temp_folder dir;
    setenv("APPDATA", dir.path().c_str(), 1);
    std::filesystem::create_directories(dir / "Ostrel" / "lumaswap-log.log");

    // The first call fails on the directory at the file's path. The helper's "retry" removes that
    // path and calls again, which succeeds, so a failed set-up does not use up the
    // once-per-process call.
    const auto run = run_helper("lumaswap 0 1000 retry");
    EXPECT_EQ(run.value("result"), "0") << run.out;
    EXPECT_EQ(run.value("retry"), "1") << run.out;
    EXPECT_EQ(run.value("flushed"), "1") << run.out;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "Ostrel" / "lumaswap-log.log"));
}
