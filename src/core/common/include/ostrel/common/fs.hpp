#pragma once

// Whole-file reads and writes. Read modes: 0 reports every failure, 1 stays
// silent when the file does not exist, 2 reports nothing.

#include <filesystem>
#include <string>

#include "ostrel/platform/file.hpp"

namespace ostrel::common::fs {

using platform::file_access;

// Only regular files are read: a FIFO, device, socket or folder is refused
// with a warning, without waiting on it.
bool read_file(const std::filesystem::path& path, std::string& out, int mode);
bool read_file(const std::string& path, std::string& out, int mode);
bool read_file(const char* path, std::string& out, int mode);

// Replaces the file's content atomically: the text goes to a temporary file in
// the same folder, which is flushed to disk and renamed over the target. Every
// file the service rewrites goes through here.
bool write_file(const std::filesystem::path& path, const std::string& text, bool bom, bool quiet,
                file_access access = file_access::keep);
bool write_file(const std::string& path, const std::string& text, bool bom, bool quiet);
bool write_file(const char* path, const std::string& text, bool bom, bool quiet);

// Removes, with an info line each, the temporary files of write_file that a
// killed process left beside path. Called once at start for every file the
// service rewrites, before the first write.
void remove_stray_temporaries(const std::filesystem::path& path);

} // namespace ostrel::common::fs
