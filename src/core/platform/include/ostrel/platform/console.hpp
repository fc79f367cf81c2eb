#pragma once

#include <spdlog/common.h>

namespace ostrel::platform {

// Colour sink on standard output; colours only when stdout is a terminal.
spdlog::sink_ptr make_color_console_sink();

} // namespace ostrel::platform
