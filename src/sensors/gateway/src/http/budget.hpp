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
    // Called once when the connection starts closing (for the budget too).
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
    // holds stays charged until given back or the gate goes, and counts as
    // coming free meanwhile.
    void start_closing();
    bool is_closing() const { return closing; }
    bool is_waiting() const { return waiting; }
    bool is_held() const { return ahead || waiting || closing; }

    // Any thread: bytes this connection holds, counted in the shared total.
    void charge(std::size_t bytes);
    void give_back(std::size_t bytes);
    // What it holds: what it charged and its replies not yet written.
    std::size_t held() const {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes + replies;
    }

    // Takes `wanted` bytes when there is room for them now, or when a look
    // granted them: none while others wait, so that they go first.
    bool try_take(std::size_t wanted);
    // Reading waits for room for `wanted` bytes.
    void wait_for_room(std::size_t wanted);
    // Bytes read since what it holds was charged (server thread): among
    // connections holding as much, the one that sends least is closed first.
    void arrived(std::size_t size) { progress += size; }
    void arrivals_end() { progress = 0; }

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
    std::size_t granted{0}; // room a look promised it, not yet taken
    std::size_t progress{0};
    // When it last went from holding nothing to holding something.
    std::chrono::steady_clock::time_point holding_since{};
    std::shared_ptr<shared_budget> budget;

    mutable std::mutex mutex;
    // Guarded by the mutex; `closing` is written under it too.
    std::size_t bytes{0};
    std::size_t replies{0}; // given back by their charges, not by the gate
};

// The budget shared by the connections of one server.
class shared_budget : public std::enable_shared_from_this<shared_budget> {
public:
    // `max_evicting` 0: nobody is closed for the budget, readers only wait.
    // A connection is closed for the budget only once it has held bytes for
    // `settle` (so that closes cannot follow each other faster than that).
    shared_budget(std::weak_ptr<asio::io_context> io, std::size_t limit, std::size_t ceiling,
                  std::size_t max_evicting, std::chrono::milliseconds settle = {})
        : io(std::move(io)), limit(limit), ceiling(ceiling), max_evicting(max_evicting), settle(settle) {}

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

    // Whether a connection holding `held` may take `wanted` more beside the
    // room granted to others: those holding the most stop first.
    bool fits(std::size_t held, std::size_t wanted) const {
        return total.load() + granted.load() + held + wanted <= limit;
    }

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
    // queue it, until the last one lets go of what this returns. It counts as
    // nobody's.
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

