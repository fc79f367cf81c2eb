#include "ostrel/protocol/usb/client.hpp"

#include <algorithm>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/usb/context.hpp"
#include "ostrel/protocol/usb/requests.hpp"
#include "ostrel/protocol/usb/utils.hpp"

namespace ostrel::protocol::usb {

namespace {

using clock_type = std::chrono::steady_clock;

template <typename Entry>
clock_type::time_point due(const Entry& e) {
    return e.enqueued_at + e.delay;
}

void clear_slot(client::command_slot& slot) { slot = client::command_slot{}; }

bool slot_due(const client::command_slot& slot, clock_type::time_point now) { return slot.pending && due(slot) <= now; }

} // namespace

client::client(std::shared_ptr<context> c, std::chrono::milliseconds t, const std::string& serial,
               std::uint32_t retries)
    : ctx(std::move(c)), timeout(t), serial_number(serial), max_retry(retries) {}

client::~client() { stop_now(); }

// ---------------------------------------------------------------- lifecycle

bool client::init(std::shared_ptr<device_handle> h) {
    if (!h) {
        OSTREL_WARN("unable to init client with serial_number({}): handle is nullptr", serial_number);
        return false;
    }
    if (initialized) {
        OSTREL_WARN("client with serial_number({}) is already initialized: skipping...", serial_number);
        return false;
    }
    initialized = true;
    handle = h;
    handle_locker = ostrel::common::try_locker([h] { return h->open(); }, [h] { h->defer_close(); });
    OSTREL_INFO("client with serial_number({}) initialized", serial_number);
    return true;
}

bool client::start() {
    if (!initialized) {
        OSTREL_WARN("client with serial_number({}) is not initialized", serial_number);
        return false;
    }
    if (started) {
        OSTREL_WARN("client with serial_number({}) is already started: skipping...", serial_number);
        return false;
    }
    started = true;
    start_token = std::shared_ptr<void>(nullptr, [this](void*) { stop_now(); });
    if (ready_callback) {
        ready_callback();
    }
    OSTREL_INFO("client with serial_number({}) started", serial_number);
    return true;
}

void client::stop() {
    if (!started) {
        return;
    }
    if (processing) {
        stop_requested = true;
        return;
    }
    start_token.reset();
}

void client::stop_now() {
    if (!started) {
        return;
    }
    reset();
    if (unavailable_callback) {
        unavailable_callback();
    }
    OSTREL_INFO("client with serial_number({}) stopped", serial_number);
}

void client::reset() {
    OSTREL_DEBUG("resetting client({})", serial_number);
    handle.reset();
    initialized = false;
    started = false;
    stop_requested = false;
    for (auto* slot : {&number_channels_slot, &protocol_vcp_slot, &reset_slot, &get_zel470_asc_slot,
                       &set_zel470_asc_slot, &set_zel470_frc_slot, &set_zel580_kz_slot}) {
        clear_slot(*slot);
    }
    chip_id_queue.clear();
    calibration_queue.clear();
    user_calibration_queue.clear();
    raw_queue.clear();
    legacy_user_calibration_queue.clear();
    user_calibration_points_queue.clear();
    user_calibration_coeffs_queue.clear();
    legacy_write_done = false;
    zel470_asc_value = false;
    zel470_frc_value = 0;
    zel580_kz_value = 0;
    retry_count = 0;
    start_token.reset();
    handle_locker = ostrel::common::try_locker(nullptr, nullptr);
}

client::keepalive client::keep() { return keepalive{shared_from_this(), start_token}; }

// ---------------------------------------------------------------- setters

#define OSTREL_USB_CLIENT_SETTER(name, text)                                                                           \
    void client::set_##name(name##_t callback) {                                                                      \
        if (!callback) {                                                                                               \
            OSTREL_WARN("unable to set " text " callback: callback is nullptr");                                      \
            return;                                                                                                    \
        }                                                                                                              \
        name = std::move(callback);                                                                                    \
    }

