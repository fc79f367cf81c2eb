/*
 * Checks and requests elevated privilege through the platform service, logging the space-joined
 * arguments when an elevated launch fails, and formats a numeric error code with the system
 * category's message text.
 */
#include "ostrel/windows/utils.hpp"

#include <system_error>

#include <fmt/format.h>

#include "ostrel/common/log.hpp"
#include "ostrel/platform/service.hpp"

namespace ostrel::windows {

bool is_admin() { return platform::service::is_privileged(); }

bool run_as_admin(const std::string& file, const std::vector<std::string>& arguments) {
    const auto result = platform::service::run_elevated(file, arguments);
    if (result.ok()) {
        return true;
    }
    std::string joined;
    for (const auto& argument : arguments) {
        // The separator goes only between arguments, so {"-a", "b"} becomes "-a b" with no leading
        // space.
        joined += (joined.empty() ? "" : " ") + argument;
    }
    OSTREL_ERROR("unable to run executable ({}) with arguments({}) with administrator privilege", file, joined);
    return false;
}

std::string error_message(int code) {
    // The code is printed as unsigned, so -1 shows as 4294967295.
    return fmt::format("code({}) with error message: {}", static_cast<unsigned>(code),
                       std::system_category().message(code));
}

} // namespace ostrel::windows
