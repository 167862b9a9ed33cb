// A small CLAP host for tests. It loads the built CLAP module only through its
// exported clap_entry, as a host does, and drives plug-in instances: creation,
// activation, audio blocks with input and output event lists, parameter
// flushes and state save and load through streams that move at most a given
// number of bytes per call and can fail on demand.
//
// Everything here runs on the calling thread. The pieces that the audio
// thread touches (event lists, the process call) allocate nothing once they
// are set up, so blocks can be run under the audio-thread guard.

#pragma once

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/audio-ports.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/host.h"
#include "clap/plugin-factory.h"
#include "clap/plugin.h"
#include "clap/process.h"
#include "clap/stream.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestro_test {

class Module;

constexpr const char* kClapPluginId = "audio.tarvane.kestro";

// ---------------------------------------------------------------------------------------------------------------------
// The module, loaded once per test process and initialised through clap_entry.

class ClapModule {
public:
    // The shared module; loads and initialises it on first use. Check ok().
    static ClapModule& get();

    bool ok() const { return entryPoint != nullptr && initialised; }
    const std::string& error() const { return problem; }

    const clap_plugin_entry_t* entry() const { return entryPoint; }
    const clap_plugin_factory_t* factory() const;

    ClapModule(const ClapModule&) = delete;
    ClapModule& operator=(const ClapModule&) = delete;
    ~ClapModule();

private:
    ClapModule();

    std::unique_ptr<Module> library;
    const clap_plugin_entry_t* entryPoint = nullptr;
    bool initialised = false;
    std::string problem;
};

// ---------------------------------------------------------------------------------------------------------------------
// The host side: what the plug-in may call back. It records every request.

class ClapHost {
public:
    ClapHost();
    ClapHost(const ClapHost&) = delete;
    ClapHost& operator=(const ClapHost&) = delete;

    const clap_host_t* host() const { return &hostStruct; }

    // When false the host offers no extension at all, like a minimal host.
    bool offerParamsExtension = true;

    // Calls from the plug-in, in the order they came.
    int restartRequests = 0;
    int processRequests = 0;
    int callbackRequests = 0;
    int paramsFlushRequests = 0;
    std::vector<clap_param_rescan_flags> paramsRescans;
    std::vector<std::pair<clap_id, clap_param_clear_flags>> paramsClears;

    void clearRecords();

private:
    static ClapHost* self(const clap_host_t* host);
    static const void* getExtension(const clap_host_t* host, const char* id);
    static void requestRestart(const clap_host_t* host);
    static void requestProcess(const clap_host_t* host);
    static void requestCallback(const clap_host_t* host);
    static void paramsRescan(const clap_host_t* host, clap_param_rescan_flags flags);
    static void paramsClear(const clap_host_t* host, clap_id id, clap_param_clear_flags flags);
    static void paramsRequestFlush(const clap_host_t* host);

    clap_host_t hostStruct;
    clap_host_params_t paramsExtension;
};

// ---------------------------------------------------------------------------------------------------------------------
// Event lists. One list type serves as the input list the host hands in and as
// the output list that collects what the plug-in pushes.

// Room for any event of the CLAP core space (and for arbitrary events of that
// size or less).
union ClapAnyEvent {
    clap_event_header_t header;
    clap_event_note_t note;
    clap_event_note_expression_t noteExpression;
    clap_event_param_value_t paramValue;
    clap_event_param_mod_t paramMod;
    clap_event_param_gesture_t gesture;
    clap_event_transport_t transport;
    clap_event_midi_t midi;
    clap_event_midi_sysex_t midiSysex;
    clap_event_midi2_t midi2;
};

class ClapEventList {
public:
    // Room for this many events without allocating.
    explicit ClapEventList(size_t capacity = 256);
    ClapEventList(const ClapEventList&) = delete;
    ClapEventList& operator=(const ClapEventList&) = delete;

    // Input-side builders; each returns the list for chaining.
    ClapEventList& paramValue(clap_id id, double value, uint32_t time = 0,
                              uint16_t spaceId = CLAP_CORE_EVENT_SPACE_ID);
    ClapEventList& gesture(bool begin, clap_id id, uint32_t time = 0);
    // Any event: the header's size says how many bytes of event are copied
    // (at most sizeof(ClapAnyEvent)).
    ClapEventList& raw(const clap_event_header_t& event);

    size_t size() const { return events.size(); }
    const ClapAnyEvent& operator[](size_t index) const { return events[index]; }
    void clear() { events.clear(); }

    // Output-side view: parameter-value events, in push order.
    std::vector<clap_event_param_value_t> paramValues() const;

    const clap_input_events_t* input() const { return &inputList; }
    const clap_output_events_t* output() const { return &outputList; }

    // Pushes beyond the capacity are refused (try_push returns false).
    size_t refusedPushes = 0;

private:
    static uint32_t inputSize(const clap_input_events_t* list);
    static const clap_event_header_t* inputGet(const clap_input_events_t* list, uint32_t index);
    static bool outputTryPush(const clap_output_events_t* list, const clap_event_header_t* event);
    bool push(const clap_event_header_t& event);

    size_t capacity;
    std::vector<ClapAnyEvent> events;
    clap_input_events_t inputList;
    clap_output_events_t outputList;
};

