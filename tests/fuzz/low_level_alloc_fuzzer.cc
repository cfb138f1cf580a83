// SPDX-License-Identifier: MIT
// libFuzzer target: the input drives a sequence of operations (allocate,
// or try to, free the k-th live block, create an arena, reserved or not,
// or delete one, write into a block, give pages back, read figures, check
// arenas whole) against a model of the live blocks. After every operation:
// blocks never overlap, every live block holds what was written into it,
// the touched arena's free list passes the checker, its free and
// handed-out bytes add up to what it mapped, and a walk of its blocks
// names every live block of the model with its usable size, and no more
// handed out than the model has. Any violation aborts, which libFuzzer
// reports. Up to 1,024 blocks live at once, and the allocator is built
// with the fit index's policy scaled down (LLA_EAGER_FIT_INDEX), so that
// lists also start and drop their index by themselves.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/internal/low_level_alloc.cc"  // NOLINT(bugprone-suspicious-include)
#include "tests/freelist_check.h"
#include "tests/interpose.h"

namespace trelv::base_internal {
namespace {

using testing::AccountingViolation;
using testing::FreeListViolation;
using testing::HeaderOf;

[[noreturn]] void Fail(const char *what, const std::string &detail = "") {
  std::fprintf(stderr, "fuzzer: %s %s\n", what, detail.c_str());
  std::abort();
}

struct ArenaModel {
  LowLevelAlloc::Arena *arena;
  int32_t flags;
  bool reserved = false;  // from NewReservedArena: maps nothing more
  size_t mapped = 0;      // bytes mapped for it
  size_t handed_out = 0;  // lengths of its blocks still out
  int live = 0;
};

constexpr size_t kMaxLive = 1024;

struct Block {
  unsigned char *p;
  size_t n;
  ArenaModel *owner;
  std::vector<unsigned char> contents;  // what the block must hold
};

// The default arena lives across inputs: its model does too.
ArenaModel default_model{nullptr, LowLevelAlloc::kHooked};

class Run {
 public:
  Run() {
    default_model.arena = LowLevelAlloc::DefaultArena();
    arenas_.push_back(&default_model);
  }

  void Step(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange<int>(0, 10)) {
      case 0:
      case 1:
        if (blocks_.size() < kMaxLive) Allocate(in);
        break;
      case 2:
      case 3:
        if (!blocks_.empty())
          Release(in.ConsumeIntegralInRange<size_t>(0, blocks_.size() - 1));
        break;
      case 4:
        if (owned_.size() < 6) Create(in);
        break;
      case 5:
        if (owned_.size() > 0)
          Delete(in.ConsumeIntegralInRange<size_t>(0, owned_.size() - 1));
        break;
      case 6:
        if (!blocks_.empty()) Write(in);
        break;
      case 7:
        GiveBackPages(in);
        break;
      case 8:
        ReadFigures(in);
        break;
      case 9:
        CheckWhole(in);
        break;
      case 10:
        if (blocks_.size() < kMaxLive) Allocate(in);
        break;
    }
  }

  // Frees every block and deletes every arena the input created.
  void Finish() {
    while (!blocks_.empty()) Release(blocks_.size() - 1);
    while (!owned_.empty()) Delete(owned_.size() - 1);
    Check(&default_model);
  }

 private:
  // Mappings made during `op` are credited to `model`, but for the chunks
  // of a fit index, of its arena's or a global arena's, which hold no
  // region.
  template <typename Op>
  void Mapping(ArenaModel *model, Op op) {
    interpose::StartRecording();
    op();
    interpose::StopRecording();
    for (const interpose::Range &r : interpose::Mapped()) {
      if (model == nullptr || IsFitChunkOfAnyArena(model->arena, r.start)) {
        continue;
      }
      model->mapped += r.length;
    }
  }

  static bool IsFitChunkOfAnyArena(LowLevelAlloc::Arena *arena,
                                   uintptr_t start) {
    return testing::IsFitChunk(arena, start) ||
           testing::IsFitChunk(LowLevelAlloc::DefaultArena(), start) ||
           testing::IsFitChunk(UnhookedArena(), start) ||
           testing::IsFitChunk(UnhookedAsyncSigSafeArena(), start);
  }

