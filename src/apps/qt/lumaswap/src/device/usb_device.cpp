/*
 * Drives one device in USB mode. The constructor has the shared USB context build the client;
 * start wires the client's callbacks and a precise poll timer, and each timer tick asks the client
 * for its channel count. Toggling to VCP sends the protocol command, the client's sent callback
 * then sends a reset, and the reset's sent callback marks the toggle finished. stop undoes start
 * and can be re-entered from the client's unavailable callback, so the timer id is cleared once
 * killed.
 */
#include "ostrel/protocol/switcher/usb_device.hpp"

#include <QTimerEvent>

#include "ostrel/common/log.hpp"
#include "ostrel/protocol/usb/client.hpp"
#include "ostrel/protocol/usb/context.hpp"
#include "ostrel/protocol/utils.hpp"

namespace ostrel::protocol::switcher {

namespace usb = ostrel::protocol::usb;
using namespace std::chrono_literals;

namespace {
// Passed to every client as its limit on failed submissions.
constexpr std::uint32_t max_failed_submissions = 10;
}

usb_device::usb_device(std::shared_ptr<usb::context> context, std::chrono::milliseconds timeout,
                       std::chrono::milliseconds polling_interval, const QString& serial_number,
                       const QString& product_name, const QString& manufacturer, QObject* parent)
    : device_flags(true, parent),
      serial_number(serial_number),
      product_name(product_name),
      manufacturer(manufacturer),
      polling_interval(polling_interval),
      has_vcp_support(ostrel::protocol::has_vcp_support(product_name.toStdString())) {
    const auto serial = serial_number.toStdString();
    // The context is given the client member to fill and a factory. timeout and serial are
    // captured by value so that the factory does not depend on this constructor's locals.
    context->create<usb::client>(client, [timeout, serial](std::shared_ptr<usb::context> ctx) {
        return std::make_shared<usb::client>(std::move(ctx), timeout, serial, max_failed_submissions);
    });
}

// Shuts down the timer and client before the members go; a device that was never started returns
// at once.
usb_device::~usb_device() { stop(); }

bool usb_device::start(std::shared_ptr<usb::device_handle> handle) {
    const auto serial = serial_number.toStdString();
    // start doubles as a restart: a running client is stopped first, which also kills the old
    // timer.
    if (client->is_started()) {
        OSTREL_INFO("client with serial_number({}) is already started: restarting...", serial);
        stop();
    }
    // The timer is started before the client so that a failed timer leaves nothing to undo.
    // startTimer returns 0 on failure, hence the id < 1 test.
    const int id = startTimer(polling_interval, Qt::PreciseTimer);
    if (id < 1) {
        OSTREL_WARN("unable to start timer: invalid id");
        return false;
    }
    poll_timer_id = id;
    reset_flags(false);
    // Callbacks are wired only once per device, so a restart reuses the ones set on the first
    // start.
    init_callbacks();
    // Each failure after the timer started kills the timer again, so a failed start leaves no
    // timer running and started stays false.
    if (!client->init(std::move(handle))) {
        kill_poll_timer();
        OSTREL_WARN("failed to init client with client({})", serial);
        return false;
    }
    if (!client->start()) {
        kill_poll_timer();
        OSTREL_WARN("failed to start client with client({})", serial);
        return false;
    }
    started = true;
    return true;
}

// sharedFromThis needs the device to be held by a QSharedPointer when start first runs; otherwise
// the weak reference is empty and no callback reaches the device.
void usb_device::init_callbacks() {
    if (callbacks_initialized) {
        return;
    }
    callbacks_initialized = true;
    // Weak references: the client (held by the context's hooks) must not keep
    // its device alive, and no callback may run on a destroyed device.
    const QWeakPointer<usb_device> weak = sharedFromThis().toWeakRef();
    client->set_ready_callback([weak] {
        if (auto self = weak.toStrongRef()) {
            self->set_ready(true);
        }
    });
    client->set_unavailable_callback([weak] {
        if (auto self = weak.toStrongRef()) {
            self->stop();
        }
    });
    // Second step of the VCP toggle: once the protocol command is out, the device is reset.
    client->set_protocol_vcp_sent_callback([weak] {
        if (auto self = weak.toStrongRef()) {
            self->client->send_reset_command(0ms);
        }
    });
    // Final step of the toggle: the reset has gone out. While toggle_finished stays set,
    // toggle_to_vcp refuses further requests.
    client->set_reset_command_sent_callback([weak] {
        if (auto self = weak.toStrongRef()) {
            self->set_toggle_in_progress(false);
            self->set_toggle_finished(true);
        }
    });
}

// Returns at once for a device that is not started. A re-entry from the unavailable callback
// during client->stop still sees started as true, which is why kill_poll_timer checks its id.
void usb_device::stop() {
    if (!started) {
        return;
    }
    kill_poll_timer();
    reset_flags(true);
    client->stop();
    started = false;
}

// Stopping the client can run the unavailable callback and stop again: the
// timer is killed once.
void usb_device::kill_poll_timer() {
    if (poll_timer_id != 0) {
        killTimer(poll_timer_id);
        poll_timer_id = 0;
    }
}

void usb_device::toggle_to_vcp() {
    const auto serial = serial_number.toStdString();
    // The checks run in this order and each refusal only logs: no VCP support by product name,
    // client not started, a toggle already in flight, or one already done.
    if (!has_vcp_support) {
        OSTREL_WARN("client({}) does not have vcp support", serial);
        return;
    }
    if (!client->is_started()) {
        OSTREL_WARN("toggle to vcp for client({}) not started", serial);
        return;
    }
    if (is_toggle_in_progress()) {
        OSTREL_WARN("toggle to vcp for client({}) already in progress", serial);
        return;
    }
    if (is_toggle_finished()) {
        OSTREL_WARN("toggle to vcp for client({}) already finished", serial);
        return;
    }
    // The flag is set before sending so that a second request arriving before the sent callbacks
    // fire is refused.
    set_toggle_in_progress(true);
    client->send_protocol_vcp_command(0ms);
}

void usb_device::timerEvent(QTimerEvent* event) {
    // Only the poll timer's ticks send a poll; other timer ids delivered to this object are
    // ignored.
    if (event->timerId() == poll_timer_id) {
        client->send_number_channels_command(0ms);
    }
}

} // namespace ostrel::protocol::switcher
