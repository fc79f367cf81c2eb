/*
 * Replaces files atomically and reads them with type and size checks, using POSIX calls.
 * replace_file writes the new content to a uniquely named hidden temporary beside the target,
 * locks it, syncs it and renames it over the target. remove_stray_temporaries later recognizes
 * such temporaries by the same name pattern and deletes those whose writer is gone or whose lock
 * is free. read_regular_file refuses anything but a regular file and reports short reads, while
 * the folder and permission helpers create owner-only folders and strip permission bits.
 */
#include "ostrel/platform/file.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform {

namespace {

// Joins the failing step and strerror's text, as in "open: " followed by the message for EISDIR.
std::string describe(const char* step, int error_number) {
    return std::string(step) + ": " + std::strerror(error_number);
}

// "." + file name + "." + writer's pid + "." + ...: the pid tells whether the
// writer still runs.
std::string temporary_prefix(const std::filesystem::path& target) { return "." + target.filename().string() + "."; }
// Every temporary ends in this, so remove_stray_temporaries only considers names carrying both the
// prefix and this suffix.
constexpr std::string_view temporary_suffix = ".tmp";

// For target "cfg.json" in process 812 the name is ".cfg.json.812.<counter>.<random>.tmp". The
// counter keeps names apart between threads of one process, the random part makes a clash with a
// leftover of an earlier run with the same pid unlikely, and O_EXCL in replace_file rejects any
// clash that remains.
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
    // At most 40 hops, so a loop of links ends; on reaching the limit the original path is
    // returned unchanged.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        // A missing file is no link either, so a link to a file that does not exist yet resolves
        // to that missing path.
        if (!std::filesystem::is_symlink(current, ec)) {
            return current;
        }
        const auto next = std::filesystem::read_symlink(current, ec);
        if (ec) {
            return current;
        }
        // A relative link target is relative to the folder holding the link: link /a/b pointing to
        // c/d leads to /a/c/d.
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    return path;
}

// kill with signal 0 only probes for the process. Only ESRCH means it is gone; EPERM (it exists
// under another user) counts as running, and a pid of 0 or below is never gone.
bool process_is_gone(pid_t pid) { return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH; }

// Nobody writes the temporary any more: its writer is gone, or it carries our
// own pid (left by an earlier process that had it, as in a container where
// the service is always pid 1) and no writer of ours holds its lock.
bool is_abandoned(const std::filesystem::path& temp, const std::string& pid_text) {
    // Only one to nine decimal digits are accepted, so stol cannot overflow and a malformed name
    // is never treated as abandoned.
    if (pid_text.empty() || pid_text.size() > 9 || pid_text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
    if (pid != getpid()) {
        return process_is_gone(pid);
    }
    // O_NONBLOCK keeps open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link with
    // the temporary's name.
    const int fd = open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // replace_file holds LOCK_EX on its temporary until after the rename, so getting the lock
    // means no writer in this process still uses the file; close releases it again.
    const bool unlocked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return unlocked;
}

// Loops because write may accept fewer bytes than asked; EINTR retries, and any other error
// returns false with errno left for the caller.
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

// Only called for non-regular modes; any type not listed, such as a symbolic link, is reported as
// "special file".
const char* kind_of(mode_t mode) {
    return S_ISDIR(mode)    ? "folder"
           : S_ISFIFO(mode) ? "FIFO"
           : S_ISCHR(mode)  ? "character device"
           : S_ISBLK(mode)  ? "block device"
           : S_ISSOCK(mode) ? "socket"
                            : "special file";
}

} // namespace

bool replace_file(const std::filesystem::path& path, std::string_view content, std::string& error, file_access access) {
    // Links are followed first, so the rename replaces the file a link points to and leaves the
    // link itself in place.
    const auto target = resolve_links(path);
    // A path ending in a separator has no file name and is rejected as a folder.
    if (target.filename().empty()) {
        error = describe("open", EISDIR);
        return false;
    }
    const std::filesystem::path folder = target.parent_path();
    const std::filesystem::path temp = folder / temporary_name(target);

    struct stat existing {};
    // A failing stat is taken to mean a new file; the existing mode is kept for file_access::keep.
    const bool exists = stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        error = describe("open", EISDIR);
        return false;
    }
    // Private from the first byte on when the file is or will be; a new shared
    // file gets the usual bits from the umask.
    const bool created_private = access == file_access::owner_only || exists;
    // O_EXCL fails if the name already exists, so another writer's temporary is never reused.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, created_private ? 0600 : 0666);
    if (fd < 0) {
        error = describe("open", errno);
        return false;
    }
    // Every failure after the open closes the descriptor and deletes the temporary, leaving the
    // target untouched.
    auto fail = [&](const char* step, int error_number) {
        error = describe(step, error_number);
        close(fd);
        unlink(temp.c_str());
        return false;
    };
    // Held until the rename: a start-up clean-up in this process leaves it alone.
    flock(fd, LOCK_EX | LOCK_NB);
    // With keep, the old permission bits, including setuid, setgid and sticky, go onto the
    // temporary before any content is written.
    if (exists && access == file_access::keep && fchmod(fd, existing.st_mode & 07777) != 0) {
        return fail("chmod", errno);
    }
    if (!write_all(fd, content)) {
        return fail("write", errno);
    }
    if (fsync(fd) != 0) {
        return fail("fsync", errno);
    }
    // Within one file system the rename is atomic: readers see either the old or the new content,
    // never a partial file.
    if (rename(temp.c_str(), target.c_str()) != 0) {
        return fail("rename", errno);
    }
    // The bytes are on disk already; closing after the rename keeps the lock to the end.
    close(fd);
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
        // Requiring a name longer than prefix plus suffix keeps a bare ".cfg.json.tmp" out.
        if (name.size() <= prefix.size() + temporary_suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            !name.ends_with(temporary_suffix)) {
            continue;
        }
        // The pid is the text up to the next dot: for ".cfg.json.812.3.99.tmp" with prefix
        // ".cfg.json." that is "812".
        const auto pid = name.substr(prefix.size(), name.find('.', prefix.size()) - prefix.size());
        std::error_code remove_error;
        if (entry.is_regular_file(remove_error) && is_abandoned(entry.path(), pid) &&
            std::filesystem::remove(entry.path(), remove_error)) {
            removed.push_back(name);
        }
    }
    return removed;
}

