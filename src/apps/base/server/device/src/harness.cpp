/*
 * Holds one accepted configuration and runs the service on it: on_run checks the settings, turns
 * the default unit names into codes, creates eight one-thread pools and names their threads, and
 * builds the managers, which share the vault manager. It then arms a shutdown guard, initialises
 * and starts the managers in a fixed order and blocks in main_context.run(). Whether on_run
 * returns normally, fails a step or throws, the guard stops the managers and joins their pools
 * before they are destroyed. run refuses a second run while one succeeded or is in progress, and
 * turns a failure or exception into false.
 */
#include "ostrel/server/device/harness.hpp"

#include <array>
#include <exception>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/chrono.h>

#include "ostrel/common/locker.hpp"
#include "ostrel/common/log.hpp"
#include "ostrel/common/thread.hpp"
#include "ostrel/device/sim/manager.hpp"
#include "ostrel/device/sim/utils.hpp"
#include "ostrel/device/usb/manager.hpp"
#include "ostrel/device/varnholt/manager.hpp"
#include "ostrel/gateway/sleep/manager.hpp"
#include "ostrel/protocol/unit.hpp"

#include "ostrel/gateway/http/manager.hpp"
#include "ostrel/gateway/mqtt/manager.hpp"
#include "ostrel/gateway/vault/manager.hpp"
#include "ostrel/gateway/ws/manager.hpp"

