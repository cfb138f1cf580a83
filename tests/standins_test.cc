// SPDX-License-Identifier: MIT
// The stand-ins for the outside components: spin lock, wait and wake
// primitives, raw logger.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_logging.h"
#include "support/spinlock.h"
#include "support/spinlock_wait.h"

namespace trelv::base_internal {

// Counts the slow unlocks the inline Unlock asks for, and forwards them to
// the stand-in. Defined here, it takes precedence over the library's.
std::atomic<int> slow_unlocks{0};
std::atomic<uint32_t> last_slow_unlock_value{0};

void SpinLock::SlowUnlock(uint32_t lock_value) {
  using Fn = void (*)(SpinLock *, uint32_t);
  static Fn real = reinterpret_cast<Fn>(
      dlsym(RTLD_NEXT,
            "_ZN5trelv14lts_2020_09_2313base_internal8SpinLock10SlowUnlockEj"));
  slow_unlocks++;
  last_slow_unlock_value = lock_value;
  real(this, lock_value);
}

namespace {

uint32_t Word(SpinLock &lock) {
  return reinterpret_cast<std::atomic<uint32_t> *>(&lock)->load();
}

// The scheduler state letter of thread `tid` ('S' sleeping, 'R' running).
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size()
             ? '?'
             : line[close + 2];
}

pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// ---------------------------------------------------------------------------
// The spin lock.

TEST(SpinLockTest, ConstructorSetsOnlyTheSchedulingBit) {
  alignas(SpinLock) unsigned char storage[sizeof(SpinLock)];
  std::memset(storage, 0xFF, sizeof(storage));  // old data
  SpinLock *plain = new (storage) SpinLock(kScheduleKernelOnly);
  EXPECT_EQ(Word(*plain), 0u);
  SpinLock cooperative(kScheduleCooperativeAndKernel);
  EXPECT_EQ(Word(cooperative), 2u);
  cooperative.Lock();
  EXPECT_EQ(Word(cooperative), 3u);
  cooperative.Unlock();
  EXPECT_EQ(Word(cooperative), 2u) << "bit 1 survives the unlock";
}

TEST(SpinLockTest, UncontendedUseNeverCallsTheSlowUnlock) {
  SpinLock lock(kScheduleKernelOnly);
  const int before = slow_unlocks.load();
  for (int i = 0; i < 10000; i++) {
    lock.Lock();
    lock.Unlock();
  }
  EXPECT_EQ(slow_unlocks.load(), before);
  EXPECT_EQ(Word(lock), 0u);
}

TEST(SpinLockTest, EightThreadsExcludeEachOther) {
  SpinLock lock(kScheduleKernelOnly);
  constexpr int kThreads = 8;
  constexpr int kRounds = 100000;
  long counter = 0;  // guarded by lock; a plain long, so overlap loses counts
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        lock.Lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        counter++;
        if (i % 1000 == 0) std::this_thread::yield();  // let waiters sleep
        inside.fetch_sub(1);
        lock.Unlock();
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  EXPECT_EQ(Word(lock), 0u) << "a free word holds the constructed value";
}

TEST(SpinLockTest, AWaiterSleepsInTheKernelAndIsWoken) {
  SpinLock lock(kScheduleKernelOnly);
  lock.Lock();
  std::atomic<pid_t> waiter_tid{0};
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    waiter_tid = Tid();
    lock.Lock();
    acquired = true;
    lock.Unlock();
  });
  // The waiter marks the word and goes to sleep, not into an endless spin.
  while (waiter_tid.load() == 0 || (Word(lock) & ~7u) == 0 ||
         ThreadState(waiter_tid.load()) != 'S') {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(acquired.load());
  const int before = slow_unlocks.load();
  lock.Unlock();
  waiter.join();
  EXPECT_TRUE(acquired.load());
  // The holder's unlock wakes the sleeper; the woken thread takes the lock
  // with the mark again (other sleepers might remain), so its own unlock
  // asks for a wake too.
  EXPECT_EQ(slow_unlocks.load() - before, 2);
  EXPECT_NE(last_slow_unlock_value.load() & ~7u, 0u);
  EXPECT_EQ(Word(lock), 0u);
}

// ---------------------------------------------------------------------------
// The wait and wake primitives.

constexpr uint32_t kA = 0x1111, kB = 0x2222, kC = 0x3333;

TEST(SpinLockWaitTest, AFinalMatchSwapsAndReturnsTheReplacedValue) {
  std::atomic<uint32_t> w{kB};
  const SpinLockWaitTransition trans[] = {{kA, kC, true}, {kB, kA, true}};
  EXPECT_EQ(SpinLockWait(&w, 2, trans, kScheduleKernelOnly), kB);
  EXPECT_EQ(w.load(), kA);
}

