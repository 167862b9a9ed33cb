/*
 * Plays the host side of VST3 so that a plug-in binary can be loaded and driven from ordinary C++
 * calls. Vst3Module loads the library, enters it and fetches the factory; Vst3Instance uses that
 * factory to create the component and controller, prepares them, runs blocks and tears them down
 * again. The other classes are what the plug-in calls back into: each fills a table of C function
 * pointers whose functions turn the self pointer back into the C++ object. A module has to outlive
 * its instances, and prepare() has to succeed before blocks are processed.
 */
#include "Vst3Host.hpp"

#include <algorithm>
#include <cstring>

namespace kestro_test {

namespace {

// Raised in the constructors and lowered in the destructors, and read through liveCount(). Being
// atomic, they stay right when objects are created and released on different threads.
std::atomic<int> liveAttributeLists{0};
std::atomic<int> liveMessages{0};

// Returns a pointer into the map rather than a copy, so the result holds until that entry is
// erased or the map is destroyed. A null id counts as not found, which is why the getters have no
// separate check for it.
template <class Key, class Value>
const Value* lookup(const std::map<Key, Value>& map, const char* id)
{
    if (id == nullptr)
        return nullptr;
    const auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// Stops at the first zero unit or at capacity, whichever comes first, so an unterminated
// fixed-size array can be passed. Each unit is cut down to one char; ASCII survives this, wider
// characters do not.
std::string narrow(const int16_t* text, size_t capacity)
{
    std::string out;
    for (size_t i = 0; i < capacity && text[i] != 0; ++i)
        out += static_cast<char>(text[i]);
    return out;
}

// Turns each byte into one 16-bit unit without decoding UTF-8, so it suits ASCII text. The result
// carries its own terminating zero: a text of 3 characters gives 4 units.
std::vector<int16_t> widen(const std::string& text)
{
    std::vector<int16_t> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

// ---------------------------------------------------------------------------
// Vst3AttributeList

namespace {

// Functions behind the attribute list's table. Integers, floats, strings and binaries live in
// separate maps, so one id can hold a value of each type at once, and asking for an id under a
// type it was not stored as fails.
struct AttributeListCalls {
    using Self = vst3_detail::Slot<v3_attribute_list_cpp, Vst3AttributeList>;

    static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj)
    {
        if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_attribute_list_iid))
        {
            // The caller receives a reference of its own and has to give it back with unref, as
            // COM-style interfaces require.
            Self::of(self)->addRef();
            *obj = self;
            return V3_OK;
        }
        *obj = nullptr;
        return V3_NO_INTERFACE;
    }
    static uint32_t V3_API ref(void* self) { return Self::of(self)->addRef(); }
    static uint32_t V3_API unref(void* self) { return Self::of(self)->release(); }

    static v3_result V3_API setInt(void* self, const char* id, int64_t value)
    {
        if (id == nullptr)
            return V3_INVALID_ARG;
        // Setting an id again replaces the earlier value of the same type.
        Self::of(self)->ints[id] = value;
        return V3_OK;
    }
    static v3_result V3_API getInt(void* self, const char* id, int64_t* value)
    {
        const int64_t* found = lookup(Self::of(self)->ints, id);
        if (found == nullptr || value == nullptr)
            return V3_INVALID_ARG;
        *value = *found;
        return V3_OK;
    }
    static v3_result V3_API setFloat(void* self, const char* id, double value)
    {
        if (id == nullptr)
            return V3_INVALID_ARG;
        Self::of(self)->floats[id] = value;
        return V3_OK;
    }
    static v3_result V3_API getFloat(void* self, const char* id, double* value)
    {
        const double* found = lookup(Self::of(self)->floats, id);
        if (found == nullptr || value == nullptr)
            return V3_INVALID_ARG;
        *value = *found;
        return V3_OK;
    }
    static v3_result V3_API setString(void* self, const char* id, const int16_t* text)
    {
        if (id == nullptr || text == nullptr)
            return V3_INVALID_ARG;
        // The caller's text need not outlive the call, so it is copied up to and including its
        // terminator. A stored string therefore has at least one unit, which getString relies on
        // when it subtracts one from the size.
        std::vector<int16_t> copy;
        for (size_t i = 0; text[i] != 0; ++i)
            copy.push_back(text[i]);
        copy.push_back(0);
        Self::of(self)->strings[id] = std::move(copy);
        return V3_OK;
    }
    // As in the VST3 SDK, the size is in bytes; the copy is always NUL-ended.
    static v3_result V3_API getString(void* self, const char* id, int16_t* text, uint32_t sizeInBytes)
    {
        const std::vector<int16_t>* found = lookup(Self::of(self)->strings, id);
        // An odd byte count is rounded down to whole units. With fewer than 2 bytes there is no
        // room even for the terminator, and the call is refused.
        const size_t units = sizeInBytes / sizeof(int16_t);
        if (found == nullptr || text == nullptr || units == 0)
            return V3_INVALID_ARG;
        // Both sides leave out the terminator, which is written separately below. For a stored
        // text of 5 characters (6 units) and an 8-byte buffer, units is 4 and count is min(3, 5) =
        // 3, so three characters and a zero are written and the call still succeeds.
        const size_t count = std::min(units - 1, found->size() - 1);
        std::copy(found->begin(), found->begin() + static_cast<std::ptrdiff_t>(count), text);
        text[count] = 0;
        return V3_OK;
    }
    static v3_result V3_API setBinary(void* self, const char* id, const void* data, uint32_t size)
    {
        // Null data is accepted together with size 0, and stores an empty block that getBinary
        // will find.
        if (id == nullptr || (data == nullptr && size != 0))
            return V3_INVALID_ARG;
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        Self::of(self)->binaries[id] = std::vector<uint8_t>(bytes, bytes + size);
        return V3_OK;
    }
    // The data stays owned by the list, as in the VST3 SDK.
    static v3_result V3_API getBinary(void* self, const char* id, const void** data, uint32_t* size)
    {
        // The pointer handed out leads straight into the stored vector, so it is good until the
        // same id is set again or the list is destroyed.
        const std::vector<uint8_t>* found = lookup(Self::of(self)->binaries, id);
        if (found == nullptr || data == nullptr || size == nullptr)
            return V3_INVALID_ARG;
        *data = found->data();
        *size = static_cast<uint32_t>(found->size());
        return V3_OK;
    }
};

}  // namespace

// Fills the table the plug-in calls through. An entry added to the interface needs its line here
// as well, since the plug-in reaches these functions through the table and not by name.
Vst3AttributeList::Vst3AttributeList()
{
    table.query_interface = AttributeListCalls::queryInterface;
    table.ref = AttributeListCalls::ref;
    table.unref = AttributeListCalls::unref;
    table.attrlist.set_int = AttributeListCalls::setInt;
    table.attrlist.get_int = AttributeListCalls::getInt;
    table.attrlist.set_float = AttributeListCalls::setFloat;
    table.attrlist.get_float = AttributeListCalls::getFloat;
    table.attrlist.set_string = AttributeListCalls::setString;
    table.attrlist.get_string = AttributeListCalls::getString;
    table.attrlist.set_binary = AttributeListCalls::setBinary;
    table.attrlist.get_binary = AttributeListCalls::getBinary;
    ++liveAttributeLists;
}

Vst3AttributeList::~Vst3AttributeList() { --liveAttributeLists; }

Vst3AttributeList* Vst3AttributeList::create() { return new Vst3AttributeList(); }

uint32_t Vst3AttributeList::addRef() { return ++references; }

// Drops one reference and destroys the object when none is left, so the caller must not touch the
// list after giving up its own reference. The new count is kept in a local because the member is
// gone once the object has been deleted.
uint32_t Vst3AttributeList::release()
{
    const uint32_t left = --references;
    if (left == 0)
        delete this;
    return left;
}

int Vst3AttributeList::liveCount() { return liveAttributeLists.load(); }

// ---------------------------------------------------------------------------
// Vst3Message

namespace {

// Functions behind the message's table. They hold no state and pass each call on to the
// Vst3Message found from the self pointer.
struct MessageCalls {
    using Self = vst3_detail::Slot<v3_message_cpp, Vst3Message>;

