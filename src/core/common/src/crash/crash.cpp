#include "ostrel/common/crash.hpp"

#include <cstdlib>
#include <filesystem>

#include "ostrel/common/log.hpp"
#include "ostrel/platform/crash_report.hpp"

namespace ostrel::common {

namespace {

// Runs outside any signal handler, so it may log; the abort that follows
// raises SIGABRT, whose handler writes the report.
[[noreturn]] void on_terminate() {
    // The reason is logged here; the abort's own line would only contradict it.
    platform::skip_abort_log_line();
    OSTREL_ERROR("abnormal termination: {}", exception_to_string(std::current_exception()));
    if (const auto& logger = get_logger()) {
        logger->flush();
    }
    std::abort();
}

} // namespace

void install_crash_handler(const std::string& name, const std::string& log_file_path) {
    const auto path = std::filesystem::path(log_file_path).parent_path() / (name + "-crash.dmp");
    // An abort with no exception in flight (abort(), kill -ABRT) is logged by
    // the signal handler itself, in the log's own line layout.
    const platform::abort_log_line abort_line{log_file_path,
                                              fmt::format("[LOC] {}#L{} [MSG] abnormal termination: {}",
                                                          relative_source_path(__FILE__, source_root, build_root),
                                                          __LINE__, exception_to_string(nullptr))};
    std::string error;
    if (!platform::install_crash_report(path.string(), abort_line, error)) {
        OSTREL_WARN("unable to install crash handler: {}", error);
        return;
    }
    std::set_terminate(on_terminate);
    OSTREL_INFO("crash handler installed: dumps will be written to({})", path.string());
}

std::string exception_to_string(std::exception_ptr exception) {
    if (!exception) {
        return "no active exception";
    }
    try {
        std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "exception of a type not derived from std::exception";
    }
}

} // namespace ostrel::common
