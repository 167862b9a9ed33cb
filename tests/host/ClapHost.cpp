/*
 * Loads the CLAP module once per process, plays the host's part towards it, and supplies the event
 * lists, audio buffers and byte streams that its calls take. A ClapInstance gets its plug-in from
 * the module's factory and hands it the ClapHost's C struct; calls coming back find their C++
 * object through host_data or ctx. An instance must go through init, activate and startProcessing
 * in that order before process is called. Its three state flags record how far it got, and the
 * destructor undoes just those steps.
 */
#include "ClapHost.hpp"

#include "ModuleLoader.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kestro_test {

// ---------------------------------------------------------------------------------------------------------------------
// ClapModule

ClapModule& ClapModule::get()
{
    // Constructed on the first call and destroyed at normal process exit, which is when
    // clap_entry's deinit runs. A failed load is not tried again in the same process.
    static ClapModule module;
    return module;
}

// Load failures are not thrown: each one leaves its text in problem and ok() false, so that a test
// can report the reason. The steps depend on each other, hence the early returns.
ClapModule::ClapModule()
    : library(new Module(KESTRO_CLAP_MODULE))
{
    if (!library->loaded())
    {
        problem = library->loadError();
        return;
    }
    entryPoint = library->symbol<const clap_plugin_entry_t*>("clap_entry");
    if (entryPoint == nullptr)
    {
        problem = "the module exports no clap_entry";
        return;
    }
    initialised = entryPoint->init(KESTRO_CLAP_MODULE);
    if (!initialised)
        problem = "clap_entry.init returned false";
}

ClapModule::~ClapModule()
{
    // deinit is paired with a successful init only. This body runs before the library member is
    // destroyed, so the module is still held while deinit executes.
    if (initialised)
        entryPoint->deinit();
}

const clap_plugin_factory_t* ClapModule::factory() const
{
    if (!ok())
        return nullptr;
    return static_cast<const clap_plugin_factory_t*>(entryPoint->get_factory(CLAP_PLUGIN_FACTORY_ID));
}

// ---------------------------------------------------------------------------------------------------------------------
// ClapHost

ClapHost::ClapHost()
{
    hostStruct.clap_version = CLAP_VERSION;
    // The static callbacks receive just the C struct and find this object through host_data. The
    // address must therefore stay the same, which is why the class cannot be copied.
    hostStruct.host_data = this;
    hostStruct.name = "kestro test host";
    hostStruct.vendor = "Tarvane";
    hostStruct.url = "";
    hostStruct.version = "0.1";
    hostStruct.get_extension = getExtension;
    hostStruct.request_restart = requestRestart;
    hostStruct.request_process = requestProcess;
    hostStruct.request_callback = requestCallback;

    paramsExtension.rescan = paramsRescan;
    paramsExtension.clear = paramsClear;
    paramsExtension.request_flush = paramsRequestFlush;
}

void ClapHost::clearRecords()
{
    restartRequests = 0;
    processRequests = 0;
    callbackRequests = 0;
    paramsFlushRequests = 0;
    paramsRescans.clear();
    paramsClears.clear();
}

ClapHost* ClapHost::self(const clap_host_t* host)
{
    return static_cast<ClapHost*>(host->host_data);
}

const void* ClapHost::getExtension(const clap_host_t* host, const char* id)
{
    ClapHost* const h = self(host);
    // The id is compared by content, because the plug-in passes a string from its own module. With
    // offerParamsExtension false, every id gets null.
    if (id != nullptr && h->offerParamsExtension && std::strcmp(id, CLAP_EXT_PARAMS) == 0)
        return &h->paramsExtension;
    // The GUI and timer-support extensions are not offered yet.
    return nullptr;
}

void ClapHost::requestRestart(const clap_host_t* host) { ++self(host)->restartRequests; }
void ClapHost::requestProcess(const clap_host_t* host) { ++self(host)->processRequests; }
void ClapHost::requestCallback(const clap_host_t* host) { ++self(host)->callbackRequests; }

void ClapHost::paramsRescan(const clap_host_t* host, clap_param_rescan_flags flags)
{
    self(host)->paramsRescans.push_back(flags);
}

void ClapHost::paramsClear(const clap_host_t* host, clap_id id, clap_param_clear_flags flags)
{
    self(host)->paramsClears.emplace_back(id, flags);
}

void ClapHost::paramsRequestFlush(const clap_host_t* host) { ++self(host)->paramsFlushRequests; }

// ---------------------------------------------------------------------------------------------------------------------
// ClapEventList

