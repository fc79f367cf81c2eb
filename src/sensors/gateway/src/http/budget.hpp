#pragma once

// Budgets of bytes that many connections of one server share: what the
// WebSocket clients make the server hold, and request bodies being read.
// Bytes are charged while they are held and given back when they are freed,
// not when their connection closes. Included by acceptor.hpp and by tests.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace ostrel::gateway::http::detail {

class shared_budget;

// One connection's part in a budget: its hold on reading and the bytes it
// holds. Server thread, unless a member says otherwise.
class read_gate {
public:
    read_gate() = default;
    read_gate(const read_gate&) = delete;
    read_gate& operator=(const read_gate&) = delete;
    // Gives back what the connection still holds: the memory behind it goes
    // with the connection.
    ~read_gate();

    // Told the close code of a frame refused unread (1009, 1002), and 1008
    // when the connection holds more than its share while others wait.
    std::function<void(std::uint16_t code)> refused;
    // Called once when the connection starts closing.
    std::function<void()> on_closing;

    // Where a held read waits.
    void park_on(const asio::any_io_executor& executor) {
        if (!parked) {
            parked.emplace(executor);
        }
    }

    // Reading pauses while the connection is ahead of its handler.
    void hold() { ahead = true; }
    void release() {
        ahead = false;
        wake();
    }

    // The connection is closing: it waits for nothing any more; what it
    // holds stays charged until given back or the gate goes.
    void start_closing();
    bool is_closing() const { return closing; }
    bool is_waiting() const { return waiting; }
    bool is_held() const { return ahead || waiting || closing; }

    // Any thread: bytes this connection holds, counted in the shared total.
    void charge(std::size_t bytes);
    void give_back(std::size_t bytes);
    std::size_t held() const {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }

    // Whether the connection may take `wanted` bytes more now.
    bool admits(std::size_t wanted) const;
    // Reading waits for room for `wanted` bytes.
    void wait_for_room(std::size_t wanted);

    // Lets a held read go on (it looks again whether it may).
    void wake() {
        if (parked && !ahead && !waiting) {
            parked->cancel();
        }
    }
    // Ends any wait of a held read, whatever holds it: the connection ends.
    void cut() {
        if (parked) {
            parked->cancel();
        }
    }

    std::optional<asio::steady_timer> parked;

private:
    friend class shared_budget;
    bool ahead{false};   // too many messages wait for their handler
    bool waiting{false}; // for room in the shared budget
    bool closing{false};
    bool evicted{false};    // closed for the budget
    std::size_t wanted{0};  // what the held-back read would take
    std::shared_ptr<shared_budget> budget;

    mutable std::mutex mutex;
    std::size_t bytes{0}; // guarded by the mutex
};

// The budget shared by the connections of one server.
class shared_budget : public std::enable_shared_from_this<shared_budget> {
public:
    // `max_evicting` 0: nobody is closed for the budget, readers only wait.
    shared_budget(std::weak_ptr<asio::io_context> io, std::size_t limit, std::size_t ceiling,
                  std::size_t max_evicting)
        : io(std::move(io)), limit(limit), ceiling(ceiling), max_evicting(max_evicting) {}

    // Server thread: a connection takes part.
    void join(const std::shared_ptr<read_gate>& gate) {
        {
            std::lock_guard<std::mutex> lock(gate->mutex);
            if (gate->budget) {
                return;
            }
            gate->budget = shared_from_this();
        }
        ++live;
        if (gates.size() >= 2 * live.load() + 64) {
            prune();
        }
        gates.push_back(gate);
    }

    // Whether a connection holding `held` may take `wanted` more: those
    // holding the most stop first.
    bool admits(std::size_t held, std::size_t wanted) const { return total.load() + held + wanted <= limit; }

    // Server thread: a connection waits for room for `wanted` bytes. The
    // server thread looks at the waiting ones once for all that came meanwhile.
    void wait(read_gate& gate, std::size_t wanted) {
        gate.waiting = true;
        gate.wanted = wanted;
        // Published before the room is looked at: a give-back from here on
        // sees a waiter and makes the server thread look again.
        ++waiters;
        look_again();
    }

    // Any thread: the total grew; only a passed ceiling calls for a look.
    void grew() {
        if (max_evicting > 0 && total.load() >= ceiling) {
            look_again();
        }
    }
    // Any thread: the total shrank; the server thread looks again when
    // someone waits for room (read after the total: see `balance`).
    void shrank() {
        if (waiters.load() > 0 && total.load() < limit) {
            look_again();
        }
    }

    // Any thread: charges an outgoing text once, however many connections
    // queue it, until the last one lets go of what this returns.
    std::shared_ptr<const void> hold_text(const std::shared_ptr<const std::string>& text) {
        std::shared_ptr<const text_charge> held;
        {
            std::lock_guard<std::mutex> lock(texts_mutex);
            auto& slot = texts[text.get()];
            if ((held = slot.lock())) {
                return held;
            }
            held = std::make_shared<const text_charge>(shared_from_this(), text);
            slot = held;
            total += text->size();
        }
        grew();
        return held;
    }

    // Server thread: gate list entries (at most twice the live ones plus 64).
    std::size_t tracked() const { return gates.size(); }

    std::atomic<std::size_t> total{0};

private:
    friend class read_gate;

