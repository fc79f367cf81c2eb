#include "ostrel/platform/process.hpp"

#include <cerrno>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::platform {

int spawn_detached(const char* folder, const char* program) {
    posix_spawn_file_actions_t actions;
    if (int error = ::posix_spawn_file_actions_init(&actions); error != 0) {
        return error;
    }
    // posix_spawn reports a failed chdir or exec (missing file, no execute
    // right, bad image) as its own result, so success means the child runs.
    int error = ::posix_spawn_file_actions_addchdir_np(&actions, folder);
    if (error == 0) {
        char* const argv[] = {const_cast<char*>(program), nullptr};
        pid_t child = 0;
        error = ::posix_spawn(&child, program, &actions, nullptr, argv, environ);
    }
    ::posix_spawn_file_actions_destroy(&actions);
    return error;
}

bool executable_path(char* out, std::size_t size) {
    if (size == 0) {
        return false;
    }
    const ssize_t n = ::readlink("/proc/self/exe", out, size);
    // A full buffer may hold a truncated path.
    if (n <= 0 || static_cast<std::size_t>(n) >= size) {
        return false;
    }
    out[n] = '\0';
    return true;
}

} // namespace ostrel::platform