  void Check(ArenaModel *model) {
    std::string why = FreeListViolation(model->arena);
    if (!why.empty()) Fail("free list:", why);
    why = AccountingViolation(model->arena, model->handed_out, model->mapped);
    if (!why.empty()) Fail("accounting:", why);
    if (model->arena->allocation_count != model->live) Fail("allocation count");
    CheckWalk(model);
  }

  // The walk of the arena's blocks names each of the model's live blocks
  // of it, handed out, with its usable size, and as many blocks handed out
  // as the arena counts (arena records included); its free blocks add up
  // to what is mapped and not handed out.
  void CheckWalk(ArenaModel *model) {
    struct Seen {
      std::map<uintptr_t, size_t> out;
      size_t free_bytes = 0;
    } seen;
    const size_t visited = LowLevelAlloc::VisitBlocks(
        model->arena,
        [](void *block, size_t usable, bool in_use, void *arg) {
          auto *s = static_cast<Seen *>(arg);
          if (in_use) {
            s->out[reinterpret_cast<uintptr_t>(block)] = usable;
          } else {
            s->free_bytes += usable + 32;
          }
        },
        &seen);
    if (seen.out.size() != static_cast<size_t>(model->live)) {
      Fail("walk:", "handed-out blocks that the model does not have");
    }
    if (seen.free_bytes != model->mapped - model->handed_out) {
      Fail("walk:", "free bytes that the model does not have");
    }
    if (visited < seen.out.size()) Fail("walk:", "a wrong count");
    for (const Block &b : blocks_) {
      if (b.owner != model) continue;
      auto it = seen.out.find(reinterpret_cast<uintptr_t>(b.p));
      if (it == seen.out.end() || it->second != HeaderOf(b.p)->size - 32) {
        Fail("walk:", "a live block missing or with the wrong size");
      }
    }
  }

  // The whole-arena check of one arena, or of every live one, passes and
  // counts at least the blocks it must hold.
  void CheckWhole(FuzzedDataProvider &in) {
    if (in.ConsumeBool()) {
      if (LowLevelAlloc::CheckArena(nullptr) < blocks_.size()) {
        Fail("check:", "fewer blocks than are live");
      }
      LowLevelAlloc::ArenaStats all;
      LowLevelAlloc::GetArenaStats(nullptr, &all);
      if (all.blocks_out < blocks_.size()) Fail("figures of every arena");
      return;
    }
    ArenaModel *model =
        arenas_[in.ConsumeIntegralInRange<size_t>(0, arenas_.size() - 1)];
    if (LowLevelAlloc::CheckArena(model->arena) <
        static_cast<size_t>(model->live)) {
      Fail("check:", "fewer blocks than are live in the arena");
    }
  }

  void Allocate(FuzzedDataProvider &in) {
    ArenaModel *model =
        arenas_[in.ConsumeIntegralInRange<size_t>(0, arenas_.size() - 1)];
    size_t n;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        n = in.ConsumeIntegralInRange<size_t>(1, 64);
        break;
      case 1:
        n = in.ConsumeIntegralInRange<size_t>(1, 1024);
        break;
      case 2:
        n = in.ConsumeIntegralInRange<size_t>(1, 16384);
        break;
      default:
        n = in.ConsumeIntegralInRange<size_t>(1, 200 * 1024);
        break;
    }
    // A reserved arena may say no; TryAllocWithArena is taken for it, and
    // for a third of the others, where it must not.
    const bool try_it = model->reserved || in.ConsumeIntegralInRange(0, 2) == 0;
    void *v = nullptr;
    Mapping(model, [&] {
      v = try_it ? LowLevelAlloc::TryAllocWithArena(n, model->arena)
          : model == &default_model
              ? LowLevelAlloc::Alloc(n)
              : LowLevelAlloc::AllocWithArena(n, model->arena);
    });
    if (v == nullptr && model->reserved) {
      LowLevelAlloc::ArenaStats st;
      LowLevelAlloc::GetArenaStats(model->arena, &st);
      if (st.largest_free_block >= ((n + 63) & ~size_t{31})) {
        Fail("reserved arena:", "said no with a block that fits");
      }
      Check(model);
      return;
    }
    auto *p = static_cast<unsigned char *>(v);
    if (p == nullptr || reinterpret_cast<uintptr_t>(p) % 32 != 0)
      Fail("bad address");
    AllocList::Header *h = HeaderOf(p);
    if (h->arena != model->arena || h->size < n + 32) Fail("bad header");
    const uintptr_t start = reinterpret_cast<uintptr_t>(h);
    const uintptr_t end = start + h->size;
    auto next = spans_.lower_bound(start);
    if (next != spans_.end() && next->first < end)
      Fail("overlaps the next block");
    if (next != spans_.begin() && std::prev(next)->second > start)
      Fail("overlaps the previous block");
    spans_[start] = end;
    const unsigned char fill = in.ConsumeIntegral<unsigned char>();
    std::memset(p, fill, n);
    blocks_.push_back({p, n, model, std::vector<unsigned char>(n, fill)});
    model->handed_out += h->size;
    model->live++;
    Check(model);
  }

