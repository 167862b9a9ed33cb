// The editor in a real X server: a small CLAP host opens the built module's
// editor through its GUI extension, looks at the pixels, and drives it with
// synthetic pointer events (XTest), and counts the frames it draws through the
// X server's damage reports; small VST3 and LV2 hosts open the VST3
// module's editor view and the LV2 bundle's UI the same way where the formats
// must behave alike. The hosts are in tests/support/EditorHostSessions. Run
// under Xvfb by the test suite.

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it

#include "EditorHostSessions.hpp"
#include "FrameWatch.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace kestro_test;

namespace {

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
        const int x = canvasX(p.x, width);
        const int y = canvasY(p.y, height);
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
