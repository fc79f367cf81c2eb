#pragma once

// The device layer's only way into the vault. Every device manager builds one
// from the vault and every device client keeps its own copy. add, update and
// remove return at once (the vault applies them later on its own thread, in
// posting order); default_unit is answered at once without a lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace ostrel::gateway::vault {
class manager;
}

namespace ostrel::device::vault::handle {

class manager {
public:
    manager() = default;

    // Each callback holds its own owning reference to the vault.
    template <typename Vault>
    explicit manager(std::shared_ptr<Vault> vault)
        : default_unit([vault](std::uint8_t unit) -> std::uint8_t { return vault->get_default_unit(unit); }),
          remove(
              [vault](const std::string& serial, const std::string& interface) { vault->remove(serial, interface); }),
          add([vault](const std::string& serial, const std::string& interface, const std::string& model,
                      nlohmann::json device, nlohmann::json product, nlohmann::json exhaustive_device,
                      nlohmann::json exhaustive_product) {
              vault->add(serial, interface, model, std::move(device), std::move(product), std::move(exhaustive_device),
                         std::move(exhaustive_product));
          }),
          update([vault](const std::string& serial, const std::string& interface, nlohmann::json patch,
                         nlohmann::json exhaustive_patch) {
              vault->update(serial, interface, std::move(patch), std::move(exhaustive_patch));
          }),
          owner(std::move(vault)) {}

    manager(const manager& other) = default;
    manager& operator=(const manager& other) = default;
    // A moved-from handle holds no callbacks and no vault.
    manager(manager&& other) noexcept;
    manager& operator=(manager&& other) noexcept;
    ~manager();

    // Default unit for the unit's category: 0xFE without category, 0xFF to keep the sensor's unit.
    std::function<std::uint8_t(std::uint8_t unit)> default_unit;
    std::function<void(const std::string& serial, const std::string& interface)> remove;
    // model: the model key "<product>/v1"; documents: plain and exhaustive device and product.
    // Documents are taken by value so that callers can move them through to the vault's thread.
    std::function<void(const std::string& serial, const std::string& interface, const std::string& model,
                       nlohmann::json device, nlohmann::json product, nlohmann::json exhaustive_device,
                       nlohmann::json exhaustive_product)>
        add;
    // patch, exhaustive_patch: JSON Patch lists for the plain and exhaustive device document.
    std::function<void(const std::string& serial, const std::string& interface, nlohmann::json patch,
                       nlohmann::json exhaustive_patch)>
        update;
    std::shared_ptr<ostrel::gateway::vault::manager> owner;
};

} // namespace ostrel::device::vault::handle
