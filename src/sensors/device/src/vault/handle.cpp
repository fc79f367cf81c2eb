#include "ostrel/device/vault/handle.hpp"

#include "ostrel/gateway/vault/manager.hpp"

namespace ostrel::device::vault::handle {

// Moves leave the source with no callbacks and no vault, whatever the
// library's moved-from std::function state would be.
manager::manager(manager&& other) noexcept
    : default_unit(std::exchange(other.default_unit, nullptr)),
      remove(std::exchange(other.remove, nullptr)),
      add(std::exchange(other.add, nullptr)),
      update(std::exchange(other.update, nullptr)),
      owner(std::exchange(other.owner, nullptr)) {}

manager& manager::operator=(manager&& other) noexcept {
    if (this != &other) {
        default_unit = std::exchange(other.default_unit, nullptr);
        remove = std::exchange(other.remove, nullptr);
        add = std::exchange(other.add, nullptr);
        update = std::exchange(other.update, nullptr);
        owner = std::exchange(other.owner, nullptr);
    }
    return *this;
}

// Members go in reverse order: owner first, then the callbacks.
manager::~manager() = default;

} // namespace ostrel::device::vault::handle
