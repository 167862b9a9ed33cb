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

#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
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
struct OutputCapture {
    FILE* file = nullptr;
    int savedOut = -1;
    int savedErr = -1;
} capture;

void startCapture()
{
    std::fflush(stdout);
    std::fflush(stderr);
    capture.file = std::tmpfile();
    if (capture.file == nullptr)
        return;
    capture.savedOut = dup(STDOUT_FILENO);
    capture.savedErr = dup(STDERR_FILENO);
    dup2(fileno(capture.file), STDOUT_FILENO);
    dup2(fileno(capture.file), STDERR_FILENO);
}

void stopCapture(kestro_test::AudioThreadCounts& counts)
{
    if (capture.file == nullptr)
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(capture.savedOut, STDOUT_FILENO);
    dup2(capture.savedErr, STDERR_FILENO);
    close(capture.savedOut);
    close(capture.savedErr);

    struct stat info {};
    if (fstat(fileno(capture.file), &info) == 0)
        counts.outputBytes = static_cast<size_t>(info.st_size);
    char start[400] = {};
    std::rewind(capture.file);
    const size_t got = std::fread(start, 1, sizeof(start) - 1, capture.file);
    counts.output.assign(start, got);
    std::fclose(capture.file);
    capture = OutputCapture{};
}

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
    startCapture();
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
    stopCapture(counts);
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
