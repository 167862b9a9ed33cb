// Counts heap allocations and blocking mutex locks made by this process while
// a guard is armed, and catches everything written to standard output or
// standard error meanwhile. The counting functions interpose the C library's,
// so they see what the loaded plug-in modules do too (glibc only); the output
// is caught at the file descriptors, whichever way it was written.

#pragma once

#include <cstddef>
#include <string>

namespace kestro_test {

struct AudioThreadCounts {
    size_t allocations = 0;
    size_t blockingLocks = 0;
    size_t outputBytes = 0;  // written to stdout or stderr
    std::string output;      // the start of it, for the failure message
};

// False where the counting is not available (builds for other C libraries):
// tests that need it skip there.
bool audioThreadGuardAvailable();

void armAudioThreadGuard();
AudioThreadCounts disarmAudioThreadGuard();

}  // namespace kestro_test
