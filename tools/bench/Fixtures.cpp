/*
 * Builds the shared signals and settings on first use and hands out references to function-local
 * statics, so later calls cost almost nothing and the references stay valid until the program
 * ends. The benchmarks fetch them before their timed loops, which keeps the building out of the
 * figures.
 */
#include "Fixtures.hpp"

#include "ParameterTables.hpp"
#include "RealDrums.hpp"

#include <cmath>
#include <cstdio>
#include <string>

using namespace DISTRHO;

namespace kestro_bench {

const kestro_demo::StereoBuffer& drumLoop()
{
    static const kestro_demo::StereoBuffer loop = kestro_demo::synthesizeDrumLoop(kRate, 2);
    return loop;
}

const kestro_demo::StereoBuffer& realDrums()
{
    static std::string error;
    // The initializer writes its reason into error, so error has to be declared first.
    static const kestro_demo::StereoBuffer loop = realDrumLoop(kRate, error);
    if (loop.left.empty())
        std::fprintf(stderr, "real drums: %s\n", error.c_str());
    return loop;
}

const kestro_demo::StereoBuffer& material(int64_t which)
{
    // Any value other than 1 gives the synthesized loop; kMaterialNames follows the same order.
    return which == 1 ? realDrums() : drumLoop();
}
const char* const kMaterialNames[2] = {"synthesized loop", "real drums"};

const kestro_demo::StereoBuffer& steadySine()
{
    static const kestro_demo::StereoBuffer sine = [] {
        kestro_demo::StereoBuffer s;
        const size_t frames = static_cast<size_t>(kRate * 2);
        // 96000 frames hold exactly 220 cycles of 110 Hz, so repeated passes join without a jump.
        s.left.resize(frames);
        for (size_t i = 0; i < frames; ++i)
            s.left[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 110.0 * i / kRate));
        s.right = s.left;
        return s;
    }();
    return sine;
}

const std::vector<ModuleSetting>& moduleSettings()
{
    static const std::vector<ModuleSetting> settings = [] {
        std::vector<ModuleSetting> list = {
            {"neutral program", 0, {}, " (target <= 1.35x)"},
            {"attack 40 length 30 sens 55", 0, {{kParamAttack, 40.0f}, {kParamLength, 30.0f}, {kParamSensitivity, 55.0f}},
             " (target <= 2.0x)"},
            {"the same with drive 30", 0,
             {{kParamAttack, 40.0f}, {kParamLength, 30.0f}, {kParamSensitivity, 55.0f}, {kParamDrive, 30.0f}},
             " (target <= 2.6x)"},
        };
        // These follow the three fixed settings, so program p sits at index 3 + p. Benchmarks pick
        // settings by index, and an entry inserted earlier would shift them.
        for (uint32_t p = 0; p < kProgramCount; ++p)
            list.push_back({kProgramNames[p], p, {}, ""});
        return list;
    }();
    return settings;
}

}  // namespace kestro_bench
