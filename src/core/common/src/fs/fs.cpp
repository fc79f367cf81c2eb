#include "ostrel/common/fs.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "ostrel/common/log.hpp"
#include "ostrel/platform/file.hpp"

namespace ostrel::common::fs {

namespace {

// The stream's own message says little; the errno of the failed call says why.
std::string stream_error_text(const std::ios_base::failure& e, int saved_errno) {
    if (saved_errno != 0) {
        return std::generic_category().message(saved_errno);
    }
    return e.what();
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

} // namespace

bool read_file(const std::filesystem::path& path, std::string& out, int mode) {
    const auto reported = [&] { return mode == 0 || (mode == 1 && path_exists(path)); };
    try {
        std::ifstream stream;
        stream.exceptions(std::ios::failbit | std::ios::badbit);
        errno = 0;
        try {
            stream.open(path, std::ios::in | std::ios::binary);
            const auto size = std::filesystem::file_size(path);
            out.resize(static_cast<std::size_t>(size));
            errno = 0;
            stream.read(out.data(), static_cast<std::streamsize>(size));
            const auto count = stream.gcount();
            if (static_cast<std::uintmax_t>(count) == size) {
                stream.close();
                return true;
            }
            if (mode != 2) {
                OSTREL_WARN("file({}) size mismatch: expected {} bytes, read {}", path.string(), size, count);
            }
            return false;
        } catch (const std::ios_base::failure& e) {
            const int saved = errno;
            if (reported()) {
                OSTREL_WARN("failed to read file({}) with error: ({})", path.string(), stream_error_text(e, saved));
            }
            return false;
        }
    } catch (const std::filesystem::filesystem_error& e) {
        if (reported()) {
            OSTREL_WARN("filesystem error reading file({}): {}", path.string(), e.what());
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

bool write_file(const std::filesystem::path& path, const std::string& text, bool bom, bool quiet) {
    try {
        std::string content;
        if (bom) {
            content.reserve(text.size() + 3);
            content += "\xEF\xBB\xBF";
            content += text;
        }
        std::string error;
        if (!platform::replace_file(path, bom ? content : text, error)) {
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

} // namespace ostrel::common::fs