// ---------------------------------------------------------------------------------------------------------------------
// Audio for one block: the buffers a host hands in, two channels each way by
// default. The channel layout of the process call can be changed to test how
// the plug-in refuses other layouts.

class ClapAudioBlock {
public:
    static constexpr uint32_t kMaxChannels = 4;

    explicit ClapAudioBlock(uint32_t frames);

    uint32_t frames() const { return frameCount; }
    // Frames of the next process call, up to the size the block was made with.
    void setFrames(uint32_t frames) { frameCount = frames < inputs[0].size() ? frames : static_cast<uint32_t>(inputs[0].size()); }
    float* input(uint32_t channel) { return inputs[channel].data(); }
    float* output(uint32_t channel) { return outputs[channel].data(); }
    const float* output(uint32_t channel) const { return outputs[channel].data(); }

    void fillInputs(float value);
    void fillOutputs(float value);

    // Channel counts per port, inputs and outputs; { 2 } each by default.
    // The total per direction may not exceed kMaxChannels.
    std::vector<uint32_t> inputPorts{2};
    std::vector<uint32_t> outputPorts{2};

private:
    friend class ClapInstance;
    uint32_t frameCount;
    std::vector<float> inputs[kMaxChannels];
    std::vector<float> outputs[kMaxChannels];
    float* inputPointers[kMaxChannels];
    float* outputPointers[kMaxChannels];
    clap_audio_buffer_t inputBuffers[kMaxChannels];
    clap_audio_buffer_t outputBuffers[kMaxChannels];
};

// ---------------------------------------------------------------------------------------------------------------------
// State streams.

constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

// Accepts at most maxPerCall bytes per write. When failAtCall is set, that
// write (0 = the first) returns failResult (-1 for an error, or 0) and
// accepts nothing.
class ClapOutStream {
public:
    explicit ClapOutStream(size_t maxPerCall = kUnlimited);

    const clap_ostream_t* stream() const { return &ostream; }

    void failAt(size_t call, int64_t result)
    {
        failAtCall = call;
        failResult = result;
    }

    std::string bytes;  // everything accepted so far
    size_t calls = 0;

private:
    static int64_t write(const clap_ostream_t* stream, const void* buffer, uint64_t size);

    size_t maxPerCall;
    size_t failAtCall = kUnlimited;
    int64_t failResult = -1;
    clap_ostream_t ostream;
};

// Hands out data at most maxPerCall bytes per read, then 0 at the end. When
// errorAtCall is set, that read (0 = the first) returns -1.
class ClapInStream {
public:
    explicit ClapInStream(std::string data, size_t maxPerCall = kUnlimited);

    const clap_istream_t* stream() const { return &istream; }
    void errorAt(size_t call) { errorAtCall = call; }

    size_t calls = 0;

private:
    static int64_t read(const clap_istream_t* stream, void* buffer, uint64_t size);

    std::string data;
    size_t position = 0;
    size_t maxPerCall;
    size_t errorAtCall = kUnlimited;
    clap_istream_t istream;
};

// Builds state bytes: every string followed by NUL, then (when terminated)
// the terminator byte 0xFE and a final NUL.
std::string clapStateChunk(const std::vector<std::string>& strings, bool terminated = true);

// Splits state bytes into the NUL-ended strings before the terminator.
std::vector<std::string> clapStateStrings(const std::string& bytes);

// ---------------------------------------------------------------------------------------------------------------------
// One plug-in instance, created through the module's factory for a host.
// Stops, deactivates and destroys itself as a host would.

class ClapInstance {
public:
    explicit ClapInstance(ClapHost& host, const char* pluginId = kClapPluginId);
    ~ClapInstance();
    ClapInstance(const ClapInstance&) = delete;
    ClapInstance& operator=(const ClapInstance&) = delete;

    bool created() const { return plugin != nullptr; }
    const clap_plugin_t* get() const { return plugin; }

    bool init();
    bool activate(double sampleRate = 48000.0, uint32_t minFrames = 1, uint32_t maxFrames = 1024);
    bool startProcessing();
    // Stops processing (when started) and deactivates, as before activating
    // again.
    void deactivate();
    // init + activate + startProcessing.
    bool ready(double sampleRate = 48000.0, uint32_t maxFrames = 1024);

    const void* extension(const char* id) const;
    const clap_plugin_params_t* params() const;
    const clap_plugin_state_t* state() const;
    const clap_plugin_audio_ports_t* audioPorts() const;

    // One process call. The output list is cleared first and collects what
    // the plug-in pushes. Allocates nothing.
    clap_process_status process(const ClapEventList& in, ClapAudioBlock& audio, ClapEventList& out);

    // params->flush with the given lists; out is cleared first.
    void flush(const ClapEventList& in, ClapEventList& out);
    // Applies parameter values through flush, discarding what comes out.
    void setValues(const std::vector<std::pair<clap_id, double>>& values);

    // params->get_value; NaN when the call fails.
    double value(clap_id id) const;

    bool save(ClapOutStream& stream) const;
    bool load(ClapInStream& stream) const;
    // Saves through an unlimited stream; the bytes, or an empty string when
    // the save fails.
    std::string saveBytes() const;

private:
    const clap_plugin_t* plugin = nullptr;
    bool initialised = false;
    bool active = false;
    bool processing = false;
    int64_t steadyTime = 0;
};

}  // namespace kestro_test
