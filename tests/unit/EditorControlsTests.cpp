// The editor's mouse rules, without a window: what each action sends.

#include "editor/EditorControls.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace DISTRHO;

namespace {

// Records what the editor hands to the framework, as one line per call.
struct RecordingHost : EditorHost {
    std::vector<std::string> calls;
    int repaints = 0;

    void beginOrEndEdit(uint32_t index, bool started) override
    {
        calls.push_back((started ? "begin " : "end ") + std::to_string(index));
    }
    void sendValue(uint32_t index, float value) override
    {
        char text[64];
        std::snprintf(text, sizeof(text), "set %u %g", index, static_cast<double>(value));
        calls.push_back(text);
    }
    void requestRepaint() override { ++repaints; }

    void clear()
    {
        calls.clear();
        repaints = 0;
    }
};

using Calls = std::vector<std::string>;

}  // namespace

TEST(EditorControls, CoordinatesMapToTheCanvas)
{
    EXPECT_EQ(EditorControls::canvasX(390.0, 780.0), 480.0f);
    EXPECT_EQ(EditorControls::canvasY(260.0, 520.0), 320.0f);
    EXPECT_EQ(EditorControls::canvasX(1200.0, 1200.0), 960.0f);
    EXPECT_EQ(EditorControls::canvasY(100.0, 400.0), 160.0f);
}

