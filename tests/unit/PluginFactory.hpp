// Creates processors the way the framework does, with a chosen sample rate.

#pragma once

#include "TarvanePlugin.hpp"
#include "DistrhoPluginInternal.hpp"

#include <memory>

namespace kestro_test {

inline std::unique_ptr<DISTRHO::TarvanePlugin> makePlugin(double sampleRate = 44100.0)
{
    DISTRHO::d_nextBufferSize = 512;
    DISTRHO::d_nextSampleRate = sampleRate;
    return std::make_unique<DISTRHO::TarvanePlugin>();
}

}  // namespace kestro_test
