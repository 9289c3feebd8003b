// Annotations for clang's thread-safety analysis (-Wthread-safety). Fields
// name their mutex with ZOLVANE_GUARDED_BY, functions the mutexes they need
// held (ZOLVANE_REQUIRES) or free (ZOLVANE_EXCLUDES), mutexes their lock order
// (ZOLVANE_ACQUIRED_BEFORE/ZOLVANE_ACQUIRED_AFTER); the compiler then checks
// each access and call against them. Lock order is checked only with
// -Wthread-safety-beta. Other compilers see empty macros. Every name carries
// the ZOLVANE_ prefix so that it cannot meet a host's own macro.
#pragma once

#if defined(__clang__)
#define ZOLVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZOLVANE_THREAD_ANNOTATION(x)
#endif

#define ZOLVANE_CAPABILITY(x) ZOLVANE_THREAD_ANNOTATION(capability(x))
#define ZOLVANE_SCOPED_CAPABILITY ZOLVANE_THREAD_ANNOTATION(scoped_lockable)
#define ZOLVANE_GUARDED_BY(x) ZOLVANE_THREAD_ANNOTATION(guarded_by(x))
#define ZOLVANE_PT_GUARDED_BY(x) ZOLVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define ZOLVANE_ACQUIRED_BEFORE(...) ZOLVANE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ZOLVANE_ACQUIRED_AFTER(...) ZOLVANE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ZOLVANE_REQUIRES(...) ZOLVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZOLVANE_ACQUIRE(...) ZOLVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZOLVANE_RELEASE(...) ZOLVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZOLVANE_TRY_ACQUIRE(...) ZOLVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ZOLVANE_EXCLUDES(...) ZOLVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZOLVANE_NO_THREAD_SAFETY_ANALYSIS ZOLVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
