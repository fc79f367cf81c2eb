#pragma once

// The vault's patch engine: applies a device's update patches to its stored
// documents, in place where it can, and merges waiting patch lists. Runs on
// the vault's own thread, but for merge_patch, which runs under the vault's
// backlog lock on the producer's thread.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "channels.hpp"
#include "ostrel/gateway/mqtt/messages.hpp"
#include "ostrel/gateway/vault/manager.hpp"

namespace ostrel::gateway::vault {

struct entry::in_place {
    // The paths of the last patch applied in place and the members they
    // name: a device sends patches of the same paths every time, so that the
    // next one is resolved by comparing its paths instead of searching.
    std::vector<std::string> paths;
    std::vector<nlohmann::json*> members;
    // The MQTT values message of the document, when laid out.
    bool values_ready{false};
    ostrel::gateway::mqtt::utils::values_layout values;
    // The compact text of the document's "channels" object, when laid out.
    channel_pieces channels;
};

// The stored document patched: in place while no reader holds it, else a
// patched copy. Whatever the patch cannot do is done the general
// whole-or-nothing way, with its warnings.
std::shared_ptr<entry> patched(std::shared_ptr<entry> stored, const nlohmann::json& patch);

// A patch list merged into an older waiting one: the older operations that a
// newer "replace" of the same path overwrites are dropped, so a device's
// merged update never outgrows its set of paths. Both are arrays.
void merge_patch(nlohmann::json& older, nlohmann::json&& newer);

} // namespace ostrel::gateway::vault
