// The engine evaluated step by step, without any reuse of computed terms.

#pragma once

#include "TransientEngine.hpp"

namespace DISTRHO {

enum class ReferenceMaths {
    Engine,    // the engine's own correctly rounded 10^x, tanh and log10
    CRuntime,  // the C library's powf, tanhf and log10f
};

// How a product or quotient below the smallest normal float is flushed, with
// flush-to-zero on (the caller's ScopedFlushDenormals).
enum class ReferenceUnderflow {
    AfterRounding,   // subnormal after rounding: x86 (MXCSR.FTZ), as the engine runs here
    BeforeRounding,  // tiny before rounding: 64-bit ARM (FPCR.FZ)
};

// Processes like TransientEngine::process, on the same state. With
// BeforeRounding, windowResults (when given) is increased by the number of
// products and quotients whose exact value fell where the two rules part.
void referenceProcess(TransientEngine& engine, const float* const* inputs, float* const* outputs,
                      uint32_t frames, uint32_t channels,
                      ReferenceMaths maths = ReferenceMaths::Engine,
                      ReferenceUnderflow underflow = ReferenceUnderflow::AfterRounding,
                      uint64_t* windowResults = nullptr) noexcept;

}  // namespace DISTRHO
