// SPDX-License-Identifier: MIT
// Fork while other threads use the library: the child, left with one
// thread, must find every arena usable. Black-box, against the shared
// library as callers load it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/internal/low_level_alloc.h"
#include "tests/leak_checker_standin.h"
#include "tests/sanitizer_scale.h"

namespace trelv::base_internal {
namespace {

constexpr int kForks = scale::Steps(300, 100);
constexpr int kThreads = 4;
// A child does a few dozen operations; one that has not finished by then
// is stuck.
constexpr int kChildLimitMs = 5000;

// Whether SIGUSR1 was blocked in the forking thread while the prepare
// handlers ran. This handler is registered before the library's (the
// library registers its own at first use, in the test body), and prepare
// handlers run in the reverse order of registration, so it runs after the
// library has taken its locks.
std::atomic<int> prepared_with_signals_blocked{0};
std::atomic<int> prepared{0};
void RecordPrepareMask() {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  prepared.fetch_add(1);
  if (sigismember(&now, SIGUSR1) == 1)
    prepared_with_signals_blocked.fetch_add(1);
}
const bool registered_before_library =
    pthread_atfork(RecordPrepareMask, nullptr, nullptr) == 0;

// What a child found, as its exit status.
enum ChildResult : int {
  kChildOk = 0,
  kChildBadDefault = 10,
  kChildBadShared,
  kChildBadAsyncShared,
  kChildBadNewArena,
  kChildDeleteFailed,
  kChildSignalsBlocked,
};

bool WriteAndCheck(void *p, size_t n, unsigned char tag) {
  if (p == nullptr) return false;
  std::memset(p, tag, n);
  const auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; i++) {
    if (b[i] != tag) return false;
  }
  return true;
}

// Runs in the child: only the library, memset and _exit.
[[noreturn]] void ChildBody(LowLevelAlloc::Arena *shared,
                            LowLevelAlloc::Arena *async_shared) {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  if (sigismember(&now, SIGUSR1) == 1) _exit(kChildSignalsBlocked);
  void *p = LowLevelAlloc::Alloc(100);
  if (!WriteAndCheck(p, 100, 1)) _exit(kChildBadDefault);
  void *q = LowLevelAlloc::AllocWithArena(5000, shared);
  if (!WriteAndCheck(q, 5000, 2)) _exit(kChildBadShared);
  void *r = LowLevelAlloc::AllocWithArena(70000, async_shared);
  if (!WriteAndCheck(r, 70000, 3)) _exit(kChildBadAsyncShared);
  for (int32_t flags :
       {0, LowLevelAlloc::kHooked, LowLevelAlloc::kAsyncSigSafe,
        LowLevelAlloc::kAsyncSigSafe | LowLevelAlloc::kHooked}) {
    LowLevelAlloc::Arena *mine = LowLevelAlloc::NewArena(flags);
    void *s = LowLevelAlloc::AllocWithArena(300, mine);
    if (!WriteAndCheck(s, 300, 4)) _exit(kChildBadNewArena);
    LowLevelAlloc::Free(s);
    if (!LowLevelAlloc::DeleteArena(mine)) _exit(kChildDeleteFailed);
  }
  LowLevelAlloc::Free(r);
  LowLevelAlloc::Free(q);
  LowLevelAlloc::Free(p);
  _exit(kChildOk);
}

// One thread's work in the parent: blocks on the default arena and the two
// shared arenas, and arenas of every kind created and deleted.
void Churn(LowLevelAlloc::Arena *shared, LowLevelAlloc::Arena *async_shared,
           unsigned seed, const std::atomic<bool> &stop,
           std::atomic<int> &failures) {
  std::mt19937 rng(seed);
  constexpr int32_t kKinds[] = {
      0, LowLevelAlloc::kHooked, LowLevelAlloc::kAsyncSigSafe,
      LowLevelAlloc::kAsyncSigSafe | LowLevelAlloc::kHooked};
  std::vector<void *> held;
  while (!stop.load(std::memory_order_relaxed)) {
    switch (rng() % 5) {
      case 0:
        held.push_back(LowLevelAlloc::Alloc(1 + rng() % 2000));
        break;
      case 1:
        held.push_back(LowLevelAlloc::AllocWithArena(1 + rng() % 2000, shared));
        break;
      case 2:
        held.push_back(
            LowLevelAlloc::AllocWithArena(1 + rng() % 2000, async_shared));
        break;
      case 3: {
        LowLevelAlloc::Arena *mine = LowLevelAlloc::NewArena(kKinds[rng() % 4]);
        void *s = LowLevelAlloc::AllocWithArena(1 + rng() % 100000, mine);
        LowLevelAlloc::Free(s);
        if (!LowLevelAlloc::DeleteArena(mine)) failures.fetch_add(1);
        break;
      }
      default:
        break;
    }
    if (held.size() > 64 || (!held.empty() && rng() % 2 == 0)) {
      const size_t i = rng() % held.size();
      LowLevelAlloc::Free(held[i]);
      held[i] = held.back();
      held.pop_back();
    }
  }
  for (void *p : held) LowLevelAlloc::Free(p);
}

class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = LowLevelAlloc::NewArena(0);
    async_shared_ = LowLevelAlloc::NewArena(LowLevelAlloc::kAsyncSigSafe);
  }
  void TearDown() override {
    EXPECT_TRUE(LowLevelAlloc::DeleteArena(shared_));
    EXPECT_TRUE(LowLevelAlloc::DeleteArena(async_shared_));
  }
  LowLevelAlloc::Arena *shared_ = nullptr;
  LowLevelAlloc::Arena *async_shared_ = nullptr;
};

