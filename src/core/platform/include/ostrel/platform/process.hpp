#pragma once

// Process start-up for the launcher: kept apart from the rest of the platform
// layer so that a program using only this links nothing but the C library.

#include <cstddef>

namespace ostrel::platform {

// Starts `program` with no arguments and the caller's environment, with
// `folder` as its working directory, and returns without waiting for it. A
// relative program path resolves against `folder` (no PATH search). Returns 0
// once the program runs, otherwise the errno value of the failure (ENOENT
// when `folder` or the program is missing).
int spawn_detached(const char* folder, const char* program);

// The absolute path of the running executable, written into `out` (NUL
// terminated); false when it cannot be found or does not fit.
bool executable_path(char* out, std::size_t size);

} // namespace ostrel::platform
