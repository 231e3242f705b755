#pragma once

// What each lock guards, written in code. Under clang these become the
// thread-safety attributes that -Wthread-safety checks (given a standard
// library whose mutexes carry the capability attribute); under g++ they
// expand to nothing and only document.
//
//   std::mutex mu_;  // guards count_; leaf
//   int count_ VELMORFS_GUARDED_BY(mu_) = 0;
//   void bumpLocked() VELMORFS_REQUIRES(mu_);

#if defined(__clang__)
#define VELMORFS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VELMORFS_THREAD_ANNOTATION(x)
#endif

// A member read and written only with mu held (the shared side of a
// readers-writer lock is enough to read it).
#define VELMORFS_GUARDED_BY(mu) VELMORFS_THREAD_ANNOTATION(guarded_by(mu))
// A function its callers call with mu held.
#define VELMORFS_REQUIRES(...) VELMORFS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function its callers call with at least the shared side of mu held.
#define VELMORFS_REQUIRES_SHARED(...) \
  VELMORFS_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