    static v3_result V3_API queryInterface(void* self, const v3_tuid iid, void** obj)
    {
        if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_message_iid))
        {
            Self::of(self)->addRef();
            *obj = self;
            return V3_OK;
        }
        *obj = nullptr;
        return V3_NO_INTERFACE;
    }
    static uint32_t V3_API ref(void* self) { return Self::of(self)->addRef(); }
    static uint32_t V3_API unref(void* self) { return Self::of(self)->release(); }
    static const char* V3_API getMessageId(void* self) { return Self::of(self)->id().c_str(); }
    static void V3_API setMessageId(void* self, const char* id) { Self::of(self)->setId(id); }
    // Not an extra reference: the list lives as long as the message.
    static v3_attribute_list** V3_API getAttributes(void* self) { return Self::of(self)->attributes().handle(); }
};

}  // namespace

// Creates the attribute list together with the message, so getAttributes has a list to return from
// the start. The message holds one reference to it until its destructor.
Vst3Message::Vst3Message() : attributeList(Vst3AttributeList::create())
{
    table.query_interface = MessageCalls::queryInterface;
    table.ref = MessageCalls::ref;
    table.unref = MessageCalls::unref;
    table.msg.get_message_id = MessageCalls::getMessageId;
    table.msg.set_message_id = MessageCalls::setMessageId;
    table.msg.get_attributes = MessageCalls::getAttributes;
    ++liveMessages;
}

Vst3Message::~Vst3Message()
{
    // Gives up the message's reference instead of deleting the list, so a list that the plug-in
    // has referenced separately outlives the message.
    attributeList->release();
    --liveMessages;
}

Vst3Message* Vst3Message::create() { return new Vst3Message(); }

uint32_t Vst3Message::addRef() { return ++references; }

// Works like the attribute list's release: the last reference deletes the message, which in turn
// lets go of its attribute list.
uint32_t Vst3Message::release()
{
    const uint32_t left = --references;
    if (left == 0)
        delete this;
    return left;
}

int Vst3Message::liveCount() { return liveMessages.load(); }


// ---------------------------------------------------------------------------
// Vst3HostApplication

Vst3HostApplication::Vst3HostApplication()
{
    table.query_interface = queryInterface;
    table.ref = ref;
    table.unref = unref;
    table.app.get_name = getName;
    table.app.create_instance = createInstance;
}

v3_result V3_API Vst3HostApplication::queryInterface(void* self, const v3_tuid iid, void** obj)
{
    using Self = vst3_detail::Slot<v3_host_application_cpp, Vst3HostApplication>;
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_host_application_iid))
    {
        // Counted but never acted on: unref does not delete the host application when refs falls,
        // so its lifetime rests with the C++ object that contains it.
        ++Self::of(self)->refs;
        *obj = self;
        return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
}

uint32_t V3_API Vst3HostApplication::ref(void* self)
{
    using Self = vst3_detail::Slot<v3_host_application_cpp, Vst3HostApplication>;
    return static_cast<uint32_t>(++Self::of(self)->refs);
}

uint32_t V3_API Vst3HostApplication::unref(void* self)
{
    using Self = vst3_detail::Slot<v3_host_application_cpp, Vst3HostApplication>;
    return static_cast<uint32_t>(--Self::of(self)->refs);
}

// Copies the terminator along with the text. The name has 16 characters, so 17 of the 128 units
// are written and the rest of the caller's array is left as it was.
v3_result V3_API Vst3HostApplication::getName(void*, v3_str_128 name)
{
    const std::vector<int16_t> text = widen("Kestro test host");
    std::copy(text.begin(), text.end(), name);
    return V3_OK;
}

