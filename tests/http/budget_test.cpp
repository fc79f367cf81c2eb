// The byte budget shared by a server's connections, driven on an io_context
// the test runs by hand, standing for the server thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "budget.hpp"

namespace {

using ostrel::gateway::http::detail::read_gate;
using ostrel::gateway::http::detail::shared_budget;

struct budget_fixture {
    explicit budget_fixture(std::size_t limit, std::chrono::milliseconds settle = {})
        : io(std::make_shared<asio::io_context>()),
          budget(std::make_shared<shared_budget>(io, limit, limit + limit / 4, 4, settle)) {}

    std::shared_ptr<read_gate> joined() {
        auto gate = std::make_shared<read_gate>();
        gate->park_on(io->get_executor());
        budget->join(gate);
        return gate;
    }

    std::shared_ptr<asio::io_context> io;
    std::shared_ptr<shared_budget> budget;
};

TEST(SharedBudget, ItsListOfConnectionsStaysNearTheLiveOnesHoweverManyComeAndGo) {
    budget_fixture f(1 << 20);
    std::vector<std::shared_ptr<read_gate>> kept;
    for (int i = 0; i < 10; ++i) {
        kept.push_back(f.joined());
    }
    for (int i = 0; i < 100000; ++i) {
        auto gate = f.joined();
        if (i % 2 == 0) {
            gate->start_closing(); // closed by the server, then gone
        }
        // The live ones: those kept and the one just joined.
        ASSERT_LE(f.budget->tracked(), 2 * (kept.size() + 1) + 64) << i;
    }
}

TEST(SharedBudget, BytesStayChargedUntilGivenBackOrTheirConnectionGoes) {
    budget_fixture f(1 << 20);
    auto gate = f.joined();
    gate->charge(1000);
    gate->start_closing();
    // A closing connection's memory is not freed by its close.
    EXPECT_EQ(f.budget->total.load(), 1000u);
    gate->give_back(400);
    EXPECT_EQ(f.budget->total.load(), 600u);
    gate.reset();
    EXPECT_EQ(f.budget->total.load(), 0u);

    // A reply is its connection's, and stays charged past the connection
    // until its memory goes.
    gate = f.joined();
    auto reply = shared_budget::hold_for(gate, 700);
    EXPECT_EQ(gate->held(), 700u);
    EXPECT_EQ(f.budget->total.load(), 700u);
    gate.reset();
    EXPECT_EQ(f.budget->total.load(), 700u);
    reply.reset();
    EXPECT_EQ(f.budget->total.load(), 0u);

    // A text queued for many connections is charged once, until the last lets go.
    const auto text = std::make_shared<const std::string>(5000, 'x');
    auto first = f.budget->hold_text(text);
    auto second = f.budget->hold_text(text);
    EXPECT_EQ(f.budget->total.load(), 5000u);
    first.reset();
    EXPECT_EQ(f.budget->total.load(), 5000u);
    second.reset();
    EXPECT_EQ(f.budget->total.load(), 0u);
}

TEST(SharedBudget, WaitingConnectionsGoOnHoldingLeastFirstAsManyAsTheRoomTakes) {
    budget_fixture f(100);
    auto full = f.joined();
    full->charge(100);
    std::vector<std::shared_ptr<read_gate>> waiting;
    for (std::size_t held = 0; held < 6; ++held) {
        auto gate = f.joined();
        gate->charge(held); // 0, 1, ... 5 bytes held
        waiting.push_back(gate);
    }
    for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) {
        (*it)->wait_for_room(30);
    }
    full->give_back(100); // 15 held now, room for two more of 30 and what they hold
    f.io->poll();
    std::vector<bool> still;
    for (const auto& gate : waiting) {
        still.push_back(gate->is_waiting());
    }
    EXPECT_EQ(still, (std::vector<bool>{false, false, true, true, true, true}));

    // The room is theirs: a newcomer does not take it while they have not.
    auto newcomer = f.joined();
    EXPECT_FALSE(newcomer->try_take(1));
    newcomer.reset();

    // What they take frees nothing: the rest wait until bytes come back.
    EXPECT_TRUE(waiting[0]->try_take(30));
    EXPECT_TRUE(waiting[1]->try_take(30));
    f.io->restart();
    f.io->poll();
    EXPECT_TRUE(waiting[2]->is_waiting());
    waiting[0]->give_back(30);
    f.io->restart();
    f.io->poll();
    EXPECT_FALSE(waiting[2]->is_waiting());
    EXPECT_TRUE(waiting[3]->is_waiting());
}

// A connection waits for room while another gives its bytes back on another
// thread, at any moment of the server thread's look at the waiting ones: the
// waiting one is always let go once the server thread has run what was
// posted to it.
TEST(SharedBudget, AGiveBackOnAnotherThreadAlwaysWakesAWaitingConnection) {
    constexpr std::size_t limit = 1000;
    budget_fixture f(limit);
    auto holder = f.joined();
    auto waiter = f.joined();
    // Gates the budget looks at besides, so that its look takes a while.
    std::vector<std::shared_ptr<read_gate>> others;
    for (int i = 0; i < 50; ++i) {
        others.push_back(f.joined());
    }

    std::atomic<int> round{0};
    std::atomic<int> given{0};
    std::thread giver([&] {
        for (int r = 1; r <= 500; ++r) {
            while (round.load() < r) {
            }
            // Lands at a different moment of the server thread's look each round.
            std::atomic<int> spin{0};
            while (spin.fetch_add(1, std::memory_order_relaxed) < (r * 37) % 4000) {
            }
            holder->give_back(limit);
            given.store(r);
        }
    });
    for (int r = 1; r <= 500; ++r) {
        holder->charge(limit);
        round.store(r);
        if (!waiter->try_take(10)) {
            waiter->wait_for_room(10);
        }
        while (given.load() < r) {
        }
        f.io->restart();
        f.io->poll();
        ASSERT_FALSE(waiter->is_waiting()) << "round " << r;
        if (waiter->held() == 0) {
            ASSERT_TRUE(waiter->try_take(10)) << "round " << r; // the room granted to it
        }
        waiter->give_back(10);
    }
    giver.join();
}

