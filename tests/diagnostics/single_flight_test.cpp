/*
 * Checks that callers arriving while a piece of work runs share its one result or its one
 * exception, and that nothing is kept for later callers. Each test starts one caller, waits until
 * its work has begun, lets the others join and only then sets the release flag that the work is
 * polling.
 */
#include "diagnostics/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace castellavor {
namespace {

// Waits (bounded) until the condition holds.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(SingleFlight, CallersDuringARunShareIt) {
    const SingleFlight<std::string> flight;
    constexpr int kCallers = 8;
    std::atomic<int> runs{0};
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    const std::function<std::string()> work = [&] {
        // The run number becomes part of the result, so equal strings prove that one run served
        // all callers.
        const int run = ++runs;
        started = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return "run " + std::to_string(run);
    };

    std::vector<std::string> results(kCallers);
    std::vector<std::thread> callers;
    callers.emplace_back([&] { results[0] = flight.run(work); });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    for (int i = 1; i < kCallers; ++i) callers.emplace_back([&, i] { results[i] = flight.run(work); });
    // Releasing earlier could let a late caller miss the first run and start its own, returning
    // "run 2".
    ASSERT_TRUE(eventually([&] { return flight.waiting() == kCallers - 1; }));
    release = true;
    for (auto& caller : callers) caller.join();

    EXPECT_EQ(runs, 1);
    for (const auto& result : results) EXPECT_EQ(result, "run 1");
    EXPECT_EQ(flight.waiting(), 0u);

    // Nothing is kept: the next caller runs the work again.
    EXPECT_EQ(flight.run(work), "run 2");
}

TEST(SingleFlight, AFailedRunReachesEveryCallerAndLeavesNothingBehind) {
    const SingleFlight<int> flight;
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    const std::function<int()> failing = [&]() -> int {
        started = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throw std::runtime_error("boom");
    };
    std::atomic<int> failures{0};
    // Each caller catches the exception in its own thread, so one throw seen by two callers counts
    // as two failures.
    auto call = [&] {
        try {
            flight.run(failing);
        } catch (const std::runtime_error&) {
            ++failures;
        }
    };
    std::thread first(call);
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::thread second(call);
    ASSERT_TRUE(eventually([&] { return flight.waiting() == 1; }));
    release = true;
    first.join();
    second.join();
    EXPECT_EQ(failures, 2);
    // New work runs normally after the failure: it returns 7 and does not repeat the old
    // exception.
    EXPECT_EQ(flight.run([] { return 7; }), 7);
}

}  // namespace
}  // namespace castellavor
