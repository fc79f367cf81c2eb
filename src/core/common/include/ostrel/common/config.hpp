#pragma once

#include <filesystem>
#include <string>

namespace ostrel::common {

// The maker's data folder: machine-wide (true) or the current user's (false),
// with "Ostrel" appended. Creates nothing.
std::filesystem::path data_folder(bool machine_wide);

// folder / (name + "-config.json")
std::filesystem::path config_file_path(std::filesystem::path folder, const std::string& name);

} // namespace ostrel::common
