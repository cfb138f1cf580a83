// SPDX-License-Identifier: MIT
// One benchmark program, built once per allocator (BENCH_LLA, BENCH_GLIBC,
// BENCH_MIMALLOC, BENCH_JEMALLOC), over the same workloads and the same
// fixed traces:
//   W1 LifoPair       allocate 64 bytes, write the first word, free
//   W2 Churn          K live blocks; each step frees a random one and
//                     allocates a new one (mix 1: 16..4096 bytes uniform;
//                     mix 2: 80 % 16..128, 20 % up to 64 KiB; mix 3, a
//                     server's churn: 8..1000 bytes uniform, K = 5000)
//   W3 ThreadedChurn  W2 with K = 1000 on 1..8 threads, on one shared heap
//                     or a heap per thread; ChurnAlone, its bound: one
//                     thread holding the T x 1000 blocks of T threads
//   W4                W1 and W2 on an async-signal-safe arena (LowLevelAlloc)
//   W5 Lifecycle      create a heap, 1000 allocations, free them, delete
//      Memory         peak bytes obtained from the system over peak live
//                     requested bytes on the W2 traces
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#endif

#if defined(BENCH_LLA)
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/syscall.h>

#include <csignal>
#include <cstdarg>

#include "base/internal/low_level_alloc.h"
#elif defined(BENCH_MIMALLOC)
#include <mimalloc.h>
#elif defined(BENCH_JEMALLOC)
#include <jemalloc/jemalloc.h>
#else
#include <malloc.h>
#endif

