// kestro-render: transient figures of a file, before and after.

#pragma once

#include "AudioFile.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kestro_render {

// Onsets are the starts of hits, found in a mono mix (the mean of the
// channels) in two steps.
//
// 1. aubio's spectral-flux detector ("specflux": the rise of the whitened,
//    log-compressed spectrum, summed over the bins) proposes them. It weighs a
//    kick's low bins as much as a hat's high ones, so a kick under a ringing
//    cymbal is not lost, where high-frequency content ("hfc") misses it. The
//    FFT is 4 hops long and the hop about 5.8 ms (256 frames at 44.1 and
//    48 kHz, the power of two nearest that elsewhere).
//
// 2. aubio's times are taken back by its fixed delay, which leaves them up to
//    a hop or two away from the start (ahead for a snare, behind for a tom).
//    Each is moved to the frame within kSearchBefore before it and
//    kSearchAfter after it where the level of the next kRiseAfter rises most
//    above the level of the kRiseBefore before it, in the whole band or above
//    kHighBandHz, whichever rises more; a hat over a kick's ring rises in the
//    high band only. The level before spans a whole period of a 50 Hz ring,
//    so the crests and zero crossings of a kick's tail do not look like
//    rises. A hit that rises in two steps (a kick's beater, then its shell)
//    starts at the first step, if that is within kEarlierStep of the larger
//    one and its rise within kEarlierStepDb of the larger rise.
//
//    A proposal is a hit if its rise is kRiseDb or more; if over its first
//    kHeld the level still stands kHeldRiseDb or more above the level before
//    (the crests of a ring whose partials beat are briefer than that); and if
//    the level of its first kRiseAfter reaches kGainFloorDb. In the first
//    kRiseBefore of a file, where what came before is not in the file, it
//    must also fall like a hit: its attack window kStartFallDb or more above
//    its level 0.1-0.3 s later, so that a tone or a fade-in that is there from
//    the first frame is not a hit and a one-shot sample that starts at once is.
//
// A hit closer than kHitInterval to the one before is part of it (a flam, or
// a tom struck with the snare): the plug-in does not restart its hit timer in
// that time either. aubio's own interval applies to its unrefined times, so
// it is set shorter (kAubioInterval), or a stray proposal just before a hit
// would hide the hit.
inline constexpr const char* kOnsetMethod = "specflux";
inline constexpr double kOnsetThreshold = 0.3;       // aubio's peak-picking threshold
inline constexpr double kOnsetSilenceDb = -70.0;     // aubio's silence gate, dBFS
inline constexpr double kAubioIntervalSeconds = 0.010;
inline constexpr double kHitIntervalSeconds = 0.025;
inline constexpr double kSearchBeforeSeconds = 0.015;
inline constexpr double kSearchAfterSeconds = 0.010;
inline constexpr double kRiseAfterSeconds = 0.004;
inline constexpr double kRiseBeforeSeconds = 0.020;
inline constexpr double kRiseDb = 4.5;
inline constexpr double kHighBandHz = 8000.0;
inline constexpr double kHeldSeconds = 0.010;
inline constexpr double kHeldRiseDb = 4.0;
inline constexpr double kEarlierStepSeconds = 0.010;
inline constexpr double kEarlierStepDb = 6.0;
inline constexpr double kStartFallDb = 3.0;
inline constexpr double kStartFallFromSeconds = 0.1;
inline constexpr double kStartFallToSeconds = 0.3;

// Attack and body windows, from what the plug-in does (plugin/engine/TransientEngine.cpp).
// Its fast envelope follows a hit within 0.4 ms and releases over 12 ms, its
// slow envelope follows over 35 ms, and the attack gain acts while the fast
// one stands well above the slow one. From a quiet start that holds in full
// for the first 20-30 ms of a hit (a steady level keeps it about 27 ms at the
// default sensitivity), then fades as the slow envelope catches up, while the
// body gain takes over: rendered one at a time, kicks, snares and hats have
// their whole body gain by 50-70 ms, toms that ring at nearly their attack's
// level later. So the attack window is the first 20 ms and the body window
// runs from 70 ms to 150 ms or to the next hit, whichever comes first; the
// 50 ms between them, where one hands over to the other, count for neither.
inline constexpr double kAttackSeconds = 0.020;
inline constexpr double kBodyStartSeconds = 0.070;
inline constexpr double kBodyEndSeconds = 0.150;

// The gain panel of the plot (Plot.cpp) shows the output's level minus the
// input's over 5 ms windows, left out where the input is below -60 dBFS. The
// attack and body changes are what it shows over each hit's attack and body
// window (a 5 ms window every millisecond, their mean in dB), then the mean
// over the hits. A body shorter than one panel window is not measured.
inline constexpr double kGainWindowSeconds = 0.005;
inline constexpr double kGainFloorDb = -60.0;

// A file shorter than this has no room for an attack and the start of a body.
inline constexpr double kShortestSeconds = kBodyStartSeconds + kGainWindowSeconds;

// Figures that do not exist are empty: the peak and loudness of silence, the
// loudness of a file shorter than 0.4 s (one gating block of BS.1770), the
// attack-to-body of a file without hits to measure.
struct Figures {
    std::optional<double> peakDb;            // sample peak of both channels, dBFS
    std::optional<double> loudnessLufs;      // integrated loudness (ITU-R BS.1770-4, EBU R128)
    std::optional<double> peakToLoudnessDb;  // peak minus loudness: how punchy
    std::optional<double> attackToBodyDb;    // mean over the hits: attack level minus body level
};

// The windows of one hit, in frames; a window that does not fit is empty
// (begin == end).
struct HitWindows {
    size_t attackBegin, attackEnd;
    size_t bodyBegin, bodyEnd;
};

struct Comparison {
    Figures before, after;
    std::vector<size_t> onsets;               // frames, hits found in the input
    std::optional<double> attackChangeDb;     // mean over the hits of the gain in the attack window, dB
    std::optional<double> bodyChangeDb;       // ... in the body window
    std::string withoutFigures;               // why there are no attack and body changes, else empty
};

std::vector<size_t> findOnsets(const Audio& audio);

// Attack and body windows of each onset in a file of `frames` frames.
std::vector<HitWindows> hitWindows(const std::vector<size_t>& onsets, size_t frames, double sampleRate);

// Peak and loudness of the audio; attack and body measured at the given onsets.
Figures measure(const Audio& audio, const std::vector<size_t>& onsets);

// Onsets found in the input, figures of both, and the gain at the onsets.
Comparison compare(const Audio& input, const Audio& output);

// Integrated loudness alone, in LUFS (-HUGE_VAL for silence or a file shorter
// than 0.4 s). Throws if libebur128 fails.
double integratedLoudness(const Audio& audio);

}  // namespace kestro_render
