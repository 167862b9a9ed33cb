// Tarvane Kestro: the processor the framework instantiates.

#include "TarvanePlugin.hpp"

#include "CorrectlyRounded.hpp"
#include "FloatingPointMode.hpp"
#include "MeterFloor.hpp"

#include <cmath>
#include <math.h>

// Host values and meter readings share one array, parameterValues, with the inputs first and the
// meters after them. setParameterValue() and loadProgram() write only that array; the engine sees
// a change when run() next copies the inputs into its targets. After processing, run() stores the
// meters back in the array, where getParameterValue() reads them. activate() and
// sampleRateChanged() raise startAtControls, which the next block with frames clears.
START_NAMESPACE_DISTRHO

namespace {

using engine::kMeterFloor;

// The array size of 5 fixes the code at four characters and a terminator at compile time. The
// uint8_t cast keeps a char above 127 from sign-extending over the higher bytes. "Tvk1" gives
// 0x54766B31, first character in the top byte.
constexpr int64_t fourCharCode(const char (&code)[5]) noexcept
{
    return (static_cast<int64_t>(static_cast<uint8_t>(code[0])) << 24)
         | (static_cast<int64_t>(static_cast<uint8_t>(code[1])) << 16)
         | (static_cast<int64_t>(static_cast<uint8_t>(code[2])) << 8)
         | static_cast<int64_t>(static_cast<uint8_t>(code[3]));
}

// Linear peak to dB, floored at -90 and limited to the meter range -90..12.
inline float peakToMeterDb(float linearPeak) noexcept
{
    // Raising the peak to the floor keeps log10 away from zero; a NaN fails the comparison and
    // becomes the floor too. A peak of 1.0 gives 0 dB, and 4.0 gives about 12.04, cut to 12.
    const float db = 20.0f * engine::cr::log10(linearPeak > kMeterFloor ? linearPeak : kMeterFloor);
    const float upper = db < 12.0f ? db : 12.0f;
    return upper > -90.0f ? upper : -90.0f;
}

}  // namespace

TarvanePlugin::TarvanePlugin()
    : Plugin(kParameterCount, kProgramCount, 0),
      engine(),
      startAtControls(true)
{
    // A provisional rate, so the engine has one before activate() passes on the host's.
    engine.setSampleRate(48000.0);
    channelCount = 2;
    // The initialiser list leaves the atomics out, so each one, meters included, gets its first
    // value here.
    for (uint32_t i = 0; i < kParameterCount; ++i)
        parameterValues[i].store(kParameterSpecs[i].defaultValue);
}

TarvanePlugin::~TarvanePlugin() {}

void TarvanePlugin::ioChanged(uint16_t numInputs, uint16_t /* numOutputs */) noexcept
{
    channelCount = numInputs;
}

// --------------------------------------------------------------------------------------------------------------------
// Description

const char* TarvanePlugin::getName() const { return "Tarvane Kestro"; }
const char* TarvanePlugin::getLabel() const { return "TarvaneKestro"; }

const char* TarvanePlugin::getDescription() const
{
    return "Tarvane Kestro: transient shaping, sustain, tail shortening, tone and saturation. 0.1.0 beta.";
}

const char* TarvanePlugin::getMaker() const { return "Tarvane"; }
const char* TarvanePlugin::getHomePage() const { return ""; }
const char* TarvanePlugin::getLicense() const { return "ISC"; }
uint32_t TarvanePlugin::getVersion() const
{
    return d_version(KESTRO_VERSION_MAJOR, KESTRO_VERSION_MINOR, KESTRO_VERSION_PATCH);
}
int64_t TarvanePlugin::getUniqueId() const { return fourCharCode("Tvk1"); }

void TarvanePlugin::initAudioPort(bool input, uint32_t index, AudioPort& port)
{
    // The base class fills in the port first, so the stereo group set afterwards stands.
    Plugin::initAudioPort(input, index, port);
    port.groupId = kPortGroupStereo;
}