    // Any thread: charges `size` bytes queued for `gate`'s connection alone
    // (its replies) as what it holds, until what this returns goes. The gate
    // may go first: the charge is then nobody's until freed.
    static std::shared_ptr<const void> hold_for(const std::shared_ptr<read_gate>& gate, std::size_t size) {
        std::shared_ptr<shared_budget> budget;
        {
            std::lock_guard<std::mutex> lock(gate->mutex);
            if (!(budget = gate->budget)) {
                return nullptr;
            }
            gate->replies += size;
            budget->total += size;
            if (gate->closing) {
                budget->freeing += size;
            }
        }
        budget->grew();
        return std::make_shared<const reply_charge>(gate, std::move(budget), size);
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

    struct reply_charge {
        reply_charge(std::weak_ptr<read_gate> gate, std::shared_ptr<shared_budget> budget, std::size_t size)
            : gate(std::move(gate)), budget(std::move(budget)), size(size) {}
        ~reply_charge() {
            if (const auto owner = gate.lock()) {
                std::lock_guard<std::mutex> lock(owner->mutex);
                owner->replies -= size;
                if (owner->closing) {
                    budget->freeing -= size;
                }
            }
            budget->total -= size;
            budget->shrank();
        }
        std::weak_ptr<read_gate> gate;
        std::shared_ptr<shared_budget> budget;
        std::size_t size;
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

    // Server thread: room promised to a gate is no longer held for it.
    void release_grant(read_gate& gate) {
        if (const auto room = std::exchange(gate.granted, 0)) {
            granted -= room;
            shrank();
        }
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

    struct entry {
        std::size_t held;
        std::shared_ptr<read_gate> gate;
    };

    // Server thread. Makes room for the first waiting connection that holds
    // less than its share and lacks it (or brings a total past the ceiling
    // back to the limit), then lets waiting connections read again, those
    // holding least first and the smallest wish first among equals, as many
    // as the room there is now takes. The others are looked at again once
    // these have taken theirs, or once the room made has come free.
    void balance() {
        prune();
        std::vector<entry> held;
        held.reserve(gates.size());
        std::size_t waiting = 0;
        for (const auto& weak : gates) {
            if (auto gate = weak.lock()) {
                waiting += gate->waiting ? 1 : 0;
                held.push_back(entry{gate->held(), std::move(gate)});
            }
        }
        // Published before the room is looked at: a give-back from here on
        // sees a waiter and makes the server thread look again.
        waiters.store(waiting);
        std::sort(held.begin(), held.end(), [](const entry& a, const entry& b) {
            return a.held != b.held ? a.held < b.held : a.gate->wanted < b.gate->wanted;
        });
        const auto share = limit / std::max<std::size_t>(held.size(), 1);
        if (max_evicting > 0) {
            make_room(held, share);
        }
        waiting = 0;
        for (const auto& [bytes, gate] : held) {
            if (!gate->waiting) {
                continue;
            }
            if (fits(bytes, gate->wanted)) {
                gate->waiting = false;
                gate->granted = gate->wanted;
                granted += gate->wanted;
                gate->wake();
            } else {
                ++waiting;
            }
        }
        waiters.store(waiting);
    }

    // The bytes to free so that the first waiting connection holding less
    // than its share fits (those before it taking theirs), or so that the
    // total is back within the limit past the ceiling. Those holding the most
    // beyond their share are closed, the one that sends least first among
    // equals, until what closing connections will free covers it.
    void make_room(const std::vector<entry>& held, std::size_t share) {
        const auto now = total.load();
        std::size_t need = now >= ceiling ? now - limit + 1 : 0;
        std::size_t ahead = now + granted.load();
        for (const auto& [bytes, gate] : held) {
            if (!gate->waiting) {
                continue;
            }
            if (ahead + bytes + gate->wanted <= limit) {
                ahead += gate->wanted;
                continue;
            }
            if (bytes < share) {
                need = std::max(need, ahead + bytes + gate->wanted - limit);
            }
            break;
        }
        auto coming = freeing.load();
        if (need <= coming || evicting.load() >= max_evicting) {
            return;
        }
        std::vector<const entry*> beyond;
        for (const auto& e : held) {
            if (e.held > share) {
                beyond.push_back(&e);
            }
        }
        std::sort(beyond.begin(), beyond.end(), [](const entry* a, const entry* b) {
            return a->held != b->held ? a->held > b->held : a->gate->progress < b->gate->progress;
        });
        const auto now_time = std::chrono::steady_clock::now();
        for (const auto* e : beyond) {
            if (need <= coming || evicting.load() >= max_evicting) {
                break;
            }
            const auto& top = e->gate;
            if (const auto settled = top->holding_since + settle; settled > now_time) {
                look_at(settled); // the next one to close has not held long enough yet
                break;
            }
            if (top->refused && top->parked) {
                asio::post(top->parked->get_executor(), [top] { top->refused(1008); });
            }
            top->evicted = true;
            ++evicting;
            top->start_closing();
            coming += e->held;
        }
    }

    // Server thread: looks again at `when` (or earlier, when asked so
    // meanwhile). The timer is held by its wait alone, so that it goes with
    // the context even though the budget outlives it.
    void look_at(std::chrono::steady_clock::time_point when) {
        auto timer = recheck.lock();
        if (timer && timer->expiry() <= when) {
            return;
        }
        if (!timer) {
            const auto context = io.lock();
            if (!context) {
                return;
            }
            timer = std::make_shared<asio::steady_timer>(*context);
            recheck = timer;
        }
        timer->expires_at(when);
        timer->async_wait([self = shared_from_this(), timer](const std::error_code& error) {
            if (!error) {
                self->recheck.reset(); // spent: a look from here arms a new wait
                self->balance();
            }
        });
    }

    std::weak_ptr<asio::io_context> io;
    const std::size_t limit;
    const std::size_t ceiling;
    const std::size_t max_evicting;
    const std::chrono::milliseconds settle;
    // Server thread: the look armed for when a connection has held long enough.
    std::weak_ptr<asio::steady_timer> recheck;
    std::atomic<std::size_t> waiters{0};
    std::atomic<std::size_t> evicting{0};
    // Room granted to connections let go by a look, not yet taken.
    std::atomic<std::size_t> granted{0};
    // Bytes held by closing connections: they come free without a close more.
    std::atomic<std::size_t> freeing{0};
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
        if (closing) {
            // Its replies' charges, still held elsewhere, are nobody's from here.
            budget->freeing -= returned + replies;
        }
    }
    if (!closing) {
        budget->left();
    }
    budget->release_grant(*this);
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
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
        if (budget) {
            budget->freeing += bytes + replies;
        }
    }
    ahead = false;
    waiting = false;
    if (budget) {
        budget->left();
        budget->release_grant(*this);
    }
    if (parked) {
        parked->cancel();
    }
    if (on_closing) {
        on_closing();
    }
}

inline bool read_gate::try_take(std::size_t wanted) {
    if (!budget) {
        return true;
    }
    const auto before = held();
    if (granted > 0) {
        budget->granted -= std::exchange(granted, 0);
    } else if (budget->waiters.load() > 0 || !budget->fits(before, wanted)) {
        return false;
    }
    if (before == 0) {
        holding_since = std::chrono::steady_clock::now();
    }
    charge(wanted);
    return true;
}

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
        if (closing) {
            budget->freeing += amount;
        }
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
        if (closing) {
            budget->freeing -= amount;
        }
    }
    budget->shrank();
}

} // namespace ostrel::gateway::http::detail
