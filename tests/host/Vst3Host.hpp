// A small VST3 host for tests. It loads the built module through its exported
// entry points only and drives it through the VST3 ABI as a host does: a host
// application that creates message objects, a component handler that records
// what the edit controller asks of the host, a byte stream that can be made
// to transfer few bytes per call or to fail, and the parameter-change lists of
// `process`.
//
// Every host object here is laid out as VST3 expects: the object pointer the
// plug-in holds points at a vtable pointer. The objects are not copyable, since
// the plug-in keeps their addresses.

#pragma once

#include "ModuleLoader.hpp"

#include "travesty/audio_processor.h"
#include "travesty/base.h"
#include "travesty/bstream.h"
#include "travesty/component.h"
#include "travesty/edit_controller.h"
#include "travesty/factory.h"
#include "travesty/host.h"
#include "travesty/message.h"
#include "travesty/unit.h"
#include "travesty/view.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestro_test {

// ASCII text from a NUL-ended UTF-16 buffer of at most `capacity` units, and back.
std::string narrow(const int16_t* text, size_t capacity = 128);
std::vector<int16_t> widen(const std::string& text);

namespace vst3_detail {

// What the plug-in sees of a host object: the address of `vtable`. `owner`
// leads back to the C++ object behind it.
template <class Vtable, class Owner>
struct Slot {
    Vtable* vtable;
    Owner* owner;

    static Owner* of(void* self) { return static_cast<Slot*>(self)->owner; }
    template <class Interface>
    Interface** as() { return static_cast<Interface**>(static_cast<void*>(this)); }
};

}  // namespace vst3_detail

// ---------------------------------------------------------------------------
// Messages

// IAttributeList: integer, float, string (UTF-16) and binary attributes by id.
// Created with one reference; deleted when the last one is released.
class Vst3AttributeList {
public:
    static Vst3AttributeList* create();
    v3_attribute_list** handle() { return slot.as<v3_attribute_list>(); }
    uint32_t addRef();
    uint32_t release();

    std::map<std::string, int64_t> ints;
    std::map<std::string, double> floats;
    std::map<std::string, std::vector<int16_t>> strings;  // NUL included
    std::map<std::string, std::vector<uint8_t>> binaries;

    static int liveCount();

private:
    Vst3AttributeList();
    ~Vst3AttributeList();
    Vst3AttributeList(const Vst3AttributeList&) = delete;
    Vst3AttributeList& operator=(const Vst3AttributeList&) = delete;

    v3_attribute_list_cpp table{};
    vst3_detail::Slot<v3_attribute_list_cpp, Vst3AttributeList> slot{&table, this};
    std::atomic<uint32_t> references{1};
};

// IMessage with its own attribute list. Created with one reference.
class Vst3Message {
public:
    static Vst3Message* create();
    v3_message** handle() { return slot.as<v3_message>(); }
    uint32_t addRef();
    uint32_t release();

    const std::string& id() const { return messageId; }
    void setId(const char* id) { messageId = id != nullptr ? id : ""; }
    Vst3AttributeList& attributes() { return *attributeList; }

    static int liveCount();

private:
    Vst3Message();
    ~Vst3Message();
    Vst3Message(const Vst3Message&) = delete;
    Vst3Message& operator=(const Vst3Message&) = delete;

    v3_message_cpp table{};
    vst3_detail::Slot<v3_message_cpp, Vst3Message> slot{&table, this};
    std::atomic<uint32_t> references{1};
    std::string messageId;
    Vst3AttributeList* attributeList = nullptr;
};

// ---------------------------------------------------------------------------
// Host application

// IHostApplication: a name, and message and attribute-list objects on request.
// Reference counts are tracked but the object belongs to the test.
class Vst3HostApplication {
public:
    Vst3HostApplication();
    Vst3HostApplication(const Vst3HostApplication&) = delete;
    Vst3HostApplication& operator=(const Vst3HostApplication&) = delete;

    v3_funknown** context() { return slot.as<v3_funknown>(); }
    int references() const { return refs.load(); }
    int messagesCreated() const { return created.load(); }

private:
    static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj);
    static uint32_t V3_API ref(void* self);
    static uint32_t V3_API unref(void* self);
    static v3_result V3_API getName(void* self, v3_str_128 name);
    static v3_result V3_API createInstance(void* self, v3_tuid cid, v3_tuid iid, void** obj);

    v3_host_application_cpp table{};
    vst3_detail::Slot<v3_host_application_cpp, Vst3HostApplication> slot{&table, this};
    std::atomic<int> refs{0};
    std::atomic<int> created{0};
};

