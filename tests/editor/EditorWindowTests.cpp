// The editor in a real X server: a small CLAP host opens the built module's
// editor through its GUI extension, looks at the pixels, and drives it with
// synthetic pointer events (XTest), and counts the frames it draws through the
// X server's damage reports; small VST3 and LV2 hosts open the VST3
// module's editor view and the LV2 bundle's UI the same way where the formats
// must behave alike. Run under Xvfb by the test suite.

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it

#include "../host/ClapHost.hpp"
#include "../host/ModuleLoader.hpp"
#include "../host/Vst3Host.hpp"

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/gui.h"
#include "clap/ext/params.h"
#include "clap/ext/timer-support.h"
#include "clap/plugin-factory.h"

#ifdef KESTRO_LV2_UI_MODULE
# include <lv2/atom/atom.h>
# include <lv2/options/options.h>
# include <lv2/parameters/parameters.h>
# include <lv2/ui/ui.h>
# include <lv2/urid/urid.h>
#endif

#include "FrameWatch.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The UI module is built with the framework's copy of the LV2 headers, which
// tags the descriptor's struct differently from the system's headers used
// here: the same layout, but clang's function-type check (UBSan) counts it as
// another type. The call itself is what every LV2 host makes.
using Lv2UiDescriptorFunction = const LV2UI_Descriptor* (*)(uint32_t);
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
const LV2UI_Descriptor* lv2UiDescriptor(Lv2UiDescriptorFunction descriptorOf, uint32_t index)
{
    return descriptorOf(index);
}


// ---------------------------------------------------------------------------------------------------------------------
// X helpers shared by both formats.

struct Rgb { int r, g, b; };

Display* openDisplay()
{
    // the X server may refuse a connection for a moment while an earlier
    // session's windows are torn down
    Display* display = nullptr;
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
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return {-1, -1, -1};
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
}

// The size of the editor's own window, the first child of the host's window.
std::pair<unsigned, unsigned> editorWindowSize(Display* display, Window parent)
{
    Window root = 0, parentOfParent = 0, *children = nullptr;
    unsigned count = 0, width = 0, height = 0, border = 0, depth = 0;
    int x = 0, y = 0;
    if (XQueryTree(display, parent, &root, &parentOfParent, &children, &count) && count > 0)
        XGetGeometry(display, children[0], &root, &x, &y, &width, &height, &border, &depth);
    if (children != nullptr)
        XFree(children);
    return {width, height};
}

// The editor's own window: the first child of the host's window, or 0.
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

void saveScreenshot(Window window, const std::string& file)
{
    const std::string command = "import -window " + std::to_string(window) + " '" + file + "' 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The host's connection to the X server and its own top-level window, which
// an editor is embedded in; both go after the session has closed the editor.
struct HostWindow {
    Display* display = openDisplay();
    Window parent = 0;

    HostWindow() = default;
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;
    ~HostWindow()
    {
        if (display == nullptr)
            return;
        if (parent != 0)
            XDestroyWindow(display, parent);
        XCloseDisplay(display);
    }

    void createParent(unsigned width, unsigned height)
    {
        parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0, 0);
        XMapRaised(display, parent);
        XSync(display, False);
    }
};

// ---------------------------------------------------------------------------------------------------------------------
// The host side: GUI and timer-support extensions, and event lists.

struct EditorHost {
    clap_host_t host{};
    clap_host_gui_t gui{};
    clap_host_timer_support_t timers{};
    clap_host_params_t params{};
    std::vector<clap_id> timerIds;
    std::vector<std::pair<uint32_t, uint32_t>> resizeRequests;
    int flushRequests = 0;

    EditorHost()
    {
        host.clap_version = CLAP_VERSION;
        host.host_data = this;
        host.name = "kestro editor test host";
        host.vendor = "Tarvane";
        host.url = "";
        host.version = "0.1";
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
        gui.request_resize = [](const clap_host_t* h, uint32_t w, uint32_t hh) {
            static_cast<EditorHost*>(h->host_data)->resizeRequests.emplace_back(w, hh);
            return true;
        };
        gui.request_show = [](const clap_host_t*) { return true; };
        gui.request_hide = [](const clap_host_t*) { return true; };
        gui.closed = [](const clap_host_t*, bool) {};

        timers.register_timer = [](const clap_host_t* h, uint32_t, clap_id* id) {
            auto* self = static_cast<EditorHost*>(h->host_data);
            *id = static_cast<clap_id>(self->timerIds.size() + 1);
            self->timerIds.push_back(*id);
            return true;
        };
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
        params.request_flush = [](const clap_host_t* h) { ++static_cast<EditorHost*>(h->host_data)->flushRequests; };
    }
};

