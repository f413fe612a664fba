// Thread-safety annotations checked by clang's -Wthread-safety analysis; they expand to
// nothing under other compilers.
//
//   class Counter {
//     void Add() EXCLUDES(mu_) { sync::MutexLock l(*mu_); n_++; }
//     void AddLocked() REQUIRES(*mu_) { n_++; }
//     std::unique_ptr<sync::Mutex> mu_ = sync::NewMutex();
//     int n_ GUARDED_BY(*mu_) = 0;
//   };
//
// CAPABILITY marks a lock type and SCOPED_CAPABILITY a guard that holds one for its scope.
// GUARDED_BY(m) data may be touched only with m held, PT_GUARDED_BY(m) the data a pointer
// points to. REQUIRES(m) / REQUIRES_SHARED(m) functions must be called with m held (shared
// is enough for the second); EXCLUDES(m) ones with m not held. ACQUIRE / RELEASE (and their
// _SHARED forms) mark functions that take or give up a lock. NO_THREAD_SAFETY_ANALYSIS turns
// the check off for one function whose locking the analysis cannot follow: say why beside it.
#pragma once

#if defined(__clang__)
#define QM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QM_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QM_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QM_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QM_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QM_THREAD_ANNOTATION(no_thread_safety_analysis)