namespace {

// ---------------------------------------------------------------------------
// Adaptors: a heap is the allocator's unit of ownership.

#if defined(BENCH_LLA)
using trelv::base_internal::LowLevelAlloc;
struct Heap {
  LowLevelAlloc::Arena *arena;
};
Heap *DefaultHeap() {
  static Heap h{LowLevelAlloc::DefaultArena()};
  return &h;
}
Heap *NewHeap(bool async_signal_safe = false) {
  return new Heap{LowLevelAlloc::NewArena(
      async_signal_safe ? LowLevelAlloc::kAsyncSigSafe : 0)};
}
void DeleteHeap(Heap *h) {
  if (!LowLevelAlloc::DeleteArena(h->arena)) std::abort();
  delete h;
}
inline void *Allocate(Heap *h, size_t n) {
  return LowLevelAlloc::AllocWithArena(n, h->arena);
}
inline void Release(Heap *, void *p) { LowLevelAlloc::Free(p); }

// Bytes the library holds from the system: its mappings, counted by
// interposing the entries it maps and unmaps through.
std::atomic<long> mapped_now{0}, mapped_peak{0};
void Mapped(long delta) {
  long now = mapped_now.fetch_add(delta) + delta;
  long peak = mapped_peak.load();
  while (now > peak && !mapped_peak.compare_exchange_weak(peak, now)) {
  }
}
void ResetSystemPeak() { mapped_peak = mapped_now.load(); }
size_t SystemPeak() { return static_cast<size_t>(mapped_peak.load()); }

#elif defined(BENCH_MIMALLOC)
struct Heap {
  mi_heap_t *heap;
};
// mimalloc's heaps belong to the thread that made them; the shared heap is
// therefore the process-wide malloc, which serves each thread from its own.
Heap *DefaultHeap() {
  static Heap h{nullptr};
  return &h;
}
Heap *NewHeap(bool = false) { return new Heap{mi_heap_new()}; }
void DeleteHeap(Heap *h) {
  mi_heap_destroy(h->heap);
  delete h;
}
inline void *Allocate(Heap *h, size_t n) {
  return h->heap ? mi_heap_malloc(h->heap, n) : mi_malloc(n);
}
inline void Release(Heap *, void *p) { mi_free(p); }
size_t SystemNow() {
  size_t elapsed, user, sys, current_rss, peak_rss, current_commit, peak_commit,
      faults;
  mi_process_info(&elapsed, &user, &sys, &current_rss, &peak_rss,
                  &current_commit, &peak_commit, &faults);
  return current_commit;
}
size_t sampled_peak = 0;
void ResetSystemPeak() { sampled_peak = SystemNow(); }
void SampleSystem() { sampled_peak = std::max(sampled_peak, SystemNow()); }
size_t SystemPeak() { return sampled_peak; }

#elif defined(BENCH_JEMALLOC)
struct Heap {
  unsigned arena;
  int flags;
};
Heap *DefaultHeap() {
  static Heap h{0, 0};
  return &h;
}
Heap *NewHeap(bool = false) {
  unsigned arena;
  size_t size = sizeof(arena);
  if (mallctl("arenas.create", &arena, &size, nullptr, 0) != 0) std::abort();
  return new Heap{arena, MALLOCX_ARENA(arena) | MALLOCX_TCACHE_NONE};
}
void DeleteHeap(Heap *h) {
  char name[64];
  snprintf(name, sizeof(name), "arena.%u.destroy", h->arena);
  mallctl(name, nullptr, nullptr, nullptr, 0);
  delete h;
}
inline void *Allocate(Heap *h, size_t n) {
  return h->flags ? mallocx(n, h->flags) : malloc(n);
}
inline void Release(Heap *h, void *p) {
  if (h->flags) {
    dallocx(p, h->flags);
  } else {
    free(p);
  }
}
size_t SystemNow() {
  uint64_t epoch = 1;
  size_t size = sizeof(epoch);
  mallctl("epoch", &epoch, &size, &epoch, size);
  size_t mapped = 0;
  size = sizeof(mapped);
  mallctl("stats.mapped", &mapped, &size, nullptr, 0);
  return mapped;
}
size_t sampled_peak = 0;
void ResetSystemPeak() { sampled_peak = SystemNow(); }
void SampleSystem() { sampled_peak = std::max(sampled_peak, SystemNow()); }
size_t SystemPeak() { return sampled_peak; }

#else  // glibc
struct Heap {};
Heap *DefaultHeap() {
  static Heap h;
  return &h;
}
Heap *NewHeap(bool = false) { return new Heap; }
void DeleteHeap(Heap *h) { delete h; }
inline void *Allocate(Heap *, size_t n) { return malloc(n); }
inline void Release(Heap *, void *p) { free(p); }
size_t SystemNow() {
  struct mallinfo2 mi = mallinfo2();
  return mi.arena + mi.hblkhd;
}
size_t sampled_peak = 0;
void ResetSystemPeak() { sampled_peak = SystemNow(); }
void SampleSystem() { sampled_peak = std::max(sampled_peak, SystemNow()); }
size_t SystemPeak() { return sampled_peak; }
#endif

#if defined(BENCH_LLA)
void SampleSystem() {}  // exact: every mapping is counted as it happens
#endif

// ---------------------------------------------------------------------------
// The traces: fixed seeds, so that every allocator sees the same requests.

struct Trace {
  std::vector<uint32_t> sizes;    // request of step t
  std::vector<uint32_t> victims;  // live slot freed at step t
  std::vector<uint32_t> initial;  // the K requests that fill the live set
};

constexpr size_t kTraceSteps = size_t{1} << 20;

uint32_t DrawSize(std::mt19937_64 &rng, int mix) {
  if (mix == 1) return 16 + static_cast<uint32_t>(rng() % (4096 - 16 + 1));
  if (mix == 3) return 8 + static_cast<uint32_t>(rng() % (1000 - 8 + 1));
  if (rng() % 100 < 80)
    return 16 + static_cast<uint32_t>(rng() % (128 - 16 + 1));
  return 16 + static_cast<uint32_t>(rng() % (65536 - 16 + 1));
}

const Trace &GetTrace(size_t k, int mix) {
  static std::vector<std::pair<std::pair<size_t, int>, Trace *>> cache;
  for (auto &entry : cache) {
    if (entry.first == std::make_pair(k, mix)) return *entry.second;
  }
  auto *t = new Trace;
  std::mt19937_64 rng(0x5EED0000 + k * 10 + mix);
  for (size_t i = 0; i < k; i++) t->initial.push_back(DrawSize(rng, mix));
  for (size_t i = 0; i < kTraceSteps; i++) {
    t->sizes.push_back(DrawSize(rng, mix));
    t->victims.push_back(static_cast<uint32_t>(rng() % k));
  }
  cache.push_back({{k, mix}, t});
  return *t;
}

// The measured loops are their own functions, so that the instruction
// counter can collect exactly them.
__attribute__((noinline)) void LifoLoop(Heap *h, size_t steps) {
  for (size_t i = 0; i < steps; i++) {
    void *p = Allocate(h, 64);
    *static_cast<volatile uint64_t *>(p) = i;
    Release(h, p);
  }
}

__attribute__((noinline)) void ChurnLoop(Heap *h, const Trace &t,
                                         std::vector<void *> &live,
                                         size_t first, size_t steps) {
  const size_t mask = kTraceSteps - 1;
  for (size_t s = first; s < first + steps; s++) {
    const size_t step = s & mask;
    void *&slot = live[t.victims[step]];
    Release(h, slot);
    slot = Allocate(h, t.sizes[step]);
    *static_cast<volatile uint64_t *>(slot) = s;
  }
}

std::vector<void *> Fill(Heap *h, const Trace &t) {
  std::vector<void *> live;
  live.reserve(t.initial.size());
  for (uint32_t n : t.initial) live.push_back(Allocate(h, n));
  return live;
}

void Empty(Heap *h, std::vector<void *> &live) {
  for (void *p : live) Release(h, p);
  live.clear();
}

// ---------------------------------------------------------------------------

void BM_LifoPair(benchmark::State &state) {
  Heap *h = state.range(0) ? NewHeap(/*async_signal_safe=*/state.range(0) == 2)
                           : DefaultHeap();
  for (auto _ : state) LifoLoop(h, 1);
  state.SetItemsProcessed(state.iterations());
  if (h != DefaultHeap()) DeleteHeap(h);
}

void BM_Churn(benchmark::State &state) {
  const size_t k = static_cast<size_t>(state.range(0));
  const int mix = static_cast<int>(state.range(1));
  const int heap_kind =
      static_cast<int>(state.range(2));  // 0 default, 1 own, 2 async own
  const Trace &t = GetTrace(k, mix);
  Heap *h = heap_kind ? NewHeap(heap_kind == 2) : DefaultHeap();
  std::vector<void *> live = Fill(h, t);
  size_t s = 0;
  for (auto _ : state) {
    ChurnLoop(h, t, live, s, 1);
    s++;
  }
  state.SetItemsProcessed(state.iterations());
  Empty(h, live);
  if (h != DefaultHeap()) DeleteHeap(h);
}

// W2t: W2 timed only after `warmup` untimed steps, on a free list that
// the churn has fragmented.
void BM_ChurnWarm(benchmark::State &state) {
  const size_t k = static_cast<size_t>(state.range(0));
  const int mix = static_cast<int>(state.range(1));
  const size_t warmup = static_cast<size_t>(state.range(2));
  const Trace &t = GetTrace(k, mix);
  Heap *h = DefaultHeap();
  std::vector<void *> live = Fill(h, t);
  ChurnLoop(h, t, live, 0, warmup);
  size_t s = warmup;
  for (auto _ : state) {
    ChurnLoop(h, t, live, s, 1);
    s++;
  }
  state.SetItemsProcessed(state.iterations());
  Empty(h, live);
}

#ifdef BENCH_LLA
// The cost of reading an arena's figures with K blocks out on a churned
// list: one walk of its free list under the lock.
void BM_ArenaStats(benchmark::State &state) {
  const size_t k = static_cast<size_t>(state.range(0));
  const Trace &t = GetTrace(k, 1);
  Heap *h = NewHeap(false);
  std::vector<void *> live = Fill(h, t);
  ChurnLoop(h, t, live, 0, 20000);
  LowLevelAlloc::ArenaStats stats{};
  for (auto _ : state) {
    LowLevelAlloc::GetArenaStats(h->arena, &stats);
    benchmark::DoNotOptimize(stats);
  }
  state.counters["free_blocks"] = static_cast<double>(stats.free_blocks);
  Empty(h, live);
  DeleteHeap(h);
}
BENCHMARK(BM_ArenaStats)->Arg(1000)->Arg(10000)->Arg(100000)->ArgName("K");
#endif

// W3's throughput is all threads' steps over the wall time from the first
// thread's first step to the last thread's last. (The benchmark library's
// own figure divides by the threads' average time, which flatters an
// unfair lock: threads that finish early shorten the average.) A thread
// also keeps its live set until every thread has finished, so that the
// last ones do not run on a smaller heap, faster to walk.
struct W3Run {
  std::atomic<int> finished{0};
  std::atomic<int64_t> first_step{INT64_MAX};
  std::atomic<int64_t> last_step{0};
  std::atomic<int64_t> steps{0};
} w3;
void ResetW3(const benchmark::State &) {
  w3.finished.store(0);
  w3.first_step.store(INT64_MAX);
  w3.last_step.store(0);
  w3.steps.store(0);
}
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void BM_ThreadedChurn(benchmark::State &state) {
  const bool own = state.range(0) != 0;
  const Trace &t = GetTrace(1000, 1);
  Heap *h = own ? NewHeap() : DefaultHeap();
  std::vector<void *> live = Fill(h, t);
  size_t s = static_cast<size_t>(state.thread_index()) * 7919;
  bool first = true;
  for (auto _ : state) {
    if (first) {
      const int64_t now = NowNs();
      int64_t seen = w3.first_step.load();
      while (now < seen && !w3.first_step.compare_exchange_weak(seen, now)) {
      }
      first = false;
    }
    ChurnLoop(h, t, live, s, 1);
    s++;
  }
  const int64_t end = NowNs();
  int64_t seen = w3.last_step.load();
  while (end > seen && !w3.last_step.compare_exchange_weak(seen, end)) {
  }
  w3.steps.fetch_add(static_cast<int64_t>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  w3.finished.fetch_add(1);
  while (w3.finished.load() != state.threads()) {
  }
  if (state.thread_index() == 0) {
    const double wall =
        static_cast<double>(w3.last_step.load() - w3.first_step.load()) * 1e-9;
    state.counters["wall_steps_per_second"] =
        static_cast<double>(w3.steps.load()) / wall;
  }
  Empty(h, live);
  if (own) DeleteHeap(h);
}

// W3's bound: one thread on the same heap holding the live set that T
// threads hold together (T sets of 1,000 from the same trace, started
// where the threads start), stepping each set in turn. Shared throughput
// over this is the contention efficiency: what the lock costs, with the
// heap's size taken out.
void BM_ChurnAlone(benchmark::State &state) {
  const size_t sets = static_cast<size_t>(state.range(0));
  const Trace &t = GetTrace(1000, 1);
  Heap *h = DefaultHeap();
  std::vector<std::vector<void *>> live;
  std::vector<size_t> s;
  for (size_t j = 0; j < sets; j++) {
    live.push_back(Fill(h, t));
    s.push_back(j * 7919);
  }
  for (auto _ : state) {
    for (size_t j = 0; j < sets; j++) ChurnLoop(h, t, live[j], s[j]++, 1);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sets));
  for (auto &l : live) Empty(h, l);
}

void BM_Lifecycle(benchmark::State &state) {
  const Trace &t = GetTrace(1000, 1);
  for (auto _ : state) {
    Heap *h = NewHeap();
    std::vector<void *> live = Fill(h, t);
    Empty(h, live);
    DeleteHeap(h);
  }
  state.SetItemsProcessed(state.iterations());
}

// Peak bytes from the system over peak live requested bytes, on a fresh
// heap running the W2 trace.
void BM_Memory(benchmark::State &state) {
  const size_t k = static_cast<size_t>(state.range(0));
  const int mix = static_cast<int>(state.range(1));
  const Trace &t = GetTrace(k, mix);
  double ratio = 0;
  for (auto _ : state) {
    Heap *h = NewHeap();
    ResetSystemPeak();
    const size_t base = SystemPeak();
    std::vector<size_t> live_size(t.initial.begin(), t.initial.end());
    size_t live_bytes = 0, live_peak = 0;
    for (size_t n : live_size) live_bytes += n;
    std::vector<void *> live = Fill(h, t);
    live_peak = live_bytes;
    const size_t steps = std::min<size_t>(20 * k, 100000);
    for (size_t s = 0; s < steps; s++) {
      const size_t step = s & (kTraceSteps - 1);
      const uint32_t v = t.victims[step];
      Release(h, live[v]);
      live[v] = Allocate(h, t.sizes[step]);
      live_bytes += t.sizes[step];
      live_bytes -= live_size[v];
      live_size[v] = t.sizes[step];
      live_peak = std::max(live_peak, live_bytes);
      if (s % 256 == 0) SampleSystem();
    }
    SampleSystem();
    ratio = static_cast<double>(SystemPeak() - base) /
            static_cast<double>(live_peak);
    Empty(h, live);
    DeleteHeap(h);
  }
  state.counters["mapped_over_live"] = ratio;
}

BENCHMARK(BM_LifoPair)->Arg(0)->ArgName("own_heap");
BENCHMARK(BM_Churn)
    ->ArgsProduct({{1000, 10000, 100000}, {1, 2}, {0}})
    ->ArgNames({"K", "mix", "heap"});
BENCHMARK(BM_ChurnWarm)
    ->Args({5000, 3, 5000})
    ->Args({100000, 1, 100000})
    ->Args({100000, 2, 100000})
    ->Args({1000000, 1, 1000000})
    ->Args({1000000, 2, 1000000})
    ->ArgNames({"K", "mix", "warmup"});
BENCHMARK(BM_ThreadedChurn)
    ->Arg(0)
    ->ArgName("own_heap")
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Setup(ResetW3);
BENCHMARK(BM_ThreadedChurn)
    ->Arg(1)
    ->ArgName("own_heap")
    ->ThreadRange(1, 8)
    ->UseRealTime()
    ->Setup(ResetW3);
BENCHMARK(BM_ChurnAlone)
    ->RangeMultiplier(2)
    ->Range(1, 8)
    ->ArgName("sets")
    ->UseRealTime();
#if defined(BENCH_LLA)
// W4: the same on a plain arena and on an async-signal-safe one.
BENCHMARK(BM_LifoPair)->Arg(1)->Arg(2)->ArgName("own_heap");
BENCHMARK(BM_Churn)
    ->ArgsProduct({{1000, 10000}, {1}, {1, 2}})
    ->ArgNames({"K", "mix", "heap"});

// The unit of W4's overhead: one block-all-signals and restore pair, as an
// async-signal-safe arena's every operation makes it.
void BM_SigmaskPair(benchmark::State &state) {
  sigset_t all, saved;
  sigfillset(&all);
  for (auto _ : state) {
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SigmaskPair);
#endif
BENCHMARK(BM_Lifecycle);
BENCHMARK(BM_Memory)
    ->ArgsProduct({{1000, 10000, 100000}, {1, 2}})
    ->ArgNames({"K", "mix"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

#if defined(BENCH_LLA)
// Interposed system entries: count the bytes the allocator maps.
extern "C" void *mmap(void *addr, size_t length, int prot, int flags, int fd,
                      off_t offset) {
  using Fn = void *(*)(void *, size_t, int, int, int, off_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "mmap"));
  void *p = real(addr, length, prot, flags, fd, offset);
  if (p != MAP_FAILED) Mapped(static_cast<long>(length));
  return p;
}
extern "C" int munmap(void *addr, size_t length) {
  using Fn = int (*)(void *, size_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "munmap"));
  int r = real(addr, length);
  if (r == 0) Mapped(-static_cast<long>(length));
  return r;
}
extern "C" long syscall(long number, ...) {  // NOLINT(google-runtime-int)
  using Fn = long (*)(long, long, long, long, long, long, long);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "syscall"));
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long &x : a) x = va_arg(ap, long);
  va_end(ap);
  long r = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
  if (number == SYS_mmap && r != -1) Mapped(a[1]);
  if (number == SYS_munmap && r == 0) Mapped(-a[1]);
  return r;
}
#endif