// Lets the plug-in ask the host for messages and attribute lists. The class id and the interface
// id must both name the same one of these two types; any other pair gets V3_NO_INTERFACE and a
// null object.
v3_result V3_API Vst3HostApplication::createInstance(void* self, v3_tuid cid, v3_tuid iid, void** obj)
{
    using Self = vst3_detail::Slot<v3_host_application_cpp, Vst3HostApplication>;
    if (obj == nullptr)
        return V3_INVALID_ARG;
    *obj = nullptr;

    if (v3_tuid_match(cid, v3_message_iid) && v3_tuid_match(iid, v3_message_iid))
    {
        // Messages alone are counted here; attribute lists created through the branch below do not
        // change this number.
        ++Self::of(self)->created;
        *obj = Vst3Message::create()->handle();
        return V3_OK;
    }
    // No further reference is taken, so the one the new object starts with passes to the plug-in,
    // which ends the object's life by releasing it.
    if (v3_tuid_match(cid, v3_attribute_list_iid) && v3_tuid_match(iid, v3_attribute_list_iid))
    {
        *obj = Vst3AttributeList::create()->handle();
        return V3_OK;
    }
    return V3_NO_INTERFACE;
}

// ---------------------------------------------------------------------------
// Vst3RunLoop

namespace {
using RunLoopSlot = vst3_detail::Slot<Vst3RunLoop::Vtable, Vst3RunLoop>;
}

// Wires up the run loop's table. Of the loop's own functions, the timer pair does real work, while
// the event handler pair answers that it is not implemented.
Vst3RunLoop::Vst3RunLoop()
{
    table.query_interface = queryInterface;
    table.ref = ref;
    table.unref = unref;
    table.loop.register_event_handler = registerEventHandler;
    table.loop.unregister_event_handler = unregisterEventHandler;
    table.loop.register_timer = registerTimer;
    table.loop.unregister_timer = unregisterTimer;
}

// Calls each registered timer once, whatever interval it asked for. Because the loop walks a copy,
// a timer registered during the round is first called in the next one, and changes to the member
// list cannot invalidate the iteration.
void Vst3RunLoop::fireTimers()
{
    const std::vector<v3_timer_handler**> now = timers;  // a timer may unregister itself
    for (v3_timer_handler** timer : now)
        v3_cpp_obj(timer)->on_timer(timer);
}

v3_result V3_API Vst3RunLoop::queryInterface(void* self, const v3_tuid iid, void** obj)
{
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_run_loop_iid))
    {
        ++RunLoopSlot::of(self)->refs;
        *obj = self;
        return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
}

uint32_t V3_API Vst3RunLoop::ref(void* self) { return static_cast<uint32_t>(++RunLoopSlot::of(self)->refs); }
uint32_t V3_API Vst3RunLoop::unref(void* self) { return static_cast<uint32_t>(--RunLoopSlot::of(self)->refs); }

// File descriptor events are not offered, so a plug-in that uses this loop has to get by with
// timers.
v3_result V3_API Vst3RunLoop::registerEventHandler(void*, v3_event_handler**, int) { return V3_NOT_IMPLEMENTED; }
v3_result V3_API Vst3RunLoop::unregisterEventHandler(void*, v3_event_handler**) { return V3_NOT_IMPLEMENTED; }

// The interval is ignored, since timers run when fireTimers() is called. The handler is stored
// without taking a reference, so it has to stay alive until it is unregistered. Registering it
// twice makes it fire twice per round.
v3_result V3_API Vst3RunLoop::registerTimer(void* self, v3_timer_handler** handler, uint64_t)
{
    if (handler == nullptr)
        return V3_INVALID_ARG;
    RunLoopSlot::of(self)->timers.push_back(handler);
    return V3_OK;
}

v3_result V3_API Vst3RunLoop::unregisterTimer(void* self, v3_timer_handler** handler)
{
    std::vector<v3_timer_handler**>& timers = RunLoopSlot::of(self)->timers;
    // Removes the first match only, so a handler registered twice needs two calls. An unknown
    // handler is reported as an invalid argument and the list stays as it was.
    const auto it = std::find(timers.begin(), timers.end(), handler);
    if (it == timers.end())
        return V3_INVALID_ARG;
    timers.erase(it);
    return V3_OK;
}

// ---------------------------------------------------------------------------
// Vst3ComponentHandler

namespace {
using HandlerSlot = vst3_detail::Slot<Vst3ComponentHandler::Vtable, Vst3ComponentHandler>;
}

// Wires up the handler through which the edit controller reports to the host. The edit and restart
// functions record their arguments in calls, in the order they arrive, and reply V3_OK without
// acting on them.
Vst3ComponentHandler::Vst3ComponentHandler()
{
    table.query_interface = queryInterface;
    table.ref = ref;
    table.unref = unref;
    table.handler.begin_edit = beginEdit;
    table.handler.perform_edit = performEdit;
    table.handler.end_edit = endEdit;
    table.handler.restart_component = restartComponent;
}

// Picks the restart requests out of the recorded calls, oldest first and with repeats kept, so two
// requests with the same flags give two entries.
std::vector<int32_t> Vst3ComponentHandler::restartFlags() const
{
    std::vector<int32_t> flags;
    for (const Call& call : calls)
        if (call.kind == Kind::RestartComponent)
            flags.push_back(call.flags);
    return flags;
}

v3_result V3_API Vst3ComponentHandler::queryInterface(void* self, const v3_tuid iid, void** obj)
{
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_component_handler_iid))
    {
        ++HandlerSlot::of(self)->refs;
        *obj = self;
        return V3_OK;
    }
    // The run loop is a separate object that the plug-in reaches by querying its component
    // handler. With runLoop left null the query fails as for an unknown interface, which allows a
    // host without a run loop to be played.
    if (Vst3RunLoop* const loop = HandlerSlot::of(self)->runLoop; loop != nullptr && v3_tuid_match(iid, v3_run_loop_iid))
    {
        *obj = loop->acquire();
        return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
}

uint32_t V3_API Vst3ComponentHandler::ref(void* self) { return static_cast<uint32_t>(++HandlerSlot::of(self)->refs); }
uint32_t V3_API Vst3ComponentHandler::unref(void* self) { return static_cast<uint32_t>(--HandlerSlot::of(self)->refs); }

