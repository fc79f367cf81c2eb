#include "ostrel/platform/process.hpp"

#include <cerrno>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::platform {

bool change_directory(const char* path) { return ::chdir(path) == 0; }

int spawn_detached(const char* program) {
    // posix_spawn reports a failed exec (missing file, no execute right, bad
    // image) as its own result, so success means the child is running.
    char* const argv[] = {const_cast<char*>(program), nullptr};
    pid_t child = 0;
    return ::posix_spawn(&child, program, nullptr, nullptr, argv, environ);
}

} // namespace ostrel::platform
