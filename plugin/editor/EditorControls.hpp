// Tarvane Kestro editor: what the mouse does.
//
// The interaction rules (coordinate mapping, hit areas, drag, wheel, reset,
// program step, bypass toggle) and the values the editor shows, kept apart
// from the window so they can be exercised without one. The editor window
// forwards its mouse events here and implements EditorHost by handing edits
// to the framework.

#pragma once

#include "EditorLayout.hpp"
#include "ParameterTables.hpp"

namespace DISTRHO {

// Where edits go: the framework's editParameter, setParameterValue and repaint.
class EditorHost {
public:
    virtual void beginOrEndEdit(uint32_t index, bool started) = 0;
    virtual void sendValue(uint32_t index, float value) = 0;
    virtual void requestRepaint() = 0;

protected:
    ~EditorHost() = default;
};

// Mouse buttons as the framework numbers them.
enum EditorButton : unsigned {
    kButtonLeft = 1,
    kButtonRight = 2,
    kButtonMiddle = 3,
};

struct EditorControls {
    float paramValues[kParameterCount];
    int32_t dragIndex = -1;
    int32_t hoverIndex = -1;
    float dragStartY = 0.0f;
    float dragStartValue = 0.0f;
    uint32_t programIndex = 0;

    EditorControls() noexcept;

    // Window pixels to logical canvas units.
    static float canvasX(double x, double windowWidth) noexcept;
    static float canvasY(double y, double windowHeight) noexcept;

    // The param of the first knob (in table order) whose hit circle holds the point, or -1.
    static int32_t knobAt(float x, float y) noexcept;

    // Events, already mapped to canvas units. Each returns whether it was handled.
    bool press(EditorHost& host, unsigned button, float x, float y);
    bool release(EditorHost& host);
    bool motion(EditorHost& host, float x, float y);
    bool scroll(EditorHost& host, float x, float y, float deltaY);

    // Values arriving from the framework. They ask for a repaint only when
    // they change what the window shows.
    void parameterChanged(EditorHost& host, uint32_t index, float value);
    void programLoaded(EditorHost& host, uint32_t index);

private:
    void stepProgram(EditorHost& host);
    void toggleBypass(EditorHost& host);
    void sendEdit(EditorHost& host, uint32_t index, float value);
};

}  // namespace DISTRHO