    struct text_charge {
        text_charge(std::shared_ptr<shared_budget> budget, std::shared_ptr<const std::string> text)
            : budget(std::move(budget)), text(std::move(text)) {}
        ~text_charge() { budget->release_text(text.get(), text->size()); }
        std::shared_ptr<shared_budget> budget;
        std::shared_ptr<const std::string> text; // its address stays ours while charged
    };

    void release_text(const std::string* key, std::size_t size) {
        {
            std::lock_guard<std::mutex> lock(texts_mutex);
            // A new charge of the same text may have taken the slot meanwhile.
            if (const auto found = texts.find(key); found != texts.end() && found->second.expired()) {
                texts.erase(found);
            }
            total -= size;
        }
        shrank();
    }

    // Any thread: a joined gate closes or goes.
    void left() { --live; }

    // Any thread: a connection closed for the budget is gone.
    void evicted_gone() {
        --evicting;
        look_again();
    }

    void look_again() {
        if (!posted.exchange(true)) {
            if (const auto context = io.lock()) {
                asio::post(*context, [self = shared_from_this()] {
                    self->posted.store(false);
                    self->balance();
                });
            } else {
                posted.store(false);
            }
        }
    }

    void prune() {
        std::erase_if(gates, [](const std::weak_ptr<read_gate>& weak) {
            const auto gate = weak.lock();
            return !gate || gate->closing;
        });
    }

    // Server thread. Closes the client holding the most beyond its share while
    // one holding less than its share waits (or the ceiling is passed), then
    // lets waiting connections read again, those holding least first, as
    // many as the room there is now takes (the others are looked at again
    // once these have taken theirs).
    void balance() {
        prune();
        std::vector<std::pair<std::size_t, std::shared_ptr<read_gate>>> held;
        held.reserve(gates.size());
        std::size_t waiting = 0;
        for (const auto& weak : gates) {
            if (auto gate = weak.lock()) {
                waiting += gate->waiting ? 1 : 0;
                held.emplace_back(gate->held(), std::move(gate));
            }
        }
        // Published before the room is looked at: a give-back from here on
        // sees a waiter and makes the server thread look again.
        waiters.store(waiting);
        // Least held first; among equals the smallest wish, so that a short
        // command is not passed over by whole frames.
        std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : a.second->wanted < b.second->wanted;
        });
        const auto share = limit / std::max<std::size_t>(held.size(), 1);
        const auto modest_waiting = std::any_of(held.begin(), held.end(), [share](const auto& entry) {
            return entry.second->waiting && entry.first < share;
        });
        while (!held.empty() && total.load() >= limit && held.back().first > share &&
               (modest_waiting || total.load() >= ceiling) && evicting.load() < max_evicting) {
            const auto top = std::move(held.back().second);
            held.pop_back();
            if (top->refused && top->parked) {
                asio::post(top->parked->get_executor(), [top] { top->refused(1008); });
            }
            top->evicted = true;
            ++evicting;
            top->start_closing();
        }
        waiting = 0;
        std::size_t promised = 0;
        for (const auto& [bytes, gate] : held) {
            if (!gate->waiting) {
                continue;
            }
            if (admits(bytes, promised + gate->wanted)) {
                promised += gate->wanted;
                gate->waiting = false;
                gate->wake();
            } else {
                ++waiting;
            }
        }
        waiters.store(waiting);
    }

    std::weak_ptr<asio::io_context> io;
    const std::size_t limit;
    const std::size_t ceiling;
    const std::size_t max_evicting;
    std::atomic<std::size_t> waiters{0};
    std::atomic<std::size_t> evicting{0};
    std::atomic<std::size_t> live{0}; // joined, neither closing nor gone
    std::atomic<bool> posted{false};
    // Server thread only; one entry per connection, pruned of those closing
    // or gone whenever it reaches twice the live ones plus 64.
    std::vector<std::weak_ptr<read_gate>> gates;

    std::mutex texts_mutex;
    // Guarded by texts_mutex: the texts charged now.
    std::unordered_map<const std::string*, std::weak_ptr<const text_charge>> texts;
};

inline read_gate::~read_gate() {
    if (!budget) {
        return;
    }
    std::size_t returned = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        returned = std::exchange(bytes, 0);
    }
    if (!closing) {
        budget->left();
    }
    budget->total -= returned;
    if (evicted) {
        budget->evicted_gone();
    } else {
        budget->shrank();
    }
}

inline void read_gate::start_closing() {
    if (closing) {
        return;
    }
    closing = true;
    ahead = false;
    waiting = false;
    if (budget) {
        budget->left();
    }
    if (parked) {
        parked->cancel();
    }
    if (on_closing) {
        on_closing();
    }
}

inline bool read_gate::admits(std::size_t wanted) const { return !budget || budget->admits(held(), wanted); }

inline void read_gate::wait_for_room(std::size_t wanted) {
    if (budget) {
        budget->wait(*this, wanted);
    }
}

inline void read_gate::charge(std::size_t amount) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!budget) {
            return;
        }
        bytes += amount;
        budget->total += amount;
    }
    budget->grew();
}

inline void read_gate::give_back(std::size_t amount) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!budget) {
            return;
        }
        amount = std::min(amount, bytes);
        bytes -= amount;
        budget->total -= amount;
    }
    budget->shrank();
}

} // namespace ostrel::gateway::http::detail
