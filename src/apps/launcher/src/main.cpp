// LumaSwap: starts the switcher and exits at once, without waiting for it.
// Where it looks, in order: the "LumaSwap" sub-folder of the current
// directory, the current directory itself, then the "LumaSwap" folder of the
// launcher's own install prefix (<prefix>/LumaSwap for <prefix>/bin/LumaSwap),
// so that a desktop entry or a file manager can start it from anywhere. The
// switcher runs with the folder it was found in as its working directory.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/limits.h>

#include "ostrel/platform/process.hpp"

namespace {

constexpr char sub_folder[] = "/LumaSwap";

// <prefix>/LumaSwap for the launcher at <prefix>/<folder>/<name>; false when
// the launcher's path is unknown or too long.
bool install_folder(char* out, std::size_t size) {
    if (!ostrel::platform::executable_path(out, size)) {
        return false;
    }
    for (int level = 0; level < 2; ++level) {
        char* slash = std::strrchr(out, '/');
        if (!slash) {
            return false;
        }
        *slash = '\0';
    }
    if (std::strlen(out) + sizeof sub_folder > size) {
        return false;
    }
    std::strcat(out, sub_folder);
    return true;
}

} // namespace

int main() {
    char installed[PATH_MAX];
    const char* folders[] = {"./LumaSwap", ".", install_folder(installed, sizeof installed) ? installed : nullptr};

    // Nothing of the launcher's own command line reaches the switcher. Only a
    // missing switcher moves on to the next folder (ENOTDIR: started in its
    // own bin folder, "./LumaSwap" is the launcher); one that is there but
    // cannot run is reported.
    int error = ENOENT;
    for (const char* folder : folders) {
        if (!folder) {
            continue;
        }
        error = ostrel::platform::spawn_detached(folder, "./lumaswap");
        if (error != ENOENT && error != ENOTDIR) {
            break;
        }
    }
    if (error != 0) {
        std::fprintf(stderr, "Could not run lumaswap: %s\n", std::strerror(error));
        return 1;
    }
    return 0;
}