v3_result V3_API Vst3ComponentHandler::beginEdit(void* self, v3_param_id id)
{
    // The fields are id, value and flags after the kind. Those that do not apply to a kind are
    // recorded as zero.
    HandlerSlot::of(self)->calls.push_back({Kind::BeginEdit, id, 0.0, 0});
    return V3_OK;
}

v3_result V3_API Vst3ComponentHandler::performEdit(void* self, v3_param_id id, double value)
{
    HandlerSlot::of(self)->calls.push_back({Kind::PerformEdit, id, value, 0});
    return V3_OK;
}

v3_result V3_API Vst3ComponentHandler::endEdit(void* self, v3_param_id id)
{
    HandlerSlot::of(self)->calls.push_back({Kind::EndEdit, id, 0.0, 0});
    return V3_OK;
}

v3_result V3_API Vst3ComponentHandler::restartComponent(void* self, int32_t flags)
{
    HandlerSlot::of(self)->calls.push_back({Kind::RestartComponent, 0, 0.0, flags});
    return V3_OK;
}

// ---------------------------------------------------------------------------
// Vst3MemoryStream

namespace {
using StreamSlot = vst3_detail::Slot<Vst3MemoryStream::Vtable, Vst3MemoryStream>;
}

// Takes over the given bytes as the stream's content. A positive maxBytesPerCall caps each read or
// write, which forces the plug-in to cope with short transfers; zero or less means no cap.
Vst3MemoryStream::Vst3MemoryStream(std::vector<uint8_t> initial, int32_t maxBytesPerCall)
    : data(std::move(initial)), limit(maxBytesPerCall)
{
    table.query_interface = queryInterface;
    table.ref = ref;
    table.unref = unref;
    table.stream.read = read;
    table.stream.write = write;
    table.stream.seek = seek;
    table.stream.tell = tell;
}

// Arms a failure that starts once the given number of bytes has been moved. Reads and writes add
// to the same total, and seeking back does not lower it. The result code matters for
// Failure::ErrorResult; other kinds reply V3_OK with zero bytes done.
void Vst3MemoryStream::failAfter(size_t bytes, Failure kind, v3_result result)
{
    failure = kind;
    failureAt = bytes;
    failureCode = result;
}

// Works out how many bytes one call may move, or -1 when the armed failure is due. With limit 16
// and a failure at 20, a request for 100 first gets 16, then min(16, 20 - 16) = 4, and the third
// call gets -1. A negative request is treated as zero.
int64_t Vst3MemoryStream::allowance(int32_t requested) const
{
    int64_t n = requested < 0 ? 0 : requested;
    if (limit > 0)
        n = std::min<int64_t>(n, limit);
    if (failure != Failure::None)
    {
        // Checked before the subtraction below, which is unsigned and would wrap round if moved
        // were larger than failureAt.
        if (moved >= failureAt)
            return -1;
        n = std::min<int64_t>(n, static_cast<int64_t>(failureAt - moved));
    }
    return n;
}

// Sets the count to zero before choosing the code, so a caller that looks only at the bytes done
// also sees that nothing was moved.
v3_result Vst3MemoryStream::failureReply(int32_t* done) const
{
    if (done != nullptr)
        *done = 0;
    return failure == Failure::ErrorResult ? failureCode : static_cast<v3_result>(V3_OK);
}

v3_result V3_API Vst3MemoryStream::queryInterface(void* self, const v3_tuid iid, void** obj)
{
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_bstream_iid))
    {
        ++StreamSlot::of(self)->refs;
        *obj = self;
        return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
}

uint32_t V3_API Vst3MemoryStream::ref(void* self) { return static_cast<uint32_t>(++StreamSlot::of(self)->refs); }
uint32_t V3_API Vst3MemoryStream::unref(void* self) { return static_cast<uint32_t>(--StreamSlot::of(self)->refs); }

// Reads from the current position and may deliver less than asked for. With 10 bytes stored and
// the position at 8, a request for 4 copies 2, and the next one copies 0; both return V3_OK, so
// the end of the data shows in the count and not in the result.
v3_result V3_API Vst3MemoryStream::read(void* self, void* buffer, int32_t count, int32_t* done)
{
    Vst3MemoryStream* stream = StreamSlot::of(self);
    // Counted before the failure check, so refused calls are included.
    ++stream->reads;
    const int64_t allowed = stream->allowance(count);
    if (allowed < 0)
        return stream->failureReply(done);

    // A seek may have put the position beyond the end. Comparing first gives 0 available bytes
    // there, where a bare unsigned subtraction would give a huge number.
    const size_t available = stream->position < stream->data.size() ? stream->data.size() - stream->position : 0;
    const size_t n = std::min(static_cast<size_t>(allowed), available);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0)
        std::memcpy(buffer, stream->data.data() + stream->position, n);
    stream->position += n;
    stream->moved += n;
    if (done != nullptr)
        *done = static_cast<int32_t>(n);
    return V3_OK;
}

// Overwrites in place and grows the data where needed. A gap left by seeking past the end is
// filled with zeros: with 4 bytes stored and the position at 6, writing 2 bytes makes the size 8,
// and bytes 4 and 5 are zero.
v3_result V3_API Vst3MemoryStream::write(void* self, void* buffer, int32_t count, int32_t* done)
{
    Vst3MemoryStream* stream = StreamSlot::of(self);
    ++stream->writes;
    const int64_t allowed = stream->allowance(count);
    if (allowed < 0)
        return stream->failureReply(done);

    const size_t n = static_cast<size_t>(allowed);
    if (stream->data.size() < stream->position + n)
        stream->data.resize(stream->position + n);
    if (n > 0)
        std::memcpy(stream->data.data() + stream->position, buffer, n);
    stream->position += n;
    stream->moved += n;
    if (done != nullptr)
        *done = static_cast<int32_t>(n);
    return V3_OK;
}

