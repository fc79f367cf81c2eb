#pragma once

// The crash report written when the process dies of a fatal signal (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE, SIGABRT): a text file with the signal, the process
// and thread ids and a backtrace, written with async-signal-safe calls only.
// The process then dies by the same signal with its default action.

#include <string>

namespace ostrel::platform {

// The line that SIGABRT leaves in the log before the report, unless
// skip_abort_log_line() was called: appended to the file at log_path when it
// exists (never created), as "[<local time>] [<pid>:<thread id>] [error] "
// followed by text and a line end. The local time uses the UTC offset in
// force at install.
struct abort_log_line {
    std::string log_path;
    std::string text;
};

// Installs the handlers (replacing earlier ones) and sets where the report
// and the abort line go; a later call only replaces those. Runs on the main
// thread before other threads start. False with error set when a path or the
// text is too long or a handler cannot be installed.
bool install_crash_report(const std::string& report_path, const abort_log_line& abort_line, std::string& error);

// For an abort whose reason was logged already (an uncaught exception).
void skip_abort_log_line();

} // namespace ostrel::platform
