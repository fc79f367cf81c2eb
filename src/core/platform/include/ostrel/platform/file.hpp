#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

// Replaces target's content so that a crash or a full disk never leaves it
// truncated: the bytes go to a temporary file in the same folder, which is
// flushed to disk and renamed over target. An existing target's permission
// bits are kept. False with error set on failure; target is then untouched.
// A symbolic link is replaced at its final target, so the link stays.
bool replace_file(const std::filesystem::path& target, std::string_view content, std::string& error);

// Removes the temporary files that replace_file left beside target when a
// process was killed during the write; those of live processes stay. Returns
// the names removed.
std::vector<std::string> remove_stray_temporaries(const std::filesystem::path& target);

// Creates an empty file with the permission bits `mode` when none exists.
void create_file(const std::filesystem::path& path, unsigned mode);

// Clears the permission bits of an open file that `mode` does not have.
void limit_permissions(std::FILE* file, unsigned mode);

} // namespace ostrel::platform
