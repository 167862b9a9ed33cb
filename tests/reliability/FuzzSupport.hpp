// Shared checks of the fuzz targets: a failed check aborts with a message, so
// libFuzzer keeps the input that caused it.

#pragma once

#include "ClapHost.hpp"
#include "ParameterTables.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

[[noreturn]] inline void fuzzFailure(const std::string& message)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", message.c_str());
    std::abort();
}

// Every input parameter finite and within its range; meters within the bounds
// the processor documents.
inline void checkClapParameters(const kestro_test::ClapInstance& instance)
{
    for (uint32_t i = 0; i < DISTRHO::kParameterCount; ++i)
    {
        const double v = instance.value(i);
        const DISTRHO::ParameterSpec& row = DISTRHO::kParameterSpecs[i];
        double low = row.minimum, high = row.maximum;
        if (i == DISTRHO::kParamPeakGr)
            high = 31.0;  // 20 log10(32 / 0.9772372), about 30.3 dB
        if (!std::isfinite(v) || v < low || v > high)
            fuzzFailure("parameter " + std::to_string(i) + " holds " + std::to_string(v));
    }
}
