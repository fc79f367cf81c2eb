#pragma once

// The configuration file of a program: created with the record's defaults
// when missing, read into the record, and rewritten from the record whenever
// the two differ. Loading never fails: on any failure the record keeps its
// defaults and is marked loaded.
//
// The record type T offers load(const nlohmann::json&), skip_load() and
// to_json(); when it also offers to_log_json(), that form (secrets masked) is
// the one written to the log.

#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "ostrel/common/config.hpp"
#include "ostrel/common/fs.hpp"
#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/platform/file.hpp"

namespace ostrel::common {

// The data folder and the configuration file: the service user's alone.
inline constexpr unsigned private_folder_mode = 0700;
inline constexpr unsigned private_file_mode = 0600;

namespace detail {

template <typename T>
std::string config_log_text(const T& config) {
    nlohmann::json document;
    if constexpr (requires { config.to_log_json(); }) {
        document = config.to_log_json();
    } else {
        document = config.to_json();
    }
    return document.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The rewrite would lose something the user wrote: a key the record does not
// know, a value it replaced, a root that is no object.
inline bool drops_anything(const nlohmann::json& written, const nlohmann::json& rewrite) {
    for (const auto& operation : nlohmann::json::diff(written, rewrite)) {
        if (operation.value("op", "") != "add") {
            return true;
        }
    }
    return false;
}

} // namespace detail

// What the file should hold once `config` has loaded `document`: the record's
// JSON form, with every value the record refused as the user wrote it.
template <typename T>
nlohmann::json config_rewrite(const T& config, const nlohmann::json& document) {
    auto active = config.to_json();
    if constexpr (requires { config.refused_values; }) {
        for (const auto& pointer : config.refused_values) {
            const nlohmann::json::json_pointer at(pointer);
            active[at] = document.at(at);
        }
    }
    return active;
}

template <typename T>
bool use_default_config(T& config, const std::string& reason) {
    OSTREL_WARN("{}: using default values", reason);
    config.skip_load();
    OSTREL_INFO("loaded config json: {}", verbatim{detail::config_log_text(config)});
    OSTREL_INFO("---------------------");
    return true;
}

template <typename T>
bool load_config(const std::filesystem::path& folder, const std::string& name, bool create_if_missing, T& config) {
    OSTREL_INFO("---------------------");
    OSTREL_INFO("default config: {}", verbatim{detail::config_log_text(config)});

    // The file holds the default broker password: folder and file are the
    // service user's alone, also when an older version made them readable.
    std::error_code error;
    if (!platform::create_private_folder(folder, error)) {
        return use_default_config(config, "failed to create folder(" + folder.string() + ")");
    }
    if (!platform::limit_permissions(folder, private_folder_mode, error)) {
        OSTREL_WARN("unable to make folder({}) private: {}", folder.string(), error.message());
    }

    const auto path = config_file_path(folder, name);
    auto backup = path;
    backup += ".bak";
    fs::remove_stray_temporaries(path);
    fs::remove_stray_temporaries(backup);
    const auto file_status = std::filesystem::status(path, error);
    if (error || !std::filesystem::exists(file_status)) {
        if (!create_if_missing) {
            return use_default_config(config, "config file(" + path.string() + ") not found");
        }
        OSTREL_INFO("config file not found: creating config file({}) with default values", path.string());
        if (!json::write_file(path, config.to_json(), false, fs::file_access::owner_only)) {
            return use_default_config(config, "unable to create default config file(" + path.string() + ")");
        }
    }

    nlohmann::json document;
    if (!json::read_file(path, document, 0)) {
        return use_default_config(config, "unable to read config file(" + path.string() + ")");
    }
    if (!platform::limit_permissions(path, private_file_mode, error)) {
        OSTREL_WARN("unable to make config file({}) private: {}", path.string(), error.message());
    }
    config.load(document);

    const auto active = config_rewrite(config, document);
    if (active != document) {
        OSTREL_INFO("active config has more values than the one saved: updating to the latest");
        bool kept = true;
        if (detail::drops_anything(document, active)) {
            // Through the same atomic path as the file itself: never a half-written copy.
            std::string written;
            kept = fs::read_file(path, written, 0) &&
                   fs::write_file(backup, written, false, false, fs::file_access::owner_only);
            if (kept) {
                OSTREL_WARN("the config file has keys or values the service does not use: kept as({})",
                            backup.string());
            } else {
                OSTREL_WARN("unable to keep the config file as({}): not rewriting it", backup.string());
            }
        }
        if (kept) {
            json::write_file(path, active, false, fs::file_access::owner_only);
        }
    }
    OSTREL_INFO("=====================");
    OSTREL_INFO("loaded config file: {}", path.string());
    OSTREL_INFO("loaded config json: {}", verbatim{detail::config_log_text(config)});
    OSTREL_INFO("---------------------");
    return true;
}

} // namespace ostrel::common
