// kestro-smoothing-settle: how many samples the engine's control smoothing
// needs to land every control exactly on its target after the controls jump
// from their defaults to the given values while the plug-in runs, measured
// with the engine itself. (Values in force at the first block after
// activation need none: that block starts at them.)
//
//   kestro-smoothing-settle SAMPLE_RATE [SYMBOL=VALUE]...
//
// Prints "settle N": from the N-th sample processed after the change (counted
// from 0) every smoothed control equals its target bit for bit, so output
// from there on no longer depends on when the change arrived. Prints
// "settle never" (and exits 1) when that has not happened after ten seconds
// of audio.

#include "FloatingPointMode.hpp"
#include "ParameterTables.hpp"
#include "TransientEngine.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    using namespace DISTRHO;

    if (argc < 2)
    {
        std::fprintf(stderr, "usage: kestro-smoothing-settle SAMPLE_RATE [SYMBOL=VALUE]...\n");
        return 2;
    }
    const double rate = std::atof(argv[1]);

    const ScopedFlushDenormals flushDenormals;  // as the processor runs the engine
    TransientEngine engine;
    engine.setSampleRate(rate);  // snaps the smoothed controls to the defaults

    for (int i = 2; i < argc; ++i)
    {
        const char* equals = std::strchr(argv[i], '=');
        bool known = false;
        for (uint32_t k = 0; equals != nullptr && k < kInputParameterCount; ++k)
            if (std::string(argv[i], static_cast<size_t>(equals - argv[i])) == kParameterSpecs[k].symbol)
            {
                engine.targets[k] = clampToRange(kParameterSpecs[k], std::strtof(equals + 1, nullptr));
                known = true;
            }
        if (!known)
        {
            std::fprintf(stderr, "kestro-smoothing-settle: unknown parameter in '%s'\n", argv[i]);
            return 2;
        }
    }

    // One frame per block, so the smoothing is observed after every sample.
    const float silence[1] = {0.0f};
    float left[1], right[1];
    const float* inputs[2] = {silence, silence};
    float* outputs[2] = {left, right};
    const long limit = static_cast<long>(rate * 10.0);
    for (long n = 0; n <= limit; ++n)
    {
        bool landed = true;
        for (uint32_t k = 0; k < kInputParameterCount; ++k)
            landed = landed && std::memcmp(&engine.smoothed[k], &engine.targets[k], sizeof(float)) == 0;
        if (landed)
        {
            std::printf("settle %ld\n", n);
            return 0;
        }
        engine.process(inputs, outputs, 1, 2);
    }
    std::printf("settle never\n");
    return 1;
}
