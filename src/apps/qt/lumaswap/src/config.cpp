/*
 * Turns the command line into the timing settings of a config. A table maps each option name to a
 * millisecond member, and parse registers every row with CLI11, seeding it from the member's
 * current value. Only after a clean parse does it copy the parsed values back. Help and version
 * requests print and report exit_success; any parse or other error is logged and reports failed.
 * to_string renders the settings for the log.
 */
#include "ostrel/protocol/switcher/config.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/chrono.h>

#include "ostrel/build/info.hpp"
#include "ostrel/common/log.hpp"

namespace ostrel::protocol::switcher {

namespace {

// One command-line option: its flag, a pointer to the config member it fills, and its help text.
struct option_row {
    const char* name;
    std::chrono::milliseconds config::*field;
    const char* description;
};

// Declaration order is the order of the help text.
constexpr std::array<option_row, 9> options{{
    {"--vcp-detection-interval", &config::vcp_detection_interval,
     "The vcp detection scanning interval in milliseconds"},
    {"--vcp-interval", &config::vcp_manager_interval, "The vcp io interval in milliseconds"},
    {"--vcp-duration", &config::vcp_manager_duration, "The vcp io duration in milliseconds"},
    {"--vcp-failed-retry-delay", &config::vcp_manager_failed_retry_delay, "The vcp failed retry delay in milliseconds"},
    {"--usb-detection-interval", &config::usb_detection_interval,
     "The usb detection scanning interval in milliseconds"},
    {"--usb-interval", &config::usb_manager_interval, "The usb io interval in milliseconds"},
    {"--usb-duration", &config::usb_manager_duration, "The usb io duration in milliseconds"},
    {"--usb-timeout", &config::usb_manager_timeout, "The usb io timeout in milliseconds"},
    {"--usb-polling-interval", &config::usb_manager_polling_interval, "The usb polling interval in milliseconds"},
}};

} // namespace

config::parse_result config::parse(int argc, const char* const* argv) {
    CLI::App app{"Ostrel Command Line Interface", ""};
    // Parsed values land here first, as whole milliseconds in 32 bits, so the config members stay
    // untouched if parsing throws.
    std::array<std::uint32_t, options.size()> values{};
    try {
        app.set_version_flag("--version", std::string(ostrel::build::project_version),
                             "Display program version information and exit");
        for (std::size_t i = 0; i < options.size(); ++i) {
            // Seeding with the member's current value makes it both the default shown in help
            // (capture_default_str) and the value kept when the option is absent. For example, a
            // member holding 500ms is seeded as 500.
            values[i] = static_cast<std::uint32_t>((this->*options[i].field).count());
            app.add_option(options[i].name, values[i], options[i].description)->capture_default_str();
        }
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::endl;
        return parse_result::exit_success;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All) << std::endl;
        return parse_result::exit_success;
    } catch (const CLI::CallForVersion&) {
        std::cout << ostrel::build::project_version << std::endl;
        return parse_result::exit_success;
    } catch (const CLI::ParseError& e) {
        OSTREL_ERROR("error: {}", e.what());
        return parse_result::failed;
    } catch (const std::exception& e) {
        OSTREL_ERROR("error: {}", e.what());
        return parse_result::failed;
    } catch (...) {
        OSTREL_ERROR("Unknown error occurred");
        return parse_result::failed;
    }
    // A config takes only one successful parse: a later call reports failed and leaves the fields
    // as they are, though help and version requests are still answered above.
    if (is_loaded) {
        return parse_result::failed;
    }
    // The values are copied back only after both parsing and the once-only check have passed.
    for (std::size_t i = 0; i < options.size(); ++i) {
        this->*options[i].field = std::chrono::milliseconds(values[i]);
    }
    is_loaded = true;
    return parse_result::loaded;
}

std::string config::to_string() const {
    // The VCP io duration is not part of this line.
    return fmt::format("is_loaded({}), vcp_detection_interval({}), vcp_manager_interval({}), "
                       "vcp_manager_failed_retry_delay({}), usb_detection_interval({}), usb_manager_interval({}), "
                       "usb_manager_duration({}), usb_manager_timeout({}), usb_manager_polling_interval({})",
                       is_loaded, vcp_detection_interval, vcp_manager_interval, vcp_manager_failed_retry_delay,
                       usb_detection_interval, usb_manager_interval, usb_manager_duration, usb_manager_timeout,
                       usb_manager_polling_interval);
}

} // namespace ostrel::protocol::switcher
