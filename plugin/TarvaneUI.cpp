// Tarvane Kestro: the editor window.

#include "TarvaneUI.hpp"

#include "editor/Palette.hpp"

// Mouse events are mapped from window pixels to canvas units and handed to controls, which also
// holds the values the window shows. The window passes itself along as the EditorHost, so edits
// and repaint requests come back through its overrides. Values from the framework take the same
// route but are only stored and shown, not sent back. onNanoDisplay() redraws everything from
// controls, scaled by the same window size that the mouse mapping uses.
START_NAMESPACE_DISTRHO

namespace {
// Must match the name under which loadSharedResources() registers the framework's built-in DejaVu
// Sans.
constexpr const char* kFontName = "__dpf_dejavusans_ttf__";
}

TarvaneUI::TarvaneUI()
    : UI(kEditorWidth, kEditorHeight, false),
      controls(),
      textColor(Palette::text()),
      mutedColor(Palette::muted()),
      accentColor(Palette::accent())
{
    // Loads the font that onNanoDisplay() selects by name, so it has to come before the first
    // drawing.
    loadSharedResources();

    const double scale = getScaleFactor();
    // The minimum is already multiplied by the scale factor, so the framework's own scaling stays
    // off (second flag). The first flag keeps the aspect ratio, so the horizontal and vertical
    // scales in onNanoDisplay() stay alike.
    setGeometryConstraints(static_cast<uint>(kEditorMinWidth * scale),
                           static_cast<uint>(kEditorMinHeight * scale),
                           true, false, false);
}

// --------------------------------------------------------------------------------------------------------------------
// Values from the framework

void TarvaneUI::parameterChanged(uint32_t index, float value)
{
    controls.parameterChanged(*this, index, value);
}

void TarvaneUI::programLoaded(uint32_t index)
{
    controls.programLoaded(*this, index);
}

// --------------------------------------------------------------------------------------------------------------------
// Input

float TarvaneUI::canvasX(double x) const noexcept
{
    // Uses the current width, so hit areas follow a resize: in a window 1920 wide, x = 960 becomes
    // 480 on the 960-unit canvas.
    return EditorControls::canvasX(x, getWidth());
}

float TarvaneUI::canvasY(double y) const noexcept
{
    return EditorControls::canvasY(y, getHeight());
}

bool TarvaneUI::onMouse(const MouseEvent& event)
{
    // Letting go of any button ends a drag, wherever the pointer is; with no drag running, the
    // event is reported as unhandled.
    if (!event.press)
        return controls.release(*this);
    return controls.press(*this, event.button, canvasX(event.pos.getX()), canvasY(event.pos.getY()));
}

bool TarvaneUI::onMotion(const MotionEvent& event)
{
    return controls.motion(*this, canvasX(event.pos.getX()), canvasY(event.pos.getY()));
}

bool TarvaneUI::onScroll(const ScrollEvent& event)
{
    // Only the vertical wheel movement counts.
    return controls.scroll(*this, canvasX(event.pos.getX()), canvasY(event.pos.getY()),
                           static_cast<float>(event.delta.getY()));
}

// --------------------------------------------------------------------------------------------------------------------
// Drawing

