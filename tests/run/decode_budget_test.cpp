/*
 * Runs each row's reservations on their own threads, 200 rounds apiece, against one DecodeBudget,
 * adding each live reservation's bytes to a shared atomic count. After the join, both the count's
 * high mark and budget.peak() must stay within the row's limit, and the count must be back to
 * zero.
 */
#include "run/decode_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ortholay {
namespace {

// Decodes that reserve their memory from one budget never hold more than it
// at once, however many run side by side; one that wants more than the
// whole budget runs alone.
TEST(DecodeBudget, NeverHoldsMoreThanTheBudgetAtOnce) {
    struct Row {
        const char* name;
        std::size_t budget;
        std::vector<std::size_t> reservations;
        std::size_t peakAtMost;
    };
    const Row rows[] = {
        {"two of 60 in 100 take turns", 100, {60, 60, 60, 60, 60, 60, 60, 60}, 100},
        {"small ones share", 100, {10, 20, 30, 40, 10, 20, 30, 40}, 100},
        {"one over the budget runs alone", 100, {500, 30, 30, 500, 30}, 100},
        {"no budget", 0, {500, 500, 500}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DecodeBudget budget(row.budget);
        std::atomic<std::size_t> held{0};
        std::atomic<std::size_t> mostHeld{0};
        std::vector<std::thread> threads;
        for (const std::size_t bytes : row.reservations) {
            threads.emplace_back([&, bytes] {
                for (int round = 0; round < 200; ++round) {
                    const DecodeReservation reservation(budget, bytes);
                    // With a zero budget nothing is counted, so only peak() is checked and
                    // mostHeld stays 0.
                    if (row.budget == 0) {
                        continue;
                    }
                    // Over-budget sizes count as the whole budget: a 500 on a 100 budget adds 100,
                    // so the limit holds only if it runs alone.
                    const std::size_t now = held.fetch_add(std::min(bytes, row.budget)) + std::min(bytes, row.budget);
                    std::size_t most = mostHeld.load();
                    // On failure compare_exchange_weak reloads most, so the loop stops once a
                    // larger value is stored.
                    while (now > most && !mostHeld.compare_exchange_weak(most, now)) {
                    }
                    // Yielding while held widens the window in which other threads could overlap.
                    std::this_thread::yield();
                    held.fetch_sub(std::min(bytes, row.budget));
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        EXPECT_LE(budget.peak(), row.peakAtMost);
        EXPECT_LE(mostHeld.load(), row.peakAtMost);
        EXPECT_EQ(held.load(), 0u);
    }
}

}  // namespace
}  // namespace ortholay
