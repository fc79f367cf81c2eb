/*
 * Carries out adding and removing MQTT clients for the versioned routes. Each request goes through
 * read_body, which keeps the sleep manager awake and parses the body, then a validation step, then
 * a change-and-save call on the MQTT manager whose change_result reply_change turns into a status.
 * The reply_style chooses between bodies with "success" and "reason" and bodies with only
 * "message"; the status codes are the same in both styles.
 */
#include "ostrel/gateway/http/routes/mqtt_clients.hpp"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ostrel/common/json.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/gateway/http/routes/reply.hpp"
#include "ostrel/gateway/mqtt/manager.hpp"
#include "ostrel/gateway/mqtt/utils.hpp"
#include "ostrel/gateway/sleep/manager.hpp"

namespace ostrel::gateway::http::routes::handlers {

namespace {

// A success is always a 200, with {"success":true} or {"message":"success"} depending on the
// style.
int reply_success(const context_ptr& ctx, reply_style style) {
    return reply(style == reply_style::success_flag ? nlohmann::json{{"success", true}}
                                                    : nlohmann::json{{"message", "success"}},
                 200, ctx);
}

// For a 400 on empty input, success_flag gives {"reason":"empty input","success":false} and
// message gives {"message":"empty input"}.
int reply_failure(const context_ptr& ctx, reply_style style, int status, const std::string& text) {
    return reply(style == reply_style::success_flag ? nlohmann::json{{"reason", text}, {"success", false}}
                                                    : nlohmann::json{{"message", text}},
                 status, ctx);
}

// Steps shared by both routes: notify, then the body as JSON. False when a
// refusal has been written (status in `status`).
bool read_body(const context_ptr& ctx, const std::shared_ptr<sleep::manager>& sleep, reply_style style,
               nlohmann::json& document, int& status) {
    sleep->stay_awake();
    const std::string body = ctx->request.body;
    // An empty body and one that is not valid JSON get different 400 texts.
    if (body.empty()) {
        OSTREL_WARN("invalid empty Json input");
        status = reply_failure(ctx, style, 400, "empty input");
        return false;
    }
    if (!common::json::parse(body, document, false)) {
        OSTREL_WARN("unable to parse input json");
        status = reply_failure(ctx, style, 400, "unable to parse input json");
        return false;
    }
    return true;
}

// The reply to a change the MQTT manager has finished with.
int reply_change(const context_ptr& ctx, reply_style style, mqtt::change_result result, std::size_t limit,
                 const char* failure) {
    // With a limit of 5, too_many answers 400 with "too many mqtt clients: at most 5 allowed";
    // not_saved is a 500 with a fixed text.
    switch (result) {
    case mqtt::change_result::saved: return reply_success(ctx, style);
    case mqtt::change_result::too_many:
        return reply_failure(ctx, style, 400, fmt::format("too many mqtt clients: at most {} allowed", limit));
    case mqtt::change_result::not_saved: return reply_failure(ctx, style, 500, "failed to save mqtt clients");
    case mqtt::change_result::not_created:
    // These two results, and any value not listed, fall through to the caller's own failure text
    // as a 500.
    case mqtt::change_result::not_running: break;
    }
    return reply_failure(ctx, style, 500, failure);
}

} // namespace

int add_mqtt_clients(const context_ptr& ctx, const std::shared_ptr<sleep::manager>& sleep,
                     const std::shared_ptr<mqtt::manager>& mqtt, reply_style style) {
    nlohmann::json document;
    int status = 0;
    if (!read_body(ctx, sleep, style, document, status)) {
        return status;
    }
    std::string reason;
    // The reason filled in by the manager is sent back to the client as it stands.
    if (!mqtt->validate_clients(document, &reason)) {
        return reply_failure(ctx, style, 400, reason);
    }
    // The limit only shows up in the too_many text; the other results ignore it.
    return reply_change(ctx, style, mqtt->add_clients_and_save(document), mqtt->client_limit(),
                        "failed to add mqtt client");
}

int remove_mqtt_client(const context_ptr& ctx, const std::shared_ptr<sleep::manager>& sleep,
                       const std::shared_ptr<mqtt::manager>& mqtt, reply_style style) {
    nlohmann::json document;
    int status = 0;
    if (!read_body(ctx, sleep, style, document, status)) {
        return status;
    }
    // Removal checks only the names' format and answers with a fixed text, unlike adding, which
    // gets a reason from the manager.
    if (!mqtt::utils::validate_client_names(document)) {
        OSTREL_WARN("invalid mqtt client names JSON format");
        return reply_failure(ctx, style, 400, "invalid Json input");
    }
    return reply_change(ctx, style,
                        mqtt->remove_clients_and_save(common::json::get_string_array(document, "/mqtt/clients", {})),
                        mqtt->client_limit(), "failed to remove mqtt client");
}

} // namespace ostrel::gateway::http::routes::handlers