// What the plug-in sent for the input parameters, as lines: "begin 9",
// "value 9 1", "end 9" (meter events are left out).
std::vector<std::string> describeEdits(const kestro_test::ClapEventList& sent)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < sent.size(); ++i)
    {
        const kestro_test::ClapAnyEvent& e = sent[i];
        if (e.header.type == CLAP_EVENT_PARAM_GESTURE_BEGIN || e.header.type == CLAP_EVENT_PARAM_GESTURE_END)
        {
            lines.push_back((e.header.type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? "begin " : "end ")
                            + std::to_string(e.gesture.param_id));
        }
        else if (e.header.type == CLAP_EVENT_PARAM_VALUE && e.paramValue.param_id < 10)
        {
            char text[64];
            std::snprintf(text, sizeof(text), "value %u %g", e.paramValue.param_id, e.paramValue.value);
            lines.push_back(text);
        }
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------------------------------
// One plug-in instance with its editor embedded in a top-level X window.

class EditorSession : public HostWindow {
public:
    // The editor shown, then `idlesAfterShow` turns of the host's main loop.
    explicit EditorSession(double scale = 0.0, int idlesAfterShow = 30)
    {
        if (display == nullptr)
        {
            failure = "no X display";
            return;
        }
        module = std::make_unique<kestro_test::Module>(KESTRO_CLAP_MODULE);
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
        if (gui == nullptr || timer == nullptr || params == nullptr)
            return;
        plugin->activate(plugin, 48000.0, 1, 512);
        plugin->start_processing(plugin);

        if (!gui->create(plugin, CLAP_WINDOW_API_X11, false))
        {
            failure = "gui create failed";
            return;
        }
        if (scale > 0.0 && !gui->set_scale(plugin, scale))
        {
            failure = "set_scale refused";
            return;
        }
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
        ready = true;
        pump(idlesAfterShow);
    }

    ~EditorSession()
    {
        if (gui != nullptr && ready)
        {
            gui->hide(plugin);
            gui->destroy(plugin);
        }
        if (plugin != nullptr)
        {
            plugin->stop_processing(plugin);
            plugin->deactivate(plugin);
            plugin->destroy(plugin);
        }
        if (entry != nullptr)
            entry->deinit();
    }

    // Runs the host's timers for a while, as a host's main loop does.
    void pump(int ticks)
    {
        for (int i = 0; i < ticks; ++i)
        {
            for (clap_id id : std::vector<clap_id>(host.timerIds))
                timer->on_timer(plugin, id);
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    }

    // One audio block at a constant level (silence by default) with the given input events;
    // returns the edits the plug-in sent.
    std::vector<std::string> process(const kestro_test::ClapEventList& events = kestro_test::ClapEventList(),
                                     float level = 0.0f)
    {
        std::vector<float> l(256, level), r(256, level), ol(256), orr(256);
        float* ins[2] = {l.data(), r.data()};
        float* outs[2] = {ol.data(), orr.data()};
        clap_audio_buffer_t inBuf{ins, nullptr, 2, 0, 0};
        clap_audio_buffer_t outBuf{outs, nullptr, 2, 0, 0};
        clap_process_t p{};
        p.frames_count = 256;
        p.audio_inputs = &inBuf;
        p.audio_outputs = &outBuf;
        p.audio_inputs_count = 1;
        p.audio_outputs_count = 1;
        kestro_test::ClapEventList sent;
        p.in_events = events.input();
        p.out_events = sent.output();
        plugin->process(plugin, &p);
        return describeEdits(sent);
    }

    double value(clap_id id) const
    {
        double v = 0.0;
        params->get_value(plugin, id, &v);
        return v;
    }

    // Window pixels of a logical canvas point.
    int px(float logicalX) const { return static_cast<int>(std::lround(logicalX * currentWidth() / 960.0f)); }
    int py(float logicalY) const { return static_cast<int>(std::lround(logicalY * currentHeight() / 640.0f)); }

    uint32_t currentWidth() const
    {
        uint32_t w = 0, h = 0;
        gui->get_size(plugin, &w, &h);
        return w;
    }
    uint32_t currentHeight() const
    {
        uint32_t w = 0, h = 0;
        gui->get_size(plugin, &w, &h);
        return h;
    }

    using Rgb = ::Rgb;

    Rgb pixel(int x, int y) { return windowPixel(display, parent, x, y); }

    Rgb canvasPixel(float x, float y) { return pixel(px(x), py(y)); }

    void screenshot(const std::string& file) { saveScreenshot(parent, file); }

    // The host resizes the editor, as after the user dragged its window: the
    // plug-in told first, the host's own window following at once.
    bool hostResize(uint32_t w, uint32_t h)
    {
        if (!gui->set_size(plugin, w, h))
            return false;
        XResizeWindow(display, parent, w, h);
        XSync(display, False);
        return true;
    }

    // Pointer events at a logical canvas point (the parent window sits at the screen origin).
    void moveTo(float x, float y)
    {
        XTestFakeMotionEvent(display, -1, px(x), py(y), CurrentTime);
        XFlush(display);
        pump(3);
    }
    void click(unsigned button, float x, float y)
    {
        moveTo(x, y);
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XFlush(display);
        pump(2);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
        XFlush(display);
        pump(3);
    }
    void press(unsigned button) { XTestFakeButtonEvent(display, button, True, CurrentTime); XFlush(display); pump(3); }
    void release(unsigned button) { XTestFakeButtonEvent(display, button, False, CurrentTime); XFlush(display); pump(3); }

    EditorHost host;
    std::unique_ptr<kestro_test::Module> module;
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_gui_t* gui = nullptr;
    const clap_plugin_timer_support_t* timer = nullptr;
    const clap_plugin_params_t* params = nullptr;
    uint32_t width = 0, height = 0;
    bool ready = false;
    std::string failure = "module or plug-in did not load";
};

// ---------------------------------------------------------------------------------------------------------------------
// The VST3 module's editor view embedded in a top-level X window, as a Linux
// VST3 host opens it: the view gets a plug frame that offers the instance's
// run loop, whose timers are the host's idle calls.

class Vst3EditorSession : public HostWindow {
public:
    Vst3EditorSession()
    {
        frameTable.query_interface = frameQueryInterface;
        frameTable.ref = frameRef;
        frameTable.unref = frameUnref;
        frameTable.frame.resize_view = frameResizeView;

        if (display == nullptr)
        {
            failure = "no X display";
            return;
        }
        if (!instance.ready())
        {
            failure = instance.error();
            return;
        }
        view = instance.ctrl()->create_view(instance.controller, "editor");
        if (view == nullptr)
        {
            failure = "no editor view";
            return;
        }
        v3_view_rect rect{};
        v3_cpp_obj(view)->get_size(view, &rect);
        createParent(static_cast<unsigned>(rect.right - rect.left), static_cast<unsigned>(rect.bottom - rect.top));

        if (v3_cpp_obj(view)->set_frame(view, frameSlot.as<v3_plugin_frame>()) != V3_OK
            || v3_cpp_obj(view)->attached(view, reinterpret_cast<void*>(parent), V3_VIEW_PLATFORM_TYPE_X11) != V3_OK)
        {
            failure = "set_frame or attached failed";
            return;
        }
        ready = true;
    }

    ~Vst3EditorSession()
    {
        if (view != nullptr)
        {
            if (ready)
                v3_cpp_obj(view)->removed(view);
            v3_cpp_obj(view)->set_frame(view, nullptr);
            v3_cpp_obj_unref(view);
        }
    }

    // Turns of the host's main loop: the run loop's timers.
    void pump(int ticks)
    {
        for (int i = 0; i < ticks; ++i)
        {
            instance.runMainLoop();
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    }

    // The host resizes the view, as after the user dragged its window: the
    // size checked, the view told, the host's own window following at once.
    bool hostResize(uint32_t w, uint32_t h)
    {
        v3_view_rect rect{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)};
        if (v3_cpp_obj(view)->check_size_constraint(view, &rect) != V3_TRUE
            || v3_cpp_obj(view)->on_size(view, &rect) != V3_OK)
            return false;
        XResizeWindow(display, parent, static_cast<unsigned>(rect.right), static_cast<unsigned>(rect.bottom));
        XSync(display, False);
        return true;
    }

    void screenshot(const std::string& file) { saveScreenshot(parent, file); }

    // The host sets a parameter through the edit controller (2 is the program).
    bool hostSets(v3_param_id id, double normalised)
    {
        return instance.ctrl()->set_parameter_normalised(instance.controller, id, normalised) == V3_OK;
    }

    bool ready = false;
    std::string failure = "module or plug-in did not load";

private:
    using FrameSlot = kestro_test::vst3_detail::Slot<v3_plugin_frame_cpp, Vst3EditorSession>;

    static v3_result V3_API frameQueryInterface(void* self, const v3_tuid iid, void** obj)
    {
        if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_plugin_frame_iid))
        {
            *obj = self;
            return V3_OK;
        }
        if (v3_tuid_match(iid, v3_run_loop_iid))
        {
            *obj = FrameSlot::of(self)->instance.runLoop.acquire();
            return V3_OK;
        }
        *obj = nullptr;
        return V3_NO_INTERFACE;
    }
    // the frame belongs to the session; references are not counted
    static uint32_t V3_API frameRef(void*) { return 1; }
    static uint32_t V3_API frameUnref(void*) { return 1; }

    // a resize asked by the editor itself: the host follows it
    static v3_result V3_API frameResizeView(void* self, v3_plugin_view** view, v3_view_rect* rect)
    {
        Vst3EditorSession* const session = FrameSlot::of(self);
        XResizeWindow(session->display, session->parent, static_cast<unsigned>(rect->right - rect->left),
                      static_cast<unsigned>(rect->bottom - rect->top));
        return v3_cpp_obj(view)->on_size(view, rect);
    }

    kestro_test::Vst3Module module{KESTRO_VST3_MODULE};
    kestro_test::Vst3Instance instance{module};
    v3_plugin_view** view = nullptr;
    v3_plugin_frame_cpp frameTable{};
    FrameSlot frameSlot{&frameTable, this};
};

