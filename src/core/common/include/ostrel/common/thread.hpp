#pragma once

namespace ostrel::common {

// Names the calling thread for debuggers and system tools.
void set_thread_name(const char* name);

} // namespace ostrel::common
