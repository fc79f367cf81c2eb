#pragma once

// Process start-up for the launcher: kept apart from the rest of the platform
// layer so that a program using only this links nothing but the C library.

namespace ostrel::platform {

// Makes `path` the current directory; false (errno set) when it cannot.
bool change_directory(const char* path);

// Starts `program` with no arguments, the caller's environment and current
// directory, and returns without waiting for it. A relative path resolves
// against the current directory only (no PATH search). Returns 0 once the
// program runs, otherwise the errno value of the failure.
int spawn_detached(const char* program);

} // namespace ostrel::platform
