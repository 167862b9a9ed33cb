// The hosts of the editor tests: CLAP, VST3 and LV2 (see EditorHostSessions.hpp).

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it

#include "EditorHostSessions.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kestro_test {

// Opens plug-in editors inside a real X window and plays the host's part for three plug-in
// formats. The base HostWindow holds the connection and the parent window; a session's constructor
// loads the module, creates the parent at the editor's size, embeds the editor and sets `ready`
// once that has worked, with `failure` giving the reason when it stops early. From then on the
// editor gets its timer or idle calls from pump(), so the pointer helpers pump after the events
// they send. Session destructors close the editor before the base destroys the window and closes
// the connection.
Display* openDisplay()
{
    // the X server may refuse a connection for a moment while an earlier
    // session's windows are torn down
    Display* display = nullptr;
    // At most 100 attempts with 20 ms between them, so roughly two seconds pass before the caller
    // gets null.
    for (int attempt = 0; attempt < 100 && display == nullptr; ++attempt)
    {
        display = XOpenDisplay(nullptr);
        if (display == nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return display;
}

Rgb windowPixel(Display* display, Window window, int x, int y)
{
    // An image taken from a window includes its visible child windows, so reading the host's
    // window shows the embedded editor.
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return {-1, -1, -1};
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // Takes the pixel as 8 bits per channel with red on top: 0x204060 becomes 32, 64, 96.
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
}

// Asks the X server, not the plug-in, and returns {0, 0} when the parent has no child or the query
// fails.
std::pair<unsigned, unsigned> editorWindowSize(Display* display, Window parent)
{
    Window root = 0, parentOfParent = 0, *children = nullptr;
    unsigned count = 0, width = 0, height = 0, border = 0, depth = 0;
    int x = 0, y = 0;
    if (XQueryTree(display, parent, &root, &parentOfParent, &children, &count) && count > 0)
        XGetGeometry(display, children[0], &root, &x, &y, &width, &height, &border, &depth);
    // XQueryTree allocates the child list and the caller must free it; it stays null when there
    // are no children.
    if (children != nullptr)
        XFree(children);
    return {width, height};
}

Window editorWindow(Display* display, Window parent)
{
    Window root = 0, parentOfParent = 0, *children = nullptr, first = 0;
    unsigned count = 0;
    if (XQueryTree(display, parent, &root, &parentOfParent, &children, &count) && count > 0)
        first = children[0];
    if (children != nullptr)
        XFree(children);
    return first;
}

// ASSERT_EQ returns from this function only: the failure is recorded, but the calling test runs
// on. The tool's own error output is discarded, so the command is what the failure message shows.
void saveScreenshot(Window window, const std::string& file)
{
    const std::string command = "import -window " + std::to_string(window) + " '" + file + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Runs after the derived session's destructor and members, so the editor is already closed here. A
// parent of 0 means createParent() was never reached.
HostWindow::~HostWindow()
{
    if (display == nullptr)
        return;
    if (parent != 0)
        XDestroyWindow(display, parent);
    XCloseDisplay(display);
}

void HostWindow::createParent(unsigned width, unsigned height)
{
    // Placed at the screen origin because XTest takes screen coordinates: a pixel of this window
    // is then the same point on the screen.
    parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0, 0);
    XMapRaised(display, parent);
    // Waits until the server has handled the requests, so the window exists before its id is
    // handed to an editor that may use another connection.
    XSync(display, False);
}

// ---------------------------------------------------------------------------------------------------------------------
// The CLAP host

EditorHost::EditorHost()
{
    host.clap_version = CLAP_VERSION;
    // The callbacks are lambdas without captures, as C function pointers require, and find their
    // object through this pointer. A copy would still point at the original, hence the deleted
    // copy operations.
    host.host_data = this;
    host.name = "kestro editor test host";
    host.vendor = "Tarvane";
    host.url = "";
    host.version = "0.1";
    // The returned tables are members of this object, so the host must outlive the plug-in that
    // holds them. An extension outside these three gets null, CLAP's answer for unsupported.
    host.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
        auto* self = static_cast<EditorHost*>(h->host_data);
        if (std::strcmp(id, CLAP_EXT_GUI) == 0)
            return &self->gui;
        if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0)
            return &self->timers;
        if (std::strcmp(id, CLAP_EXT_PARAMS) == 0)
            return &self->params;
        return nullptr;
    };
    host.request_restart = [](const clap_host_t*) {};
    host.request_process = [](const clap_host_t*) {};
    host.request_callback = [](const clap_host_t*) {};

    gui.resize_hints_changed = [](const clap_host_t*) {};
    // The request is recorded and granted, but the parent window keeps its size until a test calls
    // hostResize().
    gui.request_resize = [](const clap_host_t* h, uint32_t w, uint32_t hh) {
        static_cast<EditorHost*>(h->host_data)->resizeRequests.emplace_back(w, hh);
        return true;
    };
    gui.request_show = [](const clap_host_t*) { return true; };
    gui.request_hide = [](const clap_host_t*) { return true; };
    gui.closed = [](const clap_host_t*, bool) {};

    // The requested period is ignored: pump() fires each registered timer once per tick. The first
    // id is 1.
    timers.register_timer = [](const clap_host_t* h, uint32_t, clap_id* id) {
        auto* self = static_cast<EditorHost*>(h->host_data);
        *id = static_cast<clap_id>(self->timerIds.size() + 1);
        self->timerIds.push_back(*id);
        return true;
    };
    // Returns straight after the erase, which invalidates the iterator; an unknown id gives false.
    timers.unregister_timer = [](const clap_host_t* h, clap_id id) {
        auto& ids = static_cast<EditorHost*>(h->host_data)->timerIds;
        for (auto it = ids.begin(); it != ids.end(); ++it)
            if (*it == id)
            {
                ids.erase(it);
                return true;
            }
        return false;
    };

    params.rescan = [](const clap_host_t*, clap_param_rescan_flags) {};
    params.clear = [](const clap_host_t*, clap_id, clap_param_clear_flags) {};
    // Only counted for the tests; no flush is made in reply.
    params.request_flush = [](const clap_host_t* h) { ++static_cast<EditorHost*>(h->host_data)->flushRequests; };
}