OSTREL_USB_CLIENT_SETTER(ready_callback, "ready")
OSTREL_USB_CLIENT_SETTER(unavailable_callback, "unavailable")
OSTREL_USB_CLIENT_SETTER(number_channels_sent_callback, "number channels sent")
OSTREL_USB_CLIENT_SETTER(channel_chip_id_sent_callback, "channel chip id sent")
OSTREL_USB_CLIENT_SETTER(channel_calibration_sent_callback, "channel calibration sent")
OSTREL_USB_CLIENT_SETTER(channel_user_calibration_sent_callback, "channel user calibration sent")
OSTREL_USB_CLIENT_SETTER(channel_raw_sent_callback, "channel raw sent")
OSTREL_USB_CLIENT_SETTER(protocol_vcp_sent_callback, "protocol vcp sent")
OSTREL_USB_CLIENT_SETTER(reset_command_sent_callback, "reset command sent")
OSTREL_USB_CLIENT_SETTER(legacy_user_calibration_sent_callback, "legacy user calibration sent")
OSTREL_USB_CLIENT_SETTER(user_calibration_points_sent_callback, "user calibration points sent")
OSTREL_USB_CLIENT_SETTER(user_calibration_coeffs_sent_callback, "user calibration coeffs sent")
OSTREL_USB_CLIENT_SETTER(zel470_asc_received_callback, "zel470 asc received")
OSTREL_USB_CLIENT_SETTER(zel470_asc_sent_callback, "zel470 asc sent")
OSTREL_USB_CLIENT_SETTER(zel470_frc_sent_callback, "zel470 frc sent")
OSTREL_USB_CLIENT_SETTER(zel580_kz_sent_callback, "zel580 kz sent")

#undef OSTREL_USB_CLIENT_SETTER

// ---------------------------------------------------------------- scheduling

void client::submit_now(const std::function<void()>& submission) { check_retry(with_handle(submission)); }

void client::schedule_slot(command_slot& slot, std::chrono::milliseconds delay, void (client::*submit)()) {
    slot.pending = true;
    slot.delay = delay;
    slot.enqueued_at = clock_type::now();
    if (delay.count() == 0 && processing) {
        submit_now([this, submit] { (this->*submit)(); });
    }
}

template <typename Queue, typename Entry>
void client::enqueue(Queue& queue, Entry entry, void (client::*submit)()) {
    entry.enqueued_at = clock_type::now();
    const auto when = due(entry);
    // Before the first entry due at the same time or later: equal due times serve the newest first.
    auto at = std::lower_bound(queue.begin(), queue.end(), when,
                               [](const Entry& e, clock_type::time_point t) { return due(e) < t; });
    queue.insert(at, std::move(entry));
    if (processing && due(queue.front()) <= clock_type::now()) {
        submit_now([this, submit] { (this->*submit)(); });
    }
}

void client::send_number_channels_command(std::chrono::milliseconds delay) {
    if (started) {
        schedule_slot(number_channels_slot, delay, &client::on_send_number_channels_command);
    }
}

void client::send_channel_chip_id_command(std::uint8_t channel, std::chrono::milliseconds delay) {
    if (started) {
        enqueue(chip_id_queue, channel_command{channel, delay, {}}, &client::on_send_channel_chip_id_command);
    }
}

void client::send_channel_calibration_command(std::uint8_t channel, std::chrono::milliseconds delay) {
    if (started) {
        enqueue(calibration_queue, channel_command{channel, delay, {}}, &client::on_send_channel_calibration_command);
    }
}

void client::send_channel_user_calibration_command(std::uint8_t channel, std::chrono::milliseconds delay) {
    if (started) {
        enqueue(user_calibration_queue, channel_command{channel, delay, {}},
                &client::on_send_channel_user_calibration_command);
    }
}

void client::send_set_legacy_user_calibration_command(std::uint8_t channel, std::uint8_t point_index, double x,
                                                      double y, std::chrono::milliseconds delay) {
    if (started) {
        enqueue(legacy_user_calibration_queue, point_command{channel, point_index, x, y, delay, {}},
                &client::on_send_set_legacy_user_calibration_command);
    }
}

void client::send_set_user_calibration_points_command(std::uint8_t channel, std::uint8_t point_index, double x,
                                                      double y, std::chrono::milliseconds delay) {
    if (started) {
        enqueue(user_calibration_points_queue, point_command{channel, point_index, x, y, delay, {}},
                &client::on_send_set_user_calibration_points_command);
    }
}

void client::send_set_user_calibration_coeffs_command(std::uint8_t channel, std::uint8_t coeff_index, double value,
                                                      std::chrono::milliseconds delay) {
    if (started) {
        enqueue(user_calibration_coeffs_queue, coefficient_command{channel, coeff_index, value, delay, {}},
                &client::on_send_set_user_calibration_coeffs_command);
    }
}

void client::send_channel_raw_command(std::uint8_t channel, std::chrono::milliseconds delay) {
    if (started) {
        enqueue(raw_queue, channel_command{channel, delay, {}}, &client::on_send_channel_raw_command);
    }
}

