// The hosts of the editor tests: each session opens one built module's
// editor embedded in a top-level X window, as a host on Linux does, and gives
// the tests its pixels, synthetic pointer events (XTest) and the host's side
// of the conversation. A CLAP host through the GUI and timer-support
// extensions, a VST3 host through the edit controller's view, and an LV2
// host through the UI binary's descriptor.
//
// Compiled into the editor tests (tests/editor), which name the built modules
// in KESTRO_CLAP_MODULE, KESTRO_VST3_MODULE and, where the LV2 UI is built,
// KESTRO_LV2_UI_MODULE. Include GoogleTest before this header: Xlib's macros
// clash with it.

#pragma once

#include "../host/ClapHost.hpp"
#include "../host/ModuleLoader.hpp"
#include "../host/Vst3Host.hpp"

#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/gui.h"
#include "clap/ext/params.h"
#include "clap/ext/timer-support.h"
#include "clap/plugin-factory.h"
#include "editor/EditorLayout.hpp"

#ifdef KESTRO_LV2_UI_MODULE
# include <lv2/atom/atom.h>
# include <lv2/options/options.h>
# include <lv2/parameters/parameters.h>
# include <lv2/ui/ui.h>
# include <lv2/urid/urid.h>
#endif

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kestro_test {

// ---------------------------------------------------------------------------------------------------------------------
// X helpers shared by the formats.

struct Rgb { int r, g, b; };

// A point of the editor's logical canvas in the pixels of a window `size`
// pixels wide (canvasX) or high (canvasY).
inline int canvasX(float x, uint32_t size)
{
    return static_cast<int>(std::lround(x * size / DISTRHO::kCanvasWidth));
}
inline int canvasY(float y, uint32_t size)
{
    return static_cast<int>(std::lround(y * size / DISTRHO::kCanvasHeight));
}

// A connection to the X server, retried for a while; null if there is none.
Display* openDisplay();

// A pixel of a window, or (-1, -1, -1) when it cannot be read.
Rgb windowPixel(Display* display, Window window, int x, int y);

// The size of the editor's own window, the first child of the host's window.
std::pair<unsigned, unsigned> editorWindowSize(Display* display, Window parent);

// The editor's own window: the first child of the host's window, or 0.
Window editorWindow(Display* display, Window parent);

// A screenshot of a window into `file` (ImageMagick's import); a failure
// fails the test.
void saveScreenshot(Window window, const std::string& file);

// The host's connection to the X server and its own top-level window, which
// an editor is embedded in; both go after the session has closed the editor.
struct HostWindow {
    Display* display = openDisplay();
    Window parent = 0;

    HostWindow() = default;
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;
    ~HostWindow();

    void createParent(unsigned width, unsigned height);
};

// ---------------------------------------------------------------------------------------------------------------------
// The CLAP host side: GUI and timer-support extensions, and event lists.

struct EditorHost {
    clap_host_t host{};
    clap_host_gui_t gui{};
    clap_host_timer_support_t timers{};
    clap_host_params_t params{};
    std::vector<clap_id> timerIds;
    std::vector<std::pair<uint32_t, uint32_t>> resizeRequests;
    int flushRequests = 0;

    EditorHost();
    EditorHost(const EditorHost&) = delete;
    EditorHost& operator=(const EditorHost&) = delete;
};

// What the plug-in sent for the input parameters, as lines: "begin 9",
// "value 9 1", "end 9" (meter events are left out).
std::vector<std::string> describeEdits(const ClapEventList& sent);

// ---------------------------------------------------------------------------------------------------------------------
// One CLAP plug-in instance with its editor embedded in a top-level X window.

class EditorSession : public HostWindow {
public:
    // The editor shown, then `idlesAfterShow` turns of the host's main loop.
    explicit EditorSession(double scale = 0.0, int idlesAfterShow = 30);
    ~EditorSession();

    // Runs the host's timers for a while, as a host's main loop does.
    void pump(int ticks);

    // One audio block at a constant level (silence by default) with the given input events;
    // returns the edits the plug-in sent.
    std::vector<std::string> process(const ClapEventList& events = ClapEventList(), float level = 0.0f);

    double value(clap_id id) const
    {
        double v = 0.0;
        params->get_value(plugin, id, &v);
        return v;
    }

    // Window pixels of a logical canvas point.
    int px(float logicalX) const;
    int py(float logicalY) const;

    uint32_t currentWidth() const;
    uint32_t currentHeight() const;

    using Rgb = kestro_test::Rgb;

    Rgb pixel(int x, int y) { return windowPixel(display, parent, x, y); }

    Rgb canvasPixel(float x, float y) { return pixel(px(x), py(y)); }

    void screenshot(const std::string& file) { saveScreenshot(parent, file); }

    // The host resizes the editor, as after the user dragged its window: the
    // plug-in told first, the host's own window following at once.
    bool hostResize(uint32_t w, uint32_t h);

    // Pointer events at a logical canvas point (the parent window sits at the screen origin).
    void moveTo(float x, float y);
    void click(unsigned button, float x, float y);
    void press(unsigned button);
    void release(unsigned button);

    EditorHost host;
    std::unique_ptr<Module> module;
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
    Vst3EditorSession();
    ~Vst3EditorSession();

    // Turns of the host's main loop: the run loop's timers.
    void pump(int ticks);

    // The host resizes the view, as after the user dragged its window: the
    // size checked, the view told, the host's own window following at once.
    bool hostResize(uint32_t w, uint32_t h);

    void screenshot(const std::string& file) { saveScreenshot(parent, file); }

    // The host sets a parameter through the edit controller (2 is the program).
    bool hostSets(v3_param_id id, double normalised)
    {
        return instance.ctrl()->set_parameter_normalised(instance.controller, id, normalised) == V3_OK;
    }

    bool ready = false;
    std::string failure = "module or plug-in did not load";

private:
    using FrameSlot = vst3_detail::Slot<v3_plugin_frame_cpp, Vst3EditorSession>;

    static v3_result V3_API frameQueryInterface(void* self, const v3_tuid iid, void** obj);
    // the frame belongs to the session; references are not counted
    static uint32_t V3_API frameRef(void*) { return 1; }
    static uint32_t V3_API frameUnref(void*) { return 1; }
    // a resize asked by the editor itself: the host follows it
    static v3_result V3_API frameResizeView(void* self, v3_plugin_view** view, v3_view_rect* rect);

    Vst3Module module{KESTRO_VST3_MODULE};
    Vst3Instance instance{module};
    v3_plugin_view** view = nullptr;
    v3_plugin_frame_cpp frameTable{};
    FrameSlot frameSlot{&frameTable, this};
};

#ifdef KESTRO_LV2_UI_MODULE
// ---------------------------------------------------------------------------------------------------------------------
// The LV2 UI.

// The UI module is built with the framework's copy of the LV2 headers, which
// tags the descriptor's struct differently from the system's headers used
// here: the same layout, but clang's function-type check (UBSan) counts it as
// another type. The call itself is what every LV2 host makes.
using Lv2UiDescriptorFunction = const LV2UI_Descriptor* (*)(uint32_t);
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
inline const LV2UI_Descriptor* lv2UiDescriptor(Lv2UiDescriptorFunction descriptorOf, uint32_t index)
{
    return descriptorOf(index);
}

// For the same reason, calls into the UI through its descriptor are no
// function-type mismatch, whatever UBSan's function check says.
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

    KESTRO_LV2_INTERFACE_CALL Lv2EditorSession();
    KESTRO_LV2_INTERFACE_CALL ~Lv2EditorSession();

    // Turns of the host's main loop: the UI's idle call.
    KESTRO_LV2_INTERFACE_CALL void pump(int ticks);

    // A value the host hands the UI for one of the plug-in's ports.
    KESTRO_LV2_INTERFACE_CALL void portEvent(uint32_t port, float value)
    {
        descriptor->port_event(handle, port, sizeof(float), 0, &value);
    }

    // The host resizes the UI's window and its own, as after the user dragged it.
    bool hostResize(uint32_t w, uint32_t h);

    void screenshot(const std::string& file) { saveScreenshot(parent, file); }

    // Pointer events at a logical canvas point (the parent window sits at the screen origin).
    void click(unsigned button, float x, float y);

    Rgb canvasPixel(float x, float y);

    std::vector<std::string> sent;  // "begin 13", "value 13 0", "end 13"
    bool ready = false;
    std::string failure = "module or UI did not load";

private:
    static void writePort(LV2UI_Controller controller, uint32_t port, uint32_t size, uint32_t protocol,
                          const void* buffer);

    Module module{KESTRO_LV2_UI_MODULE};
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

}  // namespace kestro_test
