// Clang's thread-safety analysis: which lock guards which field, and which
// functions expect a lock to be held. The macros expand to nothing for other
// compilers; the Clang build with -Wthread-safety -Werror checks them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZAVRO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZAVRO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ZAVRO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ZAVRO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ZAVRO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ZAVRO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ZAVRO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ZAVRO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) ZAVRO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) ZAVRO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) ZAVRO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZAVRO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZAVRO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ZAVRO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ZAVRO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zavro_agent::utils {

// std::mutex with the capability attribute, so the analysis can follow it.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // For condition variables: the caller holds the lock already.
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a Mutex for one scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Waits on a condition variable while the caller holds the Mutex through a
// MutexLock; the analysis sees the lock held throughout.
template <class Predicate>
void wait_held(std::condition_variable& cv, Mutex& m, Predicate pred) REQUIRES(m) {
  std::unique_lock<std::mutex> lock(m.native(), std::adopt_lock);
  cv.wait(lock, pred);
  lock.release();
}

template <class Rep, class Period, class Predicate>
bool wait_for_held(std::condition_variable& cv, Mutex& m, std::chrono::duration<Rep, Period> timeout,
                   Predicate pred) REQUIRES(m) {
  std::unique_lock<std::mutex> lock(m.native(), std::adopt_lock);
  bool ok = cv.wait_for(lock, timeout, pred);
  lock.release();
  return ok;
}

}  // namespace zavro_agent::utils