// Moves the position relative to the start, the current position or the end. With 10 bytes stored,
// V3_SEEK_END and -4 lead to 6. A target before the start or an unknown mode is refused and leaves
// the position alone; a target past the end is allowed, and the data does not grow until something
// is written there.
v3_result V3_API Vst3MemoryStream::seek(void* self, int64_t pos, int32_t mode, int64_t* result)
{
    Vst3MemoryStream* stream = StreamSlot::of(self);
    int64_t base = 0;
    if (mode == V3_SEEK_CUR)
        base = static_cast<int64_t>(stream->position);
    else if (mode == V3_SEEK_END)
        base = static_cast<int64_t>(stream->data.size());
    else if (mode != V3_SEEK_SET)
        return V3_INVALID_ARG;
    const int64_t target = base + pos;
    if (target < 0)
        return V3_INVALID_ARG;
    stream->position = static_cast<size_t>(target);
    if (result != nullptr)
        *result = target;
    return V3_OK;
}

v3_result V3_API Vst3MemoryStream::tell(void* self, int64_t* pos)
{
    if (pos == nullptr)
        return V3_INVALID_ARG;
    *pos = static_cast<int64_t>(StreamSlot::of(self)->position);
    return V3_OK;
}

// ---------------------------------------------------------------------------
// Vst3ParamValueQueue

namespace {
using QueueSlot = vst3_detail::Slot<v3_param_value_queue_cpp, Vst3ParamValueQueue>;
}

// Reserves room for all points up front. addPoint refuses to go past this capacity, so adding
// points during a process call does not allocate memory.
Vst3ParamValueQueue::Vst3ParamValueQueue(size_t pointCapacity) : capacity(pointCapacity)
{
    table.query_interface = queryInterface;
    table.ref = ref;
    table.unref = unref;
    table.queue.get_param_id = getParamId;
    table.queue.get_point_count = getPointCount;
    table.queue.get_point = getPoint;
    table.queue.add_point = addPoint;
    points.reserve(capacity);
}

// Readies the queue for another parameter. Clearing the vector keeps its reserved memory, which is
// what makes reuse free of allocation.
void Vst3ParamValueQueue::reset(v3_param_id newId)
{
    id = newId;
    points.clear();
}

v3_result V3_API Vst3ParamValueQueue::queryInterface(void* self, const v3_tuid iid, void** obj)
{
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_param_value_queue_iid))
    {
        *obj = self;
        return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
}

// Queues belong to their parameter-changes object; references are not counted.
uint32_t V3_API Vst3ParamValueQueue::ref(void*) { return 1; }
uint32_t V3_API Vst3ParamValueQueue::unref(void*) { return 1; }

v3_param_id V3_API Vst3ParamValueQueue::getParamId(void* self) { return QueueSlot::of(self)->id; }

int32_t V3_API Vst3ParamValueQueue::getPointCount(void* self)
{
    return static_cast<int32_t>(QueueSlot::of(self)->points.size());
}

v3_result V3_API Vst3ParamValueQueue::getPoint(void* self, int32_t index, int32_t* offset, double* value)
{
    const Vst3ParamValueQueue* queue = QueueSlot::of(self);
    if (index < 0 || static_cast<size_t>(index) >= queue->points.size() || offset == nullptr || value == nullptr)
        return V3_INVALID_ARG;
    *offset = queue->points[static_cast<size_t>(index)].first;
    *value = queue->points[static_cast<size_t>(index)].second;
    return V3_OK;
}

// Appends in the order of the calls: points are neither sorted by offset nor merged when two share
// one. A full queue answers V3_NOMEM and keeps its points. The index written back is that of the
// new point, so the first one gets 0.
v3_result V3_API Vst3ParamValueQueue::addPoint(void* self, int32_t offset, double value, int32_t* index)
{
    Vst3ParamValueQueue* queue = QueueSlot::of(self);
    if (queue->points.size() >= queue->capacity)
        return V3_NOMEM;
    queue->points.emplace_back(offset, value);
    if (index != nullptr)
        *index = static_cast<int32_t>(queue->points.size() - 1);
    return V3_OK;
}

// ---------------------------------------------------------------------------
// Vst3ParameterChanges

namespace {
using ChangesSlot = vst3_detail::Slot<v3_param_changes_cpp, Vst3ParameterChanges>;
}

// Builds all the queues in advance. The first used entries of pool are the ones in play; the
// others wait to be claimed by queueFor. Holding them by unique_ptr gives each queue a fixed
// address for the handles given out.
Vst3ParameterChanges::Vst3ParameterChanges(size_t maxParameters, size_t maxPointsPerParameter)
{
    table.query_interface = queryInterface;
    table.ref = ref;
    table.unref = unref;
    table.changes.get_param_count = getParamCount;
    table.changes.get_param_data = getParamData;
    table.changes.add_param_data = addParamData;
    pool.reserve(maxParameters);
    for (size_t i = 0; i < maxParameters; ++i)
        pool.push_back(std::make_unique<Vst3ParamValueQueue>(maxPointsPerParameter));
}

// Empties the queues that were in use and returns them to the pool without freeing them. Handles
// obtained earlier still point to live queues, but these may be claimed for another parameter
// next.
void Vst3ParameterChanges::clear()
{
    for (size_t i = 0; i < used; ++i)
        pool[i]->reset(0);
    used = 0;
}

// Finds the queue of a parameter or claims the next free one, so a parameter has one queue at
// most. With a pool of 2 holding ids 7 and 9, asking for 9 gives index 1, while asking for 3
// returns null and leaves index unwritten.
Vst3ParamValueQueue* Vst3ParameterChanges::queueFor(v3_param_id id, int32_t* index)
{
    for (size_t i = 0; i < used; ++i)
    {
        if (pool[i]->id == id)
        {
            if (index != nullptr)
                *index = static_cast<int32_t>(i);
            return pool[i].get();
        }
    }
    if (used == pool.size())
        return nullptr;
    // A claimed queue is reset here too, so it starts out empty and with the right id whatever it
    // held before.
    pool[used]->reset(id);
    if (index != nullptr)
        *index = static_cast<int32_t>(used);
    return pool[used++].get();
}