void client::send_protocol_vcp_command(std::chrono::milliseconds delay) {
    if (started) {
        schedule_slot(protocol_vcp_slot, delay, &client::on_send_protocol_vcp_command);
    }
}

void client::send_reset_command(std::chrono::milliseconds delay) {
    if (started) {
        schedule_slot(reset_slot, delay, &client::on_send_reset_command);
    }
}

void client::send_set_zel470_asc_command(bool enabled, std::chrono::milliseconds delay) {
    if (started) {
        zel470_asc_value = enabled;
        schedule_slot(set_zel470_asc_slot, delay, &client::on_send_set_zel470_asc_command);
    }
}

void client::send_get_zel470_asc_command(std::chrono::milliseconds delay) {
    if (started) {
        schedule_slot(get_zel470_asc_slot, delay, &client::on_send_get_zel470_asc_command);
    }
}

void client::send_set_zel470_frc_command(int value, std::chrono::milliseconds delay) {
    if (started) {
        zel470_frc_value = value;
        schedule_slot(set_zel470_frc_slot, delay, &client::on_send_set_zel470_frc_command);
    }
}

void client::send_set_zel580_kz_command(int value, std::chrono::milliseconds delay) {
    if (started) {
        zel580_kz_value = value;
        schedule_slot(set_zel580_kz_slot, delay, &client::on_send_set_zel580_kz_command);
    }
}

// ---------------------------------------------------------------- passes

void client::pre_process_events() {
    processing = true;
    const auto now = clock_type::now();

    // One step per command: false when the handle could not be opened, which ends this client's share of the pass.
    auto serve = [this](void (client::*submit)()) {
        const bool opened = with_handle([this, submit] { (this->*submit)(); });
        check_retry(opened);
        return opened;
    };
    auto serve_slot = [&](command_slot& slot, void (client::*submit)()) {
        return !slot_due(slot, now) || serve(submit);
    };
    auto drain = [&](auto& queue, void (client::*submit)()) {
        while (!queue.empty() && due(queue.front()) <= now) {
            if (!serve(submit)) {
                return false;
            }
        }
        return true;
    };

    serve_slot(number_channels_slot, &client::on_send_number_channels_command) &&
        drain(chip_id_queue, &client::on_send_channel_chip_id_command) &&
        drain(calibration_queue, &client::on_send_channel_calibration_command) &&
        drain(user_calibration_queue, &client::on_send_channel_user_calibration_command) &&
        drain(legacy_user_calibration_queue, &client::on_send_set_legacy_user_calibration_command) &&
        drain(user_calibration_points_queue, &client::on_send_set_user_calibration_points_command) &&
        drain(user_calibration_coeffs_queue, &client::on_send_set_user_calibration_coeffs_command) &&
        drain(raw_queue, &client::on_send_channel_raw_command) &&
        serve_slot(protocol_vcp_slot, &client::on_send_protocol_vcp_command) &&
        serve_slot(reset_slot, &client::on_send_reset_command) &&
        serve_slot(set_zel470_asc_slot, &client::on_send_set_zel470_asc_command) &&
        serve_slot(get_zel470_asc_slot, &client::on_send_get_zel470_asc_command) &&
        serve_slot(set_zel470_frc_slot, &client::on_send_set_zel470_frc_command) &&
        serve_slot(set_zel580_kz_slot, &client::on_send_set_zel580_kz_command);
}

void client::post_process_events() {
    processing = false;
    if (started && handle) {
        handle->close();
    }
    if (started && stop_requested) {
        stop_requested = false;
        start_token.reset();
    }
}

bool client::with_handle(const std::function<void()>& submission) {
    if (!submission) {
        OSTREL_WARN("callback is nullptr");
        return false;
    }
    if (!handle_locker.lock()) {
        return false;
    }
    submission();
    handle_locker.unlock();
    return true;
}

void client::check_retry(bool success) {
    if (success) {
        retry_count = 0;
        return;
    }
    ++retry_count;
    if (retry_count < max_retry) {
        OSTREL_TRACE("retry({}/{}) for client({})", retry_count, max_retry, serial_number);
        return;
    }
    OSTREL_WARN("max number of retries({}) has been reached for client({})", max_retry, serial_number);
    stop();
}

// ---------------------------------------------------------------- submissions