// A connection that waits for a small wish and holds less than its share is
// given room, whatever the total: those holding the most beyond their share
// are closed, no more of them than the wish needs, the one that sent least
// first among equals; bytes still held by closing ones count as coming free.
TEST(SharedBudget, AWaitingSmallWishIsGivenRoomByClosingNoMoreThanItNeeds) {
    constexpr std::size_t limit = 32000;
    struct row {
        const char* name;
        std::size_t holders;
        std::size_t first_holds; // the others hold 1000 each
        std::size_t closed;
    };
    const std::vector<row> rows{
        {"at the limit", 32, 1000, 1},
        {"just under it", 32, 960, 1},
        {"far under it", 16, 1000, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        budget_fixture f(limit);
        std::vector<std::shared_ptr<read_gate>> holders;
        std::size_t refusals = 0;
        for (std::size_t i = 0; i < r.holders; ++i) {
            auto gate = f.joined();
            gate->refused = [&refusals](std::uint16_t code) { refusals += code == 1008 ? 1 : 0; };
            gate->charge(i == 0 ? r.first_holds : 1000);
            if (i + 1 < r.holders) {
                gate->arrived(100); // only the last one has sent nothing since
            }
            holders.push_back(gate);
        }
        auto waiter = f.joined();
        if (!waiter->try_take(74)) {
            waiter->wait_for_room(74);
        }
        f.io->poll();
        // A second small wish while the closed one still holds its bytes closes nobody more.
        auto second = f.joined();
        if (!second->try_take(10)) {
            second->wait_for_room(10);
        }
        f.io->restart();
        f.io->poll();
        std::size_t closing = 0;
        for (const auto& gate : holders) {
            closing += gate->is_closing() ? 1 : 0;
        }
        EXPECT_EQ(closing, r.closed);
        EXPECT_EQ(refusals, r.closed);
        if (r.closed > 0) {
            EXPECT_TRUE(holders.back()->is_closing());
            EXPECT_TRUE(waiter->is_waiting());
        }
        // Once the closed connections are gone, the waiting ones go on.
        std::erase_if(holders, [](const auto& gate) { return gate->is_closing(); });
        f.io->restart();
        f.io->poll();
        EXPECT_FALSE(waiter->is_waiting());
        EXPECT_FALSE(second->is_waiting());
    }
}

// Replies count as what their connection holds: past the ceiling the one
// holding the most of them is closed, enough to come back to the limit. A
// text shared by many clients is nobody's, so it closes nobody.
TEST(SharedBudget, PastTheCeilingTheConnectionHoldingTheMostRepliesIsClosedNotOneThatSentNothing) {
    budget_fixture f(1000); // ceiling 1250
    auto quiet = f.joined();
    auto big = f.joined();
    auto small = f.joined();
    auto shared = f.budget->hold_text(std::make_shared<const std::string>(1300, 's'));
    f.io->poll();
    EXPECT_FALSE(quiet->is_closing());
    EXPECT_FALSE(big->is_closing());

    auto big_replies = shared_budget::hold_for(big, 700);
    auto small_replies = shared_budget::hold_for(small, 600);
    shared.reset(); // written
    f.io->restart();
    f.io->poll(); // 1300 held: 301 to free
    EXPECT_TRUE(big->is_closing());
    EXPECT_FALSE(small->is_closing());
    EXPECT_FALSE(quiet->is_closing());
    big_replies.reset();
    small_replies.reset();
    EXPECT_EQ(f.budget->total.load(), 0u);
}

// With a settle time, a connection is closed for the budget only once it has
// held its bytes that long: the budget looks again on a timer, and again
// from that look when the one to close next has changed meanwhile.
TEST(SharedBudget, AConnectionIsClosedForTheBudgetOnlyOnceItHasHeldItsBytesForTheSettleTime) {
    using namespace std::chrono_literals;
    budget_fixture f(1000, 1s);
    auto first = f.joined();
    ASSERT_TRUE(first->try_take(450));
    std::this_thread::sleep_for(50ms); // the second settles later
    auto second = f.joined();
    ASSERT_TRUE(second->try_take(450));
    second->arrived(1); // the first, having sent less, is the one to close
    auto waiter = f.joined();
    ASSERT_FALSE(waiter->try_take(200));
    waiter->wait_for_room(200); // 100 to free: one of them
    f.io->poll();
    EXPECT_FALSE(first->is_closing());
    first->arrived(5); // now the second has sent less
    while (!first->is_closing() && !second->is_closing() && f.io->run_one_for(5s) > 0) {
    }
    EXPECT_FALSE(first->is_closing());
    EXPECT_TRUE(second->is_closing());
}

} // namespace