bool Vst3ParameterChanges::add(v3_param_id id, int32_t sampleOffset, double value)
{
    Vst3ParamValueQueue* queue = queueFor(id, nullptr);
    if (queue == nullptr)
        return false;
    int32_t ignored = 0;
    // Goes through the function table, so the host's own points follow the same path and the same
    // capacity limit as points added by a plug-in.
    return v3_cpp_obj(queue->handle())->add_point(queue->handle(), sampleOffset, value, &ignored) == V3_OK;
}

// Stops at the first point that does not fit. The points before it stay in place, so after false
// the caller should clear() before using the object again.
bool Vst3ParameterChanges::add(const std::vector<Vst3ParamPoint>& points)
{
    for (const Vst3ParamPoint& point : points)
        if (!add(point.id, point.sampleOffset, point.value))
            return false;
    return true;
}

// Lists the points grouped by parameter, in the order in which the parameters were first added,
// and not by sample offset across parameters.
std::vector<Vst3ParamPoint> Vst3ParameterChanges::points() const
{
    std::vector<Vst3ParamPoint> out;
    for (size_t i = 0; i < used; ++i)
        for (const auto& point : pool[i]->points)
            out.push_back({pool[i]->id, point.first, point.second});
    return out;
}

v3_result V3_API Vst3ParameterChanges::queryInterface(void* self, const v3_tuid iid, void** obj)
{
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_param_changes_iid))
    {
        *obj = self;
        return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
}

// Owned by the host for the length of the call; references are not counted.
uint32_t V3_API Vst3ParameterChanges::ref(void*) { return 1; }
uint32_t V3_API Vst3ParameterChanges::unref(void*) { return 1; }

int32_t V3_API Vst3ParameterChanges::getParamCount(void* self)
{
    return static_cast<int32_t>(ChangesSlot::of(self)->used);
}

v3_param_value_queue** V3_API Vst3ParameterChanges::getParamData(void* self, int32_t index)
{
    // The index counts queues in use. Idle queues of the pool are not reachable this way, since
    // anything from used upwards returns null.
    Vst3ParameterChanges* changes = ChangesSlot::of(self);
    if (index < 0 || static_cast<size_t>(index) >= changes->used)
        return nullptr;
    return changes->pool[static_cast<size_t>(index)]->handle();
}

// This is how a plug-in reports output changes. Asking twice for one id returns the same queue,
// and null tells the plug-in that the pool is exhausted.
v3_param_value_queue** V3_API Vst3ParameterChanges::addParamData(void* self, v3_param_id* id, int32_t* index)
{
    if (id == nullptr)
        return nullptr;
    Vst3ParamValueQueue* queue = ChangesSlot::of(self)->queueFor(*id, index);
    return queue == nullptr ? nullptr : queue->handle();
}

// ---------------------------------------------------------------------------
// Vst3Module

Vst3Module::Vst3Module(const std::string& path, bool giveHostContext) : module(path)
{
    // Each step that fails stores a message in problem and stops there. The object still exists
    // afterwards, so its destructor undoes exactly the steps that were completed.
    if (!module.loaded())
    {
        problem = "cannot load " + path + ": " + module.loadError();
        return;
    }

#ifdef _WIN32
    auto entry = module.symbol<bool (*)()>("InitDll");
    // The exit function is looked up before the entry function is called, so a module that could
    // not be left properly is not entered, and the destructor can call the exit function without
    // checking it.
    if (entry == nullptr || module.symbol<bool (*)()>("ExitDll") == nullptr)
    {
        problem = "InitDll or ExitDll not exported";
        return;
    }
    if (!entry())
    {
        problem = "InitDll returned false";
        return;
    }
#else
    auto entry = module.symbol<bool (*)(void*)>("ModuleEntry");
    // Same rule as on Windows: both functions must be present before either is called.
    if (entry == nullptr || module.symbol<bool (*)()>("ModuleExit") == nullptr)
    {
        problem = "ModuleEntry or ModuleExit not exported";
        return;
    }
    if (!entry(nullptr))
    {
        problem = "ModuleEntry returned false";
        return;
    }
#endif
    // Set once the entry function has returned true. Later failures leave it set, so the exit call
    // is still made for a module without a usable factory.
    entered = true;

    auto getFactory = module.symbol<const void* (*)()>("GetPluginFactory");
    if (getFactory == nullptr)
    {
        problem = "GetPluginFactory not exported";
        return;
    }
    factoryPtr = static_cast<v3_plugin_factory_cpp**>(const_cast<void*>(getFactory()));
    if (factoryPtr == nullptr)
    {
        problem = "GetPluginFactory returned no factory";
        return;
    }
    // With giveHostContext false the factory is never told about the host. A refusal is recorded
    // in problem, but the factory pointer is kept and released as usual.
    if (giveHostContext && (*factoryPtr)->v3.set_host_context(factoryPtr, hostApplication.context()) != V3_OK)
        problem = "the factory refused the host context";
}

// Releases the factory before calling the exit function, because its code and data belong to the
// module being shut down. The library itself is still loaded here, since members are destroyed
// after this body has run.
Vst3Module::~Vst3Module()
{
    if (factoryPtr != nullptr)
        v3_cpp_obj_unref(factoryPtr);
    if (entered)
    {
#ifdef _WIN32
        module.symbol<bool (*)()>("ExitDll")();
#else
        module.symbol<bool (*)()>("ModuleExit")();
#endif
    }
}

// Returns false and leaves out untouched when there is no factory or it has no class at this
// index.
bool Vst3Module::classId(int32_t index, v3_tuid out) const
{
    v3_class_info info{};
    if (factoryPtr == nullptr || (*factoryPtr)->v1.get_class_info(factoryPtr, index, &info) != V3_OK)
        return false;
    // The size is taken from the type because out, declared as an array parameter, is really a
    // pointer and sizeof(out) would give the pointer's size.
    std::memcpy(out, info.class_id, sizeof(v3_tuid));
    return true;
}

