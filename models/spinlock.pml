/* SPDX-License-Identifier: MIT */
/* The spin lock word (support/spinlock.h: the inline Lock and Unlock) with
 * the stand-in slow paths (support/spinlock.cc: SlowLock and SlowUnlock),
 * for N threads taking the lock ROUNDS times each. Spinning and napping
 * (timed sleeps that leave the word alone) are folded into single loads,
 * and so is the unlocker's wait after a wake (it only reads the word): only
 * the order of the word's changes matters.
 *
 * Claims:
 *   exclusion   at most one thread in the critical section (assertion)
 *   free_word   a free word holds the constructed value
 *   slow_unlock SlowUnlock runs exactly when the replaced value had a bit
 *               from 3 up (assertion on both branches)
 *   no_lost_wake no thread sleeps forever while the lock is free (liveness,
 *               under weak fairness; in safety runs a lost wake-up also
 *               shows as an invalid end state)
 *
 * Fault (negative check):
 *   -DMARK_FREE_WORD  SlowLock sets the sleeper bit on whatever it read,
 *                     also on a word that was free by then
 */
#ifndef N
#define N 2
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif

#define HELD    1
#define INIT    0   /* the constructed word: SchedulingMode 0, bit 1 clear */
#define SLEEPER 8   /* bit 3 */
#define HIGH(x) ((x) / 8 != 0)   /* any bit from 3 up */

byte word = INIT;
byte in_cs = 0;
bool sleeping[N];

ltl free_word { [] ((word & HELD) == 0 -> word == INIT) }
ltl no_lost_wake { [] ! (sleeping[0] && <> [] (sleeping[0] && (word & HELD) == 0)) }

/* SpinLock::SlowUnlock: futex wake of one sleeper, if any. */
inline wake_one() {
  atomic {
    if
    :: sleeping[0] -> sleeping[0] = false
    :: N > 1 && sleeping[1] -> sleeping[1] = false
#if N > 2
    :: sleeping[2] -> sleeping[2] = false
#endif
    :: else -> skip
    fi
  }
}

proctype Thread(byte id) {
  byte v, old, take_with, round = 0;

next_round:
  if :: round == ROUNDS -> goto finished :: else -> round++ fi;

  /* spinlock.h, Lock: load; if free, CAS to held; else SlowLock. */
  v = word;
  if
  :: (v & HELD) == 0 ->
     atomic { if :: word == v -> word = v | HELD; goto locked :: else -> skip fi }
  :: else -> skip
  fi;

  /* spinlock.cc, SlowLock: spin, nap, then mark and sleep. */
  take_with = HELD;
slow:
  v = word;
  if
  :: (v & HELD) == 0 ->
     atomic { if :: word == v -> word = v | take_with; goto locked :: else -> goto slow fi }
  :: else -> skip
  fi;
  if
  :: (v & SLEEPER) == 0 ->
#ifdef MARK_FREE_WORD
     word = word | SLEEPER;  /* the fault: no check that the word is still held */
     v = word;
#else
     atomic { if :: word == v -> word = v | SLEEPER; v = v | SLEEPER :: else -> goto slow fi }
#endif
  :: else -> skip
  fi;

  atomic { if :: word == v -> sleeping[id] = true :: else -> goto slow fi }
  !sleeping[id];
  take_with = HELD | SLEEPER;
  goto slow;

locked:
  in_cs++;
  assert(in_cs == 1);
  in_cs--;

  /* spinlock.h, Unlock: new value from a plain load, exchange,
   * slow unlock when the old value had a bit from 3 up. */
  v = word & 2;
  atomic { old = word; word = v };
  if
  :: HIGH(old) -> wake_one()
  :: else -> assert(!HIGH(old))
  fi;
  goto next_round;

finished:
  skip
}

init {
  atomic { byte i = 0; do :: i < N -> run Thread(i); i++ :: else -> break od }
}
