// Tarvane Kestro editor: what the mouse does.

#include "EditorControls.hpp"

#include "SameBits.hpp"

#include <cmath>

namespace DISTRHO {

namespace {

inline float clampToParameter(uint32_t index, float value) noexcept
{
    return clampToRange(kParameterSpecs[index], value);
}

inline float rangeOf(uint32_t index) noexcept
{
    return kParameterSpecs[index].maximum - kParameterSpecs[index].minimum;
}

}  // namespace

EditorControls::EditorControls() noexcept
{
    for (uint32_t i = 0; i < kParameterCount; ++i)
        paramValues[i] = kParameterSpecs[i].defaultValue;
}

float EditorControls::canvasX(double x, double windowWidth) noexcept
{
    return static_cast<float>(x) * kCanvasWidth / static_cast<float>(windowWidth);
}

float EditorControls::canvasY(double y, double windowHeight) noexcept
{
    return static_cast<float>(y) * kCanvasHeight / static_cast<float>(windowHeight);
}

int32_t EditorControls::knobAt(float x, float y) noexcept
{
    for (const KnobSpec& knob : kKnobSpecs)
    {
        const float dx = x - knob.x;
        const float dy = y - knob.y;
        const float reach = knob.radius + kKnobHitMargin;
        if (dx * dx + dy * dy < reach * reach)
            return knob.param;
    }
    return -1;
}

void EditorControls::sendEdit(EditorHost& host, uint32_t index, float value)
{
    host.beginOrEndEdit(index, true);
    paramValues[index] = clampToParameter(index, value);
    host.sendValue(index, paramValues[index]);
    host.requestRepaint();
    host.beginOrEndEdit(index, false);
}

bool EditorControls::press(EditorHost& host, unsigned button, float x, float y)
{
    if (button == kButtonLeft && y >= kProgramBox.y && y <= kProgramBox.y + kProgramBox.height)
    {
        if (kProgramBox.contains(x, y))
        {
            stepProgram(host);
            return true;
        }
        if (kBypassBox.contains(x, y))
        {
            toggleBypass(host);
            return true;
        }
    }

    const int32_t knob = knobAt(x, y);
    if (knob < 0)
        return false;
    const uint32_t index = static_cast<uint32_t>(knob);

    if (button == kButtonLeft)
    {
        dragIndex = knob;
        dragStartY = y;
        dragStartValue = paramValues[index];
        host.beginOrEndEdit(index, true);
        return true;
    }
    if (button == kButtonMiddle)
    {
        sendEdit(host, index, kParameterSpecs[index].defaultValue);
        return true;
    }
    return false;
}

bool EditorControls::release(EditorHost& host)
{
    if (dragIndex < 0)
        return false;
    host.beginOrEndEdit(static_cast<uint32_t>(dragIndex), false);
    dragIndex = -1;
    return true;
}

bool EditorControls::motion(EditorHost& host, float x, float y)
{
    if (dragIndex >= 0)
    {
        const uint32_t index = static_cast<uint32_t>(dragIndex);
        const float value = dragStartValue + rangeOf(index) * (dragStartY - y) / kDragRange;
        paramValues[index] = clampToParameter(index, value);
        host.sendValue(index, paramValues[index]);
        host.requestRepaint();
        return true;
    }

    const int32_t hover = knobAt(x, y);
    if (hover != hoverIndex)
    {
        hoverIndex = hover;
        host.requestRepaint();
    }
    return false;
}

bool EditorControls::scroll(EditorHost& host, float x, float y, float deltaY)
{
    const int32_t knob = knobAt(x, y);
    if (knob < 0)
        return false;
    const uint32_t index = static_cast<uint32_t>(knob);
    sendEdit(host, index, paramValues[index] + rangeOf(index) * deltaY * kWheelStep);
    return true;
}

void EditorControls::stepProgram(EditorHost& host)
{
    programIndex = (programIndex + 1) % kProgramCount;
    for (uint32_t i = 0; i < kInputParameterCount; ++i)
        sendEdit(host, i, kProgramValues[programIndex][i]);
}

void EditorControls::toggleBypass(EditorHost& host)
{
    sendEdit(host, kParamBypass, paramValues[kParamBypass] <= 0.5f ? 1.0f : 0.0f);
}

void EditorControls::parameterChanged(EditorHost& host, uint32_t index, float value)
{
    // A value that is not a number would reach the drawing and, through the
    // next drag or wheel step, the host: keep the last good one.
    if (index >= kParameterCount || !std::isfinite(value))
        return;
    // Hosts hand the editor values that have not changed, some of them all
    // the time (an LV2 host sends every output port, the meters, at its
    // update rate): those leave the window as it is. A full repaint is the
    // most expensive thing the editor does.
    if (sameBits(paramValues[index], value))
        return;
    paramValues[index] = value;
    host.requestRepaint();
}

void EditorControls::programLoaded(EditorHost& host, uint32_t index)
{
    if (index >= kProgramCount)
        return;
    // the program shown again with its own values changes nothing on screen
    bool changed = index != programIndex;
    programIndex = index;
    for (uint32_t i = 0; i < kInputParameterCount; ++i)
    {
        if (sameBits(paramValues[i], kProgramValues[index][i]))
            continue;
        paramValues[i] = kProgramValues[index][i];
        changed = true;
    }
    if (changed)
        host.requestRepaint();
}

}  // namespace DISTRHO
