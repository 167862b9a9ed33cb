/*
 * On glibc builds without a sanitizer, this code replaces the allocation functions and
 * pthread_mutex_lock with versions that count calls while a flag is set and then forward to the C
 * library. Arming starts the output capture, zeroes the counters and sets the flag last. Disarming
 * clears the flag first, then reads the counters and ends the capture, so the guard's own work
 * stays out of the counts. Elsewhere the same three guard functions exist but do nothing.
 */
#include "AudioThreadGuard.hpp"

#if defined(__has_feature)
# if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#  define KESTRO_SANITIZED 1
# endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
# define KESTRO_SANITIZED 1
#endif

// The sanitizers bring their own allocator, which these counters would replace.
#if defined(__GLIBC__) && !defined(KESTRO_SANITIZED)

#include "OutputCapture.hpp"

#include <atomic>
#include <dlfcn.h>
#include <optional>
#include <pthread.h>

extern "C" {
// Forwarding to these glibc entry points needs no dlsym lookup, which could itself allocate and so
// re-enter the replacements.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<bool> armed{false};
std::atomic<size_t> allocations{0};
std::atomic<size_t> blockingLocks{0};

// Standard output and error go to a temporary file while armed.
std::optional<kestro_test::OutputCapture> capture;

inline void countAllocation()
{
    if (armed.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {

void* malloc(size_t size)
{
    countAllocation();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    countAllocation();
    return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size)
{
    countAllocation();
    return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    countAllocation();
    *out = __libc_memalign(alignment, size);
    // The error comes back as the return value, as POSIX specifies for this function, and not
    // through errno.
    return *out != nullptr ? 0 : 12;  // ENOMEM
}

void* aligned_alloc(size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign(alignment, size);
}

int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    using LockFn = int (*)(pthread_mutex_t*);
    // RTLD_NEXT finds the definition that follows this one in the search order. A plain lookup
    // could return this very function and recurse without end.
    static LockFn next = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (armed.load(std::memory_order_relaxed))
        blockingLocks.fetch_add(1, std::memory_order_relaxed);
    return next(mutex);
}

}  // extern "C"

namespace kestro_test {

bool audioThreadGuardAvailable() { return true; }

void armAudioThreadGuard()
{
    // The capture is built before armed is set, so anything it allocates is not counted.
    capture.emplace();
    allocations = 0;
    blockingLocks = 0;
    armed = true;
}

AudioThreadCounts disarmAudioThreadGuard()
{
    armed = false;
    AudioThreadCounts counts;
    counts.allocations = allocations.load();
    counts.blockingLocks = blockingLocks.load();
    // This refers to data reached through capture, so both fields are copied before reset()
    // destroys it.
    const kestro_test::OutputCapture::Captured& output = capture->finish();
    counts.outputBytes = output.bytes;
    counts.output = output.text;
    capture.reset();
    return counts;
}

}  // namespace kestro_test

#else  // no interposition: the guard counts nothing

namespace kestro_test {

bool audioThreadGuardAvailable() { return false; }
void armAudioThreadGuard() {}
AudioThreadCounts disarmAudioThreadGuard() { return {}; }

}  // namespace kestro_test

#endif