// ---------------------------------------------------------------------------
// Vst3ProcessResult

std::vector<Vst3ParamPoint> Vst3ProcessResult::changesFor(v3_param_id id) const
{
    // Keeps the order of outputChanges; a parameter without changes gives an empty list.
    std::vector<Vst3ParamPoint> out;
    for (const Vst3ParamPoint& point : outputChanges)
        if (point.id == id)
            out.push_back(point);
    return out;
}

// ---------------------------------------------------------------------------
// Vst3Instance

Vst3Instance::Vst3Instance(Vst3Module& module) : owner(module)
{
    // Has to come before the controller receives the handler, so that the plug-in can already
    // query it for the run loop inside set_component_handler.
    handler.runLoop = &runLoop;
    if (!module.ready())
    {
        problem = "module not ready: " + module.error();
        return;
    }
    v3_plugin_factory_cpp** factory = module.factory();

    v3_tuid componentId{};
    v3_tuid controllerId{};
    // Relies on the factory's order of classes: the component at index 0 and the edit controller
    // at index 1.
    if (!module.classId(0, componentId) || !module.classId(1, controllerId))
    {
        problem = "class information missing";
        return;
    }

    if ((*factory)->v1.create_instance(factory, componentId, v3_component_iid,
                                       reinterpret_cast<void**>(&component)) != V3_OK || component == nullptr)
    {
        problem = "component not created";
        // Cleared in case the factory reported failure but still wrote something, since release()
        // would otherwise unref it.
        component = nullptr;
        return;
    }
    if (v3_cpp_obj_initialize(component, module.host().context()) != V3_OK)
    {
        problem = "component initialize failed";
        return;
    }
    // Tells release() that terminate is due. A component whose initialize failed is unreferenced
    // without being terminated.
    componentInitialised = true;

    // The processor is a second interface, normally of the same object as the component. The query
    // yields a separate reference, which release() gives back before the component's own.
    if (v3_cpp_obj_query_interface(component, v3_audio_processor_iid, &processor) != V3_OK || processor == nullptr)
    {
        problem = "component has no audio processor interface";
        processor = nullptr;
        return;
    }

    if ((*factory)->v1.create_instance(factory, controllerId, v3_edit_controller_iid,
                                       reinterpret_cast<void**>(&controller)) != V3_OK || controller == nullptr)
    {
        problem = "edit controller not created";
        controller = nullptr;
        return;
    }
    if (v3_cpp_obj_initialize(controller, module.host().context()) != V3_OK)
    {
        problem = "edit controller initialize failed";
        return;
    }
    // Set before the handler is offered, so a controller that refuses the handler is still
    // terminated properly.
    controllerInitialised = true;

    if (ctrl()->set_component_handler(controller, handler.handle()) != V3_OK)
        problem = "edit controller refused the component handler";
}

Vst3Instance::~Vst3Instance() { release(); }

// Undoes the set-up in reverse: processing stops before the component is deactivated, and both
// happen while the interfaces they call through are still held. The controller goes next, then the
// processor reference, and the component last.
void Vst3Instance::release()
{
    if (processing)
        setProcessing(false);
    if (active)
        setActive(false);
    if (controller != nullptr)
    {
        if (controllerInitialised)
        {
            // Takes the handler away before terminate, so the controller does not keep a pointer
            // to an object that is about to go.
            ctrl()->set_component_handler(controller, nullptr);
            v3_cpp_obj_terminate(controller);
        }
        v3_cpp_obj_unref(controller);
        controller = nullptr;
    }
    if (processor != nullptr)
    {
        v3_cpp_obj_unref(processor);
        processor = nullptr;
    }
    if (component != nullptr)
    {
        if (componentInitialised)
            v3_cpp_obj_terminate(component);
        v3_cpp_obj_unref(component);
        component = nullptr;
    }
}

// Passes the format to the plug-in and, if it is accepted, makes sure that the host's buffers can
// hold such a block. The buffers grow but never shrink: after 512, a setup with 128 keeps the
// 512-sample buffers.
v3_result Vst3Instance::setupProcessing(double sampleRate, int32_t maxBlockSize, int32_t sampleSize)
{
    v3_process_setup setup{};
    setup.process_mode = V3_REALTIME;
    setup.symbolic_sample_size = sampleSize;
    setup.max_block_size = maxBlockSize;
    setup.sample_rate = sampleRate;
    const v3_result result = proc()->setup_processing(processor, &setup);
    if (result == V3_OK && maxBlockSize > blockCapacity)
    {
        blockCapacity = maxBlockSize;
        for (int c = 0; c < 2; ++c)
        {
            inputs[c].assign(static_cast<size_t>(blockCapacity), 0.0f);
            outputs[c].assign(static_cast<size_t>(blockCapacity), 0.0f);
            // Growing a vector may move its storage, so the channel pointers given to the plug-in
            // have to be fetched again.
            inputPointers[c] = inputs[c].data();
            outputPointers[c] = outputs[c].data();
        }
    }
    return result;
}

// Asks for one stereo input bus and one stereo output bus, which matches the two channels per bus
// that processPrepared() passes.
v3_result Vst3Instance::setStereoArrangements()
{
    v3_speaker_arrangement in = V3_SPEAKER_L | V3_SPEAKER_R;
    v3_speaker_arrangement out = V3_SPEAKER_L | V3_SPEAKER_R;
    return proc()->set_bus_arrangements(processor, &in, 1, &out, 1);
}

v3_result Vst3Instance::activateBus(int32_t direction, bool state)
{
    return comp()->activate_bus(component, V3_AUDIO, direction, 0, state ? 1 : 0);
}

// The flag changes only when the plug-in accepts the call, so it records the last state agreed on,
// and release() uses it to decide whether to deactivate.
v3_result Vst3Instance::setActive(bool state)
{
    const v3_result result = comp()->set_active(component, state ? 1 : 0);
    if (result == V3_OK)
        active = state;
    return result;
}

