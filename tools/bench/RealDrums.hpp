// A loop of real recorded drums for the benchmarks: hits of an acoustic kit
// from Debian's hydrogen-drumkits, arranged into two bars of a rock beat.

#pragma once

#include "DrumLoop.hpp"

#include <string>

namespace kestro_bench {

// Four repeats of two bars at 120 bpm (16 s) of kick, snare, closed hi-hat
// and toms from "The Black Pearl" kit, at `rate` (resampled linearly from
// the kit's 44.1 kHz), the kick in the middle, the snare a little left and
// the hat right. Empty, with the reason in `error`, when the kit is missing.
kestro_demo::StereoBuffer realDrumLoop(double rate, std::string& error);

}  // namespace kestro_bench
