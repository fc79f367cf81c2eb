#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ostrel::platform {

// Replaces target's content so that a crash or a full disk never leaves it
// truncated: the bytes go to a temporary file in the same folder, which is
// flushed to disk and renamed over target. An existing target's permission
// bits are kept. False with error set on failure; target is then untouched.
bool replace_file(const std::filesystem::path& target, std::string_view content, std::string& error);

} // namespace ostrel::platform
