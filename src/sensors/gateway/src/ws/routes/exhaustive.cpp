/*
 * Registers one websocket route that greets each new client with a server-info event and passes
 * every received message to endpoints::dispatch. init must run once before the route table is
 * used. It stores the sleep, vault, usb and varnholt links in `with`, which the handlers reach
 * through a captured this, so the route object must outlive its table entry. The info and features
 * documents are built on the first open and reused. The configuration is read from the vault on
 * every open, with the broker password masked.
 */
#include "ostrel/gateway/ws/routes/exhaustive.hpp"

#include <utility>

#include "ostrel/common/log.hpp"
#include "ostrel/gateway/http/routes/info.hpp"
#include "ostrel/gateway/vault/manager.hpp"
#include "ostrel/gateway/ws/events.hpp"

namespace ostrel::gateway::ws::routes {

namespace {

// Which CO2 commands each "zel_version" of a product channel supports.
nlohmann::json features_document() {
    return {{"features",
             {{"exhaustive_devices", true},
              {"exhaustive_products", true},
              {"user_calibration", true},
              {"zel",
               {{"100", {{"asc", true}, {"frc", true}, {"kz", false}}},
                {"200", {{"asc", false}, {"frc", false}, {"kz", true}}},
                {"300", {{"asc", false}, {"frc", false}, {"kz", false}}}}}}}};
}

// Every client sees the configuration; the broker password is not theirs to read.
nlohmann::json client_config(const nlohmann::json& config) {
    // The pointer is parsed once. When the path is absent, the copy is returned as it came.
    static const nlohmann::json::json_pointer password("/service/mqtt/clients/defaults/password");
    auto copy = config;
    if (copy.contains(password)) {
        // Only the copy is masked; the vault's config keeps the real value.
        copy[password] = "****";
    }
    return copy;
}

} // namespace

exhaustive_route::exhaustive_route(std::string path, std::string version_text)
    : route_path(std::move(path)), version(std::move(version_text)) {}

bool exhaustive_route::init(route_table& table, std::shared_ptr<sleep::manager> sleep,
                            const std::shared_ptr<vault::manager>& vault, usb_link usb, varnholt_link varnholt) {
    // A second call leaves the table entry and `with` as the first call set them.
    if (initialized) {
        OSTREL_WARN("WS v{} routes are already initialized", version);
        return false;
    }
    with = {std::move(sleep), vault, std::move(usb), std::move(varnholt)};
    table[route_path] = route_handlers{
        .on_open =
            [this](const channel_ptr& channel, const std::string&, const std::map<std::string, std::string>&) {
                on_open(channel);
                return true;
            },
        .on_receive = [this](const channel_ptr& channel, const std::string& message) { on_receive(channel, message); },
        .on_close = [](const channel_ptr&) {},
        .on_send = [](const nlohmann::json&) {},
        // Left null: the event goes out as it is.
        .on_send_triage = [](const nlohmann::json&, nlohmann::json&) { return true; },
        .pass_through = true,
    };
    // Set only after the table entry is written, so a refused call never registers handlers.
    initialized = true;
    return true;
}

void exhaustive_route::on_open(const channel_ptr& channel) {
    const auto vault = with.vault.lock();
    // info and features are filled together, so testing info covers both. If the vault is gone at
    // the first open, the empty service name stays for every later open.
    if (!info) {
        info = http::routes::info_document(vault ? vault->service_name : std::string{});
        features = features_document();
    }
    nlohmann::json message;
    // Without a vault, clients receive an empty object as the configuration.
    events::server_info(message, client_config(vault ? vault->config : nlohmann::json::object()), *info, *features);
    channel->send(compact(message));
}

void exhaustive_route::on_receive(const channel_ptr& channel, const std::string& message) {
    // Every command is answered by dispatch using the links stored by init.
    endpoints::dispatch(channel, message, with);
}

} // namespace ostrel::gateway::ws::routes
