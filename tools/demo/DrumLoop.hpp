// A short deterministic drum loop (kick, snare, hats), synthesized, for demos
// and tests: no sample files from elsewhere.

#pragma once

#include <cstddef>
#include <vector>

namespace kestro_demo {

struct StereoBuffer {
    std::vector<float> left, right;
};

enum class Drum { Kick, Snare, Hat, SoftHat };

struct DrumHit {
    double seconds;  // where the hit starts
    Drum drum;
};

// The hits of the loop, in the order they are synthesized (bar by bar: kicks,
// snares, hats); hits on the same eighth start together.
std::vector<DrumHit> drumLoopHits(int bars = 2);

// Two bars at 120 BPM: kick on 1 and 3 (and the "and" of 4), snare on 2 and 4,
// closed hats on every eighth, peaks around -3 dBFS.
StereoBuffer synthesizeDrumLoop(double sampleRate, int bars = 2);

}  // namespace kestro_demo
