/*
 * Picks the folder under which the program keeps its data. An absolute path named by PROGRAMDATA
 * (machine-wide) or APPDATA (per user) comes first. Otherwise machine-wide data goes to /var/lib,
 * and per-user data goes to XDG_DATA_HOME or to HOME/.local/share.
 */
#include "ostrel/platform/data_folder.hpp"

#include <cstdlib>

namespace ostrel::platform {

namespace {

std::optional<std::filesystem::path> absolute_from_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    // A relative value counts as unset, so data_root falls through to the next source rather than
    // resolving it against the working folder.
    if (!path.is_absolute()) {
        return std::nullopt;
    }
    return path;
}

} // namespace

const char* data_folder_variable(bool machine_wide) { return machine_wide ? "PROGRAMDATA" : "APPDATA"; }

std::optional<std::filesystem::path> data_root(bool machine_wide) {
    if (auto set = absolute_from_env(data_folder_variable(machine_wide))) {
        return set;
    }
    if (machine_wide) {
        return std::filesystem::path("/var/lib");
    }
    if (auto xdg = absolute_from_env("XDG_DATA_HOME")) {
        return xdg;
    }
    if (auto home = absolute_from_env("HOME")) {
        return *home / ".local" / "share";
    }
    return std::nullopt;
}

} // namespace ostrel::platform
