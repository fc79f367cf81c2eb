/*
 * Keeps a set of named MQTT clients in step with a JSON clients file and fans published messages
 * out to all of them. init prepares the file before start: it sets aside unreadable or invalid
 * files, writes an empty document, or trims to max_clients. start builds a recurrent timer, whose
 * ticks start clients not yet running, and queues the clients read from the file. Adds, removes,
 * publishes, timer updates and the stop teardown reach the clients map as work posted to the
 * executor. The lifecycle mutex and the started flag decide whether a change is still accepted;
 * the *_and_save calls block until the executor has run it.
 */
#include "ostrel/gateway/mqtt/manager.hpp"

#include <ctime>
#include <system_error>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "ostrel/common/fs.hpp"
#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/common/recurrent_timer.hpp"
#include "ostrel/gateway/mqtt/client.hpp"
#include "ostrel/platform/file.hpp"

namespace ostrel::gateway::mqtt {

namespace {

namespace cj = ostrel::common::json;
namespace stdfs = std::filesystem;

// Third argument of cj::read_file: the first is used where the file may be absent, the second
// right after the file was just written, when any failure is worth reporting.
constexpr int read_silent_when_missing = 1;
constexpr int read_report_all = 0;

// Built by the same utils::make_clients_json that write_clients_file uses, so an empty file has
// the same shape as a saved one.
nlohmann::json empty_clients_document() { return utils::make_clients_json({}); }

// Stamp of digits for the date, a T, digits for the time, then Z (16 characters, so 32 bytes is
// enough). Second resolution means two backups within one second share a stamp, which keep_backup
// resolves with a counter.
std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

// Owner read and write only: the clients file holds broker passwords.
constexpr unsigned private_file_mode = 0600;

// Without a copy: a request may name thousands.
std::size_t entry_count(const nlohmann::json& document) {
    // Any shape other than an object holding an mqtt object with a clients object counts as 0, so
    // the limit check passes and the later validation decides. Example:
    // {"mqtt":{"clients":{"a":{},"b":{}}}} gives 2.
    if (!document.is_object()) {
        return 0;
    }
    const auto mqtt = document.find("mqtt");
    if (mqtt == document.end() || !mqtt->is_object()) {
        return 0;
    }
    const auto clients = mqtt->find("clients");
    return clients != mqtt->end() && clients->is_object() ? clients->size() : 0;
}

// Blocks the caller until the executor has run the change; an empty optional means the manager
// refused it because it was not started.
change_result wait_for(std::optional<std::future<change_result>> result) {
    if (!result) {
        return change_result::not_running;
    }
    try {
        return result->get();
    } catch (const std::future_error&) {
        // The executor was torn down without running the change.
        return change_result::not_running;
    }
}

} // namespace

// The timer is not built here: only its settings are stored, and start builds it once a weak
// reference to this object can be taken.
manager::manager(asio::any_io_executor executor_, std::uint64_t max_number_drifts,
                 std::chrono::milliseconds min_interval, std::chrono::milliseconds update_interval,
                 const std::string& clients_file, std::int32_t qos_, bool retain_, client_settings defaults_,
                 std::size_t max_clients_)
    : executor(std::move(executor_)),
      clients_file_path(utils::clients_file_path(clients_file)),
      qos(qos_),
      retain(retain_),
      defaults(std::move(defaults_)),
      max_clients(max_clients_),
      timer_settings{max_number_drifts, min_interval, update_interval} {}

manager::~manager() {
    // The harness stops the manager first; a started one cannot post its stop
    // work any more, so its clients go down with the map here.
    started = false;
}

bool manager::write_private(const nlohmann::json& document) const {
    // The file holds broker passwords: owner-only from its first byte on.
    return cj::write_file(clients_file_path, document, false, common::fs::file_access::owner_only);
}

// Renames the clients file to path.STAMP.bak, or path.STAMP-n.bak when that name is taken. It
// returns true with nothing to do when no file exists, and false when the rename fails, so callers
// never overwrite a file they could not set aside.
bool manager::keep_backup() const {
    std::error_code error;
    if (!stdfs::exists(clients_file_path, error)) {
        return true;
    }
    auto backup = clients_file_path;
    backup += "." + utc_stamp() + ".bak";
    // The stamp is recomputed on each try. Example: if clients.json.S.bak exists,
    // clients.json.S-1.bak is tried, then S-2, and so on.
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
    platform::limit_permissions(backup, private_file_mode, error);
    OSTREL_WARN("mqtt client file({}) kept as({})", clients_file_path.string(), backup.string());
    return true;
}

bool manager::init() {
    const auto path = clients_file_path.string();
    common::fs::remove_stray_temporaries(clients_file_path);
    nlohmann::json document;
    if (!cj::read_file(clients_file_path, document, read_silent_when_missing)) {
        OSTREL_INFO("mqtt client file({}) is missing: creating with defaults", path);
        // An unreadable file still holds entries and credentials: set aside, never overwritten.
        if (!keep_backup() || !write_private(empty_clients_document())) {
            OSTREL_WARN("unable to create mqtt clients default file({})", path);
            return false;
        }
        // Reads back what was just written so that the validation below runs on the file as
        // stored.
        if (!cj::read_file(clients_file_path, document, read_report_all)) {
            OSTREL_WARN("unable to read newly created mqtt clients files({})", path);
            return false;
        }
    }
    // Reached both for an existing file and for the freshly written empty one.
    if (!utils::validate_clients(document, defaults)) {
        OSTREL_INFO("mqtt client file({}) is invalid: restoring defaults", path);
        if (!keep_backup() || !write_private(empty_clients_document())) {
            OSTREL_WARN("unable to create mqtt clients default file({})", path);
            return false;
        }
        return true;
    }
    if (const auto count = entry_count(document); count > max_clients) {
        // Each client holds a socket: a file beyond the limit would lock the service out of descriptors.
        OSTREL_WARN("mqtt client file({}) holds {} clients, more than the limit({}): keeping the first {}", path, count,
                    max_clients, max_clients);
        // nlohmann::json keeps object keys sorted, so "the first" means by name. Example: limit 2
        // with clients c, a and b keeps a and b.
        auto& entries = document["mqtt"]["clients"];
        auto kept = nlohmann::json::object();
        for (const auto& [name, value] : entries.items()) {
            if (kept.size() == max_clients) {
                break;
            }
            kept[name] = value;
        }
        entries = std::move(kept);
        // The untrimmed file goes to the backup first, so the dropped entries and their
        // credentials survive there.
        if (!keep_backup() || !write_private(document)) {
            OSTREL_WARN("unable to write mqtt clients file({})", path);
            return false;
        }
        return true;
    }
    // Files written before they were kept private become private now.
    std::error_code error;
    platform::limit_permissions(clients_file_path, private_file_mode, error);
    return true;
}

// Must follow init. Any failure after started is set goes through stop(), which posts the
// teardown. A true result only means the file's clients were queued: their creation runs later on
// the executor, and its outcome is not checked here.
bool manager::start() {
    if (started) {
        OSTREL_WARN("mqtt manager is already started");
        return false;
    }
    // Built only once; a restart after stop reuses the same timer.
    if (!update_timer) {
        // Made here, where the callback can hold a weak reference: it must not keep the manager alive.
        update_timer = std::make_shared<common::recurrent_timer>(
            executor, "mqtt client update", timer_settings.max_number_drifts, timer_settings.min_interval,
            timer_settings.update_interval, false, [weak = weak_from_this()] {
                // Once the manager is gone, a late tick does nothing.
                if (auto self = weak.lock()) {
                    self->update_clients();
                }
            });
    }
    // The timer runs before started is set; update_clients returns early until then.
    if (!update_timer->start()) {
        OSTREL_WARN("failed to start update timer");
        return false;
    }
    {
        // Set under lifecycle, because add_clients below goes through queue_change, which refuses
        // work while started is false.
        std::lock_guard lock(lifecycle);
        started = true;
    }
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
    // persist is false: the clients come from the file itself, so there is nothing to write back.
    if (!add_clients(document, false)) {
        OSTREL_WARN("failed to add mqtt clients from configuration file");
        stop();
        return false;
    }
    OSTREL_INFO("mqtt manager started");
    return true;
}

// The exchange under the lock makes a repeated stop a no-op. Changes already posted still run, and
// queue_change refuses any new ones from here on.
void manager::stop() {
    std::lock_guard lock(lifecycle);
    if (!started.exchange(false)) {
        return;
    }
    // update_timer is non-null here, since started can only have been set after start built it.
    // The captured reference keeps the manager alive until the teardown has run.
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

// Checks run in order of cost: entry count, JSON shape, then each entry's fields through
// client::validate, which may fill reason itself. The count covers only the request; add_impl
// checks it against the clients already held.
bool manager::validate_clients(const nlohmann::json& body, std::string* reason) const {
    // Counted first: a request far beyond the limit costs no more than its parse.
    if (const auto count = entry_count(body); count > max_clients) {
        const auto text = fmt::format("too many mqtt clients: {} in the request, at most {} allowed", count,
                                      max_clients);
        OSTREL_WARN("{}", text);
        if (reason != nullptr) {
            *reason = text;
        }
        return false;
    }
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

// The future is taken before the lock, and the check and the post happen under the same lock that
// stop uses, so a change is either posted before the teardown or refused. When refused, the task
// is dropped without running.
std::optional<std::future<change_result>> manager::queue_change(change work) {
    auto task = std::make_shared<std::packaged_task<change_result()>>(std::move(work));
    auto result = task->get_future();
    std::lock_guard lock(lifecycle);
    if (!started) {
        return std::nullopt;
    }
    // The captured self keeps the manager alive until the task has run.
    asio::post(executor, [self = shared_from_this(), task] { (*task)(); });
    return result;
}

std::optional<std::future<change_result>> manager::queue_add(const nlohmann::json& body, bool persist) {
    auto entries = utils::read_clients(body, defaults);
    // An empty request gets a future that is already set to saved, even when the manager is not
    // started.
    if (entries.empty()) {
        OSTREL_INFO("no mqtt clients found to add: skipping...");
        std::promise<change_result> nothing;
        nothing.set_value(change_result::saved);
        return nothing.get_future();
    }
    for (const auto& entry : entries) {
        OSTREL_INFO("initializing mqtt client: name({}) from Json configuration", entry.name);
    }
    auto result = queue_change([self = shared_from_this(), entries = std::move(entries), persist] {
        return self->add_impl(entries, persist);
    });
    if (!result) {
        OSTREL_WARN("not started");
    }
    return result;
}

// Fire and forget: returns true once the JSON is valid, even if the change is then refused or
// later fails on the executor.
bool manager::add_clients(const nlohmann::json& body, bool persist) {
    if (!utils::validate_clients(body, defaults)) {
        OSTREL_WARN("invalid mqtt clients JSON format");
        return false;
    }
    queue_add(body, persist);
    return true;
}

// The calling thread waits on the future, so if it is the only thread running the executor, the
// change never runs.
change_result manager::add_clients_and_save(const nlohmann::json& body) { return wait_for(queue_add(body, true)); }

// The result is discarded; when the manager is not started, nothing happens.
void manager::remove_client(const std::string& name, bool persist) {
    queue_change([self = shared_from_this(), names = std::vector<std::string>{name}, persist] {
        return self->remove_impl(names, persist);
    });
}

change_result manager::remove_clients_and_save(const std::vector<std::string>& names) {
    return wait_for(queue_change([self = shared_from_this(), names] { return self->remove_impl(names, true); }));
}

// Posted even when the manager is stopped; publish_impl then drops the message.
void manager::publish(const std::string& topic, const std::string& payload) {
    asio::post(executor, [self = shared_from_this(), topic, payload] { self->publish_impl(topic, payload); });
}

// The whole batch runs in one handler, in the given order.
void manager::publish(std::vector<handle::message> messages) {
    asio::post(executor, [self = shared_from_this(), messages = std::move(messages)] {
        for (const auto& next : messages) {
            self->publish_impl(next.topic, next.payload);
        }
    });
}

// Only names new to the map count toward the limit, and a name repeated within entries counts each
// time. Example: the map holds a and b, the limit is 3, and entries are b, c, d: after is
// 2+0+1+1=4, so too_many is returned and nothing changes.
change_result manager::add_impl(const std::vector<client_settings>& entries, bool persist) {
    // Runs even when stop came after the change was queued: it was accepted, so it is saved.
    std::size_t after = clients.size();
    for (const auto& settings : entries) {
        after += clients.contains(settings.name) ? 0 : 1;
    }
    if (after > max_clients) {
        OSTREL_WARN("too many mqtt clients: {} after this change, at most {} allowed: nothing added", after,
                    max_clients);
        return change_result::too_many;
    }
    bool all_created = true;
    bool changed = false;
    // Nothing here calls start on a new client: update_clients starts any client that is not
    // started on the next tick.
    for (const auto& settings : entries) {
        auto entry = std::make_shared<client>(settings.name, settings.host, static_cast<std::uint32_t>(settings.port),
                                              settings.ssl, settings.username, settings.password);
        // A client of the same name stays until its replacement is ready.
        if (!entry->init(executor, static_cast<mqtt::version>(settings.protocol_version), settings.clean_session,
                         std::chrono::seconds(settings.keep_alive), settings.reconnect_enable,
                         std::chrono::milliseconds(settings.min_delay), std::chrono::milliseconds(settings.max_delay),
                         {}, {}, {})) {
            // The failed entry is skipped and any existing client of that name keeps running. The
            // others are still applied.
            OSTREL_WARN("failed to init client name({})", settings.name);
            all_created = false;
            continue;
        }
        if (const auto old = clients.find(settings.name); old != clients.end()) {
            old->second->stop();
            clients.erase(old);
            OSTREL_INFO("client name({}) replaced", settings.name);
        }
        clients.emplace(settings.name, std::move(entry));
        OSTREL_INFO("client name({}) added", settings.name);
        changed = true;
    }
    // A failed save outranks a failed creation in the result. The file is rewritten from the whole
    // map, not just from these entries.
    if (persist && changed && !write_clients_file()) {
        return change_result::not_saved;
    }
    return all_created ? change_result::saved : change_result::not_created;
}

// Unknown names are skipped with a warning. The result is saved even if nothing was found, and the
// file is written only when something was removed.
change_result manager::remove_impl(const std::vector<std::string>& names, bool persist) {
    bool changed = false;
    for (const auto& name : names) {
        const auto found = clients.find(name);
        if (found == clients.end()) {
            OSTREL_WARN("unable to remove client name({}): not found", name);
            continue;
        }
        found->second->stop();
        clients.erase(found);
        OSTREL_INFO("client name({}) removed", name);
        changed = true;
    }
    if (persist && changed && !write_clients_file()) {
        return change_result::not_saved;
    }
    return change_result::saved;
}

// Each client gets the topic under its own name. Example: client plant and topic values/t1 publish
// to plant/values/t1 with the value flag set; every client uses the same qos and retain.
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

// Timer callback: each client that is not started is started. A failure is only logged and is
// tried again on the next tick.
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

// A snapshot of the whole current map is written, so the file always matches the clients held at
// the moment of writing.
bool manager::write_clients_file() {
    if (!write_private(utils::make_clients_json(clients))) {
        OSTREL_WARN("failed to write mqtt clients to file({})", clients_file_path.string());
        return false;
    }
    OSTREL_INFO("mqtt client file updated");
    return true;
}

} // namespace ostrel::gateway::mqtt
