#include "ostrel/gateway/mqtt/manager.hpp"

#include <ctime>
#include <fstream>
#include <system_error>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/common/recurrent_timer.hpp"
#include "ostrel/gateway/mqtt/client.hpp"

namespace ostrel::gateway::mqtt {

namespace {

namespace cj = ostrel::common::json;
namespace stdfs = std::filesystem;

constexpr int read_silent_when_missing = 1;
constexpr int read_report_all = 0;

nlohmann::json empty_clients_document() { return utils::make_clients_json({}); }

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// Owner read and write only: the clients file holds broker passwords.
void make_private(const stdfs::path& path, std::error_code& error) {
    stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::owner_write, stdfs::perm_options::replace, error);
}

} // namespace

manager::manager(asio::any_io_executor executor_, std::uint64_t max_number_drifts,
                 std::chrono::milliseconds min_interval, std::chrono::milliseconds update_interval,
                 const std::string& clients_file, std::int32_t qos_, bool retain_, client_settings defaults_)
    : executor(std::move(executor_)),
      clients_file_path(utils::clients_file_path(clients_file)),
      qos(qos_),
      retain(retain_),
      defaults(std::move(defaults_)),
      timer_settings{max_number_drifts, min_interval, update_interval} {}

manager::~manager() {
    // The harness stops the manager first; a started one cannot post its stop
    // work any more, so its clients go down with the map here.
    started = false;
}

bool manager::write_private(const nlohmann::json& document) const {
    // The file holds broker passwords: owner-only before the first byte goes
    // in; the atomic replacement keeps the mode.
    std::error_code error;
    if (!stdfs::exists(clients_file_path, error)) {
        std::ofstream create(clients_file_path);
    }
    make_private(clients_file_path, error);
    if (error) {
        OSTREL_WARN("unable to make mqtt clients file({}) private: {}", clients_file_path.string(), error.message());
        return false;
    }
    return cj::write_file(clients_file_path, document, false);
}

bool manager::keep_backup() const {
    std::error_code error;
    if (!stdfs::exists(clients_file_path, error)) {
        return true;
    }
    auto backup = clients_file_path;
    backup += "." + utc_stamp() + ".bak";
    for (int n = 1; stdfs::exists(backup, error); ++n) {
        backup = clients_file_path;
        backup += fmt::format(".{}-{}.bak", utc_stamp(), n);
    }
    stdfs::rename(clients_file_path, backup, error);
    if (error) {
        OSTREL_WARN("unable to keep mqtt clients file({}) as({}): {}", clients_file_path.string(), backup.string(),
                    error.message());
        return false;
    }
    make_private(backup, error);
    OSTREL_WARN("mqtt client file({}) kept as({})", clients_file_path.string(), backup.string());
    return true;
}

bool manager::init() {
    const auto path = clients_file_path.string();
    nlohmann::json document;
    if (!cj::read_file(clients_file_path, document, read_silent_when_missing)) {
        OSTREL_INFO("mqtt client file({}) is missing: creating with defaults", path);
        // An unreadable file still holds entries and credentials: set aside, never overwritten.
        if (!keep_backup() || !write_private(empty_clients_document())) {
            OSTREL_WARN("unable to create mqtt clients default file({})", path);
            return false;
        }
        if (!cj::read_file(clients_file_path, document, read_report_all)) {
            OSTREL_WARN("unable to read newly created mqtt clients files({})", path);
            return false;
        }
    }
    if (utils::validate_clients(document, defaults)) {
        // Files written before they were kept private become private now.
        std::error_code error;
        make_private(clients_file_path, error);
        return true;
    }
    OSTREL_INFO("mqtt client file({}) is invalid: restoring defaults", path);
    if (!keep_backup() || !write_private(empty_clients_document())) {
        OSTREL_WARN("unable to create mqtt clients default file({})", path);
        return false;
    }
    return true;
}

bool manager::start() {
    if (started) {
        OSTREL_WARN("mqtt manager is already started");
        return false;
    }
    if (!update_timer) {
        // Made here, where the callback can hold a weak reference: it must not keep the manager alive.
        update_timer = std::make_shared<common::recurrent_timer>(
            executor, "mqtt client update", timer_settings.max_number_drifts, timer_settings.min_interval,
            timer_settings.update_interval, false, [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->update_clients();
                }
            });
    }
    if (!update_timer->start()) {
        OSTREL_WARN("failed to start update timer");
        return false;
    }
    started = true;
    nlohmann::json document;
    if (!cj::read_file(clients_file_path, document, read_silent_when_missing)) {
        OSTREL_INFO("unable to read mqtt client file({})", clients_file_path.string());
        stop();
        return false;
    }
    if (!utils::validate_clients_strict(document)) {
        OSTREL_WARN("failed to add mqtt clients: invalid Json from configuration file");
        stop();
        return false;
    }
    if (!add_clients(document, false)) {
        OSTREL_WARN("failed to add mqtt clients from configuration file");
        stop();
        return false;
    }
    OSTREL_INFO("mqtt manager started");
    return true;
}