// ---------------------------------------------------------------------------
// Run loop

// IRunLoop as Linux hosts offer it: timers are recorded and fire only when
// the test runs the loop. File-descriptor handlers are refused.
class Vst3RunLoop {
public:
    struct Vtable : v3_funknown {
        v3_run_loop loop;
    };

    Vst3RunLoop();
    Vst3RunLoop(const Vst3RunLoop&) = delete;
    Vst3RunLoop& operator=(const Vst3RunLoop&) = delete;

    v3_run_loop** handle() { return slot.as<v3_run_loop>(); }
    // The handle with one more reference, as a query hands it out.
    v3_run_loop** acquire()
    {
        ++refs;
        return handle();
    }

    // Calls every registered timer once, as one turn of the host's main loop.
    void fireTimers();
    size_t timerCount() const { return timers.size(); }
    int references() const { return refs.load(); }

private:
    static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj);
    static uint32_t V3_API ref(void* self);
    static uint32_t V3_API unref(void* self);
    static v3_result V3_API registerEventHandler(void* self, v3_event_handler** handler, int fd);
    static v3_result V3_API unregisterEventHandler(void* self, v3_event_handler** handler);
    static v3_result V3_API registerTimer(void* self, v3_timer_handler** handler, uint64_t ms);
    static v3_result V3_API unregisterTimer(void* self, v3_timer_handler** handler);

    Vtable table{};
    vst3_detail::Slot<Vtable, Vst3RunLoop> slot{&table, this};
    std::atomic<int> refs{0};
    std::vector<v3_timer_handler**> timers;
};

// ---------------------------------------------------------------------------
// Component handler

// IComponentHandler that records every call, in order.
class Vst3ComponentHandler {
public:
    enum class Kind { BeginEdit, PerformEdit, EndEdit, RestartComponent };
    struct Call {
        Kind kind;
        v3_param_id id;      // 0 for restart
        double value;        // perform-edit value
        int32_t flags;       // restart flags
    };

    struct Vtable : v3_funknown {
        v3_component_handler handler;
    };

    Vst3ComponentHandler();
    Vst3ComponentHandler(const Vst3ComponentHandler&) = delete;
    Vst3ComponentHandler& operator=(const Vst3ComponentHandler&) = delete;

    v3_component_handler** handle() { return slot.as<v3_component_handler>(); }

    std::vector<Call> calls;
    std::vector<int32_t> restartFlags() const;

    // Offered to the plug-in through queryInterface, as Linux hosts do; null
    // for a host without one.
    Vst3RunLoop* runLoop = nullptr;

private:
    static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj);
    static uint32_t V3_API ref(void* self);
    static uint32_t V3_API unref(void* self);
    static v3_result V3_API beginEdit(void* self, v3_param_id id);
    static v3_result V3_API performEdit(void* self, v3_param_id id, double value);
    static v3_result V3_API endEdit(void* self, v3_param_id id);
    static v3_result V3_API restartComponent(void* self, int32_t flags);

    Vtable table{};
    vst3_detail::Slot<Vtable, Vst3ComponentHandler> slot{&table, this};
    std::atomic<int> refs{0};
};

// ---------------------------------------------------------------------------
// Byte stream

// IBStream over a byte vector, as hosts hand to getState and setState. Each
// read or write moves at most `maxBytesPerCall` bytes (0: no limit). A failure
// can be planted: once `failAfterBytes` bytes have moved, every further call
// either returns `failureResult` or reports 0 bytes moved with success.
class Vst3MemoryStream {
public:
    enum class Failure { None, ErrorResult, ZeroBytes };
    struct Vtable : v3_funknown {
        v3_bstream stream;
    };

    explicit Vst3MemoryStream(std::vector<uint8_t> initial = {}, int32_t maxBytesPerCall = 0);
    Vst3MemoryStream(const Vst3MemoryStream&) = delete;
    Vst3MemoryStream& operator=(const Vst3MemoryStream&) = delete;

    v3_bstream** handle() { return slot.as<v3_bstream>(); }

    void failAfter(size_t bytes, Failure kind, v3_result result = static_cast<v3_result>(V3_INTERNAL_ERR));

