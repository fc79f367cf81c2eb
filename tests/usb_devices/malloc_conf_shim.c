// Preloaded ahead of umockdev's library into a service that links jemalloc.
// jemalloc reads the /etc/malloc.conf link while it starts (at the process's
// first allocation); umockdev's readlink wrapper loads libc on its first
// call, which allocates, re-enters jemalloc's start-up and hangs the process
// before main. This readlink answers that one path itself, without
// allocating, and hands every other to the next readlink in the lookup order
// (umockdev's, which maps the emulated sysfs).

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef ssize_t (*readlink_function)(const char*, char*, size_t);

ssize_t readlink(const char* restrict path, char* restrict buffer, size_t size) {
    if (path && strcmp(path, "/etc/malloc.conf") == 0) {
        return syscall(SYS_readlinkat, AT_FDCWD, path, buffer, size);
    }
    static readlink_function next;
    readlink_function target = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
    if (!target) {
        target = (readlink_function)dlsym(RTLD_NEXT, "readlink");
        __atomic_store_n(&next, target, __ATOMIC_RELEASE);
    }
    return target(path, buffer, size);
}
