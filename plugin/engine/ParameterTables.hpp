// Tarvane Kestro: the parameter and factory-program tables.
// (They live in the framework's namespace with the rest of the plug-in, but
// need nothing from it.)
//
// One definition, shared by the processor and the editor: nothing else in the
// plug-in repeats a range, a default or a program value.

#pragma once

#include <cstdint>

namespace DISTRHO {

struct ParameterSpec {
    const char* name;    // shown by hosts (Spanish, plain ASCII)
    const char* symbol;  // ASCII identifier, also the key in saved state
    const char* unit;    // empty for the bypass switch
    float minimum;
    float maximum;
    float defaultValue;
};

constexpr uint32_t kParameterCount = 14;
constexpr uint32_t kInputParameterCount = 10;  // indices below this are inputs
constexpr uint32_t kProgramCount = 6;

// Parameter indices, for code that needs one by name.
enum ParameterIndex : uint32_t {
    kParamInput = 0,
    kParamAttack,
    kParamBody,
    kParamLength,
    kParamSensitivity,
    kParamTone,
    kParamDrive,
    kParamMix,
    kParamOutput,
    kParamBypass,
    kParamInPeak,
    kParamOutPeak,
    kParamPeakGr,
    kParamShapeDb,
};

inline constexpr ParameterSpec kParameterSpecs[kParameterCount] = {
    {"Entrada", "input", "dB", -18.0f, 18.0f, 0.0f},
    {"Golpe", "attack", "%", -100.0f, 100.0f, 0.0f},
    {"Cuerpo", "body", "%", -100.0f, 100.0f, 0.0f},
    {"Duracion", "length", "%", 0.0f, 100.0f, 0.0f},
    {"Sensibilidad", "sensitivity", "%", 0.0f, 100.0f, 50.0f},
    {"Tono", "tone", "%", -100.0f, 100.0f, 0.0f},
    {"Saturacion", "drive", "%", 0.0f, 100.0f, 0.0f},
    {"Original / efecto", "mix", "%", 0.0f, 100.0f, 100.0f},
    {"Salida", "output", "dB", -24.0f, 6.0f, 0.0f},
    {"Bypass", "bypass", "", 0.0f, 1.0f, 0.0f},
    {"Entrada pico", "in_peak", "dB", -90.0f, 12.0f, -90.0f},
    {"Salida pico", "out_peak", "dB", -90.0f, 12.0f, -90.0f},
    {"Proteccion picos", "peak_gr", "dB", 0.0f, 30.0f, 0.0f},
    {"Cambio dinamico", "shape_db", "dB", 0.0f, 24.0f, 0.0f},
};

inline constexpr const char* kProgramNames[kProgramCount] = {
    "01 - Inicio neutro",
    "02 - Kick definido",
    "03 - Snare con cuerpo",
    "04 - Percusion corta",
    "05 - 808 con caracter",
    "06 - Ataque suave",
};

// Values of parameters 0..9 in index order:
// input, attack, body, length, sensitivity, tone, drive, mix, output, bypass.
inline constexpr float kProgramValues[kProgramCount][kInputParameterCount] = {
    {0.0f, 0.0f, 0.0f, 0.0f, 50.0f, 0.0f, 0.0f, 100.0f, 0.0f, 0.0f},
    {0.0f, 40.0f, -10.0f, 15.0f, 55.0f, 0.0f, 12.0f, 100.0f, -1.0f, 0.0f},
    {0.0f, 20.0f, 35.0f, 0.0f, 45.0f, 10.0f, 8.0f, 100.0f, -1.0f, 0.0f},
    {0.0f, 25.0f, -15.0f, 65.0f, 65.0f, 15.0f, 0.0f, 100.0f, 0.0f, 0.0f},
    {0.0f, 0.0f, 10.0f, 0.0f, 35.0f, -10.0f, 25.0f, 100.0f, -2.0f, 0.0f},
    {0.0f, -45.0f, 10.0f, 0.0f, 50.0f, -15.0f, 0.0f, 100.0f, 0.0f, 0.0f},
};

// The smaller of value and the row's maximum, then the larger of that and the
// row's minimum; a value equal to a bound is kept as given. Callers check
// finiteness first.
constexpr float clampToRange(const ParameterSpec& row, float value) noexcept
{
    const float upper = value > row.maximum ? row.maximum : value;
    return upper < row.minimum ? row.minimum : upper;
}

}  // namespace DISTRHO
