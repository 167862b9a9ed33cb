// Counts heap allocations and blocking mutex locks made by this process while
// a guard is armed. The counting functions interpose the C library's, so they
// see what the loaded plug-in modules do too (glibc only).

#pragma once

#include <cstddef>

namespace kestro_test {

struct AudioThreadCounts {
    size_t allocations = 0;
    size_t blockingLocks = 0;
};

// False where the counting is not available (builds for other C libraries):
// tests that need it skip there.
bool audioThreadGuardAvailable();

void armAudioThreadGuard();
AudioThreadCounts disarmAudioThreadGuard();

}  // namespace kestro_test
