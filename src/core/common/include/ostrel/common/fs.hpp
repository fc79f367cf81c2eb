#pragma once

// Whole-file reads and writes. Read modes: 0 reports every failure, 1 stays
// silent when the file does not exist, 2 reports nothing.

#include <filesystem>
#include <string>

namespace ostrel::common::fs {

bool read_file(const std::filesystem::path& path, std::string& out, int mode);
bool read_file(const std::string& path, std::string& out, int mode);
bool read_file(const char* path, std::string& out, int mode);

// Replaces the file's content atomically: the text goes to a temporary file in
// the same folder, which is flushed to disk and renamed over the target.
bool write_file(const std::filesystem::path& path, const std::string& text, bool bom, bool quiet);
bool write_file(const std::string& path, const std::string& text, bool bom, bool quiet);
bool write_file(const char* path, const std::string& text, bool bom, bool quiet);

} // namespace ostrel::common::fs