void manager::stop() {
    if (!started.exchange(false)) {
        return;
    }
    asio::post(executor, [self = shared_from_this()] {
        self->update_timer->stop();
        for (auto& [name, entry] : self->clients) {
            entry->stop();
        }
        self->clients.clear();
        OSTREL_INFO("mqtt manager clients update stopped");
    });
    OSTREL_INFO("mqtt manager stopped");
}

bool manager::validate_clients(const nlohmann::json& body, std::string* reason) const {
    if (!utils::validate_clients(body, defaults)) {
        OSTREL_WARN("invalid mqtt clients JSON format");
        if (reason != nullptr) {
            *reason = "invalid Json input";
        }
        return false;
    }
    // Checked here too, so that a bad entry is refused before anything changes.
    for (const auto& entry : utils::read_clients(body, defaults)) {
        if (!client::validate(entry.name, entry.host, static_cast<std::uint32_t>(entry.port), entry.username,
                              entry.password, reason)) {
            return false;
        }
    }
    return true;
}

bool manager::add_clients(const nlohmann::json& body, bool persist) {
    if (!utils::validate_clients(body, defaults)) {
        OSTREL_WARN("invalid mqtt clients JSON format");
        return false;
    }
    const auto entries = utils::read_clients(body, defaults);
    if (entries.empty()) {
        OSTREL_INFO("no mqtt clients found to add: skipping...");
        return true;
    }
    for (const auto& entry : entries) {
        OSTREL_INFO("initializing mqtt client: name({}) from Json configuration", entry.name);
        asio::post(executor, [self = shared_from_this(), entry, persist] { self->add_client_impl(entry, persist); });
    }
    return true;
}

void manager::remove_client(const std::string& name, bool persist) {
    asio::post(executor, [self = shared_from_this(), name, persist] { self->remove_client_impl(name, persist); });
}

void manager::publish(const std::string& topic, const std::string& payload) {
    asio::post(executor, [self = shared_from_this(), topic, payload] { self->publish_impl(topic, payload); });
}

void manager::publish(std::vector<handle::message> messages) {
    asio::post(executor, [self = shared_from_this(), messages = std::move(messages)] {
        for (const auto& next : messages) {
            self->publish_impl(next.topic, next.payload);
        }
    });
}

void manager::add_client_impl(const client_settings& settings, bool persist) {
    if (!started) {
        OSTREL_WARN("not started");
        return;
    }
    auto entry = std::make_shared<client>(settings.name, settings.host, static_cast<std::uint32_t>(settings.port),
                                          settings.ssl, settings.username, settings.password);
    // A client of the same name stays until its replacement is ready.
    if (!entry->init(executor, static_cast<mqtt::version>(settings.protocol_version), settings.clean_session,
                     std::chrono::seconds(settings.keep_alive), settings.reconnect_enable,
                     std::chrono::milliseconds(settings.min_delay), std::chrono::milliseconds(settings.max_delay), {},
                     {}, {})) {
        OSTREL_WARN("failed to init client name({})", settings.name);
        return;
    }
    if (const auto old = clients.find(settings.name); old != clients.end()) {
        old->second->stop();
        clients.erase(old);
        OSTREL_INFO("client name({}) replaced", settings.name);
    }
    clients.emplace(settings.name, std::move(entry));
    OSTREL_INFO("client name({}) added", settings.name);
    if (persist) {
        write_clients_file();
    }
}

void manager::remove_client_impl(const std::string& name, bool persist) {
    if (!started) {
        return;
    }
    const auto found = clients.find(name);
    if (found == clients.end()) {
        OSTREL_WARN("unable to remove client name({}): not found", name);
        return;
    }
    found->second->stop();
    clients.erase(found);
    OSTREL_INFO("client name({}) removed", name);
    if (persist) {
        write_clients_file();
    }
}

void manager::publish_impl(const std::string& topic, const std::string& payload) {
    if (!started) {
        return;
    }
    // Only values are replaced by later ones: they go first when a broker falls behind.
    const bool value = topic.starts_with("values/");
    for (const auto& [name, entry] : clients) {
        if (!entry->publish(fmt::format("{}/{}", name, topic), payload, qos, retain, value)) {
            OSTREL_TRACE("failed to publish for client name({})", name);
        }
    }
}

void manager::update_clients() {
    if (!started) {
        return;
    }
    for (const auto& [name, entry] : clients) {
        if (!entry->is_started() && !entry->start()) {
            OSTREL_DEBUG("failed to start client name({})", name);
        }
    }
}

void manager::write_clients_file() {
    if (write_private(utils::make_clients_json(clients))) {
        OSTREL_INFO("mqtt client file updated");
    } else {
        OSTREL_WARN("failed to write mqtt clients to file({})", clients_file_path.string());
    }
}

} // namespace ostrel::gateway::mqtt
