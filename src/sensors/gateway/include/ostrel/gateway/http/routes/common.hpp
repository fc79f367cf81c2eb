/*
 * Forward-declares the managers and the HTTP service, so that route headers can name them without
 * their definitions.
 */
#pragma once

// Declarations the route classes share.

#include <memory>

namespace ostrel::gateway::sleep {
class manager;
}
namespace ostrel::gateway::vault {
class manager;
}
namespace ostrel::gateway::mqtt {
class manager;
}
namespace ostrel::device::usb {
class manager;
}

namespace ostrel::gateway::http {
class service;
}
