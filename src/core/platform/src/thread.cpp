/*
 * Sets and reads the calling thread's name through pthread, cutting a name to
 * max_thread_name_length characters before setting it.
 */
#include "ostrel/platform/thread.hpp"

#include <pthread.h>

namespace ostrel::platform {

void set_current_thread_name(const char* name) {
    if (name == nullptr) {
        return;
    }
    const std::string cut = std::string(name).substr(0, max_thread_name_length);
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
    char buffer[max_thread_name_length + 1] = {};
    // If the name cannot be read, an empty string is returned.
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) {
        return {};
    }
    return buffer;
}

} // namespace ostrel::platform