TEST(EditorControls, HitAreas)
{
    struct Case { float x, y; int32_t knob; };
    const Case cases[] = {
        {250, 291, 1},             // attack centre
        {250, 291 - 86.9f, 1},     // inside radius + 12
        {250, 291 - 87.0f, -1},    // on the circle: outside (strict)
        {492, 235, 2}, {640, 235, 3}, {788, 235, 4},
        {492, 375, 5}, {640, 375, 6}, {788, 375, 7},
        {170, 507, 0}, {790, 507, 8},
        {566, 235, -1},            // between body and length
        {20, 20, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EditorControls::knobAt(c.x, c.y), c.knob) << c.x << ", " << c.y;
}

TEST(EditorControls, ProgramBoxStepsForwardAndSendsTenValues)
{
    RecordingHost host;
    EditorControls controls;
    for (auto point : {std::pair<float, float>{712, 150}, {100, 165}, {47, 133}})
    {
        controls.programIndex = 5;
        host.clear();
        ASSERT_TRUE(controls.press(host, kButtonLeft, point.first, point.second));
        EXPECT_EQ(controls.programIndex, 0u);
        ASSERT_EQ(host.calls.size(), 30u);
        EXPECT_EQ(host.calls[0], "begin 0");
        EXPECT_EQ(host.calls[1], "set 0 0");
        EXPECT_EQ(host.calls[2], "end 0");
        EXPECT_EQ(host.calls[13], "set 4 50");
        EXPECT_EQ(host.calls[22], "set 7 100");
        EXPECT_EQ(host.calls[29], "end 9");
        EXPECT_EQ(host.repaints, 10);
    }

    // from 0 to program 1, "02 - Kick definido"
    host.clear();
    controls.press(host, kButtonLeft, 300, 150);
    EXPECT_EQ(controls.programIndex, 1u);
    const float expected[10] = {0, 40, -10, 15, 55, 0, 12, 100, -1, 0};
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(controls.paramValues[i], expected[i]);

    // the gap between the two boxes hits nothing
    host.clear();
    EXPECT_FALSE(controls.press(host, kButtonLeft, 720, 150));
    EXPECT_TRUE(host.calls.empty());
}

TEST(EditorControls, SteppingWhileBypassedTurnsBypassOff)
{
    RecordingHost host;
    EditorControls controls;
    controls.paramValues[9] = 1.0f;
    controls.press(host, kButtonLeft, 300, 150);
    EXPECT_EQ(controls.paramValues[9], 0.0f);
    EXPECT_EQ(host.calls[28], "set 9 0");
}

TEST(EditorControls, BypassTogglesWithOneGesture)
{
    RecordingHost host;
    EditorControls controls;
    controls.paramValues[9] = 0.5f;  // exactly half counts as off
    ASSERT_TRUE(controls.press(host, kButtonLeft, 800, 140));
    EXPECT_EQ(host.calls, (Calls{"begin 9", "set 9 1", "end 9"}));
    host.clear();
    controls.press(host, kButtonLeft, 911, 165);
    EXPECT_EQ(host.calls, (Calls{"begin 9", "set 9 0", "end 9"}));
    EXPECT_EQ(host.repaints, 1);

    // middle and right presses on the boxes do nothing
    host.clear();
    EXPECT_FALSE(controls.press(host, kButtonMiddle, 800, 140));
    EXPECT_FALSE(controls.press(host, kButtonMiddle, 300, 150));
    EXPECT_FALSE(controls.press(host, kButtonRight, 800, 140));
    EXPECT_TRUE(host.calls.empty());
}

TEST(EditorControls, DragFollowsTheVerticalDistanceFromThePress)
{
    RecordingHost host;
    EditorControls controls;
    ASSERT_TRUE(controls.press(host, kButtonLeft, 250, 291));
    EXPECT_EQ(host.calls, (Calls{"begin 1"}));
    EXPECT_EQ(host.repaints, 0);

    struct Step { float x, y; float value; };
    const Step steps[] = {
        {250, 201, 100.0f},    // 90 up: the top of the range
        {250, 381, -100.0f},   // 90 down
        {250, 111, 100.0f},    // 180 up still holds at the maximum
        {900, 246, 50.0f},     // horizontal movement and leaving the knob are ignored
        {250, 291, 0.0f},      // back at the press height: the starting value
    };
    for (const Step& s : steps)
    {
        host.clear();
        EXPECT_TRUE(controls.motion(host, s.x, s.y));
        EXPECT_FLOAT_EQ(controls.paramValues[1], s.value);
        ASSERT_EQ(host.calls.size(), 1u);
        EXPECT_EQ(host.repaints, 1);
    }

    // a value from the host shows until the next motion overwrites it
    controls.parameterChanged(host, 1, 33.0f);
    EXPECT_EQ(controls.paramValues[1], 33.0f);
    controls.motion(host, 250, 273);
    EXPECT_FLOAT_EQ(controls.paramValues[1], 20.0f);

    host.clear();
    EXPECT_TRUE(controls.release(host));  // any release ends the drag
    EXPECT_EQ(host.calls, (Calls{"end 1"}));
    EXPECT_EQ(host.repaints, 0);
    EXPECT_FALSE(controls.release(host));  // nothing to end
}

TEST(EditorControls, MiddlePressResetsToTheDefault)
{
    struct Case { float x, y; std::string sent; };
    const Case cases[] = {
        {788, 235, "set 4 50"},
        {788, 375, "set 7 100"},
        {790, 507, "set 8 0"},
    };
    for (const Case& c : cases)
    {
        RecordingHost host;
        EditorControls controls;
        controls.paramValues[4] = 10.0f;
        controls.paramValues[7] = 3.0f;
        controls.paramValues[8] = -5.0f;
        ASSERT_TRUE(controls.press(host, kButtonMiddle, c.x, c.y));
        ASSERT_EQ(host.calls.size(), 3u);
        EXPECT_EQ(host.calls[1], c.sent);
        EXPECT_EQ(host.repaints, 1);
        EXPECT_EQ(controls.dragIndex, -1);
    }
}

TEST(EditorControls, WheelStepsOnePercentOfTheRange)
{
    RecordingHost host;
    EditorControls controls;
    ASSERT_TRUE(controls.scroll(host, 170, 507, 1.0f));  // input, -18..18
    EXPECT_FLOAT_EQ(controls.paramValues[0], 0.36f);
    EXPECT_EQ(host.calls.front(), "begin 0");
    EXPECT_EQ(host.calls.back(), "end 0");

    ASSERT_TRUE(controls.scroll(host, 640, 235, -1.0f));  // length at 0 stays 0
    EXPECT_EQ(controls.paramValues[3], 0.0f);
    ASSERT_TRUE(controls.scroll(host, 250, 291, 2.0f));  // attack: 2 per notch
    EXPECT_FLOAT_EQ(controls.paramValues[1], 4.0f);

    host.clear();
    EXPECT_FALSE(controls.scroll(host, 300, 150, 1.0f));  // not over a knob
    EXPECT_TRUE(host.calls.empty());
}

TEST(EditorControls, RightPressesAndEmptySpotsAreNotHandled)
{
    RecordingHost host;
    EditorControls controls;
    EXPECT_FALSE(controls.press(host, kButtonRight, 250, 291));
    EXPECT_FALSE(controls.press(host, kButtonLeft, 20, 20));
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(controls.dragIndex, -1);
}

TEST(EditorControls, HoverRepaintsOnlyWhenTheKnobChanges)
{
    RecordingHost host;
    EditorControls controls;
    std::vector<int32_t> seen;
    for (float x = 492; x <= 640; x += 4)
    {
        EXPECT_FALSE(controls.motion(host, x, 235));
        if (seen.empty() || seen.back() != controls.hoverIndex)
            seen.push_back(controls.hoverIndex);
    }
    EXPECT_EQ(seen, (std::vector<int32_t>{2, -1, 3}));
    EXPECT_EQ(host.repaints, 3);
    EXPECT_TRUE(host.calls.empty());
}

TEST(EditorControls, ValuesFromTheFramework)
{
    RecordingHost host;
    EditorControls controls;
    controls.parameterChanged(host, 10, -12.5f);  // meters arrive like any value
    EXPECT_EQ(controls.paramValues[10], -12.5f);
    controls.parameterChanged(host, 4, 250.0f);  // shown unclamped
    EXPECT_EQ(controls.paramValues[4], 250.0f);
    EXPECT_EQ(host.repaints, 2);

    controls.parameterChanged(host, 14, 1.0f);
    controls.parameterChanged(host, 2, std::numeric_limits<float>::quiet_NaN());
    controls.programLoaded(host, 6);
    EXPECT_EQ(host.repaints, 2);
    EXPECT_EQ(controls.paramValues[2], 0.0f);

    controls.programLoaded(host, 4);
    EXPECT_EQ(controls.programIndex, 4u);
    EXPECT_EQ(controls.paramValues[6], 25.0f);
    EXPECT_EQ(controls.paramValues[8], -2.0f);
    EXPECT_EQ(controls.paramValues[4], 35.0f);
    EXPECT_EQ(host.repaints, 3);
    EXPECT_TRUE(host.calls.empty());  // nothing goes back to the host
}

// Hosts resend values that have not changed (an LV2 host sends every output
// port at its update rate): only a value that differs, bit for bit, from the
// one shown asks for a repaint. The cases run in order on one editor.
TEST(EditorControls, OnlyValuesThatChangeWhatIsShownRepaint)
{
    struct Case { const char* what; uint32_t index; float value; bool repaints; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"input meter at its default again", 10, -90.0f, false},
        {"input meter rises", 10, -12.5f, true},
        {"input meter unchanged", 10, -12.5f, false},
        {"input meter one step lower", 10, std::nextafter(-12.5f, -100.0f), true},
        {"bypass off as shown", 9, 0.0f, false},
        {"bypass on", 9, 1.0f, true},
        {"bypass on again", 9, 1.0f, false},
        {"mix at its default", 7, 100.0f, false},
        {"output +0 as shown", 8, 0.0f, false},
        {"output -0: its text turns to -0.0", 8, -0.0f, true},
        {"output -0 again", 8, -0.0f, false},
        {"not a number: the last good value stays", 8, nan, false},
        {"dynamic change meter at 0 as shown", 13, 0.0f, false},
        {"dynamic change meter moves", 13, 3.0f, true},
    };
    RecordingHost host;
    EditorControls controls;
    for (const Case& c : cases)
    {
        host.clear();
        controls.parameterChanged(host, c.index, c.value);
        EXPECT_EQ(host.repaints, c.repaints ? 1 : 0) << c.what;
        if (!std::isnan(c.value))
            EXPECT_EQ(std::signbit(controls.paramValues[c.index]), std::signbit(c.value)) << c.what;
    }
    EXPECT_TRUE(host.calls.empty());
}

