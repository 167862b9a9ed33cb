// Tarvane Kestro: the editor window.
//
// Draws the 960 x 640 logical canvas scaled to the window, and turns mouse
// input into parameter edits through the framework. The interaction rules
// live in EditorControls; the drawing pieces in editor/Draw*.cpp.

#pragma once

#include "DistrhoUI.hpp"
#include "editor/EditorControls.hpp"

START_NAMESPACE_DISTRHO

class TarvaneUI : public UI, private EditorHost
{
public:
    TarvaneUI();

protected:
    // values from the framework
    void parameterChanged(uint32_t index, float value) override;
    void programLoaded(uint32_t index) override;
    void uiIdle() override {}

    // drawing and input
    void onNanoDisplay() override;
    bool onMouse(const MouseEvent& event) override;
    bool onMotion(const MotionEvent& event) override;
    bool onScroll(const ScrollEvent& event) override;

private:
    // EditorHost: edits go to the framework
    void beginOrEndEdit(uint32_t index, bool started) override { editParameter(index, started); }
    void sendValue(uint32_t index, float value) override { setParameterValue(index, value); }
    void requestRepaint() override { repaint(); }

    float canvasX(double x) const noexcept;
    float canvasY(double y) const noexcept;

    void drawMark(float x, float y);
    void drawKnob(const KnobSpec& knob);
    void drawMeter(const MeterSpec& meter);

    EditorControls controls;
    const Color textColor;
    const Color mutedColor;
    const Color accentColor;

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TarvaneUI)
};

END_NAMESPACE_DISTRHO
