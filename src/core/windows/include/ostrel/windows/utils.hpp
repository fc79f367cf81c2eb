#pragma once

#include <string>
#include <vector>

namespace ostrel::windows {

// True when the process runs as root.
bool is_admin();

// Runs file with the arguments through sudo (each argument one word, no
// shell) and waits; true when it ran and ended successfully.
bool run_as_admin(const std::string& file, const std::vector<std::string>& arguments);

// "code({}) with error message: {}" for an errno value.
std::string error_message(int code);

} // namespace ostrel::windows
