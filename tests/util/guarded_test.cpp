/*
 * Checks that a guarded value lets one thread in at a time, and that an exception thrown while it
 * is held makes later locks fail with the text given at construction.
 */
#include "util/guarded.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace castellavor {
namespace {

TEST(Guarded, SerialisesAccess) {
    Guarded<int> counter("failed to lock counter", 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                auto access = counter.lock();
                ASSERT_TRUE(access.has_value());
                **access += 1;
            }
        });
    for (auto& thread : threads) thread.join();
    // The total of 8 times 1000 is exact only if no increment was lost.
    EXPECT_EQ(**counter.lock(), 8000);
}

TEST(Guarded, HolderThatThrowsPoisonsTheLock) {
    Guarded<int> value("failed to lock runtime state", 1);
    try {
        // Declared inside the try block, so unwinding destroys it while the exception is in
        // flight.
        auto access = value.lock();
        **access = 2;
        throw std::runtime_error("worker failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(value.lock().error(), "failed to lock runtime state");
}

}  // namespace
}  // namespace castellavor
