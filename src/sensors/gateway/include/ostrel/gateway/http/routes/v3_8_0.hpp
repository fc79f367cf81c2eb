#pragma once

// API 3.8.0: the USB and hub device lists, measurements and one device's measurement.

#include "ostrel/gateway/http/routes/device_routes.hpp"

namespace ostrel::gateway::http::routes {

inline constexpr version_options v3_8_0_options{
    .version = "3.8.0",
    .usb = {.documents = handlers::family::usb, .sea_level = true},
    .brindlow = {.documents = handlers::family::brindlow, .sea_level = true},
    .brindlow_list = {.documents = handlers::family::brindlow, .sea_level = true},
    .mqtt_replies = handlers::reply_style::message,
};

class v3_8_0 : public device_routes<v3_8_0_options> {};

} // namespace ostrel::gateway::http::routes
