#include "ostrel/platform/file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform {

namespace {

std::string describe(const char* step, int error_number) {
    return std::string(step) + ": " + std::strerror(error_number);
}

// "." + file name + "." + writer's pid + "." + ...: the pid tells whether the
// writer still runs.
std::string temporary_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + "."; }
constexpr std::string_view temporary_suffix = ".tmp";

std::string temporary_name(const std::filesystem::path& target) {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    return temporary_prefix(target) + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1)) + "." +
           std::to_string(random()) + std::string(temporary_suffix);
}

// The file a chain of symbolic links ends at (which need not exist); the path
// itself when it is no link or the chain does not end.
std::filesystem::path resolve_links(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(current, ec)) {
            return current;
        }
        const auto next = std::filesystem::read_symlink(current, ec);
        if (ec) {
            return current;
        }
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return path;
}

bool process_is_gone(const std::string& pid_text) {
    if (pid_text.empty() || pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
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

bool replace_file(const std::filesystem::path& path, std::string_view content, std::string& error) {
    const auto target = resolve_links(path);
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

std::vector<std::string> remove_stray_temporaries(const std::filesystem::path& path) {
    const auto target = resolve_links(path);
    const auto prefix = temporary_prefix(target);
    std::vector<std::string> removed;
    std::error_code ec;
    const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const auto name = entry.path().filename().string();
        if (name.size() <= prefix.size() + temporary_suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            !name.ends_with(temporary_suffix)) {
            continue;
        }
        const auto pid = name.substr(prefix.size(), name.find('.', prefix.size()) - prefix.size());
        std::error_code remove_error;
        if (process_is_gone(pid) && entry.is_regular_file(remove_error) &&
            std::filesystem::remove(entry.path(), remove_error)) {
            removed.push_back(name);
        }
    }
    return removed;
}

void create_file(const std::filesystem::path& path, unsigned mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
        close(fd);
    }
}

void limit_permissions(std::FILE* file, unsigned mode) {
    struct stat status {};
    const int fd = file == nullptr ? -1 : fileno(file);
    if (fd >= 0 && fstat(fd, &status) == 0 && (status.st_mode & 0777 & ~mode) != 0) {
        fchmod(fd, status.st_mode & 0777 & mode);
    }
}

} // namespace ostrel::platform