// A program load repaints only when the program name or one of the values it
// sets differs from what is shown.
TEST(EditorControls, OnlyProgramLoadsThatChangeWhatIsShownRepaint)
{
    struct Case { const char* what; uint32_t program; float attackFromHost; bool repaints; };
    const float none = std::numeric_limits<float>::quiet_NaN();  // no host value before the load
    const Case cases[] = {
        {"program 1 over the defaults, its own values", 0, none, false},
        {"program 2", 1, none, true},
        {"program 2 again", 1, none, false},
        {"program 2 after the host moved attack", 1, 33.0f, true},
        {"program 2 after attack came back to its value", 1, 40.0f, false},
        {"program 7 does not exist", 6, none, false},
        {"back to program 1", 0, none, true},
    };
    RecordingHost host;
    EditorControls controls;
    for (const Case& c : cases)
    {
        if (!std::isnan(c.attackFromHost))
            controls.parameterChanged(host, kParamAttack, c.attackFromHost);
        host.clear();
        controls.programLoaded(host, c.program);
        EXPECT_EQ(host.repaints, c.repaints ? 1 : 0) << c.what;
        if (c.program < kProgramCount)
        {
            EXPECT_EQ(controls.programIndex, c.program) << c.what;
            for (uint32_t i = 0; i < kInputParameterCount; ++i)
                EXPECT_EQ(controls.paramValues[i], kProgramValues[c.program][i]) << c.what << ", parameter " << i;
        }
    }
}

