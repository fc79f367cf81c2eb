/*
 * Names the calling thread by passing the name to the platform layer.
 */
#include "ostrel/common/thread.hpp"

#include "ostrel/platform/thread.hpp"

namespace ostrel::common {

void set_thread_name(const char* name) { platform::set_current_thread_name(name); }

} // namespace ostrel::common
