// What the benchmarks share: the rate, the material they play (the
// synthesized drum loop, real recorded drums, a steady sine) and the settings
// the module and the engine are measured at on the real drums.

#pragma once

#include "DrumLoop.hpp"

#include <cstdint>
#include <utility>
#include <vector>

namespace kestro_bench {

constexpr double kRate = 48000.0;

// The block of the comparisons with other transient shapers and of the
// settings below.
constexpr uint32_t kPeerBlock = 256;

// The synthesized drum loop (two bars) at kRate.
const kestro_demo::StereoBuffer& drumLoop();

// Real recorded drums (hydrogen-drumkits), empty when the kit is missing.
const kestro_demo::StereoBuffer& realDrums();

// The material of a benchmark argument: 0 the synthesized loop, 1 real drums.
const kestro_demo::StereoBuffer& material(int64_t which);
extern const char* const kMaterialNames[2];

// Two seconds of a 110 Hz sine at half scale.
const kestro_demo::StereoBuffer& steadySine();

// A program, then changes to some of its values.
struct ModuleSetting {
    const char* name;
    uint32_t program;                                // then these changes
    std::vector<std::pair<uint32_t, float>> changes;
    const char* target = "";                         // printed after the ratio
};

// Three settings that shape drums audibly, then the six programs as they are.
const std::vector<ModuleSetting>& moduleSettings();

}  // namespace kestro_bench
