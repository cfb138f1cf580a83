// SPDX-License-Identifier: MIT
// The once-only runner on control words of its own.
#include "base/internal/call_once.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

// Counts wake calls and forwards them to the stand-in. Defined in the
// executable, it takes precedence over the library's.
std::atomic<int> wake_calls{0};

extern "C" void TrelvInternalSpinLockWake(std::atomic<uint32_t> *w, bool all) {
  using Fn = void (*)(std::atomic<uint32_t> *, bool);
  static Fn real =
      reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "TrelvInternalSpinLockWake"));
  wake_calls++;
  real(w, all);
}

namespace trelv::base_internal {
namespace {

std::atomic<int> runs{0};
std::atomic<uint32_t> *watched = nullptr;
int written = 0;  // written by the work, read by every caller after it

void Work() {
  runs++;
  written = 42;
}

// Work that does not finish until another caller has marked the word.
void WorkUntilAWaiterMarks() {
  runs++;
  while (watched->load() != kOnceBusyWaited) std::this_thread::yield();
  written = 42;
}

class CallOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runs = 0;
    written = 0;
    wake_calls = 0;
    watched = &control_;
  }
  std::atomic<uint32_t> control_{kOnceFresh};
};

TEST_F(CallOnceTest, FirstCallRunsTheWorkWithoutAWake) {
  CallOnceImpl(&control_, kScheduleKernelOnly, Work);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(control_.load(), kOnceFinished);
  EXPECT_EQ(wake_calls.load(), 0);
  CallOnceImpl(&control_, kScheduleKernelOnly, Work);
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(CallOnceTest, AFinishedWordReturnsAtOnce) {
  control_ = kOnceFinished;
  CallOnceImpl(&control_, kScheduleKernelOnly, Work);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(control_.load(), kOnceFinished);
  EXPECT_EQ(wake_calls.load(), 0);
}

TEST_F(CallOnceTest, ASecondCallerMarksWaitsAndIsWoken) {
  std::thread runner([&] {
    CallOnceImpl(&control_, kScheduleKernelOnly, WorkUntilAWaiterMarks);
  });
  while (control_.load() != kOnceBusy) std::this_thread::yield();
  CallOnceImpl(&control_, kScheduleKernelOnly, Work);  // marks, then waits
  EXPECT_EQ(written, 42) << "returned before the work finished";
  runner.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(wake_calls.load(), 1);
  EXPECT_EQ(control_.load(), kOnceFinished);
}

TEST_F(CallOnceTest, AWaiterThatMarksAfterTheFinalLoadStillReturns) {
  // The runner has claimed the word and already made its final load (it
  // saw kOnceBusy, so it will not wake anyone). The waiter marks the word
  // in that gap; the runner's store of kOnceFinished follows with no wake.
  control_ = kOnceBusy;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    CallOnceImpl(&control_, kScheduleKernelOnly, Work);
    returned = true;
  });
  while (control_.load() != kOnceBusyWaited) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // asleep by now
  EXPECT_FALSE(returned.load());
  written = 42;
  control_.store(kOnceFinished, std::memory_order_release);
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(wake_calls.load(), 0);
}

TEST_F(CallOnceTest, ManyCallersRunTheWorkOnceAndSeeItsWrites) {
  for (int round = 0; round < 50; round++) {
    control_ = kOnceFresh;
    runs = 0;
    written = 0;
    std::atomic<bool> go{false};
    std::atomic<int> saw_write{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        if (control_.load(std::memory_order_acquire) != kOnceFinished) {
          CallOnceImpl(&control_, kScheduleKernelOnly, Work);
        }
        if (written == 42) saw_write++;
      });
    }
    go = true;
    for (std::thread &t : threads) t.join();
    ASSERT_EQ(runs.load(), 1) << "round " << round;
    ASSERT_EQ(saw_write.load(), 8) << "round " << round;
  }
}

}  // namespace
}  // namespace trelv::base_internal