TEST(SpinLockWaitTest, ExactlyOneOfManyClaimsTheWord) {
  // Every move is one compare-and-swap: of 8 threads racing to claim the
  // word, one gets the free value and the others wait for the final one.
  std::atomic<uint32_t> w{0};
  const SpinLockWaitTransition trans[] = {{0, kA, true}, {kC, kC, true}};
  std::atomic<int> claims{0}, finals{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      uint32_t got = SpinLockWait(&w, 2, trans, kScheduleKernelOnly);
      (got == 0 ? claims : finals)++;
      if (got == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        w.store(kC, std::memory_order_release);
        TrelvInternalSpinLockWake(&w, true);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(claims.load(), 1);
  EXPECT_EQ(finals.load(), 7);
}

TEST(SpinLockWaitTest, AMarkedWaiterReturnsWithoutAWake) {
  // The waiter moves kA to kB (not final) and sleeps; the word then
  // becomes final with no wake call, and the bounded sleep finds it.
  std::atomic<uint32_t> w{kA};
  const SpinLockWaitTransition trans[] = {{kA, kB, false}, {kC, kC, true}};
  std::atomic<uint32_t> got{0};
  std::thread waiter(
      [&] { got = SpinLockWait(&w, 2, trans, kScheduleKernelOnly); });
  while (w.load() != kB) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it sleep
  w.store(kC, std::memory_order_release);
  waiter.join();
  EXPECT_EQ(got.load(), kC);
}

TEST(SpinLockWaitTest, WakeAllWakesEverySleeper) {
  std::atomic<uint32_t> w{kA};
  const SpinLockWaitTransition trans[] = {{kA, kB, false}, {kC, kC, true}};
  std::atomic<int> returned{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&] {
      SpinLockWait(&w, 2, trans, kScheduleKernelOnly);
      returned++;
    });
  }
  while (w.load() != kB) std::this_thread::yield();
  w.store(kC, std::memory_order_release);
  TrelvInternalSpinLockWake(&w, true);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(returned.load(), 6);
}

TEST(SpinLockWaitTest, TheReturnedValueCarriesTheWritersData) {
  // The read behind the returned value is an acquire: data written before
  // the releasing store is visible (ThreadSanitizer checks this).
  for (int round = 0; round < 200; round++) {
    std::atomic<uint32_t> w{kA};
    const SpinLockWaitTransition trans[] = {{kC, kC, true}};
    int data = 0;
    std::thread writer([&] {
      data = round + 1;
      w.store(kC, std::memory_order_release);
    });
    ASSERT_EQ(SpinLockWait(&w, 1, trans, kScheduleKernelOnly), kC);
    EXPECT_EQ(data, round + 1);
    writer.join();
  }
}

// ---------------------------------------------------------------------------
// The raw logger.

TEST(RawLogTest, WritesOneTaggedLineAndKeepsErrno) {
  ::testing::internal::CaptureStderr();
  errno = EAGAIN;
  raw_logging_internal::RawLog(LogSeverity::kWarning, "x.cc", 12,
                               "value %d of %s", 7, "nine");
  const int errno_after = errno;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[x.cc:12] WARNING: value 7 of nine\n");
  EXPECT_EQ(errno_after, EAGAIN);
}

TEST(RawLogTest, CutsALongMessageAndStillEndsTheLine) {
  ::testing::internal::CaptureStderr();
  const std::string huge(10000, 'x');
  raw_logging_internal::RawLog(LogSeverity::kInfo, "x.cc", 1, "%s",
                               huge.c_str());
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(out.size(), 3000u);
  EXPECT_EQ(out.substr(0, 15), "[x.cc:1] INFO: ");
  EXPECT_EQ(out.back(), '\n');
}

std::atomic<int> handler_logged{0};
void LogFromHandler(int) {
  raw_logging_internal::RawLog(LogSeverity::kInfo, "h.cc", 3, "in handler %d",
                               1);
  handler_logged++;
}

TEST(RawLogTest, WorksInsideASignalHandlerWithSignalsBlocked) {
  struct sigaction sa = {}, old;
  sa.sa_handler = LogFromHandler;
  sigfillset(&sa.sa_mask);  // the handler runs with every signal blocked
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  ::testing::internal::CaptureStderr();
  raise(SIGUSR1);
  const std::string out = ::testing::internal::GetCapturedStderr();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(handler_logged.load(), 1);
  EXPECT_EQ(out, "[h.cc:3] INFO: in handler 1\n");
}

TEST(RawLogDeathTest, FatalWritesTheReportAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(raw_logging_internal::RawLog(LogSeverity::kFatal, "y.cc", 99,
                                           "gone: %d", 5),
              ::testing::KilledBySignal(SIGABRT),
              "\\[y\\.cc:99\\] FATAL: gone: 5\n");
}

}  // namespace
}  // namespace trelv::base_internal
