/*
 * Source and build roots, set by build-time definitions, used to shorten log paths.
 */
#include "ostrel/common/log.hpp"

namespace ostrel::common {
const char* const source_root = OSTREL_SOURCE_ROOT;
const char* const build_root = OSTREL_BUILD_ROOT;
} // namespace ostrel::common