ClapEventList::ClapEventList(size_t capacity_)
    : capacity(capacity_)
{
    // The whole capacity is reserved here and push() refuses to go beyond it, so push_back never
    // reallocates. That keeps pushes during a process call free of allocation, and header pointers
    // from inputGet stay valid until the list is cleared.
    events.reserve(capacity);
    inputList.ctx = this;
    inputList.size = inputSize;
    inputList.get = inputGet;
    outputList.ctx = this;
    outputList.try_push = outputTryPush;
}

// Copies the event, so the caller's struct may go out of scope at once. A full list counts the
// refusal and stays unchanged.
bool ClapEventList::push(const clap_event_header_t& event)
{
    if (events.size() >= capacity)
    {
        ++refusedPushes;
        return false;
    }
    ClapAnyEvent copy;
    std::memset(&copy, 0, sizeof(copy));
    // The declared size is clamped at both ends: at least a whole header is read, and at most the
    // size of the union is written. Bytes the event does not cover stay zero from the memset.
    std::memcpy(&copy, &event, std::min<size_t>(std::max<size_t>(event.size, sizeof(clap_event_header_t)), sizeof(copy)));
    events.push_back(copy);
    return true;
}

ClapEventList& ClapEventList::paramValue(clap_id id, double value, uint32_t time, uint16_t spaceId)
{
    clap_event_param_value_t event{};
    event.header.size = sizeof(event);
    event.header.time = time;
    event.header.space_id = spaceId;
    event.header.type = CLAP_EVENT_PARAM_VALUE;
    event.header.flags = 0;
    event.param_id = id;
    event.cookie = nullptr;
    // In CLAP, -1 in the note, port, channel and key fields is the wildcard, so the value
    // addresses the parameter as a whole and not a single voice.
    event.note_id = -1;
    event.port_index = -1;
    event.channel = -1;
    event.key = -1;
    event.value = value;
    // The result is dropped to allow chaining; a refused event shows up only in refusedPushes.
    push(event.header);
    return *this;
}

ClapEventList& ClapEventList::gesture(bool begin, clap_id id, uint32_t time)
{
    clap_event_param_gesture_t event{};
    event.header.size = sizeof(event);
    event.header.time = time;
    event.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    event.header.type = begin ? CLAP_EVENT_PARAM_GESTURE_BEGIN : CLAP_EVENT_PARAM_GESTURE_END;
    event.header.flags = 0;
    event.param_id = id;
    push(event.header);
    return *this;
}

ClapEventList& ClapEventList::raw(const clap_event_header_t& event)
{
    push(event);
    return *this;
}

std::vector<clap_event_param_value_t> ClapEventList::paramValues() const
{
    std::vector<clap_event_param_value_t> values;
    // Both the space and the type are tested, because type numbers have their meaning only within
    // an event space. Reading the paramValue member relies on this check.
    for (const ClapAnyEvent& event : events)
        if (event.header.space_id == CLAP_CORE_EVENT_SPACE_ID && event.header.type == CLAP_EVENT_PARAM_VALUE)
            values.push_back(event.paramValue);
    return values;
}

uint32_t ClapEventList::inputSize(const clap_input_events_t* list)
{
    return static_cast<uint32_t>(static_cast<const ClapEventList*>(list->ctx)->events.size());
}

const clap_event_header_t* ClapEventList::inputGet(const clap_input_events_t* list, uint32_t index)
{
    const ClapEventList* const self = static_cast<const ClapEventList*>(list->ctx);
    // An index at or past the end gives null, so a plug-in that reads too far gets no stale event.
    return index < self->events.size() ? &self->events[index].header : nullptr;
}

bool ClapEventList::outputTryPush(const clap_output_events_t* list, const clap_event_header_t* event)
{
    if (event == nullptr)
        return false;
    return static_cast<ClapEventList*>(list->ctx)->push(*event);
}

// ---------------------------------------------------------------------------------------------------------------------
// ClapAudioBlock

ClapAudioBlock::ClapAudioBlock(uint32_t frames)
    : frameCount(frames)
{
    for (uint32_t c = 0; c < kMaxChannels; ++c)
    {
        // One spare frame so that a 0-frame block still has valid pointers.
        inputs[c].assign(frames + 1, 0.0f);
        outputs[c].assign(frames + 1, 0.0f);
        // The pointer tables are filled once. They stay valid because no method resizes the sample
        // vectors afterwards; setFrames changes only the count.
        inputPointers[c] = inputs[c].data();
        outputPointers[c] = outputs[c].data();
    }
}

void ClapAudioBlock::fillInputs(float value)
{
    for (auto& channel : inputs)
        std::fill(channel.begin(), channel.end(), value);
}

void ClapAudioBlock::fillOutputs(float value)
{
    for (auto& channel : outputs)
        std::fill(channel.begin(), channel.end(), value);
}

// ---------------------------------------------------------------------------------------------------------------------
// Streams

