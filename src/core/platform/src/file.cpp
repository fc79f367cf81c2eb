#include "ostrel/platform/file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform {

namespace {

std::string describe(const char* step, int error_number) {
    return std::string(step) + ": " + std::strerror(error_number);
}

std::string temporary_name(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    return "." + target.filename().string() + "." + std::to_string(getpid()) + "." +
           std::to_string(counter.fetch_add(1)) + "." + std::to_string(random()) + ".tmp";
}

bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void sync_folder(const std::filesystem::path& folder) {
    // Makes the rename itself durable; a folder that cannot be opened is not fatal.
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

} // namespace

bool replace_file(const std::filesystem::path& target, std::string_view content, std::string& error) {
    if (target.filename().empty()) {
        error = describe("open", EISDIR);
        return false;
    }
    const std::filesystem::path folder = target.parent_path();
    const std::filesystem::path temp = folder / temporary_name(target);

    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = describe("open", errno);
        return false;
    }
    auto fail = [&](const char* step, int error_number) {
        error = describe(step, error_number);
        close(fd);
        unlink(temp.c_str());
        return false;
    };
    struct stat existing {};
    if (stat(target.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) {
            return fail("open", EISDIR);
        }
        if (fchmod(fd, existing.st_mode & 07777) != 0) {
            return fail("chmod", errno);
        }
    }
    if (!write_all(fd, content)) {
        return fail("write", errno);
    }
    if (fsync(fd) != 0) {
        return fail("fsync", errno);
    }
    if (close(fd) != 0) {
        error = describe("close", errno);
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        error = describe("rename", errno);
        unlink(temp.c_str());
        return false;
    }
    sync_folder(folder);
    return true;
}

} // namespace ostrel::platform