    const std::vector<uint8_t>& bytes() const { return data; }
    int readCalls() const { return reads; }
    int writeCalls() const { return writes; }
    int references() const { return refs.load(); }

private:
    static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj);
    static uint32_t V3_API ref(void* self);
    static uint32_t V3_API unref(void* self);
    static v3_result V3_API read(void* self, void* buffer, int32_t count, int32_t* done);
    static v3_result V3_API write(void* self, void* buffer, int32_t count, int32_t* done);
    static v3_result V3_API seek(void* self, int64_t pos, int32_t mode, int64_t* result);
    static v3_result V3_API tell(void* self, int64_t* pos);

    // How many bytes this call may move, or -1 when the planted failure is due.
    int64_t allowance(int32_t requested) const;
    v3_result failureReply(int32_t* done) const;

    Vtable table{};
    vst3_detail::Slot<Vtable, Vst3MemoryStream> slot{&table, this};
    std::atomic<int> refs{0};

    std::vector<uint8_t> data;
    size_t position = 0;
    size_t moved = 0;
    int32_t limit = 0;
    Failure failure = Failure::None;
    size_t failureAt = 0;
    v3_result failureCode = static_cast<v3_result>(V3_INTERNAL_ERR);
    int reads = 0;
    int writes = 0;
};

// ---------------------------------------------------------------------------
// Parameter changes

// One point of a parameter's value queue.
struct Vst3ParamPoint {
    v3_param_id id;
    int32_t sampleOffset;
    double value;  // normalised
};

// IParamValueQueue: the points of one parameter in one block.
class Vst3ParamValueQueue {
public:
    explicit Vst3ParamValueQueue(size_t capacity);
    Vst3ParamValueQueue(const Vst3ParamValueQueue&) = delete;
    Vst3ParamValueQueue& operator=(const Vst3ParamValueQueue&) = delete;

    v3_param_value_queue** handle() { return slot.as<v3_param_value_queue>(); }
    void reset(v3_param_id newId);

    v3_param_id id = 0;
    std::vector<std::pair<int32_t, double>> points;  // (sample offset, normalised value)

private:
    static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj);
    static uint32_t V3_API ref(void* self);
    static uint32_t V3_API unref(void* self);
    static v3_param_id V3_API getParamId(void* self);
    static int32_t V3_API getPointCount(void* self);
    static v3_result V3_API getPoint(void* self, int32_t index, int32_t* offset, double* value);
    static v3_result V3_API addPoint(void* self, int32_t offset, double value, int32_t* index);

    v3_param_value_queue_cpp table{};
    vst3_detail::Slot<v3_param_value_queue_cpp, Vst3ParamValueQueue> slot{&table, this};
    size_t capacity;
};

// IParameterChanges: the input or the output changes of one `process` call.
// Storage is reserved up front, so neither filling it from the plug-in nor
// clearing it allocates.
class Vst3ParameterChanges {
public:
    explicit Vst3ParameterChanges(size_t maxParameters = 32, size_t maxPointsPerParameter = 16);
    Vst3ParameterChanges(const Vst3ParameterChanges&) = delete;
    Vst3ParameterChanges& operator=(const Vst3ParameterChanges&) = delete;

    v3_param_changes** handle() { return slot.as<v3_param_changes>(); }

    void clear();
    // Appends a point to the queue of `id` (created on first use); false when full.
    bool add(v3_param_id id, int32_t sampleOffset, double value);
    bool add(const std::vector<Vst3ParamPoint>& points);
    // All points, queue by queue in creation order.
    std::vector<Vst3ParamPoint> points() const;
    size_t queueCount() const { return used; }

private:
    Vst3ParamValueQueue* queueFor(v3_param_id id, int32_t* index);

    static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj);
    static uint32_t V3_API ref(void* self);
    static uint32_t V3_API unref(void* self);
    static int32_t V3_API getParamCount(void* self);
    static v3_param_value_queue** V3_API getParamData(void* self, int32_t index);
    static v3_param_value_queue** V3_API addParamData(void* self, v3_param_id* id, int32_t* index);

    v3_param_changes_cpp table{};
    vst3_detail::Slot<v3_param_changes_cpp, Vst3ParameterChanges> slot{&table, this};
    std::vector<std::unique_ptr<Vst3ParamValueQueue>> pool;
    size_t used = 0;
};

// ---------------------------------------------------------------------------
// Module and plug-in instance

// The loaded module: entry point called (ModuleEntry on Linux, InitDll on
// Windows), factory obtained from GetPluginFactory and given the host context.
// The destructor releases the factory and calls the exit point.
class Vst3Module {
public:
    explicit Vst3Module(const std::string& path, bool giveHostContext = true);
    ~Vst3Module();
    Vst3Module(const Vst3Module&) = delete;
    Vst3Module& operator=(const Vst3Module&) = delete;

    bool ready() const { return factoryPtr != nullptr; }
    const std::string& error() const { return problem; }

    v3_plugin_factory_cpp** factory() const { return factoryPtr; }
    v3_plugin_factory_cpp& factoryVtable() const { return **factoryPtr; }
    Vst3HostApplication& host() { return hostApplication; }

