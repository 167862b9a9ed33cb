// The engine evaluated step by step, without any reuse of computed terms.

#pragma once

#include "TransientEngine.hpp"

namespace DISTRHO {

// Processes like TransientEngine::process, on the same state.
void referenceProcess(TransientEngine& engine, const float* const* inputs, float* const* outputs,
                      uint32_t frames, uint32_t channels) noexcept;

}  // namespace DISTRHO
