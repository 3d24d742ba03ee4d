// Lock annotations for clang's thread-safety analysis (-Wthread-safety, KR_THREAD_SAFETY):
// which lock guards a field, which functions take, drop or expect a lock. Other compilers
// see nothing. Prefixed, since the plain names are too common for a header modules include.
#pragma once

#if defined(__clang__)
#define SUP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SUP_THREAD_ANNOTATION(x)
#endif

#define SUP_CAPABILITY(x) SUP_THREAD_ANNOTATION(capability(x))
#define SUP_SCOPED_CAPABILITY SUP_THREAD_ANNOTATION(scoped_lockable)
#define SUP_GUARDED_BY(x) SUP_THREAD_ANNOTATION(guarded_by(x))
#define SUP_PT_GUARDED_BY(x) SUP_THREAD_ANNOTATION(pt_guarded_by(x))
#define SUP_ACQUIRED_BEFORE(...) SUP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define SUP_ACQUIRED_AFTER(...) SUP_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define SUP_REQUIRES(...) SUP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SUP_REQUIRES_SHARED(...) SUP_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define SUP_ACQUIRE(...) SUP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SUP_ACQUIRE_SHARED(...) SUP_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define SUP_RELEASE(...) SUP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SUP_RELEASE_SHARED(...) SUP_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define SUP_TRY_ACQUIRE(...) SUP_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define SUP_EXCLUDES(...) SUP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SUP_ASSERT_CAPABILITY(x) SUP_THREAD_ANNOTATION(assert_capability(x))
#define SUP_RETURN_CAPABILITY(x) SUP_THREAD_ANNOTATION(lock_returned(x))
#define SUP_NO_THREAD_SAFETY_ANALYSIS SUP_THREAD_ANNOTATION(no_thread_safety_analysis)