    // The 16-byte class id of class `index` (0 component, 1 controller).
    bool classId(int32_t index, v3_tuid out) const;

private:
    Vst3HostApplication hostApplication;
    Module module;
    std::string problem;
    bool entered = false;
    v3_plugin_factory_cpp** factoryPtr = nullptr;
};

// What one `process` call gave back.
struct Vst3ProcessResult {
    v3_result result = static_cast<v3_result>(V3_INTERNAL_ERR);
    std::vector<float> left;
    std::vector<float> right;
    std::vector<Vst3ParamPoint> outputChanges;

    // The points reported for one id (empty when none).
    std::vector<Vst3ParamPoint> changesFor(v3_param_id id) const;
};

// One plug-in instance as a host builds it: the audio component (class 0)
// with its audio-processor interface, and the edit controller (class 1), both
// initialised with the module's host application, the controller given this
// instance's component handler.
class Vst3Instance {
public:
    explicit Vst3Instance(Vst3Module& module);
    ~Vst3Instance();
    Vst3Instance(const Vst3Instance&) = delete;
    Vst3Instance& operator=(const Vst3Instance&) = delete;

    bool ready() const { return problem.empty(); }
    const std::string& error() const { return problem; }

    v3_component** component = nullptr;
    v3_audio_processor** processor = nullptr;
    v3_edit_controller** controller = nullptr;
    Vst3RunLoop runLoop;            // offered through the handler unless a test takes it away
    Vst3ComponentHandler handler;

    // One turn of the host's main loop, outside any call into the plug-in:
    // the run loop's timers on Linux, the thread's timer messages on Windows.
    void runMainLoop();

    v3_component* comp() const { return v3_cpp_obj(component); }
    v3_audio_processor* proc() const { return v3_cpp_obj(processor); }
    v3_edit_controller* ctrl() const { return v3_cpp_obj(controller); }

    // Setup steps, each returning the plug-in's result.
    v3_result setupProcessing(double sampleRate, int32_t maxBlockSize, int32_t sampleSize = V3_SAMPLE_32);
    v3_result setStereoArrangements();
    v3_result activateBus(int32_t direction, bool state);
    v3_result setActive(bool state);
    v3_result setProcessing(bool state);

    // Everything a host does before the first block: 32-bit processing at the
    // given rate and block size, stereo on both buses, both buses on,
    // component active and processing. Returns the first result that is not OK.
    v3_result prepare(double sampleRate = 48000.0, int32_t maxBlockSize = 512);
    int32_t maxBlockSize() const { return blockCapacity; }

    // One stereo block: `left` and `right` (same length, at most the block
    // size given to prepare; empty for a block of 0 frames) with the given
    // input parameter changes.
    Vst3ProcessResult process(const std::vector<float>& left, const std::vector<float>& right,
                              const std::vector<Vst3ParamPoint>& changes = {});
    Vst3ProcessResult processSilence(int32_t frames, const std::vector<Vst3ParamPoint>& changes = {});

    // The same without copying anything: runs `frames` frames from the
    // instance's own buffers and changes, allocating nothing in the host.
    float* inputChannel(int channel) { return inputs[channel].data(); }
    float* outputChannel(int channel) { return outputs[channel].data(); }
    Vst3ParameterChanges& inputChanges() { return inChanges; }
    // Hosts may process without an output-changes list (the validator does).
    bool offerOutputChanges = true;
    Vst3ParameterChanges& outputChanges() { return outChanges; }
    v3_result processPrepared(int32_t frames, int32_t sampleSize = V3_SAMPLE_32);

    // State through a memory stream moving at most `maxBytesPerCall` bytes per call.
    v3_result getState(std::vector<uint8_t>& bytes, int32_t maxBytesPerCall = 0);
    v3_result setState(const std::vector<uint8_t>& bytes, int32_t maxBytesPerCall = 0);
    v3_result setControllerState(const std::vector<uint8_t>& bytes, int32_t maxBytesPerCall = 0);

    // Closes the instance as a host does (the destructor does it too).
    void release();

private:

    Vst3Module& owner;
    std::string problem;
    bool componentInitialised = false;
    bool controllerInitialised = false;
    bool active = false;
    bool processing = false;

    int32_t blockCapacity = 0;
    std::vector<float> inputs[2];
    std::vector<float> outputs[2];
    float* inputPointers[2] = {nullptr, nullptr};
    float* outputPointers[2] = {nullptr, nullptr};
    Vst3ParameterChanges inChanges;
    Vst3ParameterChanges outChanges;
};

}  // namespace kestro_test
