// Tarvane Kestro editor: a meter with label, value text, track and fill.

#include "TarvaneUI.hpp"

#include "editor/Palette.hpp"

#include <cstdio>

// The label, the value text and a bar share one width, with the fill painted over the track from
// the same left edge. The meter's kind decides how its value maps to the fill length.
START_NAMESPACE_DISTRHO

namespace {
inline float clamp01(float v) noexcept { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
}

void TarvaneUI::drawMeter(const MeterSpec& meter)
{
    const float x = meter.x, y = meter.y, width = meter.width;
    const float value = controls.paramValues[meter.param];

    fontSize(10.0f);
    fillColor(mutedColor);
    textAlign(ALIGN_LEFT | ALIGN_MIDDLE);
    text(x, y, meter.label, nullptr);

    char valueText[32];
    // The text shows the value itself, even where the bar below is clamped.
    std::snprintf(valueText, sizeof(valueText), "%.1f dB", static_cast<double>(value));
    fillColor(textColor);
    textAlign(ALIGN_RIGHT | ALIGN_MIDDLE);
    text(x + width, y, valueText, nullptr);

    beginPath();
    roundedRect(x, y + 13.0f, width, 5.0f, 2.0f);
    fillColor(Palette::meterTrack());
    fill();

    float length;
    Color color = accentColor;
    if (meter.kind == MeterKind::Reduction)
    {
        // A reduction of 9 dB fills half the bar.
        length = width * clamp01(value / 18.0f);  // 0 to 18 dB
    }
    else
    {
        // -15 dB fills 45 / 60, three quarters. Anything from -60 down is empty, and anything
        // above 0 stays full.
        length = width * clamp01((value + 60.0f) / 60.0f);  // -60 to 0 dB
        if (value > -0.5f)
            color = Palette::meterHot();
    }
    if (length < 1.0f)
        length = 1.0f;  // an idle meter shows a sliver

    beginPath();
    roundedRect(x, y + 13.0f, length, 5.0f, 2.0f);
    fillColor(color);
    fill();
}

END_NAMESPACE_DISTRHO
