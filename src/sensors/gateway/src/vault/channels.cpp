/*
 * Keeps a compact JSON text of a device's "channels" object and rebuilds only the parts a patch
 * wrote. lay_out_channels splits the object into pieces, one per channel member, or one per
 * channel whose value is not a non-empty object. Each piece holds its fixed surrounding text and a
 * pointer to its value in the device JSON. mark_written flags the pieces that patch paths reach,
 * and channels_text re-serializes just those before joining all pieces.
 */
#include "channels.hpp"

#include <algorithm>
#include <utility>

#include "ostrel/gateway/vault/json.hpp"

namespace ostrel::gateway::vault {

bool lay_out_channels(channel_pieces& state, const nlohmann::json& device) {
    state.pieces.clear();
    state.linked = false;
    const auto channels = device.is_object() ? device.find("channels") : device.end();
    if (channels == device.end() || !channels->is_object()) {
        return state.ready = false;
    }
    bool first_channel = true;
    for (const auto& [name, channel] : *channels->get_ptr<const nlohmann::json::object_t*>()) {
        std::string head = first_channel ? "" : ",";
        first_channel = false;
        json::append_compact(head, name);
        head += ':';
        if (!channel.is_object() || channel.empty()) {
            // Pieces start stale, so the first channels_text serializes every value.
            state.pieces.push_back({std::move(head), &channel, name, nullptr, {}, {}, true});
            continue;
        }
        head += '{';
        for (const auto& [member, value] : *channel.get_ptr<const nlohmann::json::object_t*>()) {
            // For {"t":{"unit":"C","v":1}} the before texts are "t":{"unit": and ,"v":, and the
            // last piece's after closes the brace, so joining rebuilds the same object.
            std::string before = std::exchange(head, ",");
            json::append_compact(before, member);
            before += ':';
            state.pieces.push_back({std::move(before), &value, name, &member, {}, {}, true});
        }
        state.pieces.back().after = "}";
    }
    return state.ready = true;
}

namespace {

// Finds the pieces that the patch paths write.
void link_paths(channel_pieces& state, const std::vector<std::string>& paths) {
    state.touched.clear();
    for (std::string_view path : paths) {
        constexpr std::string_view prefix = "/channels/";
        if (path != "/channels" && !path.starts_with(prefix)) {
            continue;
        }
        // "/channels" leaves an empty path and touches every piece; "/channels/t" touches all of
        // channel t; "/channels/t/v/x" touches member v of t and any whole-channel piece of t.
        path.remove_prefix(std::min(path.size(), prefix.size()));
        const auto slash = path.find('/');
        const auto channel = path.substr(0, slash);
        const auto rest = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        const auto member = rest.substr(0, rest.find('/'));
        for (std::size_t i = 0; i < state.pieces.size(); ++i) {
            const auto& piece = state.pieces[i];
            if (path.empty() || (piece.channel == channel && (slash == std::string_view::npos ||
                                                              piece.member == nullptr || *piece.member == member))) {
                state.touched.push_back(i);
            }
        }
    }
    state.linked = true;
}

} // namespace

void mark_written(channel_pieces& state, const std::vector<std::string>& paths) {
    if (!state.ready) {
        return;
    }
    // Paths are linked only on the first call after a layout; later calls reuse those indexes
    // whatever paths they pass.
    if (!state.linked) {
        link_paths(state, paths);
    }
    for (const auto index : state.touched) {
        state.pieces[index].stale = true;
    }
}

std::string_view channels_text(channel_pieces& state) {
    // The returned view points into a per-thread buffer and holds only until the next call on the
    // same thread; with no layout it reads {}.
    static thread_local std::string text;
    text.assign(1, '{');
    for (auto& piece : state.pieces) {
        if (piece.stale) {
            piece.text.clear();
            json::append_compact(piece.text, *piece.value);
            piece.stale = false;
        }
        text += piece.before;
        text += piece.text;
        text += piece.after;
    }
    text += '}';
    return text;
}

} // namespace ostrel::gateway::vault