void client::on_send_number_channels_command() {
    clear_slot(number_channels_slot);
    auto done = [k = keep()](bool ok, std::uint8_t count) {
        auto* self = k.self.get();
        if (!ok) {
            OSTREL_WARN("unable to get number of channels for client with serial_number({})", self->serial_number);
            self->stop();
            return;
        }
        if (self->started && self->number_channels_sent_callback) {
            self->number_channels_sent_callback(count);
        }
    };
    if (!request::number_channels(ctx, handle, timeout, std::move(done))) {
        stop();
    }
}

void client::on_send_channel_chip_id_command() {
    const auto command = chip_id_queue.front();
    chip_id_queue.pop_front();
    auto done = [k = keep()](bool ok, std::uint8_t channel, std::uint16_t chip) {
        auto* self = k.self.get();
        if (!ok) {
            OSTREL_WARN("unable to get chip_id for channel({}) for client with serial_number({})", channel,
                        self->serial_number);
            self->stop();
            return;
        }
        if (self->started && self->channel_chip_id_sent_callback) {
            self->channel_chip_id_sent_callback(channel, chip);
        }
    };
    if (!request::chip_id(ctx, handle, timeout, command.channel, std::move(done))) {
        stop();
    }
}

void client::on_send_channel_calibration_command() {
    const auto command = calibration_queue.front();
    calibration_queue.pop_front();
    auto done = [k = keep()](bool ok, std::uint8_t channel, std::vector<std::uint8_t> bytes) {
        auto* self = k.self.get();
        if (!ok) {
            OSTREL_WARN("unable to get calibration for channel({}) for client with serial_number({})", channel,
                        self->serial_number);
            self->stop();
            return;
        }
        if (self->started && self->channel_calibration_sent_callback) {
            self->channel_calibration_sent_callback(channel, std::move(bytes));
        }
    };
    if (!request::calibration(ctx, handle, timeout, command.channel, std::move(done))) {
        stop();
    }
}

void client::on_send_channel_user_calibration_command() {
    const auto command = user_calibration_queue.front();
    user_calibration_queue.pop_front();
    auto done = [k = keep()](bool ok, bool valid, std::uint8_t channel, ostrel::protocol::points points) {
        auto* self = k.self.get();
        if (!ok) {
            OSTREL_WARN("unable to get user calibration for channel({}) for client with serial_number({})", channel,
                        self->serial_number);
            self->stop();
            return;
        }
        if (self->started && self->channel_user_calibration_sent_callback) {
            self->channel_user_calibration_sent_callback(channel, valid, points);
        }
    };
    if (!request::user_calibration(ctx, handle, timeout, command.channel, std::move(done))) {
        stop();
    }
}

void client::on_send_set_legacy_user_calibration_command() {
    const auto command = legacy_user_calibration_queue.front();
    legacy_user_calibration_queue.pop_front();
    auto done = [k = keep(), channel = command.channel, index = command.index](bool ok) {
        auto* self = k.self.get();
        self->legacy_write_done = true;
        if (self->started && self->legacy_user_calibration_sent_callback) {
            self->legacy_user_calibration_sent_callback(ok, channel, index);
        }
    };
    if (!request::set_legacy_user_calibration(ctx, handle, timeout, command.channel, command.index, command.x,
                                              command.y, std::move(done), legacy_write_done)) {
        stop();
    }
}

void client::on_send_set_user_calibration_points_command() {
    const auto command = user_calibration_points_queue.front();
    user_calibration_points_queue.pop_front();
    auto done = [k = keep(), channel = command.channel, index = command.index](bool ok) {
        auto* self = k.self.get();
        if (!ok) {
            OSTREL_WARN("unable to set user calibration points for channel({}) for client with serial_number({})",
                        channel, self->serial_number);
            self->stop();
            return;
        }
        if (self->started && self->user_calibration_points_sent_callback) {
            self->user_calibration_points_sent_callback(true, channel, index);
        }
    };
    if (!request::set_user_calibration_points(ctx, handle, timeout, command.channel, command.index, command.x,
                                              command.y, std::move(done))) {
        stop();
    }
}

void client::on_send_set_user_calibration_coeffs_command() {
    const auto command = user_calibration_coeffs_queue.front();
    user_calibration_coeffs_queue.pop_front();
    auto done = [k = keep(), channel = command.channel, index = command.index](bool ok) {
        auto* self = k.self.get();
        if (!ok) {
            OSTREL_WARN("unable to set user calibration coeffs for channel({}) for client with serial_number({})",
                        channel, self->serial_number);
            self->stop();
            return;
        }
        if (self->started && self->user_calibration_coeffs_sent_callback) {
            self->user_calibration_coeffs_sent_callback(channel, index);
        }
    };
    if (!request::set_user_calibration_coeffs(ctx, handle, timeout, command.channel, command.index, command.value,
                                              std::move(done))) {
        stop();
    }
}

