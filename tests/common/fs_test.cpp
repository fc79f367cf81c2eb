#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "ostrel/common/config.hpp"
#include "ostrel/common/fs.hpp"
#include "ostrel_test/log_capture.hpp"
#include "ostrel_test/temp_folder.hpp"

namespace fs = ostrel::common::fs;
using ostrel_test::read_bytes;
using ostrel_test::write_bytes;

namespace {

// Sets (or unsets) an environment variable for the scope; each test runs in its own process.
class scoped_env {
public:
    scoped_env(const char* name, std::optional<std::string> value) : name(name) {
        if (const char* old = std::getenv(name)) {
            previous = old;
        }
        apply(value);
    }
    ~scoped_env() { apply(previous); }

private:
    void apply(const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    const char* name;
    std::optional<std::string> previous;
};

} // namespace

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
        scoped_env ad("APPDATA", "");
        scoped_env xdg("XDG_DATA_HOME", std::nullopt);
        scoped_env home("HOME", "/home/u");
        EXPECT_EQ(ostrel::common::data_folder(true), std::filesystem::path("/var/lib/Ostrel"));
        EXPECT_EQ(ostrel::common::data_folder(false), std::filesystem::path("/home/u/.local/share/Ostrel"));
        scoped_env xdg2("XDG_DATA_HOME", "/x/data");
        EXPECT_EQ(ostrel::common::data_folder(false), std::filesystem::path("/x/data/Ostrel"));
    }
    EXPECT_TRUE(logs.entries().empty());
}

TEST(DataFolder, PerUserFallsBackToTempButMachineWideNever) {
    ostrel_test::log_capture logs;
    scoped_env pd("PROGRAMDATA", std::nullopt);
    scoped_env ad("APPDATA", std::nullopt);
    scoped_env xdg("XDG_DATA_HOME", std::nullopt);
    scoped_env home("HOME", std::nullopt);

    EXPECT_EQ(ostrel::common::data_folder(false), std::filesystem::temp_directory_path());
    EXPECT_EQ(logs.count("warning", "APPDATA environment variable not found: using temp directory"), 1u);

    EXPECT_EQ(ostrel::common::data_folder(true), std::filesystem::path("/var/lib/Ostrel"));
    EXPECT_EQ(logs.entries().size(), 1u);
}

TEST(DataFolder, ConfigFilePath) {
    EXPECT_EQ(ostrel::common::config_file_path("/var/lib/Ostrel", "sondehost"),
              std::filesystem::path("/var/lib/Ostrel/sondehost-config.json"));
    EXPECT_EQ(ostrel::common::config_file_path("/d", "").filename(), "-config.json");
}

TEST(WholeFile, ReadsBytesAsTheyAre) {
    ostrel_test::temp_folder dir;
    ostrel_test::log_capture logs;
    static const char raw[] = "\xEF\xBB\xBFline\r\nnext\0end";
    const std::string bytes(raw, sizeof raw - 1);
    write_bytes(dir / "a.txt", bytes);
    write_bytes(dir / "empty", "");

    std::string out = "old";
    ASSERT_TRUE(fs::read_file(dir / "a.txt", out, 0));
    EXPECT_EQ(out, bytes);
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
        logs.clear();
        EXPECT_FALSE(fs::read_file(r.path, out, r.mode));
        EXPECT_EQ(logs.entries().size(), r.warnings) << r.path << " mode " << r.mode;
    }
    logs.clear();
    EXPECT_FALSE(fs::read_file(missing, out, 0));
    EXPECT_EQ(logs.count("warning", "failed to read file(" + missing.string() + ") with error: (No such file"), 1u);
    EXPECT_EQ(out, "kept");
}

TEST(WholeFile, WriteReplacesContent) {
    ostrel_test::temp_folder dir;
    ostrel_test::log_capture logs;
    const auto file = dir / "config.json";

    ASSERT_TRUE(fs::write_file(file, "a much longer first content\n", false, false));
    ASSERT_TRUE(fs::write_file(file.string(), "short", false, false));
    EXPECT_EQ(read_bytes(file), "short");

    ASSERT_TRUE(fs::write_file(file, "", true, false));
    EXPECT_EQ(read_bytes(file), "\xEF\xBB\xBF");
    ASSERT_TRUE(fs::write_file(file, "x", true, false));
    EXPECT_EQ(read_bytes(file), "\xEF\xBB\xBFx");

    // Nothing but the target is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_TRUE(logs.entries().empty());
}

TEST(WholeFile, WriteKeepsPermissionsOfTheReplacedFile) {
    ostrel_test::temp_folder dir;
    const auto file = dir / "clients.json";
    write_bytes(file, "secret");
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

    EXPECT_FALSE(fs::write_file(in_missing_folder, "x", false, false));
    EXPECT_EQ(logs.count("warning", "failed to write to file(" + in_missing_folder.string() + ") with error: ("), 1u);

    logs.clear();
    EXPECT_FALSE(fs::write_file(in_missing_folder, "x", false, true));
    EXPECT_TRUE(logs.entries().empty());

    // A folder in the way stays as it was, and no temporary file is left.
    std::filesystem::create_directory(dir / "taken");
    write_bytes(dir / "taken" / "inside", "data");
    EXPECT_FALSE(fs::write_file(dir / "taken", "x", false, true));
    EXPECT_EQ(read_bytes(dir / "taken" / "inside"), "data");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}
