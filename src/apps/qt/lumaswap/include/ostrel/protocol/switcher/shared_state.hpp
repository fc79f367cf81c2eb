#pragma once

// A value that its owner's worker thread writes and the GUI thread reads once,
// when a device view copies a device. Writes happen only on the owner's thread;
// the lock makes the GUI thread's read race-free.

#include <mutex>
#include <utility>

namespace ostrel::protocol::switcher {

template <typename T>
class shared_state {
public:
    explicit shared_state(T initial = T{}) : value(std::move(initial)) {}

    // Stores the value; true when it differed, so that the caller emits its signal.
    bool assign(const T& next) {
        std::lock_guard lock(mutex);
        if (value == next) {
            return false;
        }
        value = next;
        return true;
    }

    T get() const {
        std::lock_guard lock(mutex);
        return value;
    }

private:
    mutable std::mutex mutex;
    T value;
};

// Stores value in state and, when it changed, emits object's signal with it.
template <typename Object, typename T, typename Arg>
void assign_and_notify(Object* object, shared_state<T>& state, const T& value, void (Object::*signal)(Arg)) {
    if (state.assign(value)) {
        (object->*signal)(value);
    }
}

} // namespace ostrel::protocol::switcher