void client::on_send_channel_raw_command() {
    const auto command = raw_queue.front();
    raw_queue.pop_front();
    auto done = [k = keep()](bool ok, std::uint8_t channel, std::vector<std::uint8_t> bytes) {
        auto* self = k.self.get();
        if (!ok) {
            OSTREL_WARN("unable to get raw for channel({}) for client with serial_number({})", channel,
                        self->serial_number);
            self->stop();
            return;
        }
        if (self->started && self->channel_raw_sent_callback) {
            self->channel_raw_sent_callback(channel, std::move(bytes));
        }
    };
    if (!request::raw(ctx, handle, timeout, command.channel, std::move(done))) {
        stop();
    }
}

void client::on_send_protocol_vcp_command() {
    clear_slot(protocol_vcp_slot);
    auto done = [k = keep()](bool ok) {
        auto* self = k.self.get();
        if (!ok) {
            OSTREL_WARN("unable to set protocol to VCP for client with serial_number({})", self->serial_number);
            self->stop();
            return;
        }
        if (self->started && self->protocol_vcp_sent_callback) {
            self->protocol_vcp_sent_callback();
        }
    };
    if (!request::set_protocol_vcp(ctx, handle, timeout, std::move(done))) {
        stop();
    }
}

void client::on_send_reset_command() {
    clear_slot(reset_slot);
    auto done = [k = keep()](bool ok) {
        auto* self = k.self.get();
        if (!ok) {
            OSTREL_WARN("unable to reset client with serial_number({})", self->serial_number);
            self->stop();
            return;
        }
        if (!self->started) {
            return;
        }
        if (self->reset_command_sent_callback) {
            self->reset_command_sent_callback();
        }
        // The device restarts: this client is done with it.
        self->stop();
    };
    if (!request::reset(ctx, handle, timeout, std::move(done))) {
        stop();
    }
}

void client::on_send_get_zel470_asc_command() {
    clear_slot(get_zel470_asc_slot);
    auto done = [k = keep()](bool ok, bool enabled) {
        auto* self = k.self.get();
        if (!ok) {
            OSTREL_WARN("unable to get zel470 asc for client with serial_number({})", self->serial_number);
            self->stop();
            return;
        }
        if (self->started && self->zel470_asc_received_callback) {
            self->zel470_asc_received_callback(enabled);
        }
    };
    if (!request::get_zel470_asc(ctx, handle, timeout, std::move(done))) {
        stop();
    }
}

void client::on_send_set_zel470_asc_command() {
    clear_slot(set_zel470_asc_slot);
    auto done = [k = keep()](bool ok, bool enabled) {
        auto* self = k.self.get();
        if (!ok) {
            OSTREL_WARN("unable to set zel470 asc for client with serial_number({})", self->serial_number);
            self->stop();
            return;
        }
        if (self->started && self->zel470_asc_sent_callback) {
            self->zel470_asc_sent_callback(enabled);
        }
    };
    if (!request::set_zel470_asc(ctx, handle, timeout, zel470_asc_value, std::move(done))) {
        stop();
    }
}

void client::on_send_set_zel470_frc_command() {
    clear_slot(set_zel470_frc_slot);
    auto done = [k = keep()](bool ok, int value) {
        auto* self = k.self.get();
        if (!ok) {
            OSTREL_WARN("unable to set zel470 frc for client with serial_number({})", self->serial_number);
            self->stop();
            return;
        }
        if (self->started && self->zel470_frc_sent_callback) {
            self->zel470_frc_sent_callback(value);
        }
    };
    if (!request::set_zel470_frc(ctx, handle, timeout, zel470_frc_value, std::move(done))) {
        stop();
    }
}

void client::on_send_set_zel580_kz_command() {
    clear_slot(set_zel580_kz_slot);
    auto done = [k = keep()](bool ok, int value) {
        auto* self = k.self.get();
        if (!ok) {
            OSTREL_WARN("unable to set zel580 kz for client with serial_number({})", self->serial_number);
            self->stop();
            return;
        }
        if (self->started && self->zel580_kz_sent_callback) {
            self->zel580_kz_sent_callback(value);
        }
    };
    if (!request::set_zel580_kz(ctx, handle, timeout, zel580_kz_value, std::move(done))) {
        stop();
    }
}

} // namespace ostrel::protocol::usb
