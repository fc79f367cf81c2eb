#pragma once

// The compact text of a stored device document's "channels" object, kept in
// pieces so that an update writes again only the members its patch paths
// touch. Used by the vault on its own thread only, with the document it was
// laid out from, which must not move or change shape while laid out.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::gateway::vault {

struct channel_pieces {
    // One per member of a channel (one per channel that is no object with members).
    struct piece {
        std::string before; // separators and names
        const nlohmann::json* value;
        std::string_view channel;
        const std::string* member; // null: the piece is the whole channel
        std::string text;          // compact text of the value, unless stale
        std::string after;         // "}" after the last member of a channel
        bool stale{true};
    };
    bool ready{false};
    std::vector<piece> pieces;
    // The pieces that the patch paths last given to mark_written() write, once linked.
    bool linked{false};
    std::vector<std::size_t> touched;
};

// Lays out the pieces of the document's "channels" object; false when it has none.
bool lay_out_channels(channel_pieces& state, const nlohmann::json& device);

// Marks stale the pieces that a patch of `paths` wrote. The paths are linked
// to their pieces on first use and again after `linked` was cleared, which the
// caller does whenever the paths differ from the last ones.
void mark_written(channel_pieces& state, const std::vector<std::string>& paths);

// The compact text of the "channels" object, pieces that went stale written
// anew. Valid until the next call on the same thread.
std::string_view channels_text(channel_pieces& state);

} // namespace ostrel::gateway::vault