ClapOutStream::ClapOutStream(size_t maxPerCall_)
    : maxPerCall(maxPerCall_)
{
    ostream.ctx = this;
    ostream.write = write;
}

int64_t ClapOutStream::write(const clap_ostream_t* stream, const void* buffer, uint64_t size)
{
    ClapOutStream* const self = static_cast<ClapOutStream*>(stream->ctx);
    // Refused calls are counted too, so a test can tell whether the plug-in went on writing after
    // a failure.
    const size_t call = self->calls++;
    if (call == self->failAtCall)
        return self->failResult;
    // Taking fewer bytes than offered is a legal partial write, and the plug-in has to come back
    // with the rest. With a limit of 7, an offer of 16 bytes takes three calls: 7, 7 and 2.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, self->maxPerCall));
    self->bytes.append(static_cast<const char*>(buffer), n);
    return static_cast<int64_t>(n);
}

ClapInStream::ClapInStream(std::string data_, size_t maxPerCall_)
    : data(std::move(data_)), maxPerCall(maxPerCall_)
{
    istream.ctx = this;
    istream.read = read;
}

int64_t ClapInStream::read(const clap_istream_t* stream, void* buffer, uint64_t size)
{
    ClapInStream* const self = static_cast<ClapInStream*>(stream->ctx);
    const size_t call = self->calls++;
    if (call == self->errorAtCall)
        return -1;
    const size_t remaining = self->data.size() - self->position;
    // The smallest of the request, the per-call limit and what is left. Once position reaches the
    // end this is 0, which the reader sees as the end of the stream.
    const size_t n = static_cast<size_t>(std::min<uint64_t>({size, self->maxPerCall, remaining}));
    std::memcpy(buffer, self->data.data() + self->position, n);
    self->position += n;
    return static_cast<int64_t>(n);
}

// As an example, {"mix", "50"} with the terminator gives 4 + 3 + 2 = 9 bytes.
std::string clapStateChunk(const std::vector<std::string>& strings, bool terminated)
{
    std::string bytes;
    for (const std::string& s : strings)
    {
        bytes += s;
        bytes += '\0';
    }
    if (terminated)
    {
        bytes += '\xFE';
        bytes += '\0';
    }
    return bytes;
}

std::vector<std::string> clapStateStrings(const std::string& bytes)
{
    std::vector<std::string> strings;
    size_t pos = 0;
    // The terminator is looked for only at the start of a string; the same byte in the middle of
    // one is kept as content.
    while (pos < bytes.size() && bytes[pos] != '\xFE')
    {
        const size_t end = bytes.find('\0', pos);
        if (end == std::string::npos)
        {
            // A last string without its NUL is still returned, so truncated output stays visible
            // to the test.
            strings.push_back(bytes.substr(pos));
            break;
        }
        strings.push_back(bytes.substr(pos, end - pos));
        pos = end + 1;
    }
    return strings;
}

// ---------------------------------------------------------------------------------------------------------------------
// ClapInstance

ClapInstance::ClapInstance(ClapHost& host, const char* pluginId)
{
    ClapModule& module = ClapModule::get();
    // Without a usable module the factory is null and plugin stays null. Creation never throws for
    // that; created() tells the caller.
    if (const clap_plugin_factory_t* const factory = module.factory())
        plugin = factory->create_plugin(factory, host.host(), pluginId);
}

ClapInstance::~ClapInstance()
{
    if (plugin == nullptr)
        return;
    // Undone in the reverse order of the setup: processing stops before deactivation, and
    // deactivation comes before destroy. Each step is skipped when its counterpart never
    // succeeded.
    if (processing)
        plugin->stop_processing(plugin);
    if (active)
        plugin->deactivate(plugin);
    plugin->destroy(plugin);
}

bool ClapInstance::init()
{
    if (plugin == nullptr)
        return false;
    initialised = plugin->init(plugin);
    return initialised;
}

bool ClapInstance::activate(double sampleRate, uint32_t minFrames, uint32_t maxFrames)
{
    if (plugin == nullptr || !initialised)
        return false;
    active = plugin->activate(plugin, sampleRate, minFrames, maxFrames);
    return active;
}

bool ClapInstance::startProcessing()
{
    if (plugin == nullptr || !active)
        return false;
    processing = plugin->start_processing(plugin);
    return processing;
}

void ClapInstance::deactivate()
{
    if (plugin == nullptr)
        return;
    if (processing)
        plugin->stop_processing(plugin);
    // Both flags are cleared here so that the destructor does not repeat these calls, while
    // initialised stays set, which lets activate() be called again without another init.
    processing = false;
    if (active)
        plugin->deactivate(plugin);
    active = false;
}

