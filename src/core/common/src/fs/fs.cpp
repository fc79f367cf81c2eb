/*
 * Reads and writes whole files through the platform layer, turning every failure, whether reported
 * or thrown, into a false result with an optional warning. read_file's mode decides which failures
 * are logged, and write_file can put a UTF-8 BOM in front of the text before
 * platform::replace_file writes it. The string and char* overloads only convert to
 * std::filesystem::path, and a null char* becomes an empty path.
 */
#include "ostrel/common/fs.hpp"

#include <system_error>

#include <fmt/format.h>

#include "ostrel/common/log.hpp"
#include "ostrel/platform/file.hpp"

namespace ostrel::common::fs {

namespace {

// An error while checking counts as absent, so mode 1 stays silent when existence cannot be
// established.
bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

} // namespace

bool read_file(const std::filesystem::path& path, std::string& out, int mode) {
    try {
        const auto result = platform::read_regular_file(path, out);
        using platform::read_failure;
        if (result.failure == read_failure::none) {
            return true;
        }
        // A size mismatch is warned about in modes 0 and 1 alike; only mode 2 silences it, unlike
        // the failures below.
        if (result.failure == read_failure::size) {
            if (mode != 2) {
                OSTREL_WARN("file({}) size mismatch: expected {} bytes, read {}", path.string(), result.expected,
                            result.got);
            }
            return false;
        }
        // Mode 0 warns on every failure, mode 1 only when the path still exists, and mode 2 never.
        // For example, mode 1 on an absent config file returns false with no log line.
        if (mode == 0 || (mode == 1 && path_exists(path))) {
            const auto why = result.failure == read_failure::not_regular
                                 ? fmt::format("not a regular file but a {}", result.kind)
                                 : std::generic_category().message(result.error_number);
            OSTREL_WARN("failed to read file({}) with error: ({})", path.string(), why);
        }
        return false;
    } catch (...) {
        if (mode != 2) {
            OSTREL_WARN("an unexpected exception was thrown");
        }
        return false;
    }
}

bool read_file(const std::string& path, std::string& out, int mode) {
    return read_file(std::filesystem::path(path), out, mode);
}

bool read_file(const char* path, std::string& out, int mode) {
    return read_file(std::filesystem::path(path ? path : ""), out, mode);
}

bool write_file(const std::filesystem::path& path, const std::string& text, bool bom, bool quiet, file_access access) {
    try {
        std::string content;
        // With bom, content holds the three BOM bytes followed by text; without it, content stays
        // empty and text is passed on directly, so no copy is made.
        if (bom) {
            content.reserve(text.size() + 3);
            content += "\xEF\xBB\xBF";
            content += text;
        }
        std::string error;
        if (!platform::replace_file(path, bom ? content : text, error, access)) {
            if (!quiet) {
                OSTREL_WARN("failed to write to file({}) with error: ({})", path.string(), error);
            }
            return false;
        }
        return true;
    } catch (...) {
        if (!quiet) {
            OSTREL_WARN("an unexpected exception was thrown");
        }
        return false;
    }
}

bool write_file(const std::string& path, const std::string& text, bool bom, bool quiet) {
    return write_file(std::filesystem::path(path), text, bom, quiet);
}

bool write_file(const char* path, const std::string& text, bool bom, bool quiet) {
    return write_file(std::filesystem::path(path ? path : ""), text, bom, quiet);
}

// Logs one info line for each leftover temporary that the platform layer removed for path.
void remove_stray_temporaries(const std::filesystem::path& path) {
    for (const auto& stray : platform::remove_stray_temporaries(path)) {
        OSTREL_INFO("removed temporary file({}) of an interrupted rewrite of({})", stray, path.string());
    }
}

} // namespace ostrel::common::fs
