#pragma once

// API 3.7.0: the USB and hub device lists, measurements and one device's measurement.

#include "ostrel/gateway/http/routes/device_routes.hpp"

namespace ostrel::gateway::http::routes {

inline constexpr version_options v3_7_0_options{
    .version = "3.7.0",
    .usb = {.documents = handlers::family::usb, .sea_level = false},
    .brindlow = {.documents = handlers::family::brindlow, .sea_level = false},
    .brindlow_list = {.documents = handlers::family::brindlow, .strip_hub_serial = true},
    .mqtt_replies = handlers::reply_style::message,
};

class v3_7_0 : public device_routes<v3_7_0_options> {};

} // namespace ostrel::gateway::http::routes
