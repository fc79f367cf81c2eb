#pragma once

// The switcher's crash handler: a text report next to the log file when the
// process dies of a fatal signal or an exception that nothing caught.

#include <exception>
#include <string>

namespace ostrel::common {

// The report is name + "-crash.dmp" in the folder of log_file_path. Also logs
// an uncaught exception ("abnormal termination: {}") before the abort that
// writes the report; any other abort (abort(), kill -ABRT) leaves
// "abnormal termination: no active exception" in the log file, written from
// the signal handler. Main thread, once, before other threads start.
void install_crash_handler(const std::string& name, const std::string& log_file_path);

// The what() text, "no active exception" or "exception of a type not derived from std::exception".
std::string exception_to_string(std::exception_ptr exception);

} // namespace ostrel::common
