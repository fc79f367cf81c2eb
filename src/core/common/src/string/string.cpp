/*
 * String helpers that work on ASCII, plus a few conversions: case changes, prefix and suffix
 * edits, splitting and joining, file-name pieces, UTF-16LE to UTF-8, UTF-8 sequence checks and a
 * double parser. None of them consult the locale, and bytes at or above 0x80 pass through case
 * changes untouched. utf8_sequence_length is what loggable uses to decide which high bytes to
 * copy.
 */
#include "ostrel/common/string.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "ostrel/common/log.hpp"

namespace ostrel::common::string {

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string to_lower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string to_upper(std::string text) {
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

bool is_alpha(const std::string& text, std::size_t pos) {
    if (pos >= text.size()) {
        return false;
    }
    const char c = text[pos];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// An empty string does not count as digits.
bool is_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An empty list counts as a match, so passing no parts lets any text through.
bool contains_any(const std::string& text, const std::vector<std::string>& parts) {
    return parts.empty() ||
           std::any_of(parts.begin(), parts.end(), [&](const std::string& part) { return contains(text, part); });
}

std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
    std::string result = text;
    // An empty pattern would match at every position and never advance, so the text is returned
    // unchanged.
    if (from.empty()) {
        return result;
    }
    std::size_t pos = 0;
    while (pos <= result.size()) {
        const auto found = result.find(from, pos);
        if (found == std::string::npos) {
            break;
        }
        result.replace(found, from.size(), to);
        // The search resumes after the inserted text, so a replacement containing the pattern is
        // not scanned again. Worked: replacing "a" by "aa" in "aa" gives "aaaa".
        pos = found + to.size();
    }
    return result;
}

std::string remove_suffix(const std::string& text, const std::string& suffix) {
    if (!suffix.empty() && ends_with(text, suffix)) {
        return text.substr(0, text.size() - suffix.size());
    }
    return text;
}

void remove_prefix(std::string& text, const std::string& part) {
    if (!part.empty() && starts_with(text, part)) {
        text.erase(0, part.size());
    }
}

void remove_suffix(std::string& text, const std::string& part) {
    if (!part.empty() && ends_with(text, part)) {
        text.erase(text.size() - part.size());
    }
}

// Keeps the text from the first match onward: "x=y=z" with "=" becomes "=y=z". No match leaves it
// unchanged.
void erase_before(std::string& text, const std::string& part) {
    const auto found = text.find(part);
    if (found != std::string::npos) {
        text.erase(0, found);
    }
}

namespace {

// Both separators count, so Windows-style paths split the same way.
std::string file_name(const std::string& path) {
    const auto sep = path.find_last_of("/\\");
    return sep == std::string::npos ? path : path.substr(sep + 1);
}

// A leading dot marks a hidden name, not an extension: ".profile" has none, and "a.tar.gz" gives
// ".gz".
std::string extension_of(const std::string& name) {
    if (name == "." || name == "..") {
        return {};
    }
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
        return {};
    }
    return name.substr(dot);
}

} // namespace

std::string remove_extension(const std::string& path, bool keep_directory) {
    const std::string name = file_name(path);
    const std::string extension = extension_of(name);
    // With keep_directory set, the extension is stripped from the full path. Worked: "d/a.txt"
    // gives "d/a" with it and "a" without it. A path ending in a separator has an empty name, so
    // with keep_directory it comes back unchanged.
    return keep_directory ? remove_suffix(path, extension) : remove_suffix(name, extension);
}

std::string stem(const char* path) {
    if (path == nullptr) {
        return {};
    }
    return remove_extension(file_name(path), true);
}

std::string remove_nul(std::string text) {
    remove_nul_in_place(text);
    return text;
}

void remove_nul_in_place(std::string& text) { text.erase(std::remove(text.begin(), text.end(), '\0'), text.end()); }

// Worked with "/" as the delimiter: "/a//b" gives [a, b] when empty pieces are dropped and ["",
// "a", "", "b"] when they are kept, and "a/" with keep_empty adds a final "". Empty text gives no
// pieces either way, and an empty delimiter returns the whole text as one piece.
std::vector<std::string> split(const std::string& text, const std::string& delimiter, bool keep_empty) {
    std::vector<std::string> pieces;
    if (text.empty()) {
        return pieces;
    }
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    std::size_t b = 0;
    while (text.size() >= delimiter.size() && text.size() - b >= delimiter.size()) {
        const auto found = text.find(delimiter, b);
        if (found == std::string::npos) {
            break;
        }
        if (found > b || keep_empty) {
            pieces.push_back(text.substr(b, found - b));
        }
        b = found + delimiter.size();
    }
    if (b < text.size() || keep_empty) {
        pieces.push_back(text.substr(b));
    }
    return pieces;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator, bool trailing) {
    return join(parts, separator, 0, trailing);
}

// Parts before start are skipped. A start at or past the end gives an empty string, even with
// trailing set.
std::string join(const std::vector<std::string>& parts, const std::string& separator, std::uint32_t start,
                 bool trailing) {
    std::string result;
    if (start >= parts.size()) {
        return result;
    }
    for (std::size_t i = start; i < parts.size(); ++i) {
        if (i > start) {
            result += separator;
        }
        result += parts[i];
    }
    if (trailing) {
        result += separator;
    }
    return result;
}

namespace {

// Encodes one code point in 1 to 4 bytes, chosen by its range. Worked: U+00E9 gives 0xC3 0xA9. The
// callers below pass values no higher than U+10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

constexpr std::uint32_t replacement_character = 0xFFFD;

bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

} // namespace

std::string utf16le_to_utf8(std::span<const std::uint8_t> data) {
    if (data.size() % 2 != 0) {
        OSTREL_ERROR("Invalid utf16le data. The size({}) must be even.", data.size());
        return {};
    }
    try {
        std::string out;
        out.reserve(data.size() / 2);
        const std::size_t count = data.size() / 2;
        auto unit_at = [&](std::size_t i) {
            // Little-endian: the first byte is the low half, so bytes 0x41 0x00 give U+0041.
            return static_cast<std::uint32_t>(data[2 * i]) | (static_cast<std::uint32_t>(data[2 * i + 1]) << 8);
        };
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t unit = unit_at(i);
            if (is_high_surrogate(unit)) {
                // A high surrogate with no low surrogate after it fails the whole conversion,
                // which returns an empty string rather than a partial one.
                if (i + 1 >= count || !is_low_surrogate(unit_at(i + 1))) {
                    OSTREL_WARN("Failed to convert UTF-16LE to UTF-8: {}", "bad conversion");
                    return {};
                }
                const std::uint32_t low = unit_at(++i);
                // Worked: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
            } else if (is_low_surrogate(unit)) {
                // A lone low surrogate has no UTF-8 form; keep the text valid.
                append_utf8(out, replacement_character);
            } else {
                append_utf8(out, unit);
            }
        }
        return out;
    } catch (...) {
        OSTREL_WARN("Unexpected exception during UTF-16LE to UTF-8 conversion");
        return {};
    }
}