// Keeps the order in which the events were sent. Value events for ids of 10 and above are skipped,
// while gesture events pass whatever their id.
std::vector<std::string> describeEdits(const ClapEventList& sent)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < sent.size(); ++i)
    {
        const ClapAnyEvent& e = sent[i];
        if (e.header.type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e.header.type == CLAP_EVENT_PARAM_GESTURE_END)
        {
            lines.push_back((e.header.type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? "begin " : "end ")
                            + std::to_string(e.gesture.param_id));
        }
        else if (e.header.type == CLAP_EVENT_PARAM_VALUE && e.paramValue.param_id < 10)
        {
            char text[64];
            // %g drops trailing zeros, so 1.0 reads "1" and 0.5 reads "0.5" in the expected lines.
            std::snprintf(text, sizeof(text), "value %u %g", e.paramValue.param_id, e.paramValue.value);
            lines.push_back(text);
        }
    }
    return lines;
}

// Each early return leaves `ready` false; where no specific reason is set, `failure` keeps its
// default text.
EditorSession::EditorSession(double scale, int idlesAfterShow)
{
    if (display == nullptr)
    {
        failure = "no X display";
        return;
    }
    module = std::make_unique<Module>(KESTRO_CLAP_MODULE);
    if (!module->loaded())
        return;
    entry = module->symbol<const clap_plugin_entry_t*>("clap_entry");
    if (entry == nullptr || !entry->init(KESTRO_CLAP_MODULE))
        return;
    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    plugin = factory->create_plugin(factory, &host.host, "audio.tarvane.kestro");
    if (plugin == nullptr || !plugin->init(plugin))
        return;
    gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
    timer = static_cast<const clap_plugin_timer_support_t*>(plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
    params = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    // All three are required: `gui` opens the editor, `timer` is what pump() calls and `params`
    // serves value().
    if (gui == nullptr || timer == nullptr || params == nullptr)
        return;
    // Blocks of 1 to 512 frames are promised here; process() sends 256, and a longer block would
    // break the promise.
    plugin->activate(plugin, 48000.0, 1, 512);
    plugin->start_processing(plugin);

    if (!gui->create(plugin, CLAP_WINDOW_API_X11, false))
    {
        failure = "gui create failed";
        return;
    }
    // The default of 0 skips the call and leaves the editor at its own scale. It comes before
    // get_size() so that the size read there can reflect it.
    if (scale > 0.0 && !gui->set_scale(plugin, scale))
    {
        failure = "set_scale refused";
        return;
    }
    // Holds the size at opening only; after a resize, currentWidth() and currentHeight() ask
    // again.
    gui->get_size(plugin, &width, &height);

    createParent(width, height);

    clap_window_t window{};
    window.api = CLAP_WINDOW_API_X11;
    window.x11 = parent;
    if (!gui->set_parent(plugin, &window) || !gui->show(plugin))
    {
        failure = "set_parent or show failed";
        return;
    }
    // Set before the first ticks; the destructor hides and destroys the editor only when this is
    // true.
    ready = true;
    pump(idlesAfterShow);
}

EditorSession::~EditorSession()
{
    // The editor closes first, while its plug-in and the parent window still exist.
    if (gui != nullptr && ready)
    {
        gui->hide(plugin);
        gui->destroy(plugin);
    }
    if (plugin != nullptr)
    {
        // Undoes the constructor's steps in reverse: processing stops, then the plug-in is
        // deactivated, then destroyed.
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        plugin->destroy(plugin);
    }
    if (entry != nullptr)
        entry->deinit();
}

void EditorSession::pump(int ticks)
{
    for (int i = 0; i < ticks; ++i)
    {
        // Walks a copy of the ids, because a timer callback may register or unregister timers and
        // change the vector. A timer added during a tick first fires in the next one.
        for (clap_id id : std::vector<clap_id>(host.timerIds))
            timer->on_timer(plugin, id);
        XSync(display, False);
        // A tick lasts at least 16 ms, so the default 30 after showing take about half a second.
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
}

// The rendered audio is discarded; only the events the plug-in sent are returned, as text.
std::vector<std::string> EditorSession::process(const ClapEventList& events, float level)
{
    std::vector<float> l(256, level), r(256, level), ol(256), orr(256);
    float* ins[2] = {l.data(), r.data()};
    float* outs[2] = {ol.data(), orr.data()};
    clap_audio_buffer_t inBuf{ins, nullptr, 2, 0, 0};
    clap_audio_buffer_t outBuf{outs, nullptr, 2, 0, 0};
    // Zeroed, so the transport stays null, which tells a CLAP plug-in that the host is
    // free-running.
    clap_process_t p{};
    p.frames_count = 256;
    p.audio_inputs = &inBuf;
    p.audio_outputs = &outBuf;
    p.audio_inputs_count = 1;
    p.audio_outputs_count = 1;
    ClapEventList sent;
    p.in_events = events.input();
    p.out_events = sent.output();
    plugin->process(plugin, &p);
    return describeEdits(sent);
}

// Reads the width on every call, so a logical point stays on target after a resize: with a window
// twice the canvas width, 100 maps to 200.
int EditorSession::px(float logicalX) const
{
    return canvasX(logicalX, currentWidth());
}

int EditorSession::py(float logicalY) const
{
    return canvasY(logicalY, currentHeight());
}

// The plug-in's own idea of its width, where editorWindowSize() gives the X server's.
uint32_t EditorSession::currentWidth() const
{
    uint32_t w = 0, h = 0;
    gui->get_size(plugin, &w, &h);
    return w;
}

uint32_t EditorSession::currentHeight() const
{
    uint32_t w = 0, h = 0;
    gui->get_size(plugin, &w, &h);
    return h;
}

bool EditorSession::hostResize(uint32_t w, uint32_t h)
{
    // A refusal leaves the parent window untouched, so the two sizes do not drift apart.
    if (!gui->set_size(plugin, w, h))
        return false;
    XResizeWindow(display, parent, w, h);
    XSync(display, False);
    return true;
}

void EditorSession::moveTo(float x, float y)
{
    // Screen -1 means the one the pointer is on. The coordinates are the screen's, which works
    // because the parent sits at its origin.
    XTestFakeMotionEvent(display, -1, px(x), py(y), CurrentTime);
    XFlush(display);
    pump(3);
}

void EditorSession::click(unsigned button, float x, float y)
{
    moveTo(x, y);
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XFlush(display);
    // These turns let the editor handle the press before the release is sent. With the move, a
    // click takes 3 + 2 + 3 = 8 ticks.
    pump(2);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    XFlush(display);
    pump(3);
}

// The button stays down until release(), so press, moveTo and release together make a drag.
void EditorSession::press(unsigned button)
{
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XFlush(display);
    pump(3);
}

// Acts wherever the pointer stands now; the turns let the editor finish its gesture before the
// caller looks at the result.
void EditorSession::release(unsigned button)
{
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    XFlush(display);
    pump(3);
}

// ---------------------------------------------------------------------------------------------------------------------
// The VST3 host

Vst3EditorSession::Vst3EditorSession()
{
    // The table must be complete before set_frame() below, since the view may call the frame from
    // then on.
    frameTable.query_interface = frameQueryInterface;
    frameTable.ref = frameRef;
    frameTable.unref = frameUnref;
    frameTable.frame.resize_view = frameResizeView;

    if (display == nullptr)
    {
        failure = "no X display";
        return;
    }
    // The module and the instance are member initialisers, so both were set up before this body
    // began, even without a display.
    if (!instance.ready())
    {
        failure = instance.error();
        return;
    }
    // The session owns this reference and gives it back in the destructor.
    view = instance.ctrl()->create_view(instance.controller, "editor");
    if (view == nullptr)
    {
        failure = "no editor view";
        return;
    }
    v3_view_rect rect{};
    v3_cpp_obj(view)->get_size(view, &rect);
    // The rectangle holds edges, not a size: left 10 and right 810 make a width of 800.
    createParent(static_cast<unsigned>(rect.right - rect.left), static_cast<unsigned>(rect.bottom - rect.top));

    // The frame goes in first, because a view on Linux gets its run loop through the frame and may
    // want it while attaching. If set_frame() fails, attached() is not called. The parent is
    // passed as a window id in a pointer's clothing, not as an address.
    if (v3_cpp_obj(view)->set_frame(view, frameSlot.as<v3_plugin_frame>()) != V3_OK
        || v3_cpp_obj(view)->attached(view, reinterpret_cast<void*>(parent), V3_VIEW_PLATFORM_TYPE_X11) != V3_OK)
    {
        failure = "set_frame or attached failed";
        return;
    }
    ready = true;
}

Vst3EditorSession::~Vst3EditorSession()
{
    if (view != nullptr)
    {
        // removed() is paired with a successful attached(). The frame is then taken away before
        // the last reference goes, as it lives inside this session; the instance and module
        // members are destroyed only after this body.
        if (ready)
            v3_cpp_obj(view)->removed(view);
        v3_cpp_obj(view)->set_frame(view, nullptr);
        v3_cpp_obj_unref(view);
    }
}

// The constructor runs no turns itself, unlike those of the other two sessions, so the caller
// decides when the first one happens.
void Vst3EditorSession::pump(int ticks)
{
    for (int i = 0; i < ticks; ++i)
    {
        instance.runMainLoop();
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
}

bool Vst3EditorSession::hostResize(uint32_t w, uint32_t h)
{
    v3_view_rect rect{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
    // The check may correct the rectangle, and the corrected one is used from here on: if 1000 x
    // 500 is asked and the view makes it 800 x 500, the parent becomes 800 x 500 too. With left
    // and top at 0, right and bottom serve as width and height.
    if (v3_cpp_obj(view)->check_size_constraint(view, &rect) != V3_TRUE
        || v3_cpp_obj(view)->on_size(view, &rect) != V3_OK)
        return false;
    XResizeWindow(display, parent, static_cast<unsigned>(rect.right), static_cast<unsigned>(rect.bottom));
    XSync(display, False);
    return true;
}

v3_result V3_API Vst3EditorSession::frameQueryInterface(void* self, const v3_tuid iid, void** obj)
{
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_frame_iid))
    {
        *obj = self;
        return V3_OK;
    }
    // The run loop is a separate object belonging to the instance, so it is handed out through
    // acquire() rather than as `self`.
    if (v3_tuid_match(iid, v3_run_loop_iid))
    {
        *obj = FrameSlot::of(self)->instance.runLoop.acquire();
        return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
}

v3_result V3_API Vst3EditorSession::frameResizeView(void* self, v3_plugin_view** view, v3_view_rect* rect)
{
    // A static callback has no `this`: `self` is the slot handed to set_frame(), and the slot
    // leads back to the session.
    Vst3EditorSession* const session = FrameSlot::of(self);
    XResizeWindow(session->display, session->parent, static_cast<unsigned>(rect->right - rect->left),
                  static_cast<unsigned>(rect->bottom - rect->top));
    // VST3 leaves it to the host to confirm a granted resize with on_size(); the view's answer
    // becomes the result.
    return v3_cpp_obj(view)->on_size(view, rect);
}

#ifdef KESTRO_LV2_UI_MODULE
// ---------------------------------------------------------------------------------------------------------------------
// The LV2 host

KESTRO_LV2_INTERFACE_CALL Lv2EditorSession::Lv2EditorSession()
{
    if (display == nullptr)
    {
        failure = "no X display";
        return;
    }
    if (!module.loaded())
    {
        failure = module.loadError();
        return;
    }
    const auto descriptorOf = module.symbol<Lv2UiDescriptorFunction>("lv2ui_descriptor");
    // Only the first descriptor is looked at. A missing symbol and a null descriptor end in the
    // same failure.
    descriptor = descriptorOf != nullptr ? lv2UiDescriptor(descriptorOf, 0) : nullptr;
    if (descriptor == nullptr || std::strcmp(descriptor->URI, "urn:tarvane:kestro#DPF_UI") != 0)
    {
        failure = "no UI descriptor";
        return;
    }
    // May be null; this is checked further down together with the handle and the widget.
    idle = static_cast<const LV2UI_Idle_Interface*>(descriptor->extension_data(LV2_UI__idleInterface));

    // An id is the URI's position plus one, because LV2 reserves 0 for "no id". A URI seen before
    // gets its old id, so entries must never be removed or reordered.
    mapData = {this, [](LV2_URID_Map_Handle h, const char* uri) {
                   auto& uris = static_cast<Lv2EditorSession*>(h)->uris;
                   for (size_t i = 0; i < uris.size(); ++i)
                       if (uris[i] == uri)
                           return static_cast<LV2_URID>(i + 1);
                   uris.emplace_back(uri);
                   return static_cast<LV2_URID>(uris.size());
               }};
    // Just one symbol is known here; the others get the invalid index, which tells the UI there is
    // no such port.
    portMapData = {this, [](LV2UI_Feature_Handle, const char* symbol) {
                       return std::strcmp(symbol, "lv2_enabled") == 0 ? kEnabledPort : LV2UI_INVALID_PORT_INDEX;
                   }};
    // Gestures go into the same list as the writes from writePort(), so the tests see them in the
    // order they happened.
    touchData = {this, [](LV2UI_Feature_Handle h, uint32_t port, bool grabbed) {
                     static_cast<Lv2EditorSession*>(h)->sent.push_back((grabbed ? "begin " : "end ")
                                                                       + std::to_string(port));
                 }};
    sampleRate = 48000.0f;
    // These are the first two lookups, so the sample rate's URI gets id 1 and the float type id 2.
    // The option holds a pointer to the value, which is why `sampleRate` is a member and not a
    // local.
    options[0] = {LV2_OPTIONS_INSTANCE, 0, mapData.map(mapData.handle, LV2_PARAMETERS__sampleRate), sizeof(float),
                  mapData.map(mapData.handle, LV2_ATOM__Float), &sampleRate};
    // The entry with key 0 and a null value ends the array.
    options[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};

    createParent(DISTRHO::kEditorWidth, DISTRHO::kEditorHeight);
    // These structs are locals, but the data they point to are members and live as long as the
    // session. The idle feature has no data: its presence alone says that the host will call idle.
    const LV2_Feature map{LV2_URID__map, &mapData}, parentFeature{LV2_UI__parent, reinterpret_cast<void*>(parent)},
        optionsFeature{LV2_OPTIONS__options, options}, portMap{LV2_UI__portMap, &portMapData},
        touch{LV2_UI__touch, &touchData}, idleFeature{LV2_UI__idleInterface, nullptr};
    const LV2_Feature* features[] = {&map, &parentFeature, &optionsFeature, &portMap, &touch, &idleFeature, nullptr};

    std::string bundle = KESTRO_LV2_UI_MODULE;
    // Keeps the folder with its final slash, as LV2 wants the bundle path: "/a/b.lv2/ui.so"
    // becomes "/a/b.lv2/".
    bundle.erase(bundle.rfind('/') + 1);
    // `this` comes back as the controller in writePort(), and `widget` receives the UI's window,
    // which hostResize() needs.
    handle = descriptor->instantiate(descriptor, "urn:tarvane:kestro", bundle.c_str(), writePort, this, &widget,
                                     features);
    if (handle == nullptr || idle == nullptr || widget == nullptr)
    {
        failure = "the UI did not instantiate";
        return;
    }
    // the host tells a new UI the port values, the bypass first
    portEvent(kEnabledPort, 1.0f);
    ready = true;
    pump(30);
}

KESTRO_LV2_INTERFACE_CALL Lv2EditorSession::~Lv2EditorSession()
{
    // Cleans up after any successful instantiate, even if the constructor failed later, while the
    // module and the parent window still exist.
    if (handle != nullptr)
        descriptor->cleanup(handle);
}

KESTRO_LV2_INTERFACE_CALL void Lv2EditorSession::pump(int ticks)
{
    for (int i = 0; i < ticks; ++i)
    {
        // Needs both the idle interface and the handle, so call pump() only on a session that is
        // ready.
        idle->idle(handle);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
}

bool Lv2EditorSession::hostResize(uint32_t w, uint32_t h)
{
    // `widget` holds an X window id, not an address. Nothing here can refuse, so the result is
    // true, unlike in the other sessions.
    XResizeWindow(display, reinterpret_cast<Window>(widget), w, h);
    XResizeWindow(display, parent, w, h);
    XSync(display, False);
    return true;
}

void Lv2EditorSession::click(unsigned button, float x, float y)
{
    // The size comes from the X server, as this session keeps none of its own and must follow
    // earlier resizes.
    const auto size = editorWindowSize(display, parent);
    XTestFakeMotionEvent(display, -1, canvasX(x, size.first), canvasY(y, size.second), CurrentTime);
    XFlush(display);
    pump(3);
    XTestFakeButtonEvent(display, button, True, CurrentTime);
    XFlush(display);
    pump(2);
    XTestFakeButtonEvent(display, button, False, CurrentTime);
    XFlush(display);
    pump(3);
}

Rgb Lv2EditorSession::canvasPixel(float x, float y)
{
    const auto size = editorWindowSize(display, parent);
    return windowPixel(display, parent, canvasX(x, size.first), canvasY(y, size.second));
}

void Lv2EditorSession::writePort(LV2UI_Controller controller, uint32_t port, uint32_t size, uint32_t protocol,
                                 const void* buffer)
{
    auto* self = static_cast<Lv2EditorSession*>(controller);
    // Protocol 0 with four bytes is LV2's plain float write. Anything else is recorded as text
    // instead of being read as a float, so it shows up when a test compares `sent`.
    if (protocol != 0 || size != sizeof(float))
    {
        self->sent.push_back("unexpected write to port " + std::to_string(port));
        return;
    }
    char text[64];
    // The value is turned into text at once, so the UI's buffer is not used after this call
    // returns.
    std::snprintf(text, sizeof(text), "value %u %g", port, *static_cast<const float*>(buffer));
    self->sent.emplace_back(text);
}
#endif

}  // namespace kestro_test