v3_result Vst3Instance::setProcessing(bool state)
{
    const v3_result result = proc()->set_processing(processor, state ? 1 : 0);
    if (result == V3_OK)
        processing = state;
    return result;
}

// Runs the start sequence in the order VST3 expects: format and bus layout are settled while the
// component is inactive, then it is activated, and processing starts last. The first failure ends
// the sequence and its code is returned; steps already taken are not undone here.
v3_result Vst3Instance::prepare(double sampleRate, int32_t maxBlockSize)
{
    v3_result result = setupProcessing(sampleRate, maxBlockSize);
    if (result == V3_OK)
        result = setStereoArrangements();
    if (result == V3_OK)
        result = activateBus(V3_INPUT, true);
    if (result == V3_OK)
        result = activateBus(V3_OUTPUT, true);
    if (result == V3_OK)
        result = setActive(true);
    if (result == V3_OK)
        result = setProcessing(true);
    return result;
}

// Runs one block on whatever the input buffers and inChanges hold at the moment, without copying
// or checking sizes. The caller must keep frames within the block size that was set up.
v3_result Vst3Instance::processPrepared(int32_t frames, int32_t sampleSize)
{
    v3_audio_bus_buffers inputBus{};
    inputBus.num_channels = 2;
    inputBus.channel_buffers_32 = inputPointers;
    v3_audio_bus_buffers outputBus{};
    outputBus.num_channels = 2;
    outputBus.channel_buffers_32 = outputPointers;

    v3_process_data data{};
    data.process_mode = V3_REALTIME;
    data.symbolic_sample_size = sampleSize;
    data.nframes = frames;
    data.num_input_buses = 1;
    data.num_output_buses = 1;
    data.inputs = &inputBus;
    data.outputs = &outputBus;
    data.input_params = inChanges.handle();
    // A host may pass no output queue at all, and turning offerOutputChanges off plays that case.
    data.output_params = offerOutputChanges ? outChanges.handle() : nullptr;

    // Drops the changes of the previous block, so that what is read after the call comes from this
    // block alone.
    outChanges.clear();
    return proc()->process(processor, &data);
}

Vst3ProcessResult Vst3Instance::process(const std::vector<float>& left, const std::vector<float>& right,
                                        const std::vector<Vst3ParamPoint>& changes)
{
    Vst3ProcessResult out;
    // The shorter channel decides the length: 64 left and 48 right samples give a block of 48.
    const size_t frames = std::min(left.size(), right.size());
    // Blocks larger than the buffers are not sent. The result is then returned as constructed,
    // with no samples in it, just as when the changes do not fit.
    if (frames > static_cast<size_t>(blockCapacity))
        return out;

    std::copy(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(frames), inputs[0].begin());
    std::copy(right.begin(), right.begin() + static_cast<std::ptrdiff_t>(frames), inputs[1].begin());
    // Clears the whole output, so samples the plug-in does not write come back as silence and not
    // as leftovers from an earlier block.
    std::fill(outputs[0].begin(), outputs[0].end(), 0.0f);
    std::fill(outputs[1].begin(), outputs[1].end(), 0.0f);
    inChanges.clear();
    if (!inChanges.add(changes))
        return out;

    out.result = processPrepared(static_cast<int32_t>(frames));
    // The samples are copied whatever the plug-in's result was, so out.result has to be looked at
    // before they are relied on.
    out.left.assign(outputs[0].begin(), outputs[0].begin() + static_cast<std::ptrdiff_t>(frames));
    out.right.assign(outputs[1].begin(), outputs[1].begin() + static_cast<std::ptrdiff_t>(frames));
    out.outputChanges = outChanges.points();
    inChanges.clear();
    return out;
}

Vst3ProcessResult Vst3Instance::processSilence(int32_t frames, const std::vector<Vst3ParamPoint>& changes)
{
    // A negative count becomes 0. The plug-in is then still called, with an empty block, which is
    // a way to deliver parameter changes without audio.
    const std::vector<float> silence(static_cast<size_t>(frames < 0 ? 0 : frames), 0.0f);
    return process(silence, silence, changes);
}

// Collects the component's state in a temporary stream. The bytes are handed over even when
// get_state fails, so they may be incomplete unless the result is V3_OK.
v3_result Vst3Instance::getState(std::vector<uint8_t>& bytes, int32_t maxBytesPerCall)
{
    Vst3MemoryStream stream({}, maxBytesPerCall);
    const v3_result result = comp()->get_state(component, stream.handle());
    bytes = stream.bytes();
    return result;
}

v3_result Vst3Instance::setState(const std::vector<uint8_t>& bytes, int32_t maxBytesPerCall)
{
    Vst3MemoryStream stream(bytes, maxBytesPerCall);
    return comp()->set_state(component, stream.handle());
}

// Gives the controller the component's state, not one of its own, so the bytes are meant to come
// from getState().
v3_result Vst3Instance::setControllerState(const std::vector<uint8_t>& bytes, int32_t maxBytesPerCall)
{
    Vst3MemoryStream stream(bytes, maxBytesPerCall);
    return ctrl()->set_component_state(controller, stream.handle());
}

void Vst3Instance::runMainLoop()
{
#ifdef _WIN32
    // the plug-in's own timers are thread timers: wait until one is due (a
    // second at most) and dispatch what is queued
    for (int round = 0; round < 200; ++round)
    {
        bool timerDispatched = false;
        MSG message;
        // Empties the queue fully before deciding whether to stop, so messages queued behind the
        // timer are dispatched too. The null window covers the calling thread's messages, so this
        // has to run on the thread on which the plug-in created its timers.
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        {
            timerDispatched = timerDispatched || message.message == WM_TIMER;
            DispatchMessageA(&message);
        }
        if (timerDispatched)
            return;
        // The wait of 5 ms over 200 rounds is what makes up the limit of about one second.
        Sleep(5);
    }
#else
    // Here the plug-in's timers are registered with the run loop, so one round is fired at once
    // and no waiting is needed.
    runLoop.fireTimers();
#endif
}

}  // namespace kestro_test