// Returns the byte length of a well-formed UTF-8 sequence starting at i, or 0 if there is none; i
// must lie inside text. ASCII bytes, continuation bytes and the overlong leads 0xC0 and 0xC1 all
// give 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const auto lead = at(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
    } else {
        return 0;
    }
    // Only the second byte has a narrowed range. Worked: E0 A0 80 gives 3, while E0 80 80
    // (overlong) and ED A0 80 (a surrogate) give 0.
    if (i + length > text.size() || at(i + 1) < low || at(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

bool to_double(const std::string& text, double& out) {
    // Locale-independent (strtod follows the global locale, which GUI code may change).
    const char* p = text.data();
    const char* const end = text.data() + text.size();
    // Leading spaces and \t through \r are skipped. Trailing whitespace is not, so "1.5 " fails.
    while (p != end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) {
        ++p;
    }
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // from_chars accepts a leading minus of its own, so "+-1" or "--1" would otherwise parse.
    if (p == end || *p == '+' || *p == '-') {
        return false;
    }
    auto format = std::chars_format::general;
    // The hex format of from_chars takes no 0x prefix, so the prefix is stripped here. "0x" alone
    // is too short to take this branch and goes to general parsing, which stops after the 0 and
    // fails. Worked: "-0x1p3" gives -8.
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        format = std::chars_format::hex;
        p += 2;
        if (*p == '+' || *p == '-') {
            return false;
        }
    }
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(p, end, value, format);
    // All the remaining text must be consumed. An out-of-range value such as 1e400 reports an
    // error and leaves out untouched.
    if (ec != std::errc() || ptr != end) {
        return false;
    }
    out = negative ? -value : value;
    return true;
}

} // namespace ostrel::common::string