// `--count w1|w2 STEPS [K MIX WARMUP]`: runs one measured loop once, with
// the instruction counter collecting only that loop (run under valgrind
// --tool=callgrind --collect-atstart=no). The set-up (heap, filled live
// set, warm-up steps) is not collected. W2 defaults to K = 10,000, mix 1,
// 20,000 warm-up steps.
int CountMain(const char *workload, size_t steps, size_t k = 10000, int mix = 1,
              size_t warmup = 20000) {
  Heap *h = DefaultHeap();
  if (std::string(workload) == "w1") {
    LifoLoop(h, 1000);  // warm-up: the first region is mapped here
    CALLGRIND_TOGGLE_COLLECT;
    LifoLoop(h, steps);
    CALLGRIND_TOGGLE_COLLECT;
  } else {
    const Trace &t = GetTrace(k, mix);
    std::vector<void *> live = Fill(h, t);
    ChurnLoop(h, t, live, 0, warmup);  // warm-up to a steady free list
    CALLGRIND_TOGGLE_COLLECT;
    ChurnLoop(h, t, live, warmup, steps);
    CALLGRIND_TOGGLE_COLLECT;
    Empty(h, live);
  }
  return 0;
}

// `--contend THREADS MILLISECONDS`: W3 on the shared heap for a fixed
// time, for measuring the lock (bench/contention.sh runs it under perf).
// Prints the steps of all threads and of the slowest and fastest one.
int ContendMain(int threads, int milliseconds) {
  Heap *h = DefaultHeap();
  const Trace &t = GetTrace(1000, 1);
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false};
  std::vector<size_t> steps(static_cast<size_t>(threads));
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; i++) {
    workers.emplace_back([&, i] {
      std::vector<void *> live = Fill(h, t);
      size_t s = static_cast<size_t>(i) * 7919, done = 0;
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) {
      }
      while (!stop.load(std::memory_order_relaxed)) {
        ChurnLoop(h, t, live, s, 16);
        s += 16;
        done += 16;
      }
      steps[static_cast<size_t>(i)] = done;
      Empty(h, live);
    });
  }
  while (ready.load() != threads) {
  }
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  stop.store(true);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  for (std::thread &w : workers) w.join();
  size_t total = 0;
  for (size_t n : steps) total += n;
  const auto [lo, hi] = std::minmax_element(steps.begin(), steps.end());
  std::printf(
      "threads %d steps %zu slowest %zu fastest %zu seconds %.3f ns_per_step "
      "%.1f\n",
      threads, total, *lo, *hi, seconds,
      seconds * 1e9 / static_cast<double>(total));
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 4 && std::string(argv[1]) == "--count") {
    return CountMain(argv[2], std::strtoull(argv[3], nullptr, 10));
  }
  if (argc == 7 && std::string(argv[1]) == "--count") {
    return CountMain(argv[2], std::strtoull(argv[3], nullptr, 10),
                     std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]),
                     std::strtoull(argv[6], nullptr, 10));
  }
  if (argc == 4 && std::string(argv[1]) == "--contend") {
    return ContendMain(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
