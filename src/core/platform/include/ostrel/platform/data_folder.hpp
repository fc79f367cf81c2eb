#pragma once

// Where the maker's data lives on Linux. PROGRAMDATA (machine-wide) and
// APPDATA (per user) are honoured when set to an absolute path; otherwise
// machine-wide is /var/lib and per-user is $XDG_DATA_HOME or $HOME/.local/share.

#include <filesystem>
#include <optional>

namespace ostrel::platform {

// "PROGRAMDATA" or "APPDATA".
const char* data_folder_variable(bool machine_wide);

// The folder under which "Ostrel" goes; nullopt only when no per-user folder
// can be determined. Machine-wide always has a value and never a world-writable one.
std::optional<std::filesystem::path> data_root(bool machine_wide);

} // namespace ostrel::platform
