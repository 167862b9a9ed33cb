// Tarvane Kestro editor: a knob with its track, value arc, body, pointer,
// value text and label.

#include "TarvaneUI.hpp"

#include "editor/Palette.hpp"

#include <cmath>
#include <cstdio>

// The parameter's value is turned into a fraction n of its range, and n sets both the length of
// the value arc and the angle of the pointer, so the two end at the same place. The layers are
// painted from back to front: track, value arc, body, pointer, then text. Position and size come
// from the KnobSpec, the value from controls, and the font from onNanoDisplay().
START_NAMESPACE_DISTRHO

namespace {
constexpr float kPi = 3.14159265358979323846f;
constexpr float kArcStart = 3.0f * kPi / 4.0f;  // lower left
constexpr float kArcSweep = 3.0f * kPi / 2.0f;  // 270 degrees, open at the bottom
}

void TarvaneUI::drawKnob(const KnobSpec& knob)
{
    const uint32_t index = static_cast<uint32_t>(knob.param);
    const ParameterSpec& row = kParameterSpecs[index];
    const float cx = knob.x, cy = knob.y, r = knob.radius;
    const float v = controls.paramValues[index];
    // Needs maximum above minimum. Halfway through the range n is 0.5, and the angle 135 + 0.5 *
    // 270 = 270 degrees points straight up.
    const float n = (v - row.minimum) / (row.maximum - row.minimum);  // not clamped
    const bool big = r > 50.0f;
    const float trackWidth = big ? 7.0f : 4.0f;

    beginPath();
    arc(cx, cy, r, kArcStart, 9.0f * kPi / 4.0f, CW);
    strokeColor(Palette::knobTrack());
    strokeWidth(trackWidth);
    stroke();

    // Below this the arc would span under 0.3 degrees. A negative n must not get through either: a
    // clockwise arc to an earlier angle wraps round almost the whole circle.
    if (n > 0.001f)
    {
        beginPath();
        arc(cx, cy, r, kArcStart, kArcStart + n * kArcSweep, CW);
        strokeColor(knob.param == kParamAttack ? accentColor : textColor);
        strokeWidth(trackWidth);
        stroke();
    }

    beginPath();
    circle(cx, cy, r - 10.0f);
    fillPaint(linearGradient(cx, cy - r, cx, cy + r, Palette::knobBodyTop(), Palette::knobBodyBottom()));
    fill();
    // No new path is begun, so the outline follows the circle just filled.
    strokeWidth(1.0f);
    strokeColor(Palette::knobOutline());
    stroke();

    const float theta = kArcStart + n * kArcSweep;
    beginPath();
    moveTo(cx + (r - 21.0f) * std::cos(theta), cy + (r - 21.0f) * std::sin(theta));
    lineTo(cx + (r - 14.0f) * std::cos(theta), cy + (r - 14.0f) * std::sin(theta));
    strokeColor(accentColor);
    strokeWidth(2.0f);
    stroke();

    char valueText[32];
    const bool decibels = knob.param == kParamInput || knob.param == kParamOutput;
    // Input and output show a sign and one decimal, such as +0.0; the others are rounded to whole
    // numbers.
    std::snprintf(valueText, sizeof(valueText), decibels ? "%+.1f" : "%.0f", static_cast<double>(v));
    fontSize(big ? 46.0f : 15.0f);
    fillColor(textColor);
    textAlign(ALIGN_CENTER | ALIGN_MIDDLE);
    text(cx, big ? cy : cy + 2.0f, valueText, nullptr);

    fontSize(10.0f);
    fillColor(mutedColor);
    textAlign(ALIGN_CENTER | ALIGN_MIDDLE);
    text(cx, cy + r + 22.0f, knob.label, nullptr);
}

END_NAMESPACE_DISTRHO
