// kestro-render: one instance of a CLAP plug-in, hosted offline.

#include "ClapInstance.hpp"

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/params.h"
#include "clap/plugin-factory.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace kestro_render {

// Owns the dlopen handle. As a member it is destroyed after the body of ~ClapInstance, so the
// module's code is still mapped while destroy() and deinit() run; when the constructor throws, it
// closes whatever had been opened.
struct ClapInstance::Library {
    void* handle = nullptr;
    ~Library()
    {
        // The handle is still null when dlopen failed, and dlclose must not be given that.
        if (handle != nullptr)
            dlclose(handle);
    }
};

namespace {

// The module's entry and factory keep process-wide state (DPF passes the next
// instance's sample rate and block size through globals), so instances are
// created, activated and destroyed one at a time; processing runs in parallel.
std::mutex& lifecycleMutex()
{
    // A static local is initialised once, on first use, even when several threads arrive together.
    static std::mutex mutex;
    return mutex;
}

// Offers no extensions and ignores requests for a restart, processing or a callback. It has static
// lifetime because a plug-in may use its host pointer until it is destroyed.
const clap_host_t kHost = {
    CLAP_VERSION,
    nullptr,
    "kestro-render",
    "Tarvane",
    "",
    KESTRO_VERSION,  // the project's, from CMakeLists.txt
    [](const clap_host_t*, const char*) -> const void* { return nullptr; },
    [](const clap_host_t*) {},
    [](const clap_host_t*) {},
    [](const clap_host_t*) {},
};

// A fixed list of parameter-value events, for the flush before activation.
struct ValueEvents {
    std::vector<clap_event_param_value_t> events;
    clap_input_events_t list{};

    // The list's ctx points back at this object, so a ValueEvents must stay where it was built; a
    // copy's list would still read the first one's events.
    ValueEvents()
    {
        list.ctx = this;
        list.size = [](const clap_input_events_t* l) {
            return static_cast<uint32_t>(static_cast<const ValueEvents*>(l->ctx)->events.size());
        };
        list.get = [](const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
            return &static_cast<const ValueEvents*>(l->ctx)->events[i].header;
        };
    }
};

uint32_t noEvents(const clap_input_events_t*) { return 0; }
const clap_event_header_t* noEvent(const clap_input_events_t*, uint32_t) { return nullptr; }
// Answers true, which tells the plug-in the event was taken, and discards it; parameter values are
// read through value() instead.
bool dropEvent(const clap_output_events_t*, const clap_event_header_t*) { return true; }

const clap_input_events_t kNoInput = {nullptr, noEvents, noEvent};
const clap_output_events_t kDropOutput = {nullptr, dropEvent};

}  // namespace

ClapInstance::ClapInstance(const std::string& modulePath, const char* pluginId)
    : library(new Library())
{
    // Held for the whole constructor, so loading, entry init and plug-in creation never overlap
    // with another instance's.
    const std::lock_guard<std::mutex> lock(lifecycleMutex());
    // RTLD_NOW resolves the symbols here, so a missing one fails as a load error and not in the
    // middle of a render; RTLD_LOCAL keeps the module's symbols out of other libraries' lookups.
    library->handle = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library->handle == nullptr)
        throw std::runtime_error("cannot load the plug-in module " + modulePath + ": " + dlerror());
    entry = static_cast<const clap_plugin_entry_t*>(dlsym(library->handle, "clap_entry"));
    if (entry == nullptr)
        throw std::runtime_error(modulePath + " is not a CLAP module (no clap_entry)");
    if (!entry->init(modulePath.c_str()))
    {
        entry = nullptr;
        throw std::runtime_error("the CLAP module " + modulePath + " failed to initialise");
    }

    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (factory == nullptr || factory->get_plugin_count(factory) == 0)
        throw std::runtime_error(modulePath + " holds no CLAP plug-in");
    const clap_plugin_descriptor_t* descriptor = factory->get_plugin_descriptor(factory, 0);
    // Without a plug-in id, the first plug-in in the factory is taken.
    plugin = factory->create_plugin(factory, &kHost, pluginId != nullptr ? pluginId : descriptor->id);
    if (plugin == nullptr || !plugin->init(plugin))
        throw std::runtime_error("the plug-in in " + modulePath + " could not be created");

    paramsExt = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    if (paramsExt == nullptr)
        throw std::runtime_error("the plug-in in " + modulePath + " has no parameters extension");

    for (uint32_t i = 0, count = paramsExt->count(plugin); i < count; ++i)
    {
        clap_param_info_t info{};
        // A parameter that gives no info is left out, so a position in params need not equal the
        // plug-in's index; use the id.
        if (!paramsExt->get_info(plugin, i, &info))
            continue;
        params.push_back({info.id, info.name, info.module, info.min_value, info.max_value, info.default_value,
                          (info.flags & CLAP_PARAM_IS_READONLY) != 0});
    }
}

