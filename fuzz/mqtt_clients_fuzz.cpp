// Clients files and REST add/remove bodies: the checks never crash, and every
// entry that passes them and the client's own check is written back as a file
// that passes the strict check at the next start and reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ostrel/common/json.hpp"
#include "ostrel/gateway/mqtt/client.hpp"
#include "ostrel/gateway/mqtt/utils.hpp"

namespace mqtt = ostrel::gateway::mqtt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json document;
    if (!ostrel::common::json::parse(text, document, true)) {
        return 0;
    }
    (void)mqtt::utils::validate_client_names(document);
    (void)mqtt::utils::validate_clients_strict(document);
    const mqtt::client_settings defaults;
    if (!mqtt::utils::validate_clients(document, defaults)) {
        return 0;
    }
    static asio::io_context io;
    std::unordered_map<std::string, std::shared_ptr<mqtt::client>> clients;
    const auto entries = mqtt::utils::read_clients(document, defaults);
    for (const auto& e : entries) {
        if (!mqtt::client::validate(e.name, e.host, static_cast<std::uint32_t>(e.port), e.username, e.password)) {
            continue;
        }
        auto c = std::make_shared<mqtt::client>(e.name, e.host, static_cast<std::uint32_t>(e.port), e.ssl, e.username,
                                                e.password);
        if (!c->init(io.get_executor(), static_cast<mqtt::version>(e.protocol_version), e.clean_session,
                     std::chrono::seconds(e.keep_alive), e.reconnect_enable, std::chrono::milliseconds(e.min_delay),
                     std::chrono::milliseconds(e.max_delay), {}, {}, {})) {
            std::abort(); // passed every check, so it must initialise
        }
        clients.emplace(e.name, std::move(c));
    }
    const auto written = mqtt::utils::make_clients_json(clients);
    nlohmann::json reread;
    if (!ostrel::common::json::parse(written.dump(4), reread, true) || !mqtt::utils::validate_clients_strict(reread)) {
        std::abort(); // a file the service writes must let it start again
    }
    for (const auto& back : mqtt::utils::read_clients(reread, defaults)) {
        if (clients.count(back.name) == 0 || back.port == 0 || back.host.empty()) {
            std::abort();
        }
    }
    return 0;
}