TEST(EditorControls, HelpTextFollowsTheHoveredKnob)
{
    EXPECT_STREQ(helpText(-1), helpText(0));
    EXPECT_STREQ(helpText(1), "GOLPE: realza o suaviza el comienzo de cada golpe. Cero conserva el ataque.");
    EXPECT_STREQ(helpText(8), "SALIDA: volumen del efecto. Proteccion de picos de muestra; no es true-peak.");
    EXPECT_STREQ(helpText(0),
                 "Inserta en kick, snare, 808 o percusion. No necesita sidechain. Compara a volumen similar.");
}

// The layout tables against the parameter table: every editable parameter but
// the bypass switch (the box) has one knob, every meter value one meter, and a
// level meter shows a peak level (dBFS, down to -90) while a reduction meter
// shows an amount in dB that starts at 0.
TEST(EditorLayout, EachParameterHasOneControlOfItsKind)
{
    for (uint32_t index = 0; index < kParameterCount; ++index)
    {
        const ParameterSpec& row = kParameterSpecs[index];
        int knobs = 0, meters = 0;
        for (const KnobSpec& knob : kKnobSpecs)
            knobs += knob.param == static_cast<int32_t>(index);
        for (const MeterSpec& meter : kMeterSpecs)
        {
            if (meter.param != index)
                continue;
            ++meters;
            if (meter.kind == MeterKind::Level)
                EXPECT_EQ(row.minimum, -90.0f) << row.symbol << " on a level meter";
            else
                EXPECT_EQ(row.minimum, 0.0f) << row.symbol << " on a reduction meter";
        }
        const bool knobbed = index < kInputParameterCount && index != kParamBypass;
        EXPECT_EQ(knobs, knobbed ? 1 : 0) << row.symbol;
        EXPECT_EQ(meters, index < kInputParameterCount ? 0 : 1) << row.symbol;
    }
}
