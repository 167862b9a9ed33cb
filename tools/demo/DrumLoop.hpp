// A short deterministic drum loop (kick, snare, hats), synthesized, for demos
// and tests: no sample files from elsewhere.

#pragma once

#include <cstddef>
#include <vector>

namespace kestro_demo {

struct StereoBuffer {
    std::vector<float> left, right;
};

// Two bars at 120 BPM: kick on 1 and 3 (and the "and" of 4), snare on 2 and 4,
// closed hats on every eighth, peaks around -3 dBFS.
StereoBuffer synthesizeDrumLoop(double sampleRate, int bars = 2);

}  // namespace kestro_demo
