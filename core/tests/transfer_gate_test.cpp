// The transfer gate's pause and budgets, on its own.
#include <gtest/gtest.h>

#include <thread>

#include "core/transfer_gate.h"

namespace skyfold {
namespace {

using Direction = TransferGate::Direction;
using namespace std::chrono_literals;

TEST(TransferGateTest, APauseHoldsUploadsButNotDownloadsAndTellsListenersOfChangesOnly) {
    TransferGate gate;
    int heard = 0;
    const auto key = gate.addListener([&] { ++heard; });
    EXPECT_EQ(gate.grantUpload(1000), 1000u);
    gate.setPaused(true);
    gate.setPaused(true);  // no change, no call
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(gate.grantUpload(1000), 0u);
    EXPECT_FALSE(gate.mayContinue(Direction::Upload));
    EXPECT_TRUE(gate.takeDownload(1000));  // a program may be waiting for it
    EXPECT_TRUE(gate.mayContinue(Direction::Download));
    gate.setPaused(false);
    EXPECT_EQ(heard, 2);
    EXPECT_TRUE(gate.mayContinue(Direction::Upload));
    gate.removeListener(key);
    gate.setPaused(true);
    EXPECT_EQ(heard, 2);
}

TEST(TransferGateTest, BudgetsHoldOneSecondOfTheLimitAndRefillAtItsRate) {
    TransferGate gate;
    gate.setLimit(Direction::Upload, 10000);
    gate.setLimit(Direction::Download, 10000);
    // A full second's budget at first; an upload is granted part of a larger piece.
    EXPECT_EQ(gate.grantUpload(6000), 6000u);
    EXPECT_EQ(gate.grantUpload(6000), 4000u);
    EXPECT_EQ(gate.grantUpload(6000), 0u);
    // A download takes what arrived and owes it: then it waits until the debt is paid.
    EXPECT_TRUE(gate.takeDownload(25000));
    EXPECT_FALSE(gate.takeDownload(1));
    EXPECT_FALSE(gate.mayContinue(Direction::Download));
    std::this_thread::sleep_for(300ms);
    const std::size_t refilled = gate.grantUpload(100000);
    EXPECT_GE(refilled, 2500u);
    EXPECT_LE(refilled, 10000u);  // never more than a second's worth
    EXPECT_FALSE(gate.mayContinue(Direction::Download));
    EXPECT_EQ(gate.limit(Direction::Upload), 10000u);
    gate.setLimit(Direction::Upload, 0);
    EXPECT_EQ(gate.grantUpload(1u << 30), 1u << 30);
}

TEST(TransferGateTest, WaitsAreAbortedOnceTheStopFlagIsSet) {
    TransferGate gate;
    EXPECT_FALSE(gate.waitsAborted());
    std::atomic<bool> stop{false};
    gate.abortWaitsWhen(&stop);
    EXPECT_FALSE(gate.waitsAborted());
    stop.store(true);
    EXPECT_TRUE(gate.waitsAborted());
}

}  // namespace
}  // namespace skyfold
