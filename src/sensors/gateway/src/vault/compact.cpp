/*
 * Writes JSON values as compact text into a caller's string, with no whitespace, giving the same
 * text as the library's dump with indent -1 and invalid UTF-8 replaced. append_compact walks
 * objects and arrays itself and writes numbers through to_chars. Strings go to append_string,
 * which copies a plain string straight between quotes and leaves any string that needs escaping or
 * replacement to the library. compact wraps append_compact for callers that want a fresh string.
 */
#include "ostrel/gateway/vault/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include <nlohmann/detail/conversions/to_chars.hpp>

#include "ostrel/common/string.hpp"

namespace ostrel::gateway::vault::json {

namespace {

// True for well-formed UTF-8 without the characters JSON escapes (controls,
// quote, backslash): such a text is written as it stands.
bool plain(std::string_view text) {
    std::size_t i = 0;
    const std::size_t size = text.size();
    while (i < size) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == '"' || c == '\\') {
                return false;
            }
            ++i;
            continue;
        }
        // A multi-byte character is stepped over whole. A length of zero, for a sequence
        // utf8_sequence_length does not accept, sends the text to the library's escaping path.
        const auto length = ostrel::common::string::utf8_sequence_length(text, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

// `value`, when given, is the JSON string that holds `text`, so an escaped text is dumped without
// first copying it into a new JSON value. Object keys pass null.
void append_string(std::string& out, const std::string& text, const nlohmann::json* value) {
    if (plain(text)) {
        out += '"';
        out += text;
        out += '"';
        return;
    }
    // Escapes and replacement characters as the library writes them.
    const auto escaped = value != nullptr
                             ? value->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                             : nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out += escaped;
}

template <typename Integer>
void append_integer(std::string& out, Integer number) {
    // 24 characters hold the longest 64-bit integer, which is 20 digits, or a minus sign and 19
    // digits.
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    out.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

} // namespace

void append_compact(std::string& out, const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::object: {
        out += '{';
        bool first = true;
        // Members come in the object container's own iteration order, the order dump also uses, so
        // both texts match byte for byte.
        for (const auto& [key, member] : *value.get_ptr<const nlohmann::json::object_t*>()) {
            if (!first) {
                out += ',';
            }
            first = false;
            append_string(out, key, nullptr);
            out += ':';
            append_compact(out, member);
        }
        out += '}';
        return;
    }
    case nlohmann::json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& element : *value.get_ptr<const nlohmann::json::array_t*>()) {
            if (!first) {
                out += ',';
            }
            first = false;
            append_compact(out, element);
        }
        out += ']';
        return;
    }
    case nlohmann::json::value_t::string: append_string(out, value.get_ref<const std::string&>(), &value); return;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case nlohmann::json::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
    case nlohmann::json::value_t::number_float: {
        const double number = value.get<double>();
        // NaN and infinities have no JSON form, so they are written as null, as dump writes them.
        if (!std::isfinite(number)) {
            out += "null";
            return;
        }
        std::array<char, 64> buffer{};
        // The library's own float formatter, so digits, exponent form and the ".0" on whole
        // numbers match dump: 5.0 is written as 5.0, not 5.
        char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
        out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
        return;
    }
    case nlohmann::json::value_t::null: out += "null"; return;
    // Remaining types such as binary and discarded values go through dump whole.
    default: out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); return;
    }
}

// Writes a bare string as a quoted JSON string, for text that is not held in a JSON value.
void append_compact(std::string& out, const std::string& text) { append_string(out, text, nullptr); }

std::string compact(const nlohmann::json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

} // namespace ostrel::gateway::vault::json
