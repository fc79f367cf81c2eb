#pragma once

// Byte-wise text helpers. Only utf16le_to_utf8 and utf8_sequence_length know
// about character sets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::common::string {

bool starts_with(const std::string& text, const std::string& prefix);
bool ends_with(const std::string& text, const std::string& suffix);

// ASCII letters only; bytes 0x80 and above are left alone.
std::string to_lower(std::string text);
std::string to_upper(std::string text);

// True when pos lies inside text and the byte there is an ASCII letter.
bool is_alpha(const std::string& text, std::size_t pos);
// Non-empty and only '0'..'9'.
bool is_digits(const std::string& text);

// True when part is empty or occurs in text.
bool contains(const std::string& text, const std::string& part);
// True when parts is empty or one of them occurs in text.
bool contains_any(const std::string& text, const std::vector<std::string>& parts);

// Left-to-right, non-overlapping; inserted text is not rescanned. Empty from: unchanged.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to);

// Returns text without suffix when it ends with a non-empty suffix, else text.
std::string remove_suffix(const std::string& text, const std::string& suffix);
// In-place forms: drop one leading (trailing) occurrence of part.
void remove_prefix(std::string& text, const std::string& part);
void remove_suffix(std::string& text, const std::string& part);
// In place: drop everything before the first occurrence of part (unchanged when absent).
void erase_before(std::string& text, const std::string& part);

// Removes the extension of the file name; keep_directory keeps the leading folders.
std::string remove_extension(const std::string& path, bool keep_directory);
// File name of path without its extension.
std::string stem(const char* path);

std::string remove_nul(std::string text);
void remove_nul_in_place(std::string& text);

// Empty text gives []; empty delimiter gives [text].
std::vector<std::string> split(const std::string& text, const std::string& delimiter, bool keep_empty);

std::string join(const std::vector<std::string>& parts, const std::string& separator, bool trailing);
std::string join(const std::vector<std::string>& parts, const std::string& separator, std::uint32_t start,
                 bool trailing);

// UTF-16LE bytes to UTF-8. An odd size, or a high surrogate without its low
// surrogate, gives an empty text and a log line; a lone low surrogate becomes U+FFFD.
std::string utf16le_to_utf8(std::span<const std::uint8_t> data);

// Length (2 to 4) of the well-formed UTF-8 sequence of a character beyond
// ASCII starting at text[i] (no overlong form, surrogate or code point past
// U+10FFFF), or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// strtod in the C locale; true only when the whole text is a number within double range.
bool to_double(const std::string& text, double& out);

} // namespace ostrel::common::string
