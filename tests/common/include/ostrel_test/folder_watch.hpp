#pragma once

// Files appearing in a folder, as inotify reports them: lets a test act the
// moment a writer creates its temporary file instead of guessing a delay.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel_test {

class folder_watch {
public:
    explicit folder_watch(const std::filesystem::path& folder) : fd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd >= 0) {
            inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO);
        }
    }
    ~folder_watch() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    folder_watch(const folder_watch&) = delete;
    folder_watch& operator=(const folder_watch&) = delete;

    // The name of the next file created in the folder that `wanted` accepts;
    // nullopt when none is created within `timeout`.
    std::optional<std::string> next(const std::function<bool(const std::string&)>& wanted,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            alignas(inotify_event) char buffer[4096];
            const auto n = ::read(fd, buffer, sizeof(buffer));
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len > 0 ? event->name : "";
                if (!name.empty() && wanted(name)) {
                    return name;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (n > 0) {
                continue;
            }
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
                return std::nullopt;
            }
        }
    }

    // The names of the temporary files that a rewrite of `file` creates.
    static std::function<bool(const std::string&)> temporaries_of(const std::string& file) {
        return [prefix = "." + file + "."](const std::string& name) {
            return name.rfind(prefix, 0) == 0 && name.size() > prefix.size() &&
                   std::isdigit(static_cast<unsigned char>(name[prefix.size()])) && name.ends_with(".tmp");
        };
    }

private:
    int fd;
};

// Every temporary file of an interrupted rewrite in folder (".<name>.<pid>....tmp").
inline std::vector<std::string> temporaries_in(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".tmp")) {
            found.push_back(name);
        }
    }
    return found;
}

} // namespace ostrel_test