// Waits for `pid` for at most kChildLimitMs; kills it after that. Returns
// its wait status, or -1 when it had to be killed.
int WaitBounded(pid_t pid) {
  for (int waited_ms = 0;; waited_ms++) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (waited_ms >= kChildLimitMs) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    const timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
}

TEST_F(ForkTest, ChildOfABusyProcessCanUseEveryArena) {
  ASSERT_TRUE(registered_before_library);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back(Churn, shared_, async_shared_, 17 + t, std::cref(stop),
                         std::ref(failures));
  }
  int finished = 0, hung = 0, failed = 0, parent_mask_kept = 0;
  for (int i = 0; i < kForks; i++) {
    const pid_t pid = fork();
    ASSERT_NE(pid, -1) << std::strerror(errno);
    if (pid == 0) ChildBody(shared_, async_shared_);
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    if (sigismember(&now, SIGUSR1) == 0) parent_mask_kept++;
    const int status = WaitBounded(pid);
    if (status == -1) {
      // One hung child is a deadlock already: stop here rather than wait
      // out every later fork.
      hung++;
      ADD_FAILURE() << "child " << i << " hung and was killed";
      break;
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == kChildOk) {
      finished++;
    } else {
      failed++;
      ADD_FAILURE() << "child " << i << ": status " << status;
    }
  }
  stop.store(true);
  for (std::thread &t : threads) t.join();
  std::printf("forks: %d, finished: %d, hung: %d, failed: %d\n", kForks,
              finished, hung, failed);
  EXPECT_EQ(hung, 0);
  if (hung != 0) return;
  EXPECT_EQ(finished, kForks);
  EXPECT_EQ(failures.load(), 0) << "DeleteArena refused an empty arena";
  EXPECT_EQ(parent_mask_kept, kForks) << "the parent's mask was not restored";
  EXPECT_EQ(prepared.load(), kForks);
  EXPECT_EQ(prepared_with_signals_blocked.load(), kForks)
      << "signals were not blocked while the arena locks were held";
}

// A thread inside the leak checker's runtime when another forks: the lock
// the runtime holds for it is copied held, and a child whose first mapping
// needs the runtime would wait for it forever. Fork must wait until the
// call is over.
TEST(ForkToolTest, ForkWaitsForARegionBeingRegistered) {
#if LLA_LEAK_CHECKER_STANDIN
  using leak_checker_standin::inside_registration;
  using leak_checker_standin::slow_registration;
  LowLevelAlloc::Arena *arena = LowLevelAlloc::NewArena(0);
  void *held = nullptr;
  std::thread registering([&] {
    slow_registration = true;
    held = LowLevelAlloc::AllocWithArena(1, arena);  // maps a region
  });
  while (!inside_registration.load()) std::this_thread::yield();
  const pid_t pid = fork();
  ASSERT_NE(pid, -1) << std::strerror(errno);
  if (pid == 0) {
    LowLevelAlloc::Arena *mine = LowLevelAlloc::NewArena(0);
    void *p = LowLevelAlloc::AllocWithArena(1, mine);  // maps a region
    LowLevelAlloc::Free(p);
    _exit(LowLevelAlloc::DeleteArena(mine) ? kChildOk : kChildDeleteFailed);
  }
  const int status = WaitBounded(pid);
  registering.join();
  ASSERT_NE(status, -1) << "the child hung on the leak checker's lock";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kChildOk)
      << "status " << status;
  LowLevelAlloc::Free(held);
  EXPECT_TRUE(LowLevelAlloc::DeleteArena(arena));
#else
  GTEST_SKIP() << "needs the leak checker's stand-in (plain builds)";
#endif
}

}  // namespace
}  // namespace trelv::base_internal
