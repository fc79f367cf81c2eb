#pragma once

// JSON utilities that never let a library exception reach the caller.
// Paths are JSON pointers (RFC 6901). The quiet flag / read mode only
// suppresses this module's own warnings; it never changes a result.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "ostrel/common/fs.hpp"
#include "ostrel/common/log.hpp"

namespace ostrel::common::json {

// ---- documents and files -------------------------------------------------

// Deepest nesting of arrays and objects that parse and read_file accept.
inline constexpr int max_depth = 128;

// Whole text must be one JSON value, no comments, nested at most max_depth
// levels. out is changed only on success; a failure is logged by position,
// never quoting the text.
bool parse(const std::string& text, nlohmann::json& out, bool quiet);

// read mode as in fs::read_file: 0 all failures, 1 silent when missing, 2 silent.
bool read_file(const std::filesystem::path& path, nlohmann::json& out, int mode);
bool read_file(const std::string& path, nlohmann::json& out, int mode);
bool read_file(const char* path, nlohmann::json& out, int mode);

// Indent 4, members by name, UTF-8 as is, no BOM, no final line break.
// Serialises fully before the file is touched; written as fs::write_file does.
bool write_file(const std::filesystem::path& path, const nlohmann::json& document, bool quiet,
                fs::file_access access = fs::file_access::keep);
bool write_file(const std::string& path, const nlohmann::json& document, bool quiet);
bool write_file(const char* path, const nlohmann::json& document, bool quiet);

// RFC 6902, applied whole or not at all; target itself is never changed.
nlohmann::json apply_patch(const nlohmann::json& target, const nlohmann::json& patch, bool quiet);

// Removes the member each path names from its parent object; a path whose
// parent does not exist changes nothing.
void erase(nlohmann::json& target, const std::vector<std::string>& paths, bool quiet);

// "~" -> "~0", then "/" -> "~1".
std::string escape_pointer_token(const std::string& token);

// ---- structure checks ----------------------------------------------------

// Every path resolves (an empty list is true).
bool contains(const nlohmann::json& document, const std::vector<std::string>& paths);

// Every path holds a value of the type; a missing path passes only with optional.
bool is_boolean(const nlohmann::json& document, const std::vector<std::string>& paths, bool optional);
bool is_array(const nlohmann::json& document, const std::vector<std::string>& paths, bool optional);
bool is_string(const nlohmann::json& document, const std::vector<std::string>& paths, bool optional);
bool is_number(const nlohmann::json& document, const std::vector<std::string>& paths, bool optional);
bool is_null(const nlohmann::json& document, const std::vector<std::string>& paths, bool optional);
bool is_object(const nlohmann::json& document, const std::vector<std::string>& paths, bool optional);

// Every path holds an array whose elements are all strings.
bool is_string_array(const nlohmann::json& document, const std::vector<std::string>& paths);

// Tests every path of every list (no early stop); warns per failing path unless quiet.
bool is_matching(const nlohmann::json& document, const std::vector<std::string>& boolean_paths,
                 const std::vector<std::string>& string_paths, const std::vector<std::string>& number_paths,
                 const std::vector<std::string>& object_paths, const std::vector<std::string>& array_paths,
                 const std::vector<std::string>& null_paths, bool optional, bool quiet);

// ---- typed getters: the value at path, or the default when missing / mistyped ----

bool get_bool(const nlohmann::json& document, const std::string& path, bool default_value);
std::string get_string(const nlohmann::json& document, const std::string& path, const std::string& default_value);
std::vector<std::string> get_string_array(const nlohmann::json& document, const std::string& path,
                                          const std::vector<std::string>& default_value);
nlohmann::json get_array(const nlohmann::json& document, const std::string& path, const nlohmann::json& default_value);
nlohmann::json get_object(const nlohmann::json& document, const std::string& path, const nlohmann::json& default_value);

namespace detail {

// Integers keep their low bits (two's complement); floats are cut toward zero
// and clamped to the range of T; NaN gives the default.
template <typename T>
T convert_number(const nlohmann::json& value, T default_value) {
    if constexpr (std::is_floating_point_v<T>) {
        if (value.is_number_integer() && !value.is_number_unsigned()) {
            return static_cast<T>(value.get<std::int64_t>());
        }
        if (value.is_number_unsigned()) {
            return static_cast<T>(value.get<std::uint64_t>());
        }
        return static_cast<T>(value.get<double>());
    } else {
        if (value.is_number_unsigned()) {
            return static_cast<T>(value.get<std::uint64_t>());
        }
        if (value.is_number_integer()) {
            return static_cast<T>(value.get<std::int64_t>());
        }
        const double d = std::trunc(value.get<double>());
        if (std::isnan(d)) {
            return default_value;
        }
        if (d <= static_cast<double>(std::numeric_limits<T>::lowest())) {
            return std::numeric_limits<T>::lowest();
        }
        // max() of 64-bit types rounds up to 2^63 / 2^64 as a double, hence >=.
        if (d >= static_cast<double>(std::numeric_limits<T>::max())) {
            return std::numeric_limits<T>::max();
        }
        return static_cast<T>(d);
    }
}

} // namespace detail

template <typename T>
T get_number(const nlohmann::json& document, const std::string& path, T default_value) {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "get_number needs a number type");
    if (!is_number(document, {path}, false)) {
        return default_value;
    }
    try {
        return detail::convert_number<T>(document.at(nlohmann::json::json_pointer(path)), default_value);
    } catch (const nlohmann::json::parse_error& e) {
        OSTREL_WARN("failed to parse json_pointer with error: ({})", e.what());
    } catch (...) {
        OSTREL_WARN("an unexpected exception was thrown");
    }
    return default_value;
}

} // namespace ostrel::common::json