void TarvanePlugin::initParameter(uint32_t index, Parameter& parameter)
{
    if (index >= kParameterCount)
        return;

    const ParameterSpec& row = kParameterSpecs[index];
    parameter.name = row.name;
    parameter.symbol = row.symbol;
    parameter.unit = row.unit;
    parameter.ranges.min = row.minimum;
    parameter.ranges.max = row.maximum;
    parameter.ranges.def = row.defaultValue;
    // This relies on the table order: indices below kInputParameterCount are controls, the rest
    // are meters the host can only read.
    parameter.hints = index < kInputParameterCount ? kParameterIsAutomatable : kParameterIsOutput;

    if (index == kParamBypass)
    {
        parameter.hints = kParameterIsAutomatable | kParameterIsBoolean;
        parameter.designation = kParameterDesignationBypass;
    }
}

void TarvanePlugin::initProgramName(uint32_t index, String& programName)
{
    if (index < kProgramCount)
        programName = kProgramNames[index];
}

// --------------------------------------------------------------------------------------------------------------------
// Values

float TarvanePlugin::getParameterValue(uint32_t index) const
{
    return index < kParameterCount ? parameterValues[index].load() : 0.0f;
}

void TarvanePlugin::setParameterValue(uint32_t index, float value)
{
    // Meter indices are refused because publishMeters() supplies those values. A value that is not
    // finite is dropped, so the previous one stays in force.
    if (index >= kInputParameterCount || !std::isfinite(value))
        return;
    parameterValues[index].exchange(clampToRange(kParameterSpecs[index], value));
}

void TarvanePlugin::loadProgram(uint32_t index)
{
    if (index >= kProgramCount)
        return;
    // Going through setParameterValue() gives program values the same range clamp as host edits.
    for (uint32_t i = 0; i < kInputParameterCount; ++i)
        setParameterValue(i, kProgramValues[index][i]);
}

// --------------------------------------------------------------------------------------------------------------------
// Processing

void TarvanePlugin::copyControlsToEngine() noexcept
{
    for (uint32_t i = 0; i < kInputParameterCount; ++i)
    {
        const float value = parameterValues[i].load();
        // A value that is not finite leaves the engine's previous target in place.
        if (std::isfinite(value))
            engine.targets[i] = clampToRange(kParameterSpecs[i], value);
    }
}

void TarvanePlugin::publishMeters() noexcept
{
    // The engine keeps its two peaks as linear values, so they are converted; the other two
    // readings are stored as they are.
    parameterValues[kParamInPeak].store(peakToMeterDb(engine.inputPeak));
    parameterValues[kParamOutPeak].store(peakToMeterDb(engine.outputPeak));
    parameterValues[kParamPeakGr].store(engine.peakReductionDb);
    parameterValues[kParamShapeDb].store(engine.dynamicChangeDb);
}

void TarvanePlugin::activate()
{
    copyControlsToEngine();
    engine.setSampleRate(getSampleRate());
    startAtControls = true;
}

void TarvanePlugin::run(const float** inputs, float** outputs, uint32_t frames)
{
    const ScopedFlushDenormals flushDenormals;
    copyControlsToEngine();
    // Smoothing keeps a change from clicking against the sound already played.
    // Until the first block with frames after activation (or a new sample
    // rate) no sound has left the plug-in, so there is nothing to click
    // against: that block starts at the values in force instead of gliding to
    // them. Offline hosts (lv2file, Audacity) set the controls just before it.
    // Later changes glide; a block of no frames plays nothing and leaves this
    // to the next.
    if (startAtControls && frames > 0)
    {
        // This needs the targets that copyControlsToEngine() has just written; run before it, the
        // block would start at the old values.
        for (uint32_t k = 0; k < TransientEngine::kControlCount; ++k)
            engine.smoothed[k] = engine.targets[k];
        startAtControls = false;
    }
    // Cleared for each block, so the published readings don't carry over from the one before. A
    // peak still at 0 is published as -90 dB.
    engine.inputPeak = 0.0f;
    engine.outputPeak = 0.0f;
    engine.peakReductionDb = 0.0f;
    engine.dynamicChangeDb = 0.0f;
    engine.process(inputs, outputs, frames, channelCount);
    publishMeters();
}

void TarvanePlugin::sampleRateChanged(double newSampleRate)
{
    engine.setSampleRate(newSampleRate);
    startAtControls = true;
}

// --------------------------------------------------------------------------------------------------------------------

Plugin* createPlugin()
{
    // The framework takes ownership of the returned object and deletes it.
    return new TarvanePlugin();
}

END_NAMESPACE_DISTRHO