void TarvaneUI::onNanoDisplay()
{
    // The same 0.5 threshold as EditorControls::toggleBypass(), so the picture and the next click
    // agree on the state.
    const bool bypassed = controls.paramValues[kParamBypass] > 0.5f;

    save();
    // From here on coordinates are canvas units: a 1440 x 960 window gives a scale of 1.5 both
    // ways. The save() before it and the restore() at the end confine the scale to this method.
    scale(static_cast<float>(getWidth()) / kCanvasWidth, static_cast<float>(getHeight()) / kCanvasHeight);
    // Set once for all text below; the labels, knobs and meters change only size, alignment and
    // colour.
    fontFace(kFontName);

    // Each helper begins a new path; without that, fill() or stroke() would paint the earlier
    // shapes again.
    auto fillRoundedRect = [this](float x, float y, float w, float h, float r, const Color& color) {
        beginPath();
        roundedRect(x, y, w, h, r);
        fillColor(color);
        fill();
    };
    auto rule = [this](float x0, float y0, float x1, float y1, const Color& color) {
        beginPath();
        moveTo(x0, y0);
        lineTo(x1, y1);
        strokeColor(color);
        strokeWidth(1.0f);
        stroke();
    };
    // ALIGN_MIDDLE makes y the vertical centre of the text, so callers add only the horizontal
    // alignment.
    auto label = [this](float x, float y, const char* words, float size, int align, const Color& color) {
        fontSize(size);
        textAlign(align | ALIGN_MIDDLE);
        fillColor(color);
        text(x, y, words, nullptr);
    };

    // background, panel and header
    fillRoundedRect(0.0f, 0.0f, kCanvasWidth, kCanvasHeight, 0.0f, Palette::background());
    // Leaves an 18-unit margin all round: 18 + 924 = 942 of 960, and 18 + 604 = 622 of 640.
    fillRoundedRect(18.0f, 18.0f, 924.0f, 604.0f, 18.0f, Palette::panel());
    drawMark(53.0f, 34.0f);
    label(112.0f, 57.0f, "Tarvane", 28.0f, ALIGN_LEFT, textColor);
    label(113.0f, 83.0f, "DRUM / TRANSIENT PROCESSOR", 9.0f, ALIGN_LEFT, mutedColor);
    label(910.0f, 50.0f, "KESTRO", 17.0f, ALIGN_RIGHT, textColor);
    label(910.0f, 75.0f, KESTRO_VERSION " / BETA", 10.0f, ALIGN_RIGHT, mutedColor);
    rule(45.0f, 113.0f, 915.0f, 113.0f, Palette::rule());

    // program box and bypass switch
    fillRoundedRect(kProgramBox.x, kProgramBox.y, kProgramBox.width, kProgramBox.height, 6.0f, Palette::programBox());
    label(62.0f, 149.0f, kProgramNames[controls.programIndex % kProgramCount], 12.0f, ALIGN_LEFT, textColor);
    label(691.0f, 149.0f, ">", 17.0f, ALIGN_CENTER, accentColor);
    fillRoundedRect(kBypassBox.x, kBypassBox.y, kBypassBox.width, kBypassBox.height, 6.0f,
                    bypassed ? Palette::bypassOn() : Palette::bypassActive());
    label(823.0f, 149.0f, bypassed ? "BYPASS / ORIGINAL" : "ACTIVO", 11.0f, ALIGN_CENTER,
          bypassed ? textColor : accentColor);

    // knobs
    fillRoundedRect(48.0f, 187.0f, 365.0f, 259.0f, 14.0f, Palette::bigKnobPanel());
    label(250.0f, 204.0f, "DALE FORMA AL GOLPE.", 11.0f, ALIGN_CENTER, mutedColor);
    // knobAt() walks this same table, which keeps the drawn knobs and their hit circles together.
    for (const KnobSpec& knob : kKnobSpecs)
        drawKnob(knob);
    label(250.0f, 412.0f, "Ataque / cuerpo / duracion", 11.0f, ALIGN_CENTER, mutedColor);
    rule(448.0f, 308.0f, 900.0f, 308.0f, Palette::knobRowRule());

    // meters
    rule(48.0f, 458.0f, 912.0f, 458.0f, Palette::rule());
    for (const MeterSpec& meter : kMeterSpecs)
        drawMeter(meter);
    rule(48.0f, 580.0f, 912.0f, 580.0f, Palette::rule());

    // help line
    label(48.0f, 603.0f, helpText(controls.hoverIndex), 10.0f, ALIGN_LEFT, mutedColor);

    restore();
}

// --------------------------------------------------------------------------------------------------------------------

UI* createUI()
{
    // The framework owns the returned window and deletes it.
    return new TarvaneUI();
}

END_NAMESPACE_DISTRHO
