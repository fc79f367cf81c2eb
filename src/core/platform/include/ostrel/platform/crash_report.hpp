#pragma once

// The crash report written when the process dies of a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT): a text file with the signal, the process
// and thread ids and a backtrace, written with async-signal-safe calls only.
// The process then dies by the same signal with its default action.

#include <string>

namespace ostrel::platform {

// Installs the handlers (replacing earlier ones) and sets where the report
// goes; a later call only replaces the path. Runs on the main thread before
// other threads start. False with error set when the path is too long or a
// handler cannot be installed.
bool install_crash_report(const std::string& report_path, std::string& error);

} // namespace ostrel::platform
