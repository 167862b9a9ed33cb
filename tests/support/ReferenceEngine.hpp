// The engine evaluated step by step, without any reuse of computed terms.

#pragma once

#include "TransientEngine.hpp"

namespace DISTRHO {

enum class ReferenceMaths {
    Engine,    // the engine's own correctly rounded 10^x, tanh and log10
    CRuntime,  // the C library's powf, tanhf and log10f
};

// Processes like TransientEngine::process, on the same state.
void referenceProcess(TransientEngine& engine, const float* const* inputs, float* const* outputs,
                      uint32_t frames, uint32_t channels,
                      ReferenceMaths maths = ReferenceMaths::Engine) noexcept;

}  // namespace DISTRHO
