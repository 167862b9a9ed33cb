// kestro-render: transient figures of a file, before and after.

#pragma once

#include "AudioFile.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace kestro_render {

// Onsets: the level in 1 ms windows (mean square of both channels, in dBFS)
// that rises at least kOnsetRiseDb above the lowest window of the 20 ms before
// it and reaches kOnsetFloorDb; the next onset is looked for 50 ms later at the
// earliest. Onsets whose 10 ms attack and 100 ms body do not fit in the file
// are not counted.
constexpr double kOnsetRiseDb = 10.0;
constexpr double kOnsetFloorDb = -60.0;

struct Figures {
    double peakDb = -HUGE_VAL;        // sample peak of both channels, dBFS
    double loudnessLufs = -HUGE_VAL;  // integrated loudness (ITU-R BS.1770-4, EBU R128)
    double peakToLoudnessDb = 0.0;    // peak minus loudness: how punchy; 0 when silent
    double attackToBodyDb = 0.0;      // mean over onsets: attack level minus body level
};

struct Comparison {
    Figures before, after;
    std::vector<size_t> onsets;       // frames, found in the input
    double attackChangeDb = 0.0;      // mean output-minus-input level over the attacks (first 10 ms)
    double bodyChangeDb = 0.0;        // ... over the bodies (the 100 ms after)
};

std::vector<size_t> findOnsets(const Audio& audio);

// Peak and loudness of the audio; attack and body measured at the given onsets.
Figures measure(const Audio& audio, const std::vector<size_t>& onsets);

// Onsets found in the input, figures of both, and the changes at the onsets.
Comparison compare(const Audio& input, const Audio& output);

// Integrated loudness alone, in LUFS (-HUGE_VAL for silence). Throws if
// libebur128 fails.
double integratedLoudness(const Audio& audio);

}  // namespace kestro_render
