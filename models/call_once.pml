/* SPDX-License-Identifier: MIT */
/* The once-only runner (base/internal/call_once.h, CallOnceImpl) with the
 * stand-in wait and wake primitives (support/spinlock_wait.cc), for N
 * callers on one control word.
 *
 * Claims:
 *   once       the work runs at most once
 *   finished   no caller returns before the work has finished (assertion)
 *   marked     the wake call is made only when a waiter marked the word
 *              (assertion)
 *   all_return every caller returns (liveness, under weak fairness; needs
 *              the bounded sleep: a waiter that marks the word between the
 *              runner's final load and store gets no wake)
 *
 * Faults, one at a time (negative checks):
 *   -DSPLIT_CAS        the wait primitive's compare-and-swap done as a read
 *                      and a later write
 *   -DUNBOUNDED_SLEEP  the wait primitive sleeps until woken, with no bound
 */
#ifndef N
#define N 2
#endif

#define FRESH    0   /* kOnceFresh */
#define BUSY     1   /* kOnceBusy */
#define WAITED   2   /* kOnceBusyWaited */
#define FINISHED 3   /* kOnceFinished */

byte w = FRESH;          /* the control word */
byte runs = 0;           /* times the work started */
bool work_done = false;  /* the work has finished */
byte marks = 0;          /* waiters that moved BUSY -> WAITED */
byte returned = 0;
bool sleeping[N];        /* in the kernel's futex wait on w */

ltl once { [] (runs <= 1) }
ltl all_return { <> (returned == N) }

/* The waiter's futex wait: sleeps only while w still equals v (the kernel
 * compares atomically), until woken or, when bounded, until its timeout.
 * support/spinlock_wait.cc:20-27 (WaitBounded). */
inline futex_wait(id, v) {
  atomic { if :: w == v -> sleeping[id] = true :: else -> skip fi }
#ifdef UNBOUNDED_SLEEP
  !sleeping[id];
#else
  if
  :: !sleeping[id]            /* woken */
  :: sleeping[id] -> sleeping[id] = false  /* the bounded sleep ends */
  fi
#endif
}

/* One move of the word by the wait primitive: a compare-and-swap from
 * `from` to `to` (support/spinlock_wait.cc:39-43). */
inline move(from, to, moved) {
#ifdef SPLIT_CAS
  if :: w == from -> w = to; moved = true :: else -> moved = false fi
#else
  atomic { if :: w == from -> w = to; moved = true :: else -> moved = false fi }
#endif
}

proctype Caller(byte id) {
  byte v, old;
  bool moved;

  /* call_once.h:44: the one claiming compare-and-swap 0 -> BUSY. */
  atomic { if :: w == FRESH -> w = BUSY; goto work :: else -> skip fi }

  /* call_once.h:46: SpinLockWait(control, 3, trans). Each round reads the
   * word (spinlock_wait.cc:35), finds a matching entry (:37), swaps it
   * (:39), returns on a final entry (:44) and waits otherwise (:47). */
wait:
  v = w;
#ifdef SPLIT_CAS
  /* the fault: the decision rests on the read above, the write comes later */
  if
  :: v == FRESH -> w = BUSY; goto work
  :: v == BUSY -> atomic { w = WAITED; marks++ }; futex_wait(id, WAITED); goto wait
  :: v == FINISHED -> goto leave
  :: else -> futex_wait(id, v); goto wait
  fi;
#else
  if
  :: v == FRESH -> move(FRESH, BUSY, moved);
     if :: moved -> goto work :: else -> goto wait fi
  :: v == BUSY ->  /* the mark is counted in the same step as the swap */
     atomic { if :: w == BUSY -> w = WAITED; marks++; moved = true :: else -> moved = false fi };
     if :: moved -> futex_wait(id, WAITED) :: else -> skip fi;
     goto wait
  :: v == FINISHED -> move(FINISHED, FINISHED, moved);
     if :: moved -> goto leave :: else -> goto wait fi
  :: else -> futex_wait(id, v); goto wait  /* WAITED matches no entry */
  fi;
#endif

work:
  runs++;             /* call_once.h:47: fn() */
  work_done = true;
  old = w;            /* call_once.h:51: the final load */
  w = FINISHED;       /* call_once.h:52: the releasing store */
  if                  /* call_once.h:53-54: wake every waiter */
  :: old == WAITED ->
     assert(marks > 0);
     atomic { byte i = 0; do :: i < N -> sleeping[i] = false; i++ :: else -> break od }
  :: else -> skip
  fi;

leave:
  assert(work_done);  /* nobody leaves before the work has finished */
  returned++
}

init {
  atomic { byte i = 0; do :: i < N -> run Caller(i); i++ :: else -> break od }
}