  void Release(size_t k) {
    Block b = std::move(blocks_[k]);
    blocks_[k] = std::move(blocks_.back());
    blocks_.pop_back();
    if (std::memcmp(b.p, b.contents.data(), b.n) != 0) Fail("contents changed");
    spans_.erase(reinterpret_cast<uintptr_t>(HeaderOf(b.p)));
    b.owner->handed_out -= HeaderOf(b.p)->size;
    b.owner->live--;
    LowLevelAlloc::Free(b.p);
    Check(b.owner);
  }

  // Free pages go back to the system: no block's contents and nothing of
  // the free list may change.
  void GiveBackPages(FuzzedDataProvider &in) {
    if (in.ConsumeBool()) {
      LowLevelAlloc::ReleaseFreePages(nullptr);
      CheckContents();
      for (ArenaModel *model : arenas_) Check(model);
      return;
    }
    ArenaModel *model =
        arenas_[in.ConsumeIntegralInRange<size_t>(0, arenas_.size() - 1)];
    LowLevelAlloc::ReleaseFreePages(model->arena);
    CheckContents();
    Check(model);
  }

  // An arena's figures, and a block's usable size, against the model.
  void ReadFigures(FuzzedDataProvider &in) {
    ArenaModel *model =
        arenas_[in.ConsumeIntegralInRange<size_t>(0, arenas_.size() - 1)];
    LowLevelAlloc::ArenaStats st;
    LowLevelAlloc::GetArenaStats(model->arena, &st);
    if (st.mapped_bytes != model->mapped ||
        st.free_bytes != model->mapped - model->handed_out ||
        st.blocks_out != static_cast<size_t>(model->live) ||
        st.largest_free_block > st.free_bytes ||
        (st.free_blocks == 0) != (st.free_bytes == 0)) {
      Fail("figures:", "they do not match the model");
    }
    if (in.ConsumeBool()) {
      LowLevelAlloc::ArenaStats all;
      LowLevelAlloc::GetArenaStats(nullptr, &all);
      if (all.mapped_bytes < st.mapped_bytes ||
          all.blocks_out < st.blocks_out) {
        Fail("figures of every arena:", "less than one arena's");
      }
    }
    if (blocks_.empty()) return;
    const Block &b =
        blocks_[in.ConsumeIntegralInRange<size_t>(0, blocks_.size() - 1)];
    if (LowLevelAlloc::UsableSize(b.p) != HeaderOf(b.p)->size - 32 ||
        LowLevelAlloc::UsableSize(b.p) < b.n) {
      Fail("usable size:", "not the block past its header");
    }
  }

  void Write(FuzzedDataProvider &in) {
    Block &b =
        blocks_[in.ConsumeIntegralInRange<size_t>(0, blocks_.size() - 1)];
    const size_t offset = in.ConsumeIntegralInRange<size_t>(0, b.n - 1);
    const size_t length = in.ConsumeIntegralInRange<size_t>(1, b.n - offset);
    const unsigned char value = in.ConsumeIntegral<unsigned char>();
    std::memset(b.p + offset, value, length);
    std::memset(b.contents.data() + offset, value, length);
  }