bool ClapInstance::ready(double sampleRate, uint32_t maxFrames)
{
    // The chain stops at the first step that fails, leaving the flags at the point that was
    // reached.
    return init() && activate(sampleRate, 1, maxFrames) && startProcessing();
}

const void* ClapInstance::extension(const char* id) const
{
    return plugin != nullptr ? plugin->get_extension(plugin, id) : nullptr;
}

const clap_plugin_params_t* ClapInstance::params() const
{
    return static_cast<const clap_plugin_params_t*>(extension(CLAP_EXT_PARAMS));
}

const clap_plugin_state_t* ClapInstance::state() const
{
    return static_cast<const clap_plugin_state_t*>(extension(CLAP_EXT_STATE));
}

const clap_plugin_audio_ports_t* ClapInstance::audioPorts() const
{
    return static_cast<const clap_plugin_audio_ports_t*>(extension(CLAP_EXT_AUDIO_PORTS));
}

clap_process_status ClapInstance::process(const ClapEventList& in, ClapAudioBlock& audio, ClapEventList& out)
{
    // The port count needs its own check besides the channel totals: five ports of zero channels
    // would pass the totals yet overrun the buffer arrays.
    if (audio.inputPorts.size() > ClapAudioBlock::kMaxChannels ||
        audio.outputPorts.size() > ClapAudioBlock::kMaxChannels)
        throw std::invalid_argument("too many audio ports for the test block");

    uint32_t channel = 0;
    for (size_t p = 0; p < audio.inputPorts.size(); ++p)
    {
        if (channel + audio.inputPorts[p] > ClapAudioBlock::kMaxChannels)
            throw std::invalid_argument("too many input channels for the test block");
        // Ports take consecutive channels from one pointer table. With ports {1, 1}, the first
        // port starts at channel 0 and the second at channel 1; {2} gives one port that covers
        // both.
        audio.inputBuffers[p] = clap_audio_buffer_t{audio.inputPointers + channel, nullptr, audio.inputPorts[p], 0, 0};
        channel += audio.inputPorts[p];
    }
    channel = 0;
    for (size_t p = 0; p < audio.outputPorts.size(); ++p)
    {
        if (channel + audio.outputPorts[p] > ClapAudioBlock::kMaxChannels)
            throw std::invalid_argument("too many output channels for the test block");
        audio.outputBuffers[p] = clap_audio_buffer_t{audio.outputPointers + channel, nullptr, audio.outputPorts[p], 0, 0};
        channel += audio.outputPorts[p];
    }

    clap_process_t process{};
    process.steady_time = steadyTime;
    process.frames_count = audio.frameCount;
    // A null transport tells the plug-in that the host is free-running.
    process.transport = nullptr;
    process.audio_inputs = audio.inputBuffers;
    process.audio_outputs = audio.outputBuffers;
    process.audio_inputs_count = static_cast<uint32_t>(audio.inputPorts.size());
    process.audio_outputs_count = static_cast<uint32_t>(audio.outputPorts.size());
    process.in_events = in.input();
    process.out_events = out.output();

    // Clearing keeps the reserved storage, so later pushes need no allocation. The two lists must
    // be different objects, or the input events would be lost here.
    out.clear();
    // The process struct already holds the old value, so the first block starts at 0 and, after
    // 256 frames, the next one at 256.
    steadyTime += audio.frameCount;
    return plugin->process(plugin, &process);
}

void ClapInstance::flush(const ClapEventList& in, ClapEventList& out)
{
    out.clear();
    if (const clap_plugin_params_t* const p = params())
        p->flush(plugin, in.input(), out.output());
}

void ClapInstance::setValues(const std::vector<std::pair<clap_id, double>>& values)
{
    // The default capacity applies, so at most 256 values get through in one call.
    ClapEventList in;
    for (const auto& v : values)
        in.paramValue(v.first, v.second);
    ClapEventList out;
    flush(in, out);
}

double ClapInstance::value(clap_id id) const
{
    double v = 0.0;
    const clap_plugin_params_t* const p = params();
    // NaN is unequal to everything, itself included, so a failed read cannot pass an equality
    // check by chance.
    if (p == nullptr || !p->get_value(plugin, id, &v))
        return std::nan("");
    return v;
}

bool ClapInstance::save(ClapOutStream& stream) const
{
    const clap_plugin_state_t* const s = state();
    return s != nullptr && s->save(plugin, stream.stream());
}

bool ClapInstance::load(ClapInStream& stream) const
{
    const clap_plugin_state_t* const s = state();
    return s != nullptr && s->load(plugin, stream.stream());
}

std::string ClapInstance::saveBytes() const
{
    ClapOutStream stream;
    return save(stream) ? stream.bytes : std::string();
}

}  // namespace kestro_test
