#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ostrel::platform {

// Who may read a file that replace_file writes.
enum class file_access {
    keep,       // an existing file's permission bits; a new file gets the usual ones (umask)
    owner_only, // 0600 whatever the file had: it holds secrets
};

// Replaces target's content so that a crash or a full disk never leaves it
// truncated: the bytes go to a temporary file in the same folder, which is
// flushed to disk and renamed over target. False with error set on failure;
// target is then untouched. A symbolic link is replaced at its final target,
// so the link stays.
bool replace_file(const std::filesystem::path& target, std::string_view content, std::string& error,
                  file_access access = file_access::keep);

// Removes the temporary files that replace_file left beside target when a
// process was killed during the write; those still being written stay.
// Returns the names removed.
std::vector<std::string> remove_stray_temporaries(const std::filesystem::path& target);

// Why read_regular_file failed.
enum class read_failure {
    none,
    open,        // the open failed; error_number says why (ENOENT: missing)
    not_regular, // a folder, FIFO, device or socket: refused without waiting on it
    read,        // a read failed; error_number says why
    size,        // fewer bytes than the file's size at open
};

struct read_result {
    read_failure failure{read_failure::none};
    int error_number{0};
    std::uintmax_t expected{0};
    std::uintmax_t got{0};
    // "FIFO", "character device", ... for not_regular.
    const char* kind{""};
};

// Reads the whole of a regular file into out. Opened without blocking, so a
// FIFO without a writer (or a device) is refused at once rather than waited
// on. out is untouched when the open fails or the file is not regular.
read_result read_regular_file(const std::filesystem::path& path, std::string& out);

// Creates folder (missing parents with the usual permissions) readable by its
// owner only (0700); an existing folder is left as it is.
bool create_private_folder(const std::filesystem::path& folder, std::error_code& error);

// Clears the permission bits of path beyond `mode` (0700 for a folder, 0600
// for a file). False with error set when they cannot be read or changed.
// Follows symbolic links.
bool limit_permissions(const std::filesystem::path& path, unsigned mode, std::error_code& error);

// Creates an empty file with the permission bits `mode` when none exists.
void create_file(const std::filesystem::path& path, unsigned mode);

// Clears the permission bits of an open file that `mode` does not have.
void limit_permissions(std::FILE* file, unsigned mode);

} // namespace ostrel::platform
