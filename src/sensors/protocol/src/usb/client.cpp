/*
 * Drives commands to one USB device, identified by serial number, through an init, start and stop
 * lifecycle. Commands are held as pending work: single-instance kinds live in slots, where a new
 * send replaces the pending one, and per-channel kinds live in queues sorted by due time.
 * pre_process_events serves due work in a fixed order under a processing flag. post_process_events
 * then closes the handle and carries out any stop deferred during the pass. Each submission hands
 * its request a completion that holds a keepalive, forwards replies to the user callback only
 * while started, and stops the client on failure.
 */
#include "ostrel/protocol/usb/client.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/usb/context.hpp"
#include "ostrel/protocol/usb/requests.hpp"
#include "ostrel/protocol/usb/utils.hpp"

namespace ostrel::protocol::usb {

namespace {

using clock_type = std::chrono::steady_clock;

// The due time is enqueue time plus delay, on steady_clock, so wall-clock changes do not move it.
template <typename Entry>
clock_type::time_point due(const Entry& e) {
    return e.enqueued_at + e.delay;
}

// Resets pending, delay and time together, so a later send can arm the slot again while the
// request is in flight.
void clear_slot(client::command_slot& slot) { slot = client::command_slot{}; }

// A slot counts only while pending; an idle slot holding a stale time is never served.
bool slot_due(const client::command_slot& slot, clock_type::time_point now) { return slot.pending && due(slot) <= now; }

} // namespace

client::client(std::shared_ptr<context> c, std::chrono::milliseconds t, const std::string& serial,
               std::uint32_t retries)
    : ctx(std::move(c)), timeout(t), serial_number(serial), max_retry(retries) {}

// Destruction runs stop_now, so a started client reports unavailable on the way out.
client::~client() { stop_now(); }

// ---------------------------------------------------------------- lifecycle

bool client::init(std::shared_ptr<device_handle> h) {
    if (!h) {
        OSTREL_WARN("unable to init client with serial_number({}): handle is nullptr", serial_number);
        return false;
    }
    // A second init is refused rather than replacing the handle. stop_now clears life, after which
    // init works again.
    if (life.initialized) {
        OSTREL_WARN("client with serial_number({}) is already initialized: skipping...", serial_number);
        return false;
    }
    life.initialized = true;
    life.handle = h;
    // lock() opens the device and unlock() defers its close. with_handle wraps every submission in
    // this pair, and a failed open is what check_retry counts.
    life.handle_locker = ostrel::common::try_locker([h] { return h->open(); }, [h] { h->defer_close(); });
    OSTREL_INFO("client with serial_number({}) initialized", serial_number);
    return true;
}

bool client::start() {
    if (!life.initialized) {
        OSTREL_WARN("client with serial_number({}) is not initialized", serial_number);
        return false;
    }
    if (life.started) {
        OSTREL_WARN("client with serial_number({}) is already started: skipping...", serial_number);
        return false;
    }
    life.started = true;
    // A null pointer with a deleter: stop_now runs when the last copy of this token is released.
    // keep() hands copies to pending completions, so when stop() resets this member, the stop
    // completes only after in-flight requests drop their copies.
    life.start_token = std::shared_ptr<void>(nullptr, [this](void*) { stop_now(); });
    // Fires synchronously inside start, after started is set, so the callback may already send
    // commands.
    if (ready_callback) {
        ready_callback();
    }
    OSTREL_INFO("client with serial_number({}) started", serial_number);
    return true;
}

void client::stop() {
    if (!life.started) {
        return;
    }
    // Inside a pass the stop is only recorded, because tearing down life now would clear the
    // queues pre_process_events is iterating. post_process_events carries it out.
    if (processing) {
        life.stop_requested = true;
        return;
    }
    life.start_token.reset();
}

void client::stop_now() {
    if (!life.started) {
        return;
    }
    // reset wipes every slot, queue, retry count, handle and flag, including initialized. The
    // client needs init again before it can start.
    reset();
    if (unavailable_callback) {
        unavailable_callback();
    }
    OSTREL_INFO("client with serial_number({}) stopped", serial_number);
}

void client::reset() {
    OSTREL_DEBUG("resetting client({})", serial_number);
    life = {};
}

// Requires the client to be owned by a shared_ptr. Holding both the object and the start token
// keeps the client alive and delays stop_now until the keepalive is gone.
client::keepalive client::keep() { return keepalive{shared_from_this(), life.start_token}; }

// ---------------------------------------------------------------- setters

template <typename Callback>
void client::set_callback(Callback client::*member, std::type_identity_t<Callback> callback, const char* name,
                          common::log_site site) {
    // An empty callback is rejected and the current one kept, with the warning logged at the
    // caller's site. std::type_identity_t makes Callback deduced from the member pointer alone, so
    // a lambda argument converts to it.
    if (!callback) {
        common::log_from(site, common::severity::warning, "unable to set {} callback: callback is nullptr", name);
        return;
    }
    this->*member = std::move(callback);
}

void client::set_ready_callback(ready_callback_t callback) {
    set_callback(&client::ready_callback, std::move(callback), "ready");
}
void client::set_unavailable_callback(unavailable_callback_t callback) {
    set_callback(&client::unavailable_callback, std::move(callback), "unavailable");
}
void client::set_number_channels_sent_callback(number_channels_sent_callback_t callback) {
    set_callback(&client::number_channels_sent_callback, std::move(callback), "number channels sent");
}
void client::set_channel_chip_id_sent_callback(channel_chip_id_sent_callback_t callback) {
    set_callback(&client::channel_chip_id_sent_callback, std::move(callback), "channel chip id sent");
}
void client::set_channel_calibration_sent_callback(channel_calibration_sent_callback_t callback) {
    set_callback(&client::channel_calibration_sent_callback, std::move(callback), "channel calibration sent");
}
void client::set_channel_user_calibration_sent_callback(channel_user_calibration_sent_callback_t callback) {
    set_callback(&client::channel_user_calibration_sent_callback, std::move(callback), "channel user calibration sent");
}
void client::set_channel_raw_sent_callback(channel_raw_sent_callback_t callback) {
    set_callback(&client::channel_raw_sent_callback, std::move(callback), "channel raw sent");
}
void client::set_protocol_vcp_sent_callback(protocol_vcp_sent_callback_t callback) {
    set_callback(&client::protocol_vcp_sent_callback, std::move(callback), "protocol vcp sent");
}
void client::set_reset_command_sent_callback(reset_command_sent_callback_t callback) {
    set_callback(&client::reset_command_sent_callback, std::move(callback), "reset command sent");
}
void client::set_legacy_user_calibration_sent_callback(legacy_user_calibration_sent_callback_t callback) {
    set_callback(&client::legacy_user_calibration_sent_callback, std::move(callback), "legacy user calibration sent");
}
void client::set_user_calibration_points_sent_callback(user_calibration_points_sent_callback_t callback) {
    set_callback(&client::user_calibration_points_sent_callback, std::move(callback), "user calibration points sent");
}
void client::set_user_calibration_coeffs_sent_callback(user_calibration_coeffs_sent_callback_t callback) {
    set_callback(&client::user_calibration_coeffs_sent_callback, std::move(callback), "user calibration coeffs sent");
}
void client::set_zel470_asc_received_callback(zel470_asc_received_callback_t callback) {
    set_callback(&client::zel470_asc_received_callback, std::move(callback), "zel470 asc received");
}
void client::set_zel470_asc_sent_callback(zel470_asc_sent_callback_t callback) {
    set_callback(&client::zel470_asc_sent_callback, std::move(callback), "zel470 asc sent");
}
void client::set_zel470_frc_sent_callback(zel470_frc_sent_callback_t callback) {
    set_callback(&client::zel470_frc_sent_callback, std::move(callback), "zel470 frc sent");
}
void client::set_zel580_kz_sent_callback(zel580_kz_sent_callback_t callback) {
    set_callback(&client::zel580_kz_sent_callback, std::move(callback), "zel580 kz sent");
}

// ---------------------------------------------------------------- scheduling

void client::submit_now(const std::function<void()>& submission) { check_retry(with_handle(submission)); }

void client::schedule_slot(command_slot& slot, std::chrono::milliseconds delay, void (client::*submit)()) {
    // A second send before the slot is served overwrites it. There is one pending command of this
    // kind, with the latest delay and, for setters, the latest stored value.
    slot.pending = true;
    slot.delay = delay;
    slot.enqueued_at = clock_type::now();
    // A zero delay inside a pass submits at once. Otherwise the slot waits for the next
    // pre_process_events, even when the delay is zero.
    if (delay.count() == 0 && processing) {
        submit_now([this, submit] { (this->*submit)(); });
    }
}

template <typename Queue, typename Entry>
void client::enqueue(Queue& queue, Entry entry, void (client::*submit)()) {
    // Stamped here so entries sort by enqueue time plus their own delay.
    entry.enqueued_at = clock_type::now();
    const auto when = due(entry);
    // Before the first entry due at the same time or later: equal due times serve the newest first.
    auto at = std::lower_bound(queue.begin(), queue.end(), when,
                               [](const Entry& e, clock_type::time_point t) { return due(e) < t; });
    queue.insert(at, std::move(entry));
    // Only inside a pass. It submits the front entry, which may be an older entry due earlier
    // rather than the one just added.
    if (processing && due(queue.front()) <= clock_type::now()) {
        submit_now([this, submit] { (this->*submit)(); });
    }
}

// Every send_* method is ignored unless the client is started, since a reset life has no handle to
// submit on.
void client::send_number_channels_command(std::chrono::milliseconds delay) {
    if (life.started) {
        schedule_slot(life.number_channels_slot, delay, &client::on_send_number_channels_command);
    }
}

void client::send_channel_chip_id_command(std::uint8_t channel, std::chrono::milliseconds delay) {
    if (life.started) {
        enqueue(life.chip_id_queue, channel_command{channel, delay, {}}, &client::on_send_channel_chip_id_command);
    }
}

void client::send_channel_calibration_command(std::uint8_t channel, std::chrono::milliseconds delay) {
    if (life.started) {
        enqueue(life.calibration_queue, channel_command{channel, delay, {}},
                &client::on_send_channel_calibration_command);
    }
}

void client::send_channel_user_calibration_command(std::uint8_t channel, std::chrono::milliseconds delay) {
    if (life.started) {
        enqueue(life.user_calibration_queue, channel_command{channel, delay, {}},
                &client::on_send_channel_user_calibration_command);
    }
}

void client::send_set_legacy_user_calibration_command(std::uint8_t channel, std::uint8_t point_index, double x,
                                                      double y, std::chrono::milliseconds delay) {
    if (life.started) {
        enqueue(life.legacy_user_calibration_queue, point_command{channel, point_index, x, y, delay, {}},
                &client::on_send_set_legacy_user_calibration_command);
    }
}

void client::send_set_user_calibration_points_command(std::uint8_t channel, std::uint8_t point_index, double x,
                                                      double y, std::chrono::milliseconds delay) {
    if (life.started) {
        enqueue(life.user_calibration_points_queue, point_command{channel, point_index, x, y, delay, {}},
                &client::on_send_set_user_calibration_points_command);
    }
}

void client::send_set_user_calibration_coeffs_command(std::uint8_t channel, std::uint8_t coeff_index, double value,
                                                      std::chrono::milliseconds delay) {
    if (life.started) {
        enqueue(life.user_calibration_coeffs_queue, coefficient_command{channel, coeff_index, value, delay, {}},
                &client::on_send_set_user_calibration_coeffs_command);
    }
}

void client::send_channel_raw_command(std::uint8_t channel, std::chrono::milliseconds delay) {
    if (life.started) {
        enqueue(life.raw_queue, channel_command{channel, delay, {}}, &client::on_send_channel_raw_command);
    }
}

void client::send_protocol_vcp_command(std::chrono::milliseconds delay) {
    if (life.started) {
        schedule_slot(life.protocol_vcp_slot, delay, &client::on_send_protocol_vcp_command);
    }
}

void client::send_reset_command(std::chrono::milliseconds delay) {
    if (life.started) {
        schedule_slot(life.reset_slot, delay, &client::on_send_reset_command);
    }
}

void client::send_set_zel470_asc_command(bool enabled, std::chrono::milliseconds delay) {
    if (life.started) {
        // The value lives in life, not in the slot, and is read at submission. The last value set
        // before submission is the one sent.
        life.zel470_asc_value = enabled;
        schedule_slot(life.set_zel470_asc_slot, delay, &client::on_send_set_zel470_asc_command);
    }
}

void client::send_get_zel470_asc_command(std::chrono::milliseconds delay) {
    if (life.started) {
        schedule_slot(life.get_zel470_asc_slot, delay, &client::on_send_get_zel470_asc_command);
    }
}

void client::send_set_zel470_frc_command(int value, std::chrono::milliseconds delay) {
    if (life.started) {
        life.zel470_frc_value = value;
        schedule_slot(life.set_zel470_frc_slot, delay, &client::on_send_set_zel470_frc_command);
    }
}

void client::send_set_zel580_kz_command(int value, std::chrono::milliseconds delay) {
    if (life.started) {
        life.zel580_kz_value = value;
        schedule_slot(life.set_zel580_kz_slot, delay, &client::on_send_set_zel580_kz_command);
    }
}

// ---------------------------------------------------------------- passes

void client::pre_process_events() {
    // Set for the whole pass, so stop() defers and schedule_slot and enqueue submit zero-delay
    // work at once.
    processing = true;
    // One snapshot time for the pass: entries that fall due while it runs wait for the next pass.
    const auto now = clock_type::now();

    // One step per command: false when the handle could not be opened, which ends this client's share of the pass.
    auto serve = [this](void (client::*submit)()) {
        // false only when the handle could not be opened. Each failure counts toward max_retry,
        // and each success resets the count.
        const bool opened = with_handle([this, submit] { (this->*submit)(); });
        check_retry(opened);
        return opened;
    };
    auto serve_slot = [&](command_slot& slot, void (client::*submit)()) {
        // A slot that is not due yields true, so the chain moves on.
        return !slot_due(slot, now) || serve(submit);
    };
    // Every queue submit function removes the front entry with take_front; without that, this loop
    // would never end.
    auto drain = [&](auto& queue, void (client::*submit)()) {
        while (!queue.empty() && due(queue.front()) <= now) {
            if (!serve(submit)) {
                return false;
            }
        }
        return true;
    };

    // && stops the chain at the first open failure, and the later kinds wait for the next pass.
    // The order sets priority: channel count first, the device setters last.
    serve_slot(life.number_channels_slot, &client::on_send_number_channels_command) &&
        drain(life.chip_id_queue, &client::on_send_channel_chip_id_command) &&
        drain(life.calibration_queue, &client::on_send_channel_calibration_command) &&
        drain(life.user_calibration_queue, &client::on_send_channel_user_calibration_command) &&
        drain(life.legacy_user_calibration_queue, &client::on_send_set_legacy_user_calibration_command) &&
        drain(life.user_calibration_points_queue, &client::on_send_set_user_calibration_points_command) &&
        drain(life.user_calibration_coeffs_queue, &client::on_send_set_user_calibration_coeffs_command) &&
        drain(life.raw_queue, &client::on_send_channel_raw_command) &&
        serve_slot(life.protocol_vcp_slot, &client::on_send_protocol_vcp_command) &&
        serve_slot(life.reset_slot, &client::on_send_reset_command) &&
        serve_slot(life.set_zel470_asc_slot, &client::on_send_set_zel470_asc_command) &&
        serve_slot(life.get_zel470_asc_slot, &client::on_send_get_zel470_asc_command) &&
        serve_slot(life.set_zel470_frc_slot, &client::on_send_set_zel470_frc_command) &&
        serve_slot(life.set_zel580_kz_slot, &client::on_send_set_zel580_kz_command);
}

void client::post_process_events() {
    // Every pass ends here. The handle opened for submissions is closed, and a stop that stop()
    // recorded while processing is carried out.
    processing = false;
    if (life.started && life.handle) {
        life.handle->close();
    }
    if (life.started && life.stop_requested) {
        life.stop_requested = false;
        // Drops the client's token. stop_now runs now, or once pending completions release their
        // copies.
        life.start_token.reset();
    }
}

// Runs the submission between lock and unlock of the handle locker. false means it did not run,
// because the function was empty or the open failed.
bool client::with_handle(const std::function<void()>& submission) {
    if (!submission) {
        OSTREL_WARN("callback is nullptr");
        return false;
    }
    if (!life.handle_locker.lock()) {
        return false;
    }
    submission();
    life.handle_locker.unlock();
    return true;
}

// Counts consecutive failures. Example with max_retry 3: failures one and two log a retry, and the
// third stops the client. With max_retry 0 or 1, the first failure stops it.
void client::check_retry(bool success) {
    if (success) {
        life.retry_count = 0;
        return;
    }
    ++life.retry_count;
    if (life.retry_count < max_retry) {
        OSTREL_TRACE("retry({}/{}) for client({})", life.retry_count, max_retry, serial_number);
        return;
    }
    OSTREL_WARN("max number of retries({}) has been reached for client({})", max_retry, serial_number);
    stop();
}

// ---------------------------------------------------------------- submissions

namespace {

// Moves the front entry out and pops it, so the queue must not be empty.
template <typename Entry>
Entry take_front(std::deque<Entry>& queue) {
    auto entry = std::move(queue.front());
    queue.pop_front();
    return entry;
}

// Logs at the caller's site, naming the channel only when one is given.
void log_failure(const common::log_site& site, const char* action, std::optional<std::uint8_t> channel,
                 const std::string& serial_number) {
    constexpr auto warning = common::severity::warning;
    if (channel) {
        common::log_from(site, warning, "unable to {} for channel({}) for client with serial_number({})", action,
                         *channel, serial_number);
    } else {
        common::log_from(site, warning, "unable to {} for client with serial_number({})", action, serial_number);
    }
}

} // namespace

// Builds a request completion. Values captured in leading are passed before the reply's own
// values; for example, the user calibration points callback receives true, channel and index, then
// what the reply supplies.
template <typename Callback, typename... Leading>
auto client::completion(Callback client::*callback, action_site action, std::optional<std::uint8_t> channel,
                        Leading... leading) {
    return [k = keep(), callback, action, channel, ... leading = std::move(leading)](bool ok, auto... values) {
        auto* self = k.self.get();
        // A failed request logs and stops the client whatever its state. Success reaches the
        // callback only while started, and only when one is set.
        if (!ok) {
            log_failure(action.site, action.text, channel, self->serial_number);
            self->stop();
            return;
        }
        if (self->life.started && self->*callback) {
            (self->*callback)(leading..., std::move(values)...);
        }
    };
}

// A request that could not even be submitted stops the client.
void client::submitted(bool accepted) {
    if (!accepted) {
        stop();
    }
}

void client::on_send_number_channels_command() {
    // Cleared before submitting, so a send made while this request is in flight arms a new slot.
    clear_slot(life.number_channels_slot);
    submitted(request::number_channels(
        ctx, life.handle, timeout, completion(&client::number_channels_sent_callback, "get number of channels", {})));
}

void client::on_send_channel_chip_id_command() {
    // Taken out before submission; a failed submission stops the client with this entry already
    // gone from the queue.
    const auto command = take_front(life.chip_id_queue);
    submitted(request::chip_id(ctx, life.handle, timeout, command.channel,
                               completion(&client::channel_chip_id_sent_callback, "get chip_id", command.channel)));
}

void client::on_send_channel_calibration_command() {
    const auto command = take_front(life.calibration_queue);
    submitted(request::calibration(
        ctx, life.handle, timeout, command.channel,
        completion(&client::channel_calibration_sent_callback, "get calibration", command.channel)));
}

void client::on_send_channel_user_calibration_command() {
    const auto command = take_front(life.user_calibration_queue);
    // The reply gives validity before the channel; the callback takes the channel first.
    auto done = completion(&client::channel_user_calibration_sent_callback, "get user calibration", command.channel,
                           command.channel);
    // The adapter drops the reply's channel byte. The callback receives the command's channel,
    // then valid and the points.
    submitted(request::user_calibration(
        ctx, life.handle, timeout, command.channel,
        [done = std::move(done)](bool ok, bool valid, std::uint8_t, ostrel::protocol::points points) {
            done(ok, valid, std::move(points));
        }));
}

void client::on_send_set_legacy_user_calibration_command() {
    const auto command = take_front(life.legacy_user_calibration_queue);
    // Failures are the callback's to report: the legacy write logs them only once.
    auto done = [k = keep(), channel = command.channel, index = command.index](bool ok) {
        // Unlike completion, a failure does not stop the client: ok is handed to the callback, and
        // legacy_write_done is set either way.
        auto* self = k.self.get();
        self->life.legacy_write_done = true;
        if (self->life.started && self->legacy_user_calibration_sent_callback) {
            self->legacy_user_calibration_sent_callback(ok, channel, index);
        }
    };
    // life.legacy_write_done goes to the request together with the completion that sets it.
    submitted(request::set_legacy_user_calibration(ctx, life.handle, timeout, command.channel, command.index, command.x,
                                                   command.y, std::move(done), life.legacy_write_done));
}

void client::on_send_set_user_calibration_points_command() {
    const auto command = take_front(life.user_calibration_points_queue);
    submitted(request::set_user_calibration_points(
        ctx, life.handle, timeout, command.channel, command.index, command.x, command.y,
        completion(&client::user_calibration_points_sent_callback, "set user calibration points", command.channel, true,
                   command.channel, command.index)));
}

void client::on_send_set_user_calibration_coeffs_command() {
    const auto command = take_front(life.user_calibration_coeffs_queue);
    submitted(request::set_user_calibration_coeffs(
        ctx, life.handle, timeout, command.channel, command.index, command.value,
        completion(&client::user_calibration_coeffs_sent_callback, "set user calibration coeffs", command.channel,
                   command.channel, command.index)));
}

void client::on_send_channel_raw_command() {
    const auto command = take_front(life.raw_queue);
    submitted(request::raw(ctx, life.handle, timeout, command.channel,
                           completion(&client::channel_raw_sent_callback, "get raw", command.channel)));
}

void client::on_send_protocol_vcp_command() {
    clear_slot(life.protocol_vcp_slot);
    submitted(request::set_protocol_vcp(ctx, life.handle, timeout,
                                        completion(&client::protocol_vcp_sent_callback, "set protocol to VCP", {})));
}

void client::on_send_reset_command() {
    clear_slot(life.reset_slot);
    // Success calls the callback and then stops the client. Failure stops it with a warning and no
    // callback.
    auto done = [k = keep()](bool ok) {
        auto* self = k.self.get();
        if (!ok) {
            OSTREL_WARN("unable to reset client with serial_number({})", self->serial_number);
            self->stop();
            return;
        }
        if (!self->life.started) {
            return;
        }
        if (self->reset_command_sent_callback) {
            self->reset_command_sent_callback();
        }
        // The device restarts: this client is done with it.
        self->stop();
    };
    submitted(request::reset(ctx, life.handle, timeout, std::move(done)));
}

void client::on_send_get_zel470_asc_command() {
    clear_slot(life.get_zel470_asc_slot);
    submitted(request::get_zel470_asc(ctx, life.handle, timeout,
                                      completion(&client::zel470_asc_received_callback, "get zel470 asc", {})));
}

// Sends the value stored by the last send_set_zel470_asc_command.
void client::on_send_set_zel470_asc_command() {
    clear_slot(life.set_zel470_asc_slot);
    submitted(request::set_zel470_asc(ctx, life.handle, timeout, life.zel470_asc_value,
                                      completion(&client::zel470_asc_sent_callback, "set zel470 asc", {})));
}

void client::on_send_set_zel470_frc_command() {
    clear_slot(life.set_zel470_frc_slot);
    submitted(request::set_zel470_frc(ctx, life.handle, timeout, life.zel470_frc_value,
                                      completion(&client::zel470_frc_sent_callback, "set zel470 frc", {})));
}

void client::on_send_set_zel580_kz_command() {
    clear_slot(life.set_zel580_kz_slot);
    submitted(request::set_zel580_kz(ctx, life.handle, timeout, life.zel580_kz_value,
                                     completion(&client::zel580_kz_sent_callback, "set zel580 kz", {})));
}

} // namespace ostrel::protocol::usb
