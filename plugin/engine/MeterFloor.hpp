// Tarvane Kestro: the quietest level the meters tell apart.
//
// Peaks below it read as -90 dB on the level meters, and the peak
// protection's reduction is measured from gains no smaller than it. Shared by
// the engine and the processor that turns its peaks into meter values.

#pragma once

namespace DISTRHO {
namespace engine {

constexpr float kMeterFloor = 3.16228e-5f;  // -90 dB

}  // namespace engine
}  // namespace DISTRHO
