#include "ostrel/device/vault/patch.hpp"

namespace ostrel::device::vault {

nlohmann::json replace_operation(std::string path, nlohmann::json value) {
    nlohmann::json operation(nlohmann::json::value_t::object);
    auto& members = operation.get_ref<nlohmann::json::object_t&>();
    // In the order the object keeps its members, so that each goes in at the end.
    members.emplace_hint(members.end(), "op", "replace");
    members.emplace_hint(members.end(), "path", std::move(path));
    members.emplace_hint(members.end(), "value", std::move(value));
    return operation;
}

} // namespace ostrel::device::vault