#ifdef KESTRO_LV2_UI_MODULE
// The framework builds its LV2 UI with its own copies of the LV2 headers,
// which name some structs differently from Debian's (with the same layout): calls
// into the UI through its descriptor are no function-type mismatch, whatever
// UBSan's function check says.
# if defined(__clang__)
#  define KESTRO_LV2_INTERFACE_CALL __attribute__((no_sanitize("function")))
# else
#  define KESTRO_LV2_INTERFACE_CALL
# endif

// The LV2 bundle's UI embedded in a top-level X window, as Linux LV2 hosts
// open an X11 UI: the UI binary's descriptor, the host's window as ui:parent,
// and the idle interface called from the host's main loop. What the UI writes
// to the plug-in's ports and the gestures it reports (ui:touch) are recorded.
class Lv2EditorSession : public HostWindow {
public:
    static constexpr uint32_t kEnabledPort = 13;  // lv2:enabled, the bypass

    KESTRO_LV2_INTERFACE_CALL Lv2EditorSession()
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
        descriptor = descriptorOf != nullptr ? lv2UiDescriptor(descriptorOf, 0) : nullptr;
        if (descriptor == nullptr || std::strcmp(descriptor->URI, "urn:tarvane:kestro#DPF_UI") != 0)
        {
            failure = "no UI descriptor";
            return;
        }
        idle = static_cast<const LV2UI_Idle_Interface*>(descriptor->extension_data(LV2_UI__idleInterface));

