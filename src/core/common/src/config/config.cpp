/*
 * Finds the folder where the program keeps its data, and the path of a named config file inside
 * it. data_folder falls back to the system temp directory, or to an empty path when that also
 * fails.
 */
#include "ostrel/common/config.hpp"

#include <system_error>

#include "ostrel/common/log.hpp"
#include "ostrel/platform/data_folder.hpp"

namespace ostrel::common {

std::filesystem::path data_folder(bool machine_wide) {
    // The machine-wide root always resolves, so it never lands in a world-writable folder.
    if (const auto root = platform::data_root(machine_wide)) {
        return *root / "Ostrel";
    }
    OSTREL_WARN("{} environment variable not found: using temp directory",
                platform::data_folder_variable(machine_wide));
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    if (ec) {
        return {};
    }
    return temp;
}

std::filesystem::path config_file_path(std::filesystem::path folder, const std::string& name) {
    // For name "app" this gives folder/app-config.json.
    return folder / (name + "-config.json");
}

} // namespace ostrel::common
