// Tarvane Kestro: whether two floats have the same bits.
//
// Unlike ==, it tells +0 from -0 (the editor prints them as "+0.0" and
// "-0.0") and takes a NaN for itself. The engine asks it of a step that must
// leave a value exactly where it is; the editor of a value that must leave
// the window exactly as it is.

#pragma once

#include <cstdint>
#include <cstring>

namespace DISTRHO {

inline bool sameBits(float a, float b) noexcept
{
    uint32_t x, y;
    std::memcpy(&x, &a, sizeof(x));
    std::memcpy(&y, &b, sizeof(y));
    return x == y;
}

}  // namespace DISTRHO