namespace ostrel::server::device {

namespace {

using std::chrono::milliseconds;

// Converts a configured unit name into the numeric code the vault manager is initialised with,
// resolved within the given category.
std::uint8_t unit_code(protocol::unit_category category, const std::string& text) {
    return protocol::code_of(protocol::unit_from_string(category, text));
}

// The checks that refuse to start the service; the first failure is logged.
bool check_settings(const config& settings) {
    // The cast makes a negative qos very large, so one test rejects both ends: -1 becomes
    // 4294967295 and 3 stays 3, both above 2.
    if (static_cast<std::uint32_t>(settings.mqtt_clients_qos) > 2) {
        OSTREL_WARN("mqtt clients qos({}) is invalid, must be 0, 1, or 2: skipping...", settings.mqtt_clients_qos);
        return false;
    }
    // std::chrono compares across units, so a field in another duration type is still measured
    // against 100 ms.
    if (settings.usb_detection_interval < milliseconds(100)) {
        OSTREL_WARN("usb detection interval({}) is too small minimum is 100ms: skipping...",
                    settings.usb_detection_interval);
        return false;
    }
    if (settings.usb_client_brantel_timeout < milliseconds(1000)) {
        OSTREL_WARN("usb client brantel timeout({}) is too small minimum is 1000ms: skipping...",
                    settings.usb_client_brantel_timeout);
        return false;
    }
    // Only zero is rejected; any count of one or more passes.
    if (settings.timer_max_number_drifts == 0) {
        OSTREL_WARN("max number drifts is less than 1: skipping...");
        return false;
    }
    if (settings.timer_min_interval < milliseconds(1)) {
        OSTREL_WARN("min interval is less than 1ms: skipping...");
        return false;
    }
    if (settings.usb_client_timeout < milliseconds(10)) {
        OSTREL_WARN("usb client timeout({}) is too small, minimum is 10ms: skipping...", settings.usb_client_timeout);
        return false;
    }
    if (settings.usb_client_polling_interval < milliseconds(100)) {
        OSTREL_WARN("usb client polling interval({}) is too small, minimum is 100ms: skipping...",
                    settings.usb_client_polling_interval);
        return false;
    }
    // The sim settings are checked even when sim_enable is false.
    if (!::ostrel::device::sim::utils::validate_settings(settings.sim_manager_interval, settings.sim_tick_interval,
                                                         settings.sim_publish_interval, settings.sim_noise_fast_ratio,
                                                         settings.sim_noise_slow_period, settings.sim_devices)) {
        OSTREL_WARN("sim configuration is invalid: skipping...");
        return false;
    }
    return true;
}

} // namespace

// A configuration whose is_loaded is false, one for which neither config::load nor
// config::skip_load was called, is refused; to_string keeps the password out of the warning.
bool harness::load(const config& new_configuration) {
    if (loaded) {
        OSTREL_WARN("config is already loaded: skipping...");
        return true;
    }
    if (!new_configuration.is_loaded) {
        OSTREL_WARN("unloaded config({}) provided: skipping...", new_configuration.to_string());
        return false;
    }
    configuration = new_configuration;
    loaded = true;
    return true;
}

// running is left true after a successful run, so a later call is refused; after a failure it is
// reset, so run may be called again.
bool harness::run(const std::string& service_name, asio::io_context& main_context) {
    if (running) {
        OSTREL_WARN("harness is already running: skipping...");
        return false;
    }
    if (!loaded) {
        OSTREL_WARN("config not already loaded: skipping...");
        return false;
    }
    running = true;
    bool result = false;
    // When on_run throws, result stays false and the failure path below resets running.
    try {
        result = on_run(service_name, main_context);
    } catch (const std::exception& error) {
        // The shutdown guard has already run; nothing may leave the service body.
        OSTREL_ERROR("harness run stopped by an exception: {}", error.what());
    }
    if (result) {
        OSTREL_INFO("harness run finished");
        return true;
    }
    OSTREL_WARN("on_run failed");
    running = false;
    return false;
}

bool harness::on_run(const std::string& service_name, asio::io_context& main_context) {
    // on_run works on its own copy of the settings, not on the member.
    const config settings = configuration;

    // Log levels are applied first so the checks and the whole start sequence log at the
    // configured level.
    common::set_debug_logging(settings.logs_enable_debug);
    common::set_trace_logging(settings.logs_enable_trace);

    if (!check_settings(settings)) {
        return false;
    }

    using protocol::unit_category;
    // The order here is the order of vault->init's unit arguments: units[0] is temperature,
    // units[9] light intensity.
    const std::array<std::uint8_t, 10> units{
        unit_code(unit_category::temperature, settings.default_temperature_unit),
        unit_code(unit_category::pressure, settings.default_pressure_unit),
        unit_code(unit_category::frequency, settings.default_frequency_unit),
        unit_code(unit_category::voltage, settings.default_voltage_unit),
        unit_code(unit_category::current, settings.default_current_unit),
        unit_code(unit_category::power, settings.default_power_unit),
        unit_code(unit_category::length, settings.default_length_unit),
        unit_code(unit_category::concentration, settings.default_concentration_unit),
        unit_code(unit_category::relative_humidity, settings.default_relative_humidity_unit),
        unit_code(unit_category::light_intensity, settings.default_light_intensity_unit),
    };

    // Executors, one thread each; declared before the managers so that they
    // are destroyed after them, in reverse order of creation.
    asio::thread_pool varnholt_pool(1);
    asio::thread_pool usb_execution_pool(1);
    asio::thread_pool usb_detection_pool(1);
    asio::thread_pool vault_pool(1);
    asio::thread_pool sleep_pool(1);
    asio::thread_pool mqtt_pool(1);
    asio::thread_pool ws_pool(1);
    asio::thread_pool sim_pool(1);
    // Each pool has a single thread, and these naming tasks are posted before any manager exists,
    // so they are queued ahead of any manager work.
    const std::array<std::pair<asio::thread_pool*, const char*>, 8> pools{{
        {&varnholt_pool, "varnholt thread"},
        {&usb_execution_pool, "usb execution thread"},
        {&usb_detection_pool, "usb detection thread"},
        {&vault_pool, "vault Json thread"},
        {&sleep_pool, "sleep thread"},
        {&mqtt_pool, "mqtt thread"},
        {&ws_pool, "ws thread"},
        {&sim_pool, "sim thread"},
    }};
    for (const auto& [pool, name] : pools) {
        // The init-capture copies the pointer to a string literal, which outlives the pool; the
        // task does not refer to the array.
        asio::post(*pool, [name = name] { common::set_thread_name(name); });
    }
    // The managers take an asio::any_io_executor, so each pool's executor is wrapped into one.
    const auto executor_of = [](asio::thread_pool& pool) { return asio::any_io_executor(pool.get_executor()); };

    // Managers, in creation order; released in reverse order after the shutdown guard.
    auto sleep = std::make_shared<gateway::sleep::manager>(executor_of(sleep_pool), settings.sleep_awake_duration,
                                                           settings.timer_max_number_drifts,
                                                           settings.timer_min_interval, settings.sleep_update_interval);
    // The vault gets the full to_json document, password unmasked, not the log form.
    auto vault = std::make_shared<gateway::vault::manager>(executor_of(vault_pool), service_name, settings.to_json());
    // The HTTP manager gets no pool executor, only the configured port.
    auto http = std::make_shared<gateway::http::service_manager>(static_cast<std::int32_t>(settings.http_port));
    auto ws = std::make_shared<gateway::ws::service_manager>(executor_of(ws_pool), settings.timer_max_number_drifts,
                                                             settings.timer_min_interval,
                                                             settings.sleep_update_interval);
    auto varnholt = std::make_shared<::ostrel::device::varnholt::manager>(
        executor_of(varnholt_pool), settings.timer_max_number_drifts, settings.timer_min_interval,
        settings.varnholt_udp_port, settings.varnholt_server_detection_interval, settings.varnholt_client_list_interval,
        settings.varnholt_reconnect_backoff_factor, settings.varnholt_reconnect_backoff_max,
        settings.varnholt_ping_interval, settings.varnholt_max_pong_response_timeout, settings.varnholt_data_interval,
        settings.varnholt_enable_udp_scan, settings.varnholt_clients_file, true, settings.default_sea_level_pressure);
    // The USB manager works on two executors, one for execution and one for detection, each on its
    // own thread.
    auto usb = std::make_shared<::ostrel::device::usb::manager>(
        executor_of(usb_execution_pool), executor_of(usb_detection_pool), settings.timer_max_number_drifts,
        settings.timer_min_interval, settings.usb_client_max_retry, settings.usb_client_polling_interval,
        settings.usb_client_brantel_timeout, settings.usb_client_timeout, settings.usb_detection_interval,
        settings.usb_detection_details_interval, settings.usb_libusb_interval, settings.usb_libusb_max_duration,
        settings.usb_libusb_events_processing_timeout, settings.usb_zel690_enable, settings.default_sea_level_pressure);
    // With sim_enable false the sim manager still exists and runs through init and start, but
    // receives an empty devices object.
    auto sim = std::make_shared<::ostrel::device::sim::manager>(
        executor_of(sim_pool), settings.timer_max_number_drifts, settings.timer_min_interval,
        settings.sim_manager_interval, settings.sim_tick_interval, settings.sim_publish_interval,
        settings.sim_enable ? settings.sim_devices : nlohmann::json::object(), settings.default_sea_level_pressure,
        settings.sim_noise_harmonics, settings.sim_noise_fast_ratio, settings.sim_noise_slow_period);
    // Durations for keep_alive and reconnect delays are handed over as bare counts cast to
    // std::int32_t, in whatever unit their fields hold.
    auto mqtt = std::make_shared<gateway::mqtt::manager>(
        executor_of(mqtt_pool), settings.timer_max_number_drifts, settings.timer_min_interval,
        settings.mqtt_update_interval, settings.mqtt_clients_file, settings.mqtt_clients_qos,
        settings.mqtt_clients_retain,
        gateway::mqtt::client_settings{
            .name = {},
            .host = settings.mqtt_clients_defaults_host,
            .port = settings.mqtt_clients_defaults_port,
            .ssl = settings.mqtt_clients_defaults_ssl,
            .username = settings.mqtt_clients_defaults_username,
            .password = settings.mqtt_clients_defaults_password,
            .protocol_version = settings.mqtt_clients_defaults_protocol_version,
            .clean_session = settings.mqtt_clients_defaults_clean_session,
            .keep_alive = static_cast<std::int32_t>(settings.mqtt_clients_defaults_keep_alive.count()),
            .reconnect_enable = settings.mqtt_clients_defaults_reconnect_enable,
            .min_delay = static_cast<std::int32_t>(settings.mqtt_clients_defaults_reconnect_min_delay.count()),
            .max_delay = static_cast<std::int32_t>(settings.mqtt_clients_defaults_reconnect_max_delay.count()),
        },
        settings.mqtt_clients_max_clients);

    // From here on every way out of on_run runs the shutdown sequence.
    common::locker shutdown_guard({}, [&, sleep, varnholt, usb, sim, mqtt, ws] {
        // The lambda holds its own shared_ptr copies of the managers it stops and refers to the
        // pools by reference; asio's thread_pool::join waits until the pool has no outstanding
        // work, so each manager is stopped before its pool is joined.
        sleep->stop();
        varnholt->stop();
        usb->stop();
        sim->stop();
        sleep_pool.join();
        varnholt_pool.join();
        usb_execution_pool.join();
        usb_detection_pool.join();
        sim_pool.join();
        vault_pool.join();
        // mqtt and ws, which vault->init received, are stopped only after the sleep, device, sim
        // and vault threads have been joined.
        mqtt->stop();
        mqtt_pool.join();
        ws->stop();
        ws_pool.join();
    });
    // std::lock_guard calls the locker's lock now and its unlock when on_run returns or throws;
    // every return false below therefore also runs the shutdown sequence, before the managers and
    // pools are destroyed.
    std::lock_guard<common::locker> shutdown_scope(shutdown_guard);

    // The vault is initialised first because every later init is handed it; it receives mqtt and
    // ws before either of them is initialised.
    if (!vault->init(units[0], units[1], units[2], units[3], units[4], units[5], units[6], units[7], units[8], units[9],
                     mqtt, ws)) {
        OSTREL_WARN("failed to initialize vault manager");
        return false;
    }
    if (!varnholt->init(vault)) {
        OSTREL_WARN("failed to initialize varnholt manager");
        return false;
    }
    if (!usb->init(vault)) {
        OSTREL_WARN("failed to initialize USB manager");
        return false;
    }
    if (!sim->init(vault)) {
        OSTREL_WARN("failed to initialize sim manager");
        return false;
    }
    // The hub command reaches the varnholt manager on its own thread.
    if (!ws->init(sleep, vault, gateway::ws::make_usb_link(usb),
                  gateway::ws::make_varnholt_link(varnholt, varnholt->get_executor()))) {
        OSTREL_WARN("failed to initialize WS manager");
        return false;
    }
    // The HTTP manager is initialised with handles to sleep, vault, usb, mqtt and ws.
    if (!http->init(sleep, vault, usb, mqtt, ws)) {
        OSTREL_WARN("failed to initialize HTTP manager");
        return false;
    }
    if (!mqtt->init()) {
        OSTREL_WARN("failed to initialize MQTT manager");
        return false;
    }

    // Start order differs from init order: sleep and mqtt first, then the device sources, then ws,
    // and http last. On any failure the guard calls stop on every manager it holds, whether or not
    // that manager was started.
    if (!sleep->start()) {
        OSTREL_WARN("failed to start sleep manager");
        return false;
    }
    if (!mqtt->start()) {
        OSTREL_WARN("failed to start MQTT manager");
        return false;
    }
    if (!varnholt->start()) {
        OSTREL_WARN("failed to start varnholt manager");
        return false;
    }
    if (!usb->start()) {
        OSTREL_WARN("failed to start USB manager");
        return false;
    }
    if (!sim->start()) {
        OSTREL_WARN("failed to start sim manager");
        return false;
    }
    if (!ws->start()) {
        OSTREL_WARN("failed to start WS manager");
        return false;
    }
    if (!http->start()) {
        // The logged port is the one the HTTP manager was built with.
        OSTREL_WARN("http server failed to start on port({}): skipping...", http->port);
        return false;
    }

    // Blocks this thread until main_context is stopped or runs out of work; returning true then
    // triggers the shutdown guard.
    main_context.run();
    return true;
}

} // namespace ostrel::server::device
