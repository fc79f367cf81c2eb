#include "ostrel/gateway/vault/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include <nlohmann/detail/conversions/to_chars.hpp>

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
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            low = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
            high = c == 0xED ? 0x9F : 0xBF; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            low = c == 0xF0 ? 0x90 : 0x80;
            high = c == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
        } else {
            return false;
        }
        if (size - i < length) {
            return false;
        }
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < low || second > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < 0x80 || next > 0xBF) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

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
        if (!std::isfinite(number)) {
            out += "null";
            return;
        }
        std::array<char, 64> buffer{};
        char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
        out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
        return;
    }
    case nlohmann::json::value_t::null: out += "null"; return;
    default: out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); return;
    }
}

void append_compact(std::string& out, const std::string& text) { append_string(out, text, nullptr); }

std::string compact(const nlohmann::json& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

} // namespace ostrel::gateway::vault::json
