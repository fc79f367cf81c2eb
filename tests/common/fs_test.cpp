/*
 * Checks the common filesystem helpers: where the data folder comes from, given the environment
 * variables; how the config file name is built; and how whole files are read and rewritten. Each
 * test captures the log with log_capture and checks the exact warnings as well as the result,
 * because the read mode and the quiet flag decide which failures are logged. scoped_env changes
 * the environment and restores it at the end of its scope, so a test can stack several changes in
 * one block. The last test spawns file_writer_helper, watches the folder with inotify and kills
 * the helper in the middle of a rewrite.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "ostrel/common/config.hpp"
#include "ostrel/common/fs.hpp"
#include "ostrel_test/folder_watch.hpp"
#include "ostrel_test/log_capture.hpp"
#include "ostrel_test/process.hpp"
#include "ostrel_test/temp_folder.hpp"

namespace fs = ostrel::common::fs;
using ostrel_test::read_bytes;
using ostrel_test::write_bytes;

namespace {

// Sets (or unsets) an environment variable for the scope; each test runs in its own process.
class scoped_env {
public:
    // The old value is saved before anything changes, so the destructor can restore exactly what
    // was there. That includes absence: previous stays nullopt when the variable was unset.
    scoped_env(const char* name, std::optional<std::string> value) : name(name) {
        if (const char* old = std::getenv(name)) {
            previous = old;
        }
        apply(value);
    }
    // Objects for the same name unwind in reverse order of construction. For example, xdg2 below
    // restores XDG_DATA_HOME to unset, and then xdg restores the value from before the block.
    ~scoped_env() { apply(previous); }

private:
    // nullopt removes the variable. Any string, even an empty one, is set with overwrite enabled,
    // which is why APPDATA can be tested as present but empty.
    void apply(const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    // Only the pointer is kept, so the text passed in must outlive the object. Every caller here
    // passes a string literal.
    const char* name;
    std::optional<std::string> previous;
};

} // namespace

// An absolute PROGRAMDATA or APPDATA is used as given, with "Ostrel" appended. The trailing slash
// in "/srv/data/" still gives "/srv/data/Ostrel".
TEST(DataFolder, HonoursAbsoluteVariablesAndLinuxDefaults) {
    ostrel_test::log_capture logs;
    {
        scoped_env pd("PROGRAMDATA", "/srv/data/");
        scoped_env ad("APPDATA", "/home/u/appdata");
        EXPECT_EQ(ostrel::common::data_folder(true), std::filesystem::path("/srv/data/Ostrel"));
        EXPECT_EQ(ostrel::common::data_folder(false), std::filesystem::path("/home/u/appdata/Ostrel"));
    }
    {
        // Unset, empty or relative: the Linux default folders.
        scoped_env pd("PROGRAMDATA", "relative");
        // An empty APPDATA counts like an unset one, and a relative PROGRAMDATA is ignored too.
        scoped_env ad("APPDATA", "");
        scoped_env xdg("XDG_DATA_HOME", std::nullopt);
        scoped_env home("HOME", "/home/u");
        // The machine-wide folder falls back to /var/lib/Ostrel. The per-user folder has no
        // XDG_DATA_HOME, so it becomes HOME plus ".local/share/Ostrel".
        EXPECT_EQ(ostrel::common::data_folder(true), std::filesystem::path("/var/lib/Ostrel"));
        EXPECT_EQ(ostrel::common::data_folder(false), std::filesystem::path("/home/u/.local/share/Ostrel"));
        // Constructed after xdg, so it takes precedence. The per-user folder then follows
        // XDG_DATA_HOME instead of HOME.
        scoped_env xdg2("XDG_DATA_HOME", "/x/data");
        EXPECT_EQ(ostrel::common::data_folder(false), std::filesystem::path("/x/data/Ostrel"));
    }
    // None of these cases may warn. Only the temp-directory fallback in the next test is expected
    // to log.
    EXPECT_TRUE(logs.entries().empty());
}

TEST(DataFolder, PerUserFallsBackToTempButMachineWideNever) {
    ostrel_test::log_capture logs;
    scoped_env pd("PROGRAMDATA", std::nullopt);
    scoped_env ad("APPDATA", std::nullopt);
    scoped_env xdg("XDG_DATA_HOME", std::nullopt);
    scoped_env home("HOME", std::nullopt);

    // With no per-user variable at all, the result is the system temp directory itself (no
    // "Ostrel" is appended), and exactly one warning says so.
    EXPECT_EQ(ostrel::common::data_folder(false), std::filesystem::temp_directory_path());
    EXPECT_EQ(logs.count("warning", "APPDATA environment variable not found: using temp directory"), 1u);

    EXPECT_EQ(ostrel::common::data_folder(true), std::filesystem::path("/var/lib/Ostrel"));
    // The machine-wide lookup adds nothing to the log, so the count stays at the single per-user
    // warning.
    EXPECT_EQ(logs.entries().size(), 1u);
}

TEST(DataFolder, ConfigFilePath) {
    // The name is "<folder>/<program>-config.json". An empty program name still yields
    // "-config.json" instead of a failure.
    EXPECT_EQ(ostrel::common::config_file_path("/var/lib/Ostrel", "sondehost"),
              std::filesystem::path("/var/lib/Ostrel/sondehost-config.json"));
    EXPECT_EQ(ostrel::common::config_file_path("/d", "").filename(), "-config.json");
}

TEST(WholeFile, ReadsBytesAsTheyAre) {
    ostrel_test::temp_folder dir;
    ostrel_test::log_capture logs;
    // The bytes are a UTF-8 byte-order mark, a CRLF line end and an embedded NUL, and each must
    // survive the read unchanged.
    static const char raw[] = "\xEF\xBB\xBFline\r\nnext\0end";
    // sizeof raw - 1 drops only the literal's final NUL and keeps the embedded one.
    // std::string(raw) would stop at the embedded NUL.
    const std::string bytes(raw, sizeof raw - 1);
    write_bytes(dir / "a.txt", bytes);
    write_bytes(dir / "empty", "");

    std::string out = "old";
    ASSERT_TRUE(fs::read_file(dir / "a.txt", out, 0));
    EXPECT_EQ(out, bytes);
    // An empty file reads successfully and replaces the earlier content of out. The string
    // overload of the path works the same way.
    ASSERT_TRUE(fs::read_file((dir / "empty").string(), out, 0));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(logs.entries().empty());
}

TEST(WholeFile, ReadFailuresFollowTheMode) {
    ostrel_test::temp_folder dir;
    ostrel_test::log_capture logs;
    const auto missing = dir / "missing.json";
    std::string out = "kept";

    struct row {
        std::filesystem::path path;
        int mode;
        std::size_t warnings;
    };
    // A folder exists but cannot be read as a file: reported in modes 0 and 1.
    for (const auto& r : std::vector<row>{{missing, 0, 1},
                                          {missing, 1, 0},
                                          {missing, 2, 0},
                                          {dir.path(), 0, 1},
                                          {dir.path(), 1, 1},
                                          {dir.path(), 2, 0}}) {
        // Cleared per row, so each expected count covers only that single call.
        logs.clear();
        EXPECT_FALSE(fs::read_file(r.path, out, r.mode));
        EXPECT_EQ(logs.entries().size(), r.warnings) << r.path << " mode " << r.mode;
    }
    logs.clear();
    EXPECT_FALSE(fs::read_file(missing, out, 0));
    // The warning names the path and the system's error text. out keeps its earlier "kept" content
    // on failure.
    EXPECT_EQ(logs.count("warning", "failed to read file(" + missing.string() + ") with error: (No such file"), 1u);
    EXPECT_EQ(out, "kept");
}

TEST(WholeFile, WriteReplacesContent) {
    ostrel_test::temp_folder dir;
    ostrel_test::log_capture logs;
    const auto file = dir / "config.json";

    ASSERT_TRUE(fs::write_file(file, "a much longer first content\n", false, false));
    // The shorter second content replaces the file entirely: the result is exactly "short", with
    // no leftover tail of the longer first write.
    ASSERT_TRUE(fs::write_file(file.string(), "short", false, false));
    EXPECT_EQ(read_bytes(file), "short");

    // The third argument set to true writes a UTF-8 byte-order mark first, even when the content
    // is empty.
    ASSERT_TRUE(fs::write_file(file, "", true, false));
    EXPECT_EQ(read_bytes(file), "\xEF\xBB\xBF");
    ASSERT_TRUE(fs::write_file(file, "x", true, false));
    EXPECT_EQ(read_bytes(file), "\xEF\xBB\xBFx");

    // Nothing but the target is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // A successful write logs nothing.
    EXPECT_TRUE(logs.entries().empty());
}

TEST(WholeFile, WriteKeepsPermissionsOfTheReplacedFile) {
    ostrel_test::temp_folder dir;
    const auto file = dir / "clients.json";
    write_bytes(file, "secret");
    // The file is made rw for the owner only, and the same mode must still hold after the rewrite.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    ASSERT_TRUE(fs::write_file(file, "new secret", false, true));
    EXPECT_EQ(read_bytes(file), "new secret");
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(WholeFile, WriteFailuresLeaveNothingBehind) {
    ostrel_test::temp_folder dir;
    ostrel_test::log_capture logs;
    const auto in_missing_folder = dir / "no" / "file.json";

    // A missing parent folder makes the write fail. With the fourth argument false, that logs one
    // warning naming the path.
    EXPECT_FALSE(fs::write_file(in_missing_folder, "x", false, false));
    EXPECT_EQ(logs.count("warning", "failed to write to file(" + in_missing_folder.string() + ") with error: ("), 1u);

    logs.clear();
    // The same failure with the fourth argument true returns false without logging.
    EXPECT_FALSE(fs::write_file(in_missing_folder, "x", false, true));
    EXPECT_TRUE(logs.entries().empty());

    // A folder in the way stays as it was, and no temporary file is left.
    std::filesystem::create_directory(dir / "taken");
    write_bytes(dir / "taken" / "inside", "data");
    // A folder already at the target path makes the write fail. The folder's content must be
    // untouched.
    EXPECT_FALSE(fs::write_file(dir / "taken", "x", false, true));
    EXPECT_EQ(read_bytes(dir / "taken" / "inside"), "data");
    // Only the "taken" folder is left, so the failed write left no temporary file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(WholeFile, OnlyRegularFilesAreReadAndNothingWaitsOnAFifo) {
    ostrel_test::temp_folder dir;
    ostrel_test::log_capture logs;
    const auto fifo = dir / "fifo.json";
    // The setup covers a FIFO, a symlink to it, a bound Unix socket, /dev/null and a folder. None
    // of these is a regular file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_symlink(fifo, dir / "link.json");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto socket_path = dir / "socket.json";
    // address was zero-filled and at most size minus one bytes are copied, so sun_path always ends
    // in NUL.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    struct row {
        std::filesystem::path path;
        const char* kind;
    };
    // A FIFO without a writer would block an ordinary open for ever.
    for (const auto& r : std::vector<row>{{fifo, "FIFO"},
                                          {dir / "link.json", "FIFO"},
                                          {"/dev/null", "character device"},
                                          {socket_path, "socket"},
                                          {dir.path(), "folder"}}) {
        SCOPED_TRACE(r.path.string());
        // Every mode returns false and leaves out unchanged. The warning names the kind of file
        // and appears in modes 0 and 1 only.
        for (const int mode : {0, 1, 2}) {
            logs.clear();
            std::string out = "kept";
            EXPECT_FALSE(fs::read_file(r.path, out, mode));
            EXPECT_EQ(out, "kept");
            EXPECT_EQ(logs.count("warning", "failed to read file(" + r.path.string() +
                                                ") with error: (not a regular file but a " + r.kind + ")"),
                      mode == 2 ? 0u : 1u);
        }
    }
    ::close(listener);
    // The FIFO is still a FIFO after all the reads, so reading neither removed nor replaced it.
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST(WholeFile, PrivateFilesAreOwnerOnlyFromTheirFirstByte) {
    ostrel_test::temp_folder dir;
    // With umask 022, a newly created file gets rw-r--r--, which is the "shared" expectation
    // below.
    const auto old_mask = ::umask(022);
    using std::filesystem::perms;
    const auto mode_of = [](const std::filesystem::path& p) { return std::filesystem::status(p).permissions(); };
    const auto shared = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
    const auto owner_only = perms::owner_read | perms::owner_write;

    struct row {
        const char* label;
        std::optional<perms> before;
        fs::file_access access;
        perms after;
    };
    // Rows: keep leaves a new file with the umask default and an existing file with its own mode.
    // owner_only makes the file rw for the owner alone, whether it is new or not.
    for (const auto& r :
         std::vector<row>{{"new shared file", std::nullopt, fs::file_access::keep, shared},
                          {"new private file", std::nullopt, fs::file_access::owner_only, owner_only},
                          {"readable file made private", shared, fs::file_access::owner_only, owner_only},
                          {"private file kept", owner_only, fs::file_access::keep, owner_only}}) {
        SCOPED_TRACE(r.label);
        const auto file = dir / "file.json";
        // Rows without a "before" mode must start with no file. Removing a missing path just
        // returns false.
        std::filesystem::remove(file);
        if (r.before) {
            write_bytes(file, "old");
            std::filesystem::permissions(file, *r.before);
        }
        ASSERT_TRUE(fs::write_file(file, "new", false, false, r.access));
        EXPECT_EQ(read_bytes(file), "new");
        EXPECT_EQ(mode_of(file), r.after);
    }
    ::umask(old_mask);
}

// The writer is killed the moment its temporary file appears, so the kill
// lands in the middle of the rewrite (tried again in the rare case that the
// rewrite was already done).
TEST(WholeFile, AWriterKilledMidRewriteLeavesTheFileWholeAndItsTemporaryGoesAtTheNextStart) {
    ostrel_test::temp_folder dir;
    ostrel_test::log_capture logs;
    const auto file = dir / "clients.json";
    write_bytes(file, R"({"pad":"","round":"before"})");
    // The watch is created before the helper is spawned, so the creation event of the first
    // temporary cannot be missed.
    ostrel_test::folder_watch watch(dir.path());
    std::vector<std::string> strays;
    // Up to 20 attempts. The loop stops as soon as a kill leaves a temporary behind.
    for (int attempt = 0; attempt < 20 && strays.empty(); ++attempt) {
        pid_t writer = -1;
        // 4000000 bytes of padding make each round long, which widens the window for the kill. "1"
        // makes the helper write owner-only.
        ASSERT_EQ(ostrel_test::spawn(writer, FILE_WRITER_HELPER, {file.string(), "4000000", "1"},
                                     ostrel_test::environment_with({}), dir / "out", dir / "out"),
                  0);
        // Waits, by default up to 60 seconds, for a name like ".clients.json.<digit>...tmp".
        const auto created = watch.next(ostrel_test::folder_watch::temporaries_of("clients.json"));
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        // Checked only after the helper has been killed and reaped, so a timeout never leaves it
        // running.
        ASSERT_TRUE(created.has_value());
        // This stays empty when the rename finished before the kill landed, and another attempt
        // follows.
        strays = ostrel_test::temporaries_in(dir.path());
    }
    ASSERT_FALSE(strays.empty());
    // The target must parse, whether it holds the seed text or a complete round.
    EXPECT_FALSE(nlohmann::json::parse(read_bytes(file), nullptr, false).is_discarded());

    // One info line per removed temporary. It names the temporary and the file whose rewrite was
    // interrupted.
    fs::remove_stray_temporaries(file);
    EXPECT_TRUE(ostrel_test::temporaries_in(dir.path()).empty());
    EXPECT_EQ(logs.count("info", "removed temporary file(" + strays[0] + ") of an interrupted rewrite of(" +
                                     file.string() + ")"),
              1u);
}
