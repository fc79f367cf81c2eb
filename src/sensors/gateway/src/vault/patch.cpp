#include "patch.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include "ostrel/common/json.hpp"

namespace ostrel::gateway::vault {

namespace {

// Resolves a JSON pointer of plain member names; null for anything else
// (array indexes, escapes, a missing member), which the general patch handles.
nlohmann::json* member_at(nlohmann::json& root, std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('~') != std::string_view::npos) {
        return nullptr;
    }
    nlohmann::json* node = &root;
    while (!path.empty()) {
        path.remove_prefix(1);
        const auto end = path.find('/');
        const auto token = path.substr(0, end);
        if (!node->is_object()) {
            return nullptr;
        }
        auto& object = *node->get_ptr<nlohmann::json::object_t*>();
        const auto it = object.find(token);
        if (it == object.end()) {
            return nullptr;
        }
        node = &it->second;
        path = end == std::string_view::npos ? std::string_view{} : path.substr(end);
    }
    return node;
}

// `target = value`, reusing what `target` holds where it has the same shape:
// the members of an object with the same member names, the buffer of a text.
// A new reading usually has the shape of the one it replaces, so that it is
// written without allocating or freeing. False when members or elements
// inside `target` were replaced, dropped or made: what was found inside it
// before no longer holds.
bool assign(nlohmann::json& target, const nlohmann::json& value) {
    if (target.is_object() && value.is_object() && target.size() == value.size()) {
        auto& members = *target.get_ptr<nlohmann::json::object_t*>();
        const auto& next = *value.get_ptr<const nlohmann::json::object_t*>();
        if (std::equal(members.begin(), members.end(), next.begin(), next.end(),
                       [](const auto& a, const auto& b) { return a.first == b.first; })) {
            bool kept = true;
            auto it = members.begin();
            for (const auto& [name, member] : next) {
                kept = assign((it++)->second, member) && kept;
            }
            return kept;
        }
    } else if (target.is_string() && value.is_string()) {
        target.get_ref<std::string&>() = value.get_ref<const std::string&>();
        return true;
    }
    const bool kept = !target.is_structured() && !value.is_structured();
    target = value;
    return kept;
}

// Applies a patch made only of "replace" operations on existing members in
// place, without copying the document. False, with `target` untouched, for
// any other patch (or one path inside another), which then takes the general
// whole-or-nothing way with its warnings. `state` is what was kept with
// `target` since it was last copied or rebuilt; it is brought up to date.
bool replace_in_place(nlohmann::json& target, const nlohmann::json& patch, entry::in_place& state) {
    if (!patch.is_array() || patch.empty()) {
        return false;
    }
    static thread_local std::vector<const nlohmann::json*> values;
    static thread_local std::vector<std::string_view> paths;
    values.clear();
    paths.clear();
    for (const auto& operation : patch) {
        if (!operation.is_object() || operation.size() != 3) {
            return false;
        }
        // The members in key order: "op", "path", "value".
        const auto& members = *operation.get_ptr<const nlohmann::json::object_t*>();
        auto it = members.begin();
        const auto& op = *it++;
        const auto& path = *it++;
        const auto& value = *it;
        if (op.first != "op" || !op.second.is_string() || op.second.get_ref<const std::string&>() != "replace" ||
            path.first != "path" || !path.second.is_string() || value.first != "value") {
            return false;
        }
        paths.emplace_back(path.second.get_ref<const std::string&>());
        values.push_back(&value.second);
    }
    if (!std::equal(paths.begin(), paths.end(), state.paths.begin(), state.paths.end())) {
        state.paths.clear();
        state.members.clear();
        for (const auto path : paths) {
            auto* node = member_at(target, path);
            if (node == nullptr) {
                return false;
            }
            state.members.push_back(node);
        }
        state.channels.linked = false;
        // A path that begins another (or repeats it) depends on the order of the writes.
        std::vector<std::string_view> sorted(paths);
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t i = 1; i < sorted.size(); ++i) {
            if (sorted[i].starts_with(sorted[i - 1])) {
                state.members.clear();
                return false;
            }
        }
        state.paths.assign(paths.begin(), paths.end());
    }
    bool kept = true;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Copied, not moved: the patch is freed whole, by its producer.
        kept = assign(*state.members[i], *values[i]) && kept;
    }
    if (!kept) {
        state = {};
        return true;
    }
    if (!std::all_of(paths.begin(), paths.end(),
                     [](std::string_view path) { return path.starts_with("/channels/"); })) {
        // The channel list or the serial may have changed.
        state.values_ready = false;
    }
    mark_written(state.channels, state.paths);
    return true;
}

} // namespace

std::shared_ptr<entry> patched(std::shared_ptr<entry> stored, const nlohmann::json& patch) {
    nlohmann::json doc;
    std::unique_ptr<entry::in_place> kept;
    if (stored.use_count() == 1) {
        // Pairs with the release of the last reader's reference.
        std::atomic_thread_fence(std::memory_order_acquire);
        doc = stored->release();
        kept = std::move(stored->kept);
    } else {
        doc = stored->document();
    }
    if (!kept) {
        kept = std::make_unique<entry::in_place>();
    }
    if (!replace_in_place(doc, patch, *kept)) {
        doc = ostrel::common::json::apply_patch(doc, patch, false);
        *kept = {};
    }
    auto next = std::make_shared<entry>(stored->key, std::move(doc));
    next->kept = std::move(kept);
    return next;
}

void merge_patch(nlohmann::json& older, nlohmann::json&& newer) {
    auto replaced_path = [](const nlohmann::json& operation) -> const std::string* {
        if (!operation.is_object()) {
            return nullptr;
        }
        const auto op = operation.find("op");
        const auto path = operation.find("path");
        if (op == operation.end() || path == operation.end() || *op != "replace" || !path->is_string()) {
            return nullptr;
        }
        return &path->get_ref<const std::string&>();
    };
    std::vector<std::string_view> overwritten;
    for (const auto& operation : newer) {
        if (const auto* path = replaced_path(operation)) {
            overwritten.emplace_back(*path);
        }
    }
    std::sort(overwritten.begin(), overwritten.end());
    auto& list = *older.get_ptr<nlohmann::json::array_t*>();
    std::erase_if(list, [&](const nlohmann::json& operation) {
        const auto* path = replaced_path(operation);
        return path != nullptr && std::binary_search(overwritten.begin(), overwritten.end(), std::string_view(*path));
    });
    for (auto& operation : *newer.get_ptr<nlohmann::json::array_t*>()) {
        list.push_back(std::move(operation));
    }
}

} // namespace ostrel::gateway::vault
