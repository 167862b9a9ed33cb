// Tarvane Kestro editor: the fixed layout of the 960 x 640 logical canvas.
//
// Everything the editor draws or hit-tests is placed in these logical units;
// the whole canvas is scaled to the window, so nothing is laid out anew when
// the window changes size.

#pragma once

#include "EditorSize.hpp"
#include "ParameterTables.hpp"

#include <cstdint>

namespace DISTRHO {

constexpr float kCanvasWidth = 960.0f;
constexpr float kCanvasHeight = 640.0f;

struct KnobSpec {
    int32_t param;  // parameter index the knob edits
    float x, y;     // centre
    float radius;
    const char* label;
};

constexpr uint32_t kKnobCount = 9;

// Drawing order and hit-test order.
inline constexpr KnobSpec kKnobSpecs[kKnobCount] = {
    {kParamAttack, 250.0f, 291.0f, 75.0f, "GOLPE"},
    {kParamBody, 492.0f, 235.0f, 35.0f, "CUERPO"},
    {kParamLength, 640.0f, 235.0f, 35.0f, "DURACION"},
    {kParamSensitivity, 788.0f, 235.0f, 35.0f, "SENSIBILIDAD"},
    {kParamTone, 492.0f, 375.0f, 35.0f, "TONO"},
    {kParamDrive, 640.0f, 375.0f, 35.0f, "SATURACION"},
    {kParamMix, 788.0f, 375.0f, 35.0f, "ORIGINAL / EFECTO"},
    {kParamInput, 170.0f, 507.0f, 26.0f, "ENTRADA"},
    {kParamOutput, 790.0f, 507.0f, 26.0f, "SALIDA"},
};

// A knob's hit circle is this much larger than the drawn knob.
constexpr float kKnobHitMargin = 12.0f;

// What a meter shows: a level in dBFS, -60 to 0 dB along the bar, hot above
// -0.5 dB; or a reduction or change in dB, 0 to 18 dB along the bar.
enum class MeterKind {
    Level,
    Reduction,
};

struct MeterSpec {
    ParameterIndex param;  // the value shown
    float x, y;            // left end of the label line; the bar lies below it
    float width;           // of the label line and the bar
    const char* label;
    MeterKind kind;
};

constexpr uint32_t kMeterCount = 4;

// Drawing order.
inline constexpr MeterSpec kMeterSpecs[kMeterCount] = {
    {kParamInPeak, 260.0f, 487.0f, 190.0f, "ENTRADA", MeterKind::Level},
    {kParamOutPeak, 490.0f, 487.0f, 190.0f, "SALIDA", MeterKind::Level},
    {kParamPeakGr, 260.0f, 535.0f, 190.0f, "CONTROL PICOS", MeterKind::Reduction},
    {kParamShapeDb, 490.0f, 535.0f, 190.0f, "CAMBIO DINAMICO", MeterKind::Reduction},
};

// Clickable boxes (bounds inclusive), exactly the drawn boxes.
struct Box {
    float x, y, width, height;
    constexpr bool contains(float px, float py) const noexcept
    {
        return px >= x && px <= x + width && py >= y && py <= y + height;
    }
};

inline constexpr Box kProgramBox = {47.0f, 133.0f, 665.0f, 32.0f};
inline constexpr Box kBypassBox = {735.0f, 133.0f, 176.0f, 32.0f};

// Vertical distance that covers a parameter's whole range while dragging.
constexpr float kDragRange = 180.0f;
// One wheel notch moves a knob by this share of its range.
constexpr float kWheelStep = 0.01f;

// Help line by hoverIndex; index 0 (the input knob) and -1 use the general text.
inline constexpr const char* kGeneralHelp =
    "Inserta en kick, snare, 808 o percusion. No necesita sidechain. Compara a volumen similar.";
inline constexpr const char* kKnobHelp[9] = {
    kGeneralHelp,
    "GOLPE: realza o suaviza el comienzo de cada golpe. Cero conserva el ataque.",
    "CUERPO: aumenta o reduce el sostenido despues del ataque. No es una ecualizacion.",
    "DURACION: acorta la cola detectada. En cero no recorta; no alarga muestras.",
    "SENSIBILIDAD: ajusta deteccion de golpes. No cambia el sonido con los demas controles neutros.",
    "TONO: balance suave entre graves y agudos. Cero es neutro.",
    "SATURACION: armonicos por saturacion suave. Reduce si pierde definicion.",
    "ORIGINAL / EFECTO: combina el audio original y procesado, sin retraso declarado.",
    "SALIDA: volumen del efecto. Proteccion de picos de muestra; no es true-peak.",
};

constexpr const char* helpText(int32_t hoverIndex) noexcept
{
    return hoverIndex >= 1 && hoverIndex <= 8 ? kKnobHelp[hoverIndex] : kGeneralHelp;
}

}  // namespace DISTRHO