        mapData = {this, [](LV2_URID_Map_Handle h, const char* uri) {
                       auto& uris = static_cast<Lv2EditorSession*>(h)->uris;
                       for (size_t i = 0; i < uris.size(); ++i)
                           if (uris[i] == uri)
                               return static_cast<LV2_URID>(i + 1);
                       uris.emplace_back(uri);
                       return static_cast<LV2_URID>(uris.size());
                   }};
        portMapData = {this, [](LV2UI_Feature_Handle, const char* symbol) {
                           return std::strcmp(symbol, "lv2_enabled") == 0 ? kEnabledPort : LV2UI_INVALID_PORT_INDEX;
                       }};
        touchData = {this, [](LV2UI_Feature_Handle h, uint32_t port, bool grabbed) {
                         static_cast<Lv2EditorSession*>(h)->sent.push_back((grabbed ? "begin " : "end ")
                                                                           + std::to_string(port));
                     }};
        sampleRate = 48000.0f;
        options[0] = {LV2_OPTIONS_INSTANCE, 0, mapData.map(mapData.handle, LV2_PARAMETERS__sampleRate), sizeof(float),
                      mapData.map(mapData.handle, LV2_ATOM__Float), &sampleRate};
        options[1] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};

        createParent(780, 520);
        const LV2_Feature map{LV2_URID__map, &mapData}, parentFeature{LV2_UI__parent, reinterpret_cast<void*>(parent)},
            optionsFeature{LV2_OPTIONS__options, options}, portMap{LV2_UI__portMap, &portMapData},
            touch{LV2_UI__touch, &touchData}, idleFeature{LV2_UI__idleInterface, nullptr};
        const LV2_Feature* features[] = {&map, &parentFeature, &optionsFeature, &portMap, &touch, &idleFeature, nullptr};

        std::string bundle = KESTRO_LV2_UI_MODULE;
        bundle.erase(bundle.rfind('/') + 1);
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

    KESTRO_LV2_INTERFACE_CALL ~Lv2EditorSession()
    {
        if (handle != nullptr)
            descriptor->cleanup(handle);
    }

    // Turns of the host's main loop: the UI's idle call.
    KESTRO_LV2_INTERFACE_CALL void pump(int ticks)
    {
        for (int i = 0; i < ticks; ++i)
        {
            idle->idle(handle);
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    }

    // A value the host hands the UI for one of the plug-in's ports.
    KESTRO_LV2_INTERFACE_CALL void portEvent(uint32_t port, float value) { descriptor->port_event(handle, port, sizeof(float), 0, &value); }

    // The host resizes the UI's window and its own, as after the user dragged it.
    bool hostResize(uint32_t w, uint32_t h)
    {
        XResizeWindow(display, reinterpret_cast<Window>(widget), w, h);
        XResizeWindow(display, parent, w, h);
        XSync(display, False);
        return true;
    }

    void screenshot(const std::string& file) { saveScreenshot(parent, file); }

    // Pointer events at a logical canvas point (the parent window sits at the screen origin).
    void click(unsigned button, float x, float y)
    {
        const auto size = editorWindowSize(display, parent);
        XTestFakeMotionEvent(display, -1, static_cast<int>(std::lround(x * size.first / 960.0f)),
                             static_cast<int>(std::lround(y * size.second / 640.0f)), CurrentTime);
        XFlush(display);
        pump(3);
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XFlush(display);
        pump(2);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
        XFlush(display);
        pump(3);
    }

    Rgb canvasPixel(float x, float y)
    {
        const auto size = editorWindowSize(display, parent);
        return windowPixel(display, parent, static_cast<int>(std::lround(x * size.first / 960.0f)),
                           static_cast<int>(std::lround(y * size.second / 640.0f)));
    }

    std::vector<std::string> sent;  // "begin 13", "value 13 0", "end 13"
    bool ready = false;
    std::string failure = "module or UI did not load";

private:
    static void writePort(LV2UI_Controller controller, uint32_t port, uint32_t size, uint32_t protocol,
                          const void* buffer)
    {
        auto* self = static_cast<Lv2EditorSession*>(controller);
        if (protocol != 0 || size != sizeof(float))
        {
            self->sent.push_back("unexpected write to port " + std::to_string(port));
            return;
        }
        char text[64];
        std::snprintf(text, sizeof(text), "value %u %g", port, *static_cast<const float*>(buffer));
        self->sent.emplace_back(text);
    }

    kestro_test::Module module{KESTRO_LV2_UI_MODULE};
    const LV2UI_Descriptor* descriptor = nullptr;
    const LV2UI_Idle_Interface* idle = nullptr;
    LV2UI_Handle handle = nullptr;
    LV2UI_Widget widget = nullptr;
    std::vector<std::string> uris;
    LV2_URID_Map mapData{};
    LV2UI_Port_Map portMapData{};
    LV2UI_Touch touchData{};
    float sampleRate = 0.0f;
    LV2_Options_Option options[2]{};
};
#endif

std::string artefact(const char* name)
{
    return std::string(KESTRO_EDITOR_ARTEFACTS) + "/" + name;
}

