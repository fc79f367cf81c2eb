#include <system_error>

#include "ostrel/common/fs.hpp"
#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/common/string.hpp"

namespace ostrel::common::json {

using nlohmann::json;

namespace {

json parse_strict(const std::string& text) { return json::parse(text, nullptr, true, false); }

} // namespace

bool parse(const std::string& text, json& out, bool quiet) {
    try {
        out = parse_strict(text);
        return true;
    } catch (const json::parse_error& e) {
        if (!quiet) {
            OSTREL_WARN("failed to parse json from str({}) with error: ({})", text, e.what());
        }
    } catch (...) {
        if (!quiet) {
            OSTREL_WARN("an unexpected exception was thrown");
        }
    }
    return false;
}

bool read_file(const std::filesystem::path& path, json& out, int mode) {
    try {
        std::string text;
        if (!fs::read_file(path, text, mode)) {
            if (mode == 0) {
                OSTREL_WARN("unable to read json file");
            } else if (mode == 1) {
                std::error_code ec;
                if (std::filesystem::exists(std::filesystem::status(path, ec)) && !ec) {
                    OSTREL_WARN("unable to read json file");
                }
            }
            return false;
        }
        out = parse_strict(text);
        return true;
    } catch (const json::parse_error& e) {
        if (mode != 2) {
            OSTREL_WARN("failed to parse json from file({}) with error: ({})", path.string(), e.what());
        }
    } catch (...) {
        if (mode != 2) {
            OSTREL_WARN("an unexpected exception was thrown");
        }
    }
    return false;
}

bool read_file(const std::string& path, json& out, int mode) { return read_file(std::filesystem::path(path), out, mode); }

bool read_file(const char* path, json& out, int mode) {
    return read_file(std::filesystem::path(path ? path : ""), out, mode);
}

bool write_file(const std::filesystem::path& path, const json& document, bool quiet) {
    try {
        // Serialise completely before the file is touched.
        const std::string text = document.dump(4, ' ', false, json::error_handler_t::strict);
        const bool written = fs::write_file(path, text, false, quiet);
        if (!written && !quiet) {
            OSTREL_WARN("json file({}) was not written", path.string());
        }
        return written;
    } catch (const json::type_error& e) {
        if (!quiet) {
            OSTREL_WARN("failed to write json to file({}) with error: ({})", path.string(), e.what());
        }
    } catch (...) {
        if (!quiet) {
            OSTREL_WARN("an unexpected exception was thrown");
        }
    }
    return false;
}

bool write_file(const std::string& path, const json& document, bool quiet) {
    return write_file(std::filesystem::path(path), document, quiet);
}

bool write_file(const char* path, const json& document, bool quiet) {
    return write_file(std::filesystem::path(path ? path : ""), document, quiet);
}

json apply_patch(const json& target, const json& patch, bool quiet) {
    if (!patch.is_array()) {
        if (!quiet) {
            OSTREL_WARN("patch must be an array");
        }
        return target;
    }
    try {
        return target.patch(patch);
    } catch (const json::parse_error& e) {
        if (!quiet) {
            OSTREL_WARN("failed to apply json patch with parse error: ({})", e.what());
        }
    } catch (const json::out_of_range& e) {
        if (!quiet) {
            OSTREL_WARN("failed to apply json patch with out of range error: ({})", e.what());
        }
    } catch (...) {
        if (!quiet) {
            OSTREL_WARN("an unexpected exception was thrown while applying json patch");
        }
    }
    return target;
}

void erase(json& target, const std::vector<std::string>& paths, bool quiet) {
    for (const auto& path : paths) {
        try {
            auto pieces = string::split(path, "/", false);
            if (pieces.empty()) {
                if (!quiet) {
                    OSTREL_WARN("invalid json pointer for erase: ({})", path);
                }
                continue;
            }
            // The key is used as written: "~0" and "~1" are not decoded.
            const std::string key = pieces.back();
            pieces.pop_back();
            json* parent = &target;
            if (!pieces.empty()) {
                parent = &target[json::json_pointer("/" + string::join(pieces, "/", false))];
            }
            if (parent->is_object()) {
                parent->erase(key);
            } else if (!quiet) {
                OSTREL_WARN("target is not an object, cannot erase key: ({})", path);
            }
        } catch (const json::parse_error& e) {
            if (!quiet) {
                OSTREL_WARN("failed to parse json_pointer with error: ({})", e.what());
            }
        } catch (const json::type_error& e) {
            if (!quiet) {
                OSTREL_WARN("failed to erase key with type error: ({})", e.what());
            }
        } catch (...) {
            if (!quiet) {
                OSTREL_WARN("an unexpected exception was thrown while erasing path");
            }
        }
    }
}

std::string escape_pointer_token(const std::string& token) {
    return string::replace_all(string::replace_all(token, "~", "~0"), "/", "~1");
}

} // namespace ostrel::common::json
