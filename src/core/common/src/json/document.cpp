/*
 * Parses, reads, writes, patches and prunes JSON documents, turning library exceptions into a
 * logged false or an unchanged result. Text is parsed twice: a SAX pass that only counts nesting
 * and throws too_deep past max_depth, then the real parse. Failures are described by line and
 * column, or by the library's reason with its quoted text cut away, so none of the input reaches
 * the log. Writes serialise fully before the file is touched, and erase walks a pointer by hand so
 * that missing parents are skipped rather than created.
 */
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "ostrel/common/fs.hpp"
#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/common/string.hpp"

namespace ostrel::common::json {

using nlohmann::json;

namespace {

// Thrown from inside the SAX pass to abort it. parse and read_file catch it by type and log the
// depth limit.
struct too_deep {};

// Counts the nesting only. The library's parser with a callback (its way to
// limit depth) looks through a whole array for a discarded element after each
// object in it: a long array of objects would cost its length squared.
class depth_check final : public nlohmann::json_sax<json> {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    // The parse that follows reports it.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // depth counts the containers currently open. When depth is already at max_depth, the next
    // array or object throws, so max_depth levels pass and one more fails.
    bool open() {
        if (depth >= max_depth) {
            throw too_deep{};
        }
        ++depth;
        return true;
    }
    bool close() {
        --depth;
        return true;
    }
    int depth{0};
};

// Copying, comparing and writing a document recurse once per level: a
// deeper document is refused before it can exhaust a thread's stack.
json parse_strict(const std::string& text) {
    depth_check depth;
    // The result of this pass is ignored: a syntax error is left for json::parse below to throw,
    // with a byte position.
    json::sax_parse(text, &depth);
    return json::parse(text);
}

// Where and why a text failed to parse, without quoting any of it: the text
// may hold a secret, and its size is the writer's choice.
std::string parse_failure(const std::string& text, std::size_t byte) {
    const auto end = std::min(text.size(), byte > 0 ? byte - 1 : 0);
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format("syntax error at line {}, column {}", line, end - line_start + 1);
}

// Built once at static initialisation from max_depth, so every depth failure logs the same text.
const std::string too_deep_text = fmt::format("nesting deeper than {} levels", max_depth);

// The library's reason without the text it quotes (which may be a secret):
// "[json.exception.out_of_range.406] number overflow parsing".
std::string library_reason(const json::exception& e) {
    // Cutting at the first apostrophe drops the quoted input that the library appends, and the
    // spaces left before it are then trimmed.
    std::string reason = e.what();
    reason = reason.substr(0, reason.find('\''));
    while (!reason.empty() && reason.back() == ' ') {
        reason.pop_back();
    }
    return reason;
}

} // namespace

bool parse(const std::string& text, json& out, bool quiet) {
    try {
        // out is assigned only on success; on failure it keeps whatever it held before.
        out = parse_strict(text);
        return true;
    } catch (const json::parse_error& e) {
        if (!quiet) {
            OSTREL_WARN("failed to parse json from str of {} bytes: {}", text.size(), parse_failure(text, e.byte));
        }
    } catch (const too_deep&) {
        if (!quiet) {
            OSTREL_WARN("failed to parse json from str of {} bytes: {}", text.size(), too_deep_text);
        }
    } catch (const json::exception& e) {
        // A number out of range (1e400), say: the library says which.
        if (!quiet) {
            OSTREL_WARN("failed to parse json from str of {} bytes: {}", text.size(), library_reason(e));
        }
    } catch (...) {
        if (!quiet) {
            OSTREL_WARN("an unexpected exception was thrown");
        }
    }
    return false;
}

// mode sets how loud a failure is. 0 warns on every read failure. 1 warns only when the file
// exists, so a missing file stays silent. 2 logs nothing. text lives outside the try so that the
// parse_error handler can locate the failing byte in it.
bool read_file(const std::filesystem::path& path, json& out, int mode) {
    std::string text;
    try {
        if (!fs::read_file(path, text, mode)) {
            if (mode == 0) {
                OSTREL_WARN("unable to read json file");
            } else if (mode == 1) {
                std::error_code ec;
                // A status error also counts as absent here, so an unreadable folder keeps mode 1
                // silent.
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
            OSTREL_WARN("failed to parse json from file({}): {}", path.string(), parse_failure(text, e.byte));
        }
    } catch (const too_deep&) {
        if (mode != 2) {
            OSTREL_WARN("failed to parse json from file({}): {}", path.string(), too_deep_text);
        }
    } catch (const json::exception& e) {
        if (mode != 2) {
            OSTREL_WARN("failed to parse json from file({}): {}", path.string(), library_reason(e));
        }
    } catch (...) {
        if (mode != 2) {
            OSTREL_WARN("an unexpected exception was thrown");
        }
    }
    return false;
}

bool read_file(const std::string& path, json& out, int mode) {
    return read_file(std::filesystem::path(path), out, mode);
}

bool read_file(const char* path, json& out, int mode) {
    // A null pointer becomes an empty path instead of a path built from null.
    return read_file(std::filesystem::path(path ? path : ""), out, mode);
}

bool write_file(const std::filesystem::path& path, const json& document, bool quiet, fs::file_access access) {
    try {
        // Serialise completely before the file is touched.
        const std::string text = document.dump(4, ' ', false, json::error_handler_t::strict);
        const bool written = fs::write_file(path, text, false, quiet, access);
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

// Both convenience overloads leave access at its default.
bool write_file(const std::string& path, const json& document, bool quiet) {
    return write_file(std::filesystem::path(path), document, quiet);
}

bool write_file(const char* path, const json& document, bool quiet) {
    return write_file(std::filesystem::path(path ? path : ""), document, quiet);
}

// patch() builds its result in a copy and throws on the first failing operation, so target is not
// modified and no partial patch is returned. Every failure, including a patch that is not an
// array, returns target unchanged.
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
            // Empty pieces are dropped, so "/a//b" addresses /a/b, while "/" or "" yields nothing
            // and is reported. Worked: "/a/b/c" gives key "c" and parent pointer "/a/b". "/x"
            // leaves no pieces, so x is erased from target itself.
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
                // Looked up, never created: a missing parent has nothing to erase.
                const json::json_pointer pointer("/" + string::join(pieces, "/", false));
                if (!target.contains(pointer)) {
                    continue;
                }
                parent = &target.at(pointer);
            }
            // Arrays and scalars are left untouched, and erasing a key the object lacks does
            // nothing.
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

// ~ is escaped before /, otherwise the ~ in each new ~1 would become ~01. Worked: "a/b~" becomes
// "a~1b~0".
std::string escape_pointer_token(const std::string& token) {
    return string::replace_all(string::replace_all(token, "~", "~0"), "/", "~1");
}

} // namespace ostrel::common::json