// Undoes the set-up in the reverse order CLAP requires: stop, deactivate, destroy, then deinit of
// the entry.
ClapInstance::~ClapInstance()
{
    const std::lock_guard<std::mutex> lock(lifecycleMutex());
    if (plugin != nullptr)
    {
        if (active)
        {
            plugin->stop_processing(plugin);
            plugin->deactivate(plugin);
        }
        plugin->destroy(plugin);
    }
    if (entry != nullptr)
        entry->deinit();
}

// The pointer refers into params, which is filled only by the constructor, so it stays valid as
// long as the instance lives.
const ParameterInfo* ClapInstance::findParameter(const std::string& symbol) const
{
    for (const ParameterInfo& p : params)
        if (p.symbol == symbol)
            return &p;
    return nullptr;
}

// Sends one value event at sample time 0 through flush(), which works without any audio being
// processed.
void ClapInstance::setParameter(uint32_t id, double value)
{
    ValueEvents in;
    clap_event_param_value_t e{};
    e.header = {sizeof(clap_event_param_value_t), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    e.param_id = id;
    // In CLAP, -1 is the wildcard for note, port, channel and key: the value applies to the whole
    // plug-in, not to one voice.
    e.note_id = -1;
    e.port_index = -1;
    e.channel = -1;
    e.key = -1;
    e.value = value;
    in.events.push_back(e);
    paramsExt->flush(plugin, &in.list, &kDropOutput);
}

// Announces blocks of 1 to maxBlock frames, so process() must not be given more than maxBlock.
void ClapInstance::activate(double sampleRate, uint32_t maxBlock)
{
    const std::lock_guard<std::mutex> lock(lifecycleMutex());
    if (!plugin->activate(plugin, sampleRate, 1, maxBlock))
        throw std::runtime_error("the plug-in refused to activate at " + std::to_string(sampleRate) + " Hz");
    if (!plugin->start_processing(plugin))
        throw std::runtime_error("the plug-in refused to start processing");
    // Set only after both calls succeed, since it makes the destructor call stop_processing and
    // deactivate.
    active = true;
}

void ClapInstance::process(const float* left, const float* right, float* outLeft, float* outRight, uint32_t frames)
{
    // CLAP's buffer struct has no const channel pointers, hence the casts; the plug-in is expected
    // only to read its inputs.
    float* ins[2] = {const_cast<float*>(left), const_cast<float*>(right)};
    float* outs[2] = {outLeft, outRight};
    clap_audio_buffer_t inBuf{ins, nullptr, 2, 0, 0};
    clap_audio_buffer_t outBuf{outs, nullptr, 2, 0, 0};
    clap_process_t p{};
    // -1 says that no steady sample clock is available.
    p.steady_time = -1;
    p.frames_count = frames;
    p.audio_inputs = &inBuf;
    p.audio_outputs = &outBuf;
    p.audio_inputs_count = 1;
    p.audio_outputs_count = 1;
    p.in_events = &kNoInput;
    p.out_events = &kDropOutput;
    // Only an error status stops the render; the others, such as a plug-in asking to sleep, are
    // ignored and the caller decides when the audio ends.
    if (plugin->process(plugin, &p) == CLAP_PROCESS_ERROR)
        throw std::runtime_error("the plug-in reported a processing error");
}

double ClapInstance::value(uint32_t id) const
{
    // Stays 0 if the plug-in does not fill it in.
    double v = 0.0;
    paramsExt->get_value(plugin, id, &v);
    return v;
}

}  // namespace kestro_render
