// LumaSwap: starts the switcher from the "LumaSwap" sub-folder of the current
// directory and exits at once, without waiting for it.

#include <cstdio>
#include <cstring>

#include "ostrel/platform/process.hpp"

int main() {
    // A missing sub-folder is not an error of its own: the switcher is then
    // looked for in the current directory.
    (void)ostrel::platform::change_directory("./LumaSwap");

    // Nothing of the launcher's own command line reaches the switcher.
    const int error = ostrel::platform::spawn_detached("./lumaswap");
    if (error != 0) {
        std::fprintf(stderr, "Could not run lumaswap: %s\n", std::strerror(error));
        return 1;
    }
    return 0;
}
