/*
 * A thread-safe stdout sink whose colouring spdlog switches on or off automatically.
 */
#include "ostrel/platform/console.hpp"

#include <spdlog/sinks/ansicolor_sink.h>

namespace ostrel::platform {

spdlog::sink_ptr make_color_console_sink() {
    return std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
}

} // namespace ostrel::platform