 public:
  // Every live block still holds what was written into it.
  void CheckContents() const {
    for (const Block &b : blocks_) {
      if (std::memcmp(b.p, b.contents.data(), b.n) != 0)
        Fail("contents changed");
    }
  }

 private:
  void Create(FuzzedDataProvider &in) {
    const auto flags = in.ConsumeIntegralInRange<int32_t>(0, 7);
    const bool reserved = in.ConsumeIntegralInRange(0, 3) == 0;
    const size_t bytes = in.ConsumeIntegralInRange<size_t>(1, 1 << 20);
    // A hooked arena's record is a block of the default arena.
    const bool in_default = (flags & LowLevelAlloc::kAsyncSigSafe) == 0 &&
                            (flags & LowLevelAlloc::kHooked) != 0;
    LowLevelAlloc::Arena *arena = nullptr;
    size_t reservation = 0;
    if (reserved) {
      // Its one region is its own; a mapping the record needed, the
      // default arena's or nobody's.
      interpose::StartRecording();
      arena = LowLevelAlloc::NewReservedArena(flags, bytes);
      interpose::StopRecording();
      if (arena == nullptr) Fail("reserved arena:", "none");
      reservation = std::max<size_t>((bytes + 4095) & ~size_t{4095}, 65536);
      size_t own = 0;
      for (const interpose::Range &r : interpose::Mapped()) {
        // A chunk of an index is no arena's region, and may be as long as
        // the reservation.
        if (IsFitChunkOfAnyArena(arena, r.start)) continue;
        if (r.length == reservation && own == 0) {
          own = r.length;
        } else if (in_default) {
          default_model.mapped += r.length;
        }
      }
      if (own != reservation) Fail("reserved arena:", "not its size");
    } else {
      Mapping(in_default ? &default_model : nullptr,
              [&] { arena = LowLevelAlloc::NewArena(flags); });
    }
    if (in_default) {
      default_model.handed_out += HeaderOf(arena)->size;
      default_model.live++;
    }
    // Every other arena keeps its fit index from the start, so that the
    // search by the index and the walk along one level both run; the
    // rest start it when their walks grow long.
    if (!reserved && owned_.size() % 2 == 0) {
      testing::KeepIndex(&arena->freelist);
    }
    owned_.push_back(std::make_unique<ArenaModel>(
        ArenaModel{arena, flags, reserved, reservation}));
    arenas_.push_back(owned_.back().get());
    Check(owned_.back().get());
  }

  void Delete(size_t k) {
    ArenaModel *model = owned_[k].get();
    const bool in_default =
        (model->flags & LowLevelAlloc::kAsyncSigSafe) == 0 &&
        (model->flags & LowLevelAlloc::kHooked) != 0;
    const size_t record = HeaderOf(model->arena)->size;
    const bool deleted = LowLevelAlloc::DeleteArena(model->arena);
    if (deleted != (model->live == 0)) Fail("DeleteArena answered wrongly");
    if (!deleted) {
      Check(model);
      return;
    }
    if (in_default) {
      default_model.handed_out -= record;
      default_model.live--;
    }
    arenas_.erase(std::find(arenas_.begin(), arenas_.end(), model));
    owned_.erase(owned_.begin() + static_cast<long>(k));
  }

  std::vector<ArenaModel *> arenas_;
  std::vector<std::unique_ptr<ArenaModel>> owned_;
  std::vector<Block> blocks_;
  std::map<uintptr_t, uintptr_t> spans_;  // live blocks: header start -> end
};

}  // namespace
}  // namespace trelv::base_internal

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  trelv::base_internal::Run run;
  for (int step = 0; step < 4000 && in.remaining_bytes() > 0; step++) {
    run.Step(in);
    if (step % 64 == 63) run.CheckContents();
  }
  run.Finish();
  return 0;
}
