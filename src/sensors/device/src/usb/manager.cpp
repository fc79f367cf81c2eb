/*
 * Finds USB sensor devices, keeps one client per serial number, and polls each client on its own
 * timer. A detection timer on the detection executor lists devices and posts their handles to the
 * execution executor. There, a details timer drains those handles and creates or restarts clients
 * and their polling timers, while an events timer pumps the USB context. The clients map, pending
 * handles, polling timers and every posted command are handled in work run on the execution
 * executor. init must come before start. stop posts the shutdown work to both executors, and
 * shared_from_this keeps the manager alive until that work runs.
 */
#include "ostrel/device/usb/manager.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ostrel/common/log.hpp"
#include "ostrel/common/recurrent_timer.hpp"
#include "ostrel/device/usb/client.hpp"
#include "ostrel/gateway/vault/manager.hpp"
#include "ostrel/protocol/point.hpp"
#include "ostrel/protocol/usb/context.hpp"
#include "ostrel/protocol/usb/utils.hpp"
#include "ostrel/protocol/usb_ids.hpp"

namespace ostrel::device::usb {

namespace {

using std::chrono::milliseconds;

// Product id checked in on_device_details: a device reporting it is skipped unless the zel690 flag
// was set in the constructor.
constexpr std::uint16_t zel690_product_id = 0x0510;

// A recurrent timer divides by its period: a non-positive one becomes 1 ms.
milliseconds positive_period(milliseconds period, const char* name) {
    if (period.count() > 0) {
        return period;
    }
    // For example, a detection interval of 0ms or -5ms logs this warning, and the timer then fires
    // every 1ms.
    OSTREL_WARN("{} interval({}ms) must be positive: using 1ms", name, period.count());
    return milliseconds(1);
}

} // namespace

// Builds the USB context and the three recurring timers but starts none of them; start does that.
// The polling interval is used both as each client's own polling period and as the upper bound of
// the random start offset for its first poll.
manager::manager(asio::any_io_executor execution, asio::any_io_executor detection, std::uint64_t drifts,
                 milliseconds min_gap, std::uint32_t max_retry, milliseconds polling_interval,
                 milliseconds brantel_timeout, milliseconds timeout, milliseconds detection_interval,
                 milliseconds detection_details_interval, milliseconds events_interval,
                 milliseconds libusb_max_duration, std::chrono::microseconds libusb_events_processing_timeout,
                 bool zel690, double sea_level)
    : context(std::make_shared<ostrel::protocol::usb::context>(libusb_max_duration, libusb_events_processing_timeout)),
      max_number_drifts(drifts),
      min_interval(min_gap),
      client_max_retry(max_retry),
      client_polling_interval(polling_interval),
      client_brantel_timeout(brantel_timeout),
      client_timeout(timeout),
      libusb_interval(events_interval),
      zel690_enable(zel690),
      sea_level_pressure(sea_level),
      execution_executor(std::move(execution)),
      detection_executor(std::move(detection)) {
    // Timer callbacks use a plain pointer: every timer is stopped on its own
    // executor by the stop work, and the owner joins both before releasing us.
    detection_timer = std::make_shared<ostrel::common::recurrent_timer>(
        detection_executor, "libusb detection", max_number_drifts, positive_period(detection_interval, "detection"),
        min_interval, false, [this] { device_list_update(); });
    // The details and events timers run on the execution executor, the same one that owns the
    // clients, so device details and libusb event processing never run alongside client polling.
    details_timer = std::make_shared<ostrel::common::recurrent_timer>(
        execution_executor, "libusb detection details", max_number_drifts,
        positive_period(detection_details_interval, "detection details"), min_interval, false,
        [this] { device_list_details(); });
    events_timer = std::make_shared<ostrel::common::recurrent_timer>(
        execution_executor, "libusb events", max_number_drifts, positive_period(libusb_interval, "libusb events"),
        min_interval, false, [this] { context->process_events(); });
    // The engine is seeded once from std::random_device; every new client draws its first-poll
    // offset from it.
    std::random_device seed;
    random_engine.seed(seed());
    // Offsets are uniform over [0, polling interval] in ms. For example, a 5000ms interval gives
    // offsets from 0 to 5000ms, so clients found in the same sweep start polling at staggered
    // times. A negative interval is clamped to 0, which makes every offset 0.
    polling_offset = std::uniform_int_distribution<std::uint64_t>(
        0, static_cast<std::uint64_t>(std::max<milliseconds::rep>(0, client_polling_interval.count())));
}

manager::~manager() {
    // The owner stops and joins first; a manager destroyed while running only
    // has its timers cancelled here (shared_from_this is gone by now).
    if (running) {
        running = false;
        for (auto* timer : {&detection_timer, &details_timer, &events_timer}) {
            if (*timer) {
                (*timer)->stop();
            }
        }
        // Polling timers capture this as a plain pointer, as the detection timers do, so they are
        // cancelled here as well.
        for (auto& [serial, timer] : polling_timers) {
            if (timer) {
                timer->stop();
            }
        }
    }
}

// One-shot: a second call returns false and leaves the existing vault handle in place. start
// refuses to run until this has succeeded.
bool manager::init(std::shared_ptr<ostrel::gateway::vault::manager> vault) {
    if (initialized) {
        return false;
    }
    vault_handle = ostrel::device::vault::handle::manager(std::move(vault));
    initialized = true;
    return true;
}

bool manager::start() {
    if (!initialized) {
        OSTREL_WARN("USB manager is not initialized");
        return false;
    }
    if (running) {
        OSTREL_WARN("USB manager is already running");
        return false;
    }
    // running is set before the timers start, so a concurrent stop sees the manager as running and
    // posts its shutdown work.
    running = true;
    // Polling is enabled before any polling timer can exist, because polling timers are only
    // created later, in on_device_details.
    set_enable_polling(true);
    detection_timer->start();
    details_timer->start();
    events_timer->start();
    return true;
}

// Clears running at once, so a repeated call is a no-op. The timers are then stopped on the
// executors that drive them rather than on the caller's thread. The captured shared_from_this
// keeps the manager alive until both posted tasks have run.
void manager::stop() {
    if (!running) {
        return;
    }
    running = false;
    asio::post(execution_executor, [self = shared_from_this()] { self->stop_execution(); });
    asio::post(detection_executor, [self = shared_from_this()] { self->stop_detection(); });
    OSTREL_INFO("USB manager stopped");
}

void manager::stop_execution() {
    // Disabling polling first makes any poll_client callback that is already queued return early
    // instead of touching a client that is being stopped.
    set_enable_polling(false);
    details_timer->stop();
    events_timer->stop();
    for (auto& [serial, c] : clients) {
        if (c) {
            c->stop();
        }
    }
    // Clients are stopped before the map is cleared; clearing releases the manager's references to
    // them.
    clients.clear();
    for (auto& [serial, timer] : polling_timers) {
        timer->stop();
    }
    polling_timers.clear();

    // Let the transfers still in flight complete (each ends within its
    // time-out), then drop the context's hold on the protocol clients so that
    // they, their device handles and the context can be released.
    const auto longest = std::max(client_timeout, client_brantel_timeout);
    // The deadline is the longer client time-out plus one second. For example, with a 2000ms
    // normal time-out and a 5000ms brantel time-out, draining gives up after about 6000ms.
    const auto deadline = std::chrono::steady_clock::now() + longest + milliseconds(1000);
    while (context->get_live_transfers() > 0 && std::chrono::steady_clock::now() < deadline) {
        // A failed event pass ends the drain early instead of spinning until the deadline.
        if (!context->process_events()) {
            break;
        }
    }
    // This runs only after the drain, so no registration is released while a transfer that still
    // needs it is completing.
    context->clear_registrations();
    OSTREL_INFO("USB manager executor stopped");
}

void manager::stop_detection() {
    detection_timer->stop();
    OSTREL_INFO("USB manager detection executor stopped");
}

void manager::set_enable_polling(bool enabled) {
    OSTREL_DEBUG("set enable polling to {}", enabled);
    polling_enabled = enabled;
}

// ---------------------------------------------------------------- detection

void manager::device_list_update() {
    OSTREL_DEBUG("device list update");
    // Runs on the detection executor. The list is filtered by the known vendor ids, and an empty
    // result posts nothing.
    auto handles = ostrel::protocol::usb::list_devices(context, ostrel::protocol::usb::vendor_ids);
    if (handles.empty()) {
        return;
    }
    // Handles are moved into the posted task, so pending_handles is appended only on the execution
    // executor, where device_list_details drains it.
    asio::post(execution_executor, [self = shared_from_this(), handles = std::move(handles)]() mutable {
        for (auto& h : handles) {
            self->pending_handles.push_back(std::move(h));
        }
    });
}

// Drains every handle queued since the last tick. Serials whose clients are already started are
// collected into known and passed to device_details. Any serial that gets a new client in this
// pass is collected in newly_seen.
void manager::device_list_details() {
    if (pending_handles.empty()) {
        return;
    }
    std::unordered_set<std::string> known;
    for (const auto& [serial, c] : clients) {
        if (c && c->is_started()) {
            known.insert(serial);
        }
    }
    // A std::set keeps the logged serials sorted and without duplicates when one device shows up
    // through several handles.
    std::set<std::string> newly_seen;
    const auto callback = [this, &newly_seen](std::uint8_t bus, std::uint8_t address, std::uint8_t port,
                                              const std::vector<std::uint8_t>& port_numbers, std::uint16_t vendor_id,
                                              std::uint16_t product_id, const std::string& manufacturer,
                                              const std::string& product, std::uint8_t firmware_major,
                                              std::uint8_t firmware_minor, const std::string& serial_number,
                                              std::shared_ptr<ostrel::protocol::usb::device_handle> handle) {
        on_device_details(newly_seen, bus, address, port, port_numbers, vendor_id, product_id, manufacturer, product,
                          firmware_major, firmware_minor, serial_number, std::move(handle));
    };
    // Each handle is popped after it is processed, whether or not extracting its details
    // succeeded, so a failing device does not block the queue.
    while (!pending_handles.empty()) {
        auto handle = pending_handles.front();
        if (!ostrel::protocol::usb::device_details(handle, known, callback)) {
            OSTREL_DEBUG("unable to extract device details");
        }
        pending_handles.pop_front();
    }
    if (!newly_seen.empty()) {
        std::vector<std::string> quoted;
        quoted.reserve(newly_seen.size());
        for (const auto& serial : newly_seen) {
            quoted.push_back(fmt::format("\"{}\"", serial));
        }
        // For example, serials AB1 and CD2 are logged as {"AB1", "CD2"}.
        OSTREL_INFO("newly seen USB serial numbers({})", fmt::format("{{{}}}", fmt::join(quoted, ", ")));
    }
}

// Called by device_details for each device whose details were read. A serial seen for the first
// time gets a client and a polling timer. A serial that already has a client reuses it and, if
// that client is not started, restarts it with the fresh handle and location.
void manager::on_device_details(std::set<std::string>& newly_seen, std::uint8_t bus, std::uint8_t address,
                                std::uint8_t port, const std::vector<std::uint8_t>& port_numbers,
                                std::uint16_t vendor_id, std::uint16_t product_id, const std::string& manufacturer,
                                const std::string& product, std::uint8_t firmware_major, std::uint8_t firmware_minor,
                                const std::string& serial_number,
                                std::shared_ptr<ostrel::protocol::usb::device_handle> handle) {
    if (product_id == zel690_product_id && !zel690_enable) {
        OSTREL_DEBUG("ZEL690 found but not enabled: skipping...");
        return;
    }
    // The polling timer is created only on first sight, so a device that reconnects keeps its
    // timer and polling schedule; only its client is restarted.
    if (clients.find(serial_number) == clients.end()) {
        newly_seen.insert(serial_number);
        // Brantel devices use their own time-out; every other device uses the normal client
        // time-out.
        const bool brantel = ostrel::protocol::usb::is_brantel_device(vendor_id, product_id);
        const auto timeout = brantel ? client_brantel_timeout : client_timeout;
        clients[serial_number] = std::make_shared<client>(vault_handle, context, timeout, client_polling_interval,
                                                          serial_number, brantel, client_max_retry, sea_level_pressure);
        const auto offset = polling_offset(random_engine);
        OSTREL_DEBUG("client with serial_number({}) will start polling offset in {}ms", serial_number, offset);
        auto timer = std::make_shared<ostrel::common::recurrent_timer>(
            execution_executor, fmt::format("usb_client_{}", serial_number), max_number_drifts, client_polling_interval,
            min_interval, false, [this, serial = serial_number] { poll_client(serial); });
        auto [entry, inserted] = polling_timers.emplace(serial_number, std::move(timer));
        // The first poll fires at now plus a random offset, and later polls follow the polling
        // interval.
        entry->second->start_at(std::chrono::steady_clock::now() + milliseconds(offset));
    }
    auto& c = clients[serial_number];
    // An already started client is left untouched, and the new handle is dropped.
    if (c->is_started()) {
        return;
    }
    // A failed start only logs a warning. The client stays in the map unstarted, so the next
    // listing of the same device tries start again.
    if (!c->start(std::move(handle), bus, address, port, port_numbers, vendor_id, product_id, manufacturer, product,
                  firmware_major, firmware_minor)) {
        OSTREL_WARN("unable to start client with serial_number({})", serial_number);
    }
}

void manager::poll_client(const std::string& serial_number) {
    // Set false by stop_execution. Timer ticks that are still queued then return here without
    // touching the clients.
    if (!polling_enabled) {
        OSTREL_TRACE("client polling for serial_number({}) is disabled", serial_number);
        return;
    }
    auto it = clients.find(serial_number);
    if (it == clients.end() || !it->second) {
        OSTREL_WARN("no client found for serial_number({})", serial_number);
        return;
    }
    auto& c = it->second;
    // A client that is started but not ready is skipped for this tick only; the timer keeps
    // firing.
    if (!c->is_ready()) {
        OSTREL_DEBUG("client with serial_number({}) is not ready: skipping...", serial_number);
        return;
    }
    OSTREL_DEBUG("client polling for serial_number({})", serial_number);
    // Each tick issues a data read followed by a query of the ASC setting.
    c->get_data();
    c->get_asc_enabled();
}

// ---------------------------------------------------------------- commands

std::shared_ptr<client> manager::ready_client(const std::string& serial_number) {
    // Shared lookup for the command methods: it returns null when the serial is unknown, its entry
    // is empty, or the client is not ready. Callers then drop the command after logging.
    auto it = clients.find(serial_number);
    if (it == clients.end() || !it->second) {
        OSTREL_WARN("no client found for serial_number({})", serial_number);
        return nullptr;
    }
    if (!it->second->is_ready()) {
        OSTREL_DEBUG("client with serial_number({}) is not ready: skipping...", serial_number);
        return nullptr;
    }
    return it->second;
}

// Each command copies its arguments into a task posted to the execution executor, so the caller's
// strings need not outlive the call and clients are touched on their own executor. A command for a
// client that is not ready is discarded, not queued.
void manager::set_asc_enabled(const std::string& serial_number, bool enabled) {
    asio::post(execution_executor, [self = shared_from_this(), serial = serial_number, enabled] {
        if (auto c = self->ready_client(serial)) {
            OSTREL_INFO("set asc enabled({}) for client polling for serial_number({})", enabled, serial);
            c->set_asc_enabled(enabled);
        }
    });
}

void manager::set_frc_value(const std::string& serial_number, int value) {
    asio::post(execution_executor, [self = shared_from_this(), serial = serial_number, value] {
        if (auto c = self->ready_client(serial)) {
            OSTREL_INFO("set frc value({}) for client polling for serial_number({})", value, serial);
            c->set_frc_value(value);
        }
    });
}

void manager::set_kz_ppm(const std::string& serial_number, int ppm) {
    asio::post(execution_executor, [self = shared_from_this(), serial = serial_number, ppm] {
        if (auto c = self->ready_client(serial)) {
            OSTREL_INFO("set kz ppm({}) for client polling for serial_number({})", ppm, serial);
            c->set_kz_ppm(ppm);
        }
    });
}

void manager::set_user_calibration(const std::string& serial_number, const std::string& channel_name,
                                   const nlohmann::json& points, std::uint8_t unit) {
    // The points JSON is copied into the task because the caller's reference may be gone by the
    // time the task runs.
    asio::post(execution_executor, [self = shared_from_this(), serial = serial_number, name = channel_name,
                                    points = nlohmann::json(points), unit] {
        auto c = self->ready_client(serial);
        if (!c) {
            return;
        }
        // Validation comes after the readiness check, so a bad payload for a missing client logs
        // only the missing client.
        if (!ostrel::protocol::is_valid_points_json(points)) {
            OSTREL_WARN("invalid points format for channel({}) for serial_number({})", name, serial);
            return;
        }
        OSTREL_INFO("set user calibration for channel({}) for serial_number({})", name, serial);
        const auto at = [&points](std::size_t i) { return ostrel::protocol::point_from_json(points.at(i)); };
        // Only 1, 2 or 3 points map to a fixed-size array overload. A list of any other size that
        // passes validation reaches the default branch and is only logged.
        switch (points.size()) {
        case 1: c->set_user_calibration(name, unit, std::array<ostrel::protocol::point, 1>{at(0)}); break;
        case 2: c->set_user_calibration(name, unit, std::array<ostrel::protocol::point, 2>{at(0), at(1)}); break;
        case 3: c->set_user_calibration(name, unit, std::array<ostrel::protocol::point, 3>{at(0), at(1), at(2)}); break;
        default:
            OSTREL_WARN("unexpected points size({}) for channel({}) for serial_number({})", points.size(), name,
                        serial);
            break;
        }
    });
}

void manager::clear_all_user_calibration(const std::string& serial_number) {
    asio::post(execution_executor, [self = shared_from_this(), serial = serial_number] {
        if (auto c = self->ready_client(serial)) {
            OSTREL_INFO("clear all user calibration for serial_number({})", serial);
            c->clear_all_user_calibration();
        }
    });
}

} // namespace ostrel::device::usb
