/*
 * Answers type questions about values inside a JSON document, addressed by JSON pointer strings,
 * and reads those values with a fallback. Every check goes through check_paths, which walks a list
 * of pointers and applies one predicate to each. The getters first run the matching check on a
 * single path and only then convert. So a missing, mistyped or malformed path yields the caller's
 * default instead of an exception. is_matching layers per-type lists of paths on top of the
 * checks, and the string-array helpers build on is_array and get_array.
 */
#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"

namespace ostrel::common::json {

using nlohmann::json;

namespace {

// Returns true only when every path passes, and an empty list passes trivially. Each path is first
// turned into a pointer, so text without a leading slash, such as "a/b", throws parse_error; that
// is logged and fails the whole call. With optional set, an absent path is skipped, but a path
// that is present with the wrong type still fails.
template <typename Accepts>
bool check_paths(const json& document, const std::vector<std::string>& paths, bool optional, Accepts accepts) {
    try {
        for (const auto& path : paths) {
            const json::json_pointer pointer(path);
            if (!document.contains(pointer)) {
                if (optional) {
                    continue;
                }
                return false;
            }
            if (!accepts(document.at(pointer))) {
                return false;
            }
        }
        return true;
    } catch (const json::parse_error& e) {
        OSTREL_WARN("failed to parse json_pointer with error: ({})", e.what());
    } catch (...) {
        OSTREL_WARN("an unexpected exception was thrown");
    }
    return false;
}

// The check runs with optional false, so an absent path returns default_value rather than being
// skipped. The type is confirmed before get<T> runs, and the catch blocks still turn any throw
// into the default.
template <typename T, typename Check>
T get_checked(const json& document, const std::string& path, const T& default_value, Check check) {
    if (!check(document, {path}, false)) {
        return default_value;
    }
    try {
        return document.at(json::json_pointer(path)).get<T>();
    } catch (const json::parse_error& e) {
        OSTREL_WARN("failed to parse json_pointer with error: ({})", e.what());
    } catch (...) {
        OSTREL_WARN("an unexpected exception was thrown");
    }
    return default_value;
}

} // namespace

bool contains(const json& document, const std::vector<std::string>& paths) {
    return check_paths(document, paths, false, [](const json&) { return true; });
}

bool is_boolean(const json& document, const std::vector<std::string>& paths, bool optional) {
    return check_paths(document, paths, optional, [](const json& v) { return v.is_boolean(); });
}

bool is_array(const json& document, const std::vector<std::string>& paths, bool optional) {
    return check_paths(document, paths, optional, [](const json& v) { return v.is_array(); });
}

bool is_string(const json& document, const std::vector<std::string>& paths, bool optional) {
    return check_paths(document, paths, optional, [](const json& v) { return v.is_string(); });
}

bool is_number(const json& document, const std::vector<std::string>& paths, bool optional) {
    return check_paths(document, paths, optional, [](const json& v) { return v.is_number(); });
}

bool is_null(const json& document, const std::vector<std::string>& paths, bool optional) {
    return check_paths(document, paths, optional, [](const json& v) { return v.is_null(); });
}

bool is_object(const json& document, const std::vector<std::string>& paths, bool optional) {
    return check_paths(document, paths, optional, [](const json& v) { return v.is_object(); });
}

// Passes when every path is an array whose elements are all strings. An empty array passes, and so
// does an empty path list. Any absent path fails, since the array check is not optional.
bool is_string_array(const json& document, const std::vector<std::string>& paths) {
    if (!is_array(document, paths, false)) {
        return false;
    }
    for (const auto& path : paths) {
        // get_array returns a copy; its default is not reached here because the array check above
        // already succeeded for this path.
        const json array = get_array(document, path, json::array());
        for (const auto& element : array) {
            if (!element.is_string()) {
                return false;
            }
        }
    }
    return true;
}

// optional applies to every list alike. quiet only silences the warnings: a failing path still
// turns the result false.
bool is_matching(const json& document, const std::vector<std::string>& boolean_paths,
                 const std::vector<std::string>& string_paths, const std::vector<std::string>& number_paths,
                 const std::vector<std::string>& object_paths, const std::vector<std::string>& array_paths,
                 const std::vector<std::string>& null_paths, bool optional, bool quiet) {
    using check_fn = bool (*)(const json&, const std::vector<std::string>&, bool);
    bool result = true;
    // Every path is tested: each failure is reported, not just the first.
    auto test = [&](const std::vector<std::string>& paths, check_fn check, auto warn) {
        for (const auto& path : paths) {
            // Each path is checked on its own, so one failing path does not hide the others in the
            // same list.
            if (!check(document, {path}, optional)) {
                result = false;
                if (!quiet) {
                    warn(path);
                }
            }
        }
    };
    test(boolean_paths, is_boolean,
         [](const std::string& p) { OSTREL_WARN("is_matching: path '{}' failed boolean check", p); });
    test(string_paths, is_string,
         [](const std::string& p) { OSTREL_WARN("is_matching: path '{}' failed string check", p); });
    test(number_paths, is_number,
         [](const std::string& p) { OSTREL_WARN("is_matching: path '{}' failed number check", p); });
    test(object_paths, is_object,
         [](const std::string& p) { OSTREL_WARN("is_matching: path '{}' failed object check", p); });
    test(array_paths, is_array,
         [](const std::string& p) { OSTREL_WARN("is_matching: path '{}' failed array check", p); });
    test(null_paths, is_null, [](const std::string& p) { OSTREL_WARN("is_matching: path '{}' failed null check", p); });
    return result;
}

bool get_bool(const json& document, const std::string& path, bool default_value) {
    return get_checked<bool>(document, path, default_value, is_boolean);
}

std::string get_string(const json& document, const std::string& path, const std::string& default_value) {
    return get_checked<std::string>(document, path, default_value, is_string);
}

// The element check runs first, so each get<std::string> below reads a value already known to be a
// string. A single non-string element returns the whole default, not a partial list.
std::vector<std::string> get_string_array(const json& document, const std::string& path,
                                          const std::vector<std::string>& default_value) {
    if (!is_string_array(document, {path})) {
        return default_value;
    }
    std::vector<std::string> result;
    for (const auto& element : get_array(document, path, json::array())) {
        result.push_back(element.get<std::string>());
    }
    return result;
}

// Returns a copy of the array, or default_value when the path is absent, is not an array, or is a
// malformed pointer.
json get_array(const json& document, const std::string& path, const json& default_value) {
    return get_checked<json>(document, path, default_value, is_array);
}

json get_object(const json& document, const std::string& path, const json& default_value) {
    return get_checked<json>(document, path, default_value, is_object);
}

} // namespace ostrel::common::json
