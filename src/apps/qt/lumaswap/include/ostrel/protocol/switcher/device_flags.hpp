#pragma once

// The four flags a device card shows, the same for a USB-mode and a VCP-mode
// device: written on the device's worker thread, readable from any thread (a
// device view copies them), each change announced by its signal.

#include <QObject>

#include "ostrel/protocol/switcher/shared_state.hpp"

namespace ostrel::protocol::switcher {

class device_flags : public QObject {
    Q_OBJECT
public:
    bool is_unavailable() const { return unavailable.get(); }
    bool is_ready() const { return ready.get(); }
    bool is_toggle_in_progress() const { return toggle_in_progress.get(); }
    bool is_toggle_finished() const { return toggle_finished.get(); }

signals:
    void unavailable_changed(bool unavailable);
    void ready_changed(bool ready);
    void toggle_in_progress_changed(bool in_progress);
    void toggle_finished_changed(bool finished);

protected:
    explicit device_flags(bool initially_unavailable, QObject* parent)
        : QObject(parent), unavailable(initially_unavailable) {}

    // What a start or a stop leaves: not ready, no switch under way.
    void reset_flags(bool now_unavailable) {
        set_ready(false);
        set_unavailable(now_unavailable);
        set_toggle_in_progress(false);
        set_toggle_finished(false);
    }
    void set_unavailable(bool value) {
        assign_and_notify(this, unavailable, value, &device_flags::unavailable_changed);
    }
    void set_ready(bool value) { assign_and_notify(this, ready, value, &device_flags::ready_changed); }
    void set_toggle_in_progress(bool value) {
        assign_and_notify(this, toggle_in_progress, value, &device_flags::toggle_in_progress_changed);
    }
    void set_toggle_finished(bool value) {
        assign_and_notify(this, toggle_finished, value, &device_flags::toggle_finished_changed);
    }

private:
    shared_state<bool> unavailable;
    shared_state<bool> ready{false};
    shared_state<bool> toggle_in_progress{false};
    shared_state<bool> toggle_finished{false};
};

} // namespace ostrel::protocol::switcher
