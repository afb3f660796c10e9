// The driver's full memory barrier.
#pragma once

// A full memory barrier. Under ThreadSanitizer, which does not model a
// standalone fence, it is the locked read-modify-write of a word of the
// caller's own stack that the processor treats as a full barrier: the
// hardware ordering is the same, and the sanitizer sees the orderings the
// published words carry themselves (release stores, acquire loads) and no
// extra one.
static inline void kvlx_barrier_full(void) {
#if defined(__SANITIZE_THREAD__)
  int word = 0;
  (void)__atomic_fetch_add(&word, 0, __ATOMIC_SEQ_CST);
#else
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
#endif
}