// Fills out to the size fstat reports, and result.got against result.expected tells how much
// arrived. O_NONBLOCK keeps the open from blocking on a FIFO, and the type is checked on the open
// descriptor, so it is the type of the file actually read.
read_result read_regular_file(const std::filesystem::path& path, std::string& out) {
    read_result result;
    struct stat status {};
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        result.failure = read_failure::open;
        result.error_number = errno;
        // A socket cannot be opened at all: say what it is rather than ENXIO.
        if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            result.failure = read_failure::not_regular;
            result.kind = kind_of(status.st_mode);
        }
        return result;
    }
    if (fstat(fd, &status) != 0) {
        result.failure = read_failure::read;
        result.error_number = errno;
    } else if (!S_ISREG(status.st_mode)) {
        result.failure = read_failure::not_regular;
        result.kind = kind_of(status.st_mode);
    }
    if (result.failure != read_failure::none) {
        close(fd);
        return result;
    }
    result.expected = static_cast<std::uintmax_t>(status.st_size);
    out.resize(static_cast<std::size_t>(status.st_size));
    // A file that shrinks after fstat ends with read_failure::size, with out still at full size
    // and only got bytes filled. A file that grows is read only up to the size fstat gave.
    while (result.got < result.expected) {
        const ssize_t n = read(fd, out.data() + result.got, static_cast<std::size_t>(result.expected - result.got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            result.failure = read_failure::read;
            result.error_number = errno;
            break;
        }
        if (n == 0) {
            result.failure = read_failure::size;
            break;
        }
        result.got += static_cast<std::uintmax_t>(n);
    }
    close(fd);
    return result;
}

// An existing folder is accepted whatever its mode. Missing parents get default permissions; only
// the last folder is created with 0700.
bool create_private_folder(const std::filesystem::path& folder, std::error_code& error) {
    error.clear();
    if (std::filesystem::is_directory(folder, error)) {
        return true;
    }
    error.clear();
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        std::filesystem::create_directories(folder.parent_path(), error);
        if (error) {
            return false;
        }
    }
    if (mkdir(folder.c_str(), 0700) != 0) {
        const int saved = errno;
        // EEXIST with a folder now in place counts as success, as when another process created it
        // in between.
        if (saved == EEXIST && std::filesystem::is_directory(folder, error)) {
            return true;
        }
        error = std::error_code(saved, std::generic_category());
        return false;
    }
    return true;
}

// Only removes bits: with mode 0600 and current 0644 the extra bits are 0044 and the file becomes
// 0600. Setuid, setgid and sticky bits are kept, and a file already within mode is not touched.
bool limit_permissions(const std::filesystem::path& path, unsigned mode, std::error_code& error) {
    error.clear();
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    const mode_t extra = status.st_mode & 0777 & ~static_cast<mode_t>(mode);
    if (extra != 0 && chmod(path.c_str(), status.st_mode & 07777 & ~extra) != 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    return true;
}

// Makes sure the file exists. Without O_TRUNC existing content stays, the mode (after the umask)
// applies only to a new file, and failure is silent.
void create_file(const std::filesystem::path& path, unsigned mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) {
        close(fd);
    }
}

// The same limit for an open stream's file; a null stream or a failing fstat leaves it as it is,
// and the result of fchmod is ignored.
void limit_permissions(std::FILE* file, unsigned mode) {
    struct stat status {};
    const int fd = file == nullptr ? -1 : fileno(file);
    if (fd >= 0 && fstat(fd, &status) == 0 && (status.st_mode & 0777 & ~mode) != 0) {
        fchmod(fd, status.st_mode & 0777 & mode);
    }
}

} // namespace ostrel::platform
