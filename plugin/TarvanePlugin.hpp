// Tarvane Kestro: the processor the framework instantiates.
//
// Glue only: it describes the parameters and programs to the framework, keeps
// the fourteen current values as atomics, copies them into the engine at the
// start of each block and publishes the engine's meters at its end.

#pragma once

#include "DistrhoPlugin.hpp"
#include "ParameterTables.hpp"
#include "TransientEngine.hpp"

#include <atomic>

START_NAMESPACE_DISTRHO

class TarvanePlugin : public Plugin
{
public:
    TarvanePlugin();
    ~TarvanePlugin() override;

    // Not a framework callback in this framework version: neither wrapper
    // calls it, so the engine processes two channels unless told otherwise.
    void ioChanged(uint16_t numInputs, uint16_t numOutputs) noexcept;

    // Read-only views for tests and tools.
    const TransientEngine& getEngine() const noexcept { return engine; }
    uint32_t getChannelCount() const noexcept { return channelCount; }

public:  // framework callbacks, public so tests and tools can drive them directly
    const char* getName() const override;
    const char* getLabel() const override;
    const char* getDescription() const override;
    const char* getMaker() const override;
    const char* getHomePage() const override;
    const char* getLicense() const override;
    uint32_t getVersion() const override;
    int64_t getUniqueId() const override;

    void initAudioPort(bool input, uint32_t index, AudioPort& port) override;
    void initParameter(uint32_t index, Parameter& parameter) override;
    void initProgramName(uint32_t index, String& programName) override;

    float getParameterValue(uint32_t index) const override;
    void setParameterValue(uint32_t index, float value) override;
    void loadProgram(uint32_t index) override;

    void activate() override;
    void run(const float** inputs, float** outputs, uint32_t frames) override;
    void sampleRateChanged(double newSampleRate) override;

private:
    void copyControlsToEngine() noexcept;
    void publishMeters() noexcept;

    TransientEngine engine;
    uint32_t channelCount;
    // Set by activate() and sampleRateChanged(): the next block with frames
    // starts with the smoothed controls at the values in force (see run()).
    bool startAtControls;
    std::atomic<float> parameterValues[kParameterCount];

    static_assert(std::atomic<float>::is_always_lock_free, "parameter values must be lock-free");

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TarvanePlugin)
};

END_NAMESPACE_DISTRHO
