#pragma once

// What every REST route shares: the JSON reply writer and the configured
// sea-level pressure.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "ostrel/gateway/http/context.hpp"

namespace ostrel::gateway::vault {
class manager;
}

namespace ostrel::gateway::http::routes {

// Writes `body` as the response with `status`: compact, or indented by 4 when
// the request parameter "pretty" is "true" in any letter case. Invalid UTF-8
// (text from devices and hubs) is replaced, never refused. Returns the status.
int reply(const nlohmann::json& body, int status, const context_ptr& ctx);

// True when the request parameter "pretty" is "true" in any letter case.
bool pretty_requested(const context_ptr& ctx);

// Writes a body already serialised as compact JSON; returns the status.
int reply_text(std::string body, int status, const context_ptr& ctx);

// The same for a compact body shared with other requests.
int reply_text(std::shared_ptr<const std::string> body, int status, const context_ptr& ctx);

// "/service/units/default/sea_level_pressure" of the vault's configuration, in
// pascals; 101325 when it is missing or not a number.
double configured_sea_level_pressure(const std::shared_ptr<vault::manager>& vault);

} // namespace ostrel::gateway::http::routes
