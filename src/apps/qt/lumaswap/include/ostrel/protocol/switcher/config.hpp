#pragma once

// The switcher's whole configuration: nine durations from the command line.
// Used on the main thread only; copied by value into the harness.

#include <chrono>
#include <string>

namespace ostrel::protocol::switcher {

struct config {
    // What parse did with the command line.
    enum class parse_result {
        loaded,       // the record now holds the command line's values
        exit_success, // help or version was printed: the program ends with 0
        failed,       // rejected (logged): the program ends with 1
    };

    bool is_loaded = false;
    std::chrono::milliseconds vcp_detection_interval{500};
    std::chrono::milliseconds vcp_manager_interval{20};
    std::chrono::milliseconds vcp_manager_duration{10};
    std::chrono::milliseconds vcp_manager_failed_retry_delay{550};
    std::chrono::milliseconds usb_detection_interval{500};
    std::chrono::milliseconds usb_manager_interval{150};
    std::chrono::milliseconds usb_manager_duration{10};
    std::chrono::milliseconds usb_manager_timeout{500};
    std::chrono::milliseconds usb_manager_polling_interval{100};

    // Help and version text go to standard output. Never ends the process:
    // the caller returns from main so that its threads are joined.
    parse_result parse(int argc, const char* const* argv);
    std::string to_string() const;
};

} // namespace ostrel::protocol::switcher