::testing::AssertionResult near(Rgb actual, Rgb expected, int tolerance = 3)
{
    if (std::abs(actual.r - expected.r) <= tolerance && std::abs(actual.g - expected.g) <= tolerance
        && std::abs(actual.b - expected.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << actual.r << ", " << actual.g << ", " << actual.b
                                         << "), expected (" << expected.r << ", " << expected.g << ", "
                                         << expected.b << ")";
}

// After a host resize and a few idle calls, with no input: the editor's window
// has the new size and the whole layout is drawn at it, up to the far corners.
template <class Session>
void expectWholeEditorAt(Session& session, uint32_t width, uint32_t height, const char* screenshot)
{
    session.pump(3);
    const auto size = editorWindowSize(session.display, session.parent);
    EXPECT_EQ(size.first, width);
    EXPECT_EQ(size.second, height);

    struct Probe { const char* what; float x, y; Rgb colour; };  // canvas points, 960 x 640
    const Probe probes[] = {
        {"top right corner", 954, 6, {12, 15, 19}},
        {"bottom right corner", 954, 634, {12, 15, 19}},
        {"bottom left corner", 6, 634, {12, 15, 19}},
        {"main panel by the right edge", 930, 300, {18, 22, 27}},
    };
    for (const Probe& p : probes)
    {
        const int x = static_cast<int>(std::lround(p.x * width / 960.0f));
        const int y = static_cast<int>(std::lround(p.y * height / 640.0f));
        EXPECT_TRUE(near(windowPixel(session.display, session.parent, x, y), p.colour)) << p.what;
    }
    session.screenshot(artefact(screenshot));
}

// Something a host hands the editor, and whether it changes what is shown.
template <class Session>
struct Delivery {
    const char* what;
    std::function<void(Session&)> deliver;
    bool changesTheWindow;
};

// The editor draws a frame for each delivery that changes what it shows and
// none for the others: after each one the host's idle runs as many turns as
// a requested frame needs to be drawn many times over (the deliveries that do
// change the window show that it is enough), and the X server's damage
// reports on the editor's window tell whether anything was drawn.
template <class Session>
void expectFramesOnlyForChanges(Session& session, const std::vector<Delivery<Session>>& deliveries)
{
    constexpr int kTurns = 12;
    FrameWatch watch(session.display, editorWindow(session.display, session.parent));
    ASSERT_TRUE(watch.ready()) << "no editor window, or no DAMAGE extension in the X server";
    session.pump(kTurns);
    watch.drawn();
    session.pump(kTurns);
    EXPECT_EQ(watch.drawn(), 0) << "frames drawn while nothing was delivered";
    for (const Delivery<Session>& d : deliveries)
    {
        d.deliver(session);
        session.pump(kTurns);
        const int drawn = watch.drawn();
        if (d.changesTheWindow)
            EXPECT_GT(drawn, 0) << d.what << ": no frame drawn";
        else
            EXPECT_EQ(drawn, 0) << d.what << ": frames drawn for a value already shown";
    }
}

}  // namespace

TEST(EditorWindow, OpensAtItsSizeAndDrawsTheLayout)
{
    EditorSession session;
    ASSERT_TRUE(session.ready) << session.failure;
    EXPECT_EQ(session.width, 780u);
    EXPECT_EQ(session.height, 520u);
    session.screenshot(artefact("editor-780x520.png"));

    struct Probe { const char* what; float x, y; EditorSession::Rgb colour; };
    const Probe probes[] = {
        {"background", 6, 6, {12, 15, 19}},
        {"main panel", 30, 300, {18, 22, 27}},
        {"program box", 600, 139, {28, 34, 40}},
        {"bypass box, active", 745, 139, {37, 47, 39}},
        {"big-knob panel", 60, 435, {21, 27, 32}},
        {"meter track", 400, 502, {36, 42, 47}},
    };
    for (const Probe& p : probes)
        EXPECT_TRUE(near(session.canvasPixel(p.x, p.y), p.colour)) << p.what;
}

TEST(EditorWindow, ScaleFactorTwoDoublesTheWindow)
{
    struct Case { double hostScale; const char* environment; uint32_t sizeBeforeEditor; const char* screenshot; };
    const Case cases[] = {
        {2.0, nullptr, 1560, "editor-1560x1040.png"},      // the host's scale
        {0.0, "2", 780, "editor-1560x1040-environment.png"},  // DPF_SCALE_FACTOR, no host scale
    };
    for (const Case& c : cases)
    {
        if (c.environment != nullptr)
            setenv("DPF_SCALE_FACTOR", c.environment, 1);
        {
            EditorSession session(c.hostScale);
            ASSERT_TRUE(session.ready) << session.failure;
            EXPECT_EQ(session.width, c.sizeBeforeEditor);
            EXPECT_EQ(session.currentWidth(), 1560u);
            EXPECT_EQ(session.currentHeight(), 1040u);
            if (session.width != 1560u)
            {
                XResizeWindow(session.display, session.parent, 1560, 1040);
                session.pump(10);
            }
            EXPECT_TRUE(near(session.canvasPixel(600, 139), {28, 34, 40}));
            EXPECT_TRUE(near(session.canvasPixel(60, 435), {21, 27, 32}));
            session.screenshot(artefact(c.screenshot));
        }
        unsetenv("DPF_SCALE_FACTOR");
    }
}

TEST(EditorWindow, HostResizeKeepsTheRatioAndTheMinimum)
{
    EditorSession session;
    ASSERT_TRUE(session.ready) << session.failure;
    bool resizable = session.gui->can_resize(session.plugin);
    EXPECT_TRUE(resizable);
    clap_gui_resize_hints_t hints{};
    ASSERT_TRUE(session.gui->get_resize_hints(session.plugin, &hints));
    EXPECT_TRUE(hints.preserve_aspect_ratio);
    EXPECT_EQ(hints.aspect_ratio_width * 2, hints.aspect_ratio_height * 3);

    struct Case { uint32_t w, h, fittedW, fittedH; };
    const Case cases[] = {
        {1200, 800, 1200, 800},
        {300, 200, 600, 400},
    };
    for (const Case& c : cases)
    {
        uint32_t w = c.w, h = c.h;
        ASSERT_TRUE(session.gui->adjust_size(session.plugin, &w, &h));
        EXPECT_EQ(w, c.fittedW);
        EXPECT_EQ(h, c.fittedH);
    }
    uint32_t w = 1000, h = 900;
    ASSERT_TRUE(session.gui->adjust_size(session.plugin, &w, &h));
    EXPECT_LE(std::abs(static_cast<int>(w * 2) - static_cast<int>(h * 3)), 3) << w << " x " << h;

    ASSERT_TRUE(session.gui->set_size(session.plugin, 1200, 800));
    XResizeWindow(session.display, session.parent, 1200, 800);
    session.pump(20);
    EXPECT_EQ(session.currentWidth(), 1200u);
    EXPECT_TRUE(near(session.canvasPixel(600, 139), {28, 34, 40}));
    EXPECT_TRUE(near(session.canvasPixel(60, 435), {21, 27, 32}));
    session.screenshot(artefact("editor-1200x800.png"));
}

TEST(EditorWindow, MouseEditsReachTheHostAndTheProcessor)
{
    EditorSession session;
    ASSERT_TRUE(session.ready) << session.failure;

    // bypass switch: one gesture, the value 1, and the box turns red
    session.click(1, 800, 149);
    EXPECT_EQ(session.process(), (std::vector<std::string>{"begin 9", "value 9 1", "end 9"}));
    EXPECT_EQ(session.value(9), 1.0);
    session.pump(5);
    EXPECT_TRUE(near(session.canvasPixel(745, 139), {83, 49, 44}));
    session.screenshot(artefact("editor-bypassed.png"));

    // program box: ten one-value edits with program 1's values
    session.click(1, 300, 149);
    const auto sent = session.process();
    ASSERT_EQ(sent.size(), 30u);
    EXPECT_EQ(sent[4], "value 1 40");
    EXPECT_EQ(sent[28], "value 9 0");
    EXPECT_EQ(session.value(1), 40.0);
    EXPECT_EQ(session.value(3), 15.0);
    EXPECT_EQ(session.value(9), 0.0);

    // drag the attack knob up by 36 canvas units: +40 % of its range
    session.moveTo(250, 291);
    session.press(1);
    session.moveTo(250, 255);
    session.release(1);
    const auto dragged = session.process();
    ASSERT_GE(dragged.size(), 3u);
    EXPECT_EQ(dragged.front(), "begin 1");
    EXPECT_EQ(dragged.back(), "end 1");
    EXPECT_NEAR(session.value(1), 80.0, 1.0);  // one window pixel is 1.23 canvas units

    // wheel over the length knob: one notch up (button 4) is +1
    session.moveTo(640, 235);
    session.click(4, 640, 235);
    EXPECT_EQ(session.process(), (std::vector<std::string>{"begin 3", "value 3 16", "end 3"}));

    // middle button resets mix to its default
    kestro_test::ClapEventList setMix;
    setMix.paramValue(7, 30.0);
    session.process(setMix);
    session.click(2, 788, 375);  // X numbers the middle button 2
    EXPECT_EQ(session.process(), (std::vector<std::string>{"begin 7", "value 7 100", "end 7"}));
    EXPECT_EQ(session.value(7), 100.0);
}

TEST(EditorWindow, HostValuesAndMetersReachTheDisplay)
{
    EditorSession session;
    ASSERT_TRUE(session.ready) << session.failure;

    kestro_test::ClapEventList events;
    events.paramValue(9, 1.0);
    session.process(events);
    session.pump(10);
    EXPECT_TRUE(near(session.canvasPixel(745, 139), {83, 49, 44}));

    // a full-scale block: the input meter fills its bar in the hot colour
    session.process(kestro_test::ClapEventList(), 1.0f);
    session.pump(10);
    EXPECT_TRUE(near(session.canvasPixel(440, 502), {243, 128, 102}));
    session.screenshot(artefact("editor-meters.png"));
}

// Edits made while the host is not processing must not wait in the queue (and
// be lost from a saved project): the plug-in asks for a parameter flush and
// hands them over in it.
TEST(EditorWindow, EditsWhileStoppedReachTheHostThroughAFlush)
{
    EditorSession session;
    ASSERT_TRUE(session.ready) << session.failure;
    session.plugin->stop_processing(session.plugin);

    session.host.flushRequests = 0;
    session.click(1, 800, 149);
    EXPECT_GE(session.host.flushRequests, 1);

    kestro_test::ClapEventList none, sent;
    session.params->flush(session.plugin, none.input(), sent.output());
    EXPECT_EQ(describeEdits(sent), (std::vector<std::string>{"begin 9", "value 9 1", "end 9"}));
    EXPECT_EQ(session.value(9), 1.0);
    session.plugin->start_processing(session.plugin);
}

// A host that sizes the editor as soon as it has shown it (to the size the
// user left it at, say) sees the whole editor at that size within a few idle
// calls, without any input; in both formats.
TEST(EditorWindow, HostResizeRightAfterOpeningDrawsTheWholeWindow)
{
    {
        EditorSession clap(0.0, 0);
        ASSERT_TRUE(clap.ready) << clap.failure;
        ASSERT_TRUE(clap.hostResize(1200, 800));
        SCOPED_TRACE("CLAP");
        expectWholeEditorAt(clap, 1200, 800, "editor-resized-clap.png");
    }
    {
        Vst3EditorSession vst3;
        ASSERT_TRUE(vst3.ready) << vst3.failure;
        ASSERT_TRUE(vst3.hostResize(1200, 800));
        SCOPED_TRACE("VST3");
        expectWholeEditorAt(vst3, 1200, 800, "editor-resized-vst3.png");
    }
#ifdef KESTRO_LV2_UI_MODULE
    {
        Lv2EditorSession lv2;
        ASSERT_TRUE(lv2.ready) << lv2.failure;
        ASSERT_TRUE(lv2.hostResize(1200, 800));
        SCOPED_TRACE("LV2");
        expectWholeEditorAt(lv2, 1200, 800, "editor-resized-lv2.png");
    }
#endif
}

#ifdef KESTRO_LV2_UI_MODULE
// The programs extension's UI interface (kxstudio's, which the framework
// offers), declared here as the framework declares it.
struct Lv2ProgramsUiInterface {
    void (*select_program)(LV2UI_Handle handle, uint32_t bank, uint32_t program);
};

// The UI's entry points, from its descriptor.
struct Lv2UiEntryPoints {
    const LV2UI_Descriptor* descriptor = nullptr;
    const LV2UI_Idle_Interface* idle = nullptr;
    const LV2UI_Show_Interface* show = nullptr;
    const LV2_Options_Interface* options = nullptr;
    const Lv2ProgramsUiInterface* programs = nullptr;
};

enum class Lv2UiCall { PortEvent, Idle, Show, Hide, SetOptions, SelectProgram };

// One entry point called with a null handle; what it returns (0 for those
// that return nothing).
KESTRO_LV2_INTERFACE_CALL uint32_t callWithoutAUi(const Lv2UiEntryPoints& ui, Lv2UiCall call)
{
    const float meter = -12.0f;
    LV2_Options_Option none[1] = {{LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr}};
    switch (call)
    {
    case Lv2UiCall::PortEvent: ui.descriptor->port_event(nullptr, 14, sizeof(float), 0, &meter); return 0;
    case Lv2UiCall::Idle: return static_cast<uint32_t>(ui.idle->idle(nullptr));
    case Lv2UiCall::Show: return static_cast<uint32_t>(ui.show->show(nullptr));
    case Lv2UiCall::Hide: return static_cast<uint32_t>(ui.show->hide(nullptr));
    case Lv2UiCall::SetOptions: return ui.options->set(nullptr, none);
    case Lv2UiCall::SelectProgram: ui.programs->select_program(nullptr, 0, 1); return 0;
    }
    return 0;
}

// A host can be left with a null handle for a UI that is gone: suil's
// X11-in-GTK wrapper cleans the UI up when its window is destroyed, and jalv
// goes on delivering port values through it until its main loop ends. Every
// call on a UI without one does nothing (idle and show report the UI closed);
// each runs in a child process, so that a crash fails only its own case.
TEST(EditorLv2, CallsWithoutAUiDoNothing)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    kestro_test::Module module{KESTRO_LV2_UI_MODULE};
    ASSERT_TRUE(module.loaded()) << module.loadError();
    const auto descriptorOf = module.symbol<Lv2UiDescriptorFunction>("lv2ui_descriptor");
    ASSERT_NE(descriptorOf, nullptr);
    Lv2UiEntryPoints ui;
    ui.descriptor = lv2UiDescriptor(descriptorOf, 0);
    ASSERT_NE(ui.descriptor, nullptr);
    ui.idle = static_cast<const LV2UI_Idle_Interface*>(ui.descriptor->extension_data(LV2_UI__idleInterface));
    ui.show = static_cast<const LV2UI_Show_Interface*>(ui.descriptor->extension_data(LV2_UI__showInterface));
    ui.options = static_cast<const LV2_Options_Interface*>(ui.descriptor->extension_data(LV2_OPTIONS__interface));
    ui.programs = static_cast<const Lv2ProgramsUiInterface*>(
        ui.descriptor->extension_data("http://kxstudio.sf.net/ns/lv2ext/programs#UIInterface"));
    ASSERT_TRUE(ui.idle != nullptr && ui.show != nullptr && ui.options != nullptr && ui.programs != nullptr);

    struct Case { const char* what; Lv2UiCall call; uint32_t expected; };
    const Case cases[] = {
        {"port_event", Lv2UiCall::PortEvent, 0},
        {"idle", Lv2UiCall::Idle, 1},
        {"show", Lv2UiCall::Show, 1},
        {"hide", Lv2UiCall::Hide, 1},
        {"set options", Lv2UiCall::SetOptions, LV2_OPTIONS_ERR_UNKNOWN},
        {"select_program", Lv2UiCall::SelectProgram, 0},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(std::_Exit(callWithoutAUi(ui, c.call) == c.expected ? 0 : 1), ::testing::ExitedWithCode(0), "")
            << c.what;
}

// The LV2 UI opens in the host's window at the editor's size; a click on the
// bypass switch reaches the host as one gesture writing 0 to lv2:enabled, and
// the values the host hands the UI for that port show as a toggle's.
TEST(EditorWindowLv2, OpensInTheHostWindowAndClicksAreWritesToThePorts)
{
    Lv2EditorSession session;
    ASSERT_TRUE(session.ready) << session.failure;
    const auto size = editorWindowSize(session.display, session.parent);
    EXPECT_EQ(size.first, 780u);
    EXPECT_EQ(size.second, 520u);
    EXPECT_TRUE(near(session.canvasPixel(600, 139), {28, 34, 40})) << "program box";
    EXPECT_TRUE(near(session.canvasPixel(745, 139), {37, 47, 39})) << "bypass box, active";
    session.screenshot(artefact("editor-lv2-780x520.png"));

    session.click(1, 800, 149);
    EXPECT_EQ(session.sent, (std::vector<std::string>{"begin 13", "value 13 0", "end 13"}));
    session.pump(5);
    EXPECT_TRUE(near(session.canvasPixel(745, 139), {83, 49, 44})) << "bypass box, bypassed";

    struct Case { float enabled; bool bypassed; };
    const Case cases[] = {{1.0f, false}, {0.0f, true}, {0.25f, false}, {-1.0f, true}, {2.0f, false}};
    for (const Case& c : cases)
    {
        session.portEvent(Lv2EditorSession::kEnabledPort, c.enabled);
        session.pump(5);
        EXPECT_TRUE(near(session.canvasPixel(745, 139), c.bypassed ? Rgb{83, 49, 44} : Rgb{37, 47, 39}))
            << "lv2:enabled " << c.enabled;
    }
}
#endif

// Hosts hand the editor values that have not changed (an LV2 host sends every
// output port at its update rate; CLAP hosts resend automation; a VST3 host
// may set the program already loaded): the editor draws nothing for them.
TEST(EditorWindow, ValuesAlreadyShownDrawNoFrame)
{
    {
        SCOPED_TRACE("CLAP");
        EditorSession clap;
        ASSERT_TRUE(clap.ready) << clap.failure;
        clap.process();  // the meters' first values
        auto hostSets = [](clap_id id, double value) {
            return [id, value](EditorSession& s) {
                kestro_test::ClapEventList events;
                events.paramValue(id, value);
                s.process(events);
            };
        };
        expectFramesOnlyForChanges<EditorSession>(clap, {
            {"a silent block", [](EditorSession& s) { s.process(); }, false},
            {"bypass off, as shown", hostSets(9, 0.0), false},
            {"mix 100, as shown", hostSets(7, 100.0), false},
            {"bypass on", hostSets(9, 1.0), true},
            {"bypass on again", hostSets(9, 1.0), false},
            {"attack 40", hostSets(1, 40.0), true},
            {"attack 40 again", hostSets(1, 40.0), false},
        });
    }
    {
        SCOPED_TRACE("VST3");
        Vst3EditorSession vst3;
        ASSERT_TRUE(vst3.ready) << vst3.failure;
        vst3.pump(30);
        auto hostSetsProgram = [](int program) {
            return [program](Vst3EditorSession& s) { EXPECT_TRUE(s.hostSets(2, program / 5.0)); };
        };
        expectFramesOnlyForChanges<Vst3EditorSession>(vst3, {
            {"program 1, already loaded", hostSetsProgram(0), false},
            {"program 2", hostSetsProgram(1), true},
            {"program 2 again", hostSetsProgram(1), false},
        });
    }
#ifdef KESTRO_LV2_UI_MODULE
    {
        SCOPED_TRACE("LV2");
        Lv2EditorSession lv2;
        ASSERT_TRUE(lv2.ready) << lv2.failure;
        auto portEvent = [](uint32_t port, float value) {
            return [port, value](Lv2EditorSession& s) { s.portEvent(port, value); };
        };
        constexpr uint32_t kInPeakPort = 14, kMixPort = 11, kEnabledPort = Lv2EditorSession::kEnabledPort;
        expectFramesOnlyForChanges<Lv2EditorSession>(lv2, {
            {"input meter at -90, as shown", portEvent(kInPeakPort, -90.0f), false},
            {"input meter at -12", portEvent(kInPeakPort, -12.0f), true},
            {"input meter at -12 again", portEvent(kInPeakPort, -12.0f), false},
            {"mix 100, as shown", portEvent(kMixPort, 100.0f), false},
            {"lv2:enabled 1, as shown", portEvent(kEnabledPort, 1.0f), false},
            {"lv2:enabled 0.5, still on", portEvent(kEnabledPort, 0.5f), false},
            {"lv2:enabled 0: bypassed", portEvent(kEnabledPort, 0.0f), true},
            {"lv2:enabled 0 again", portEvent(kEnabledPort, 0.0f), false},
        });
    }
#endif
}
