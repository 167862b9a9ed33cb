// Tarvane Kestro: the editor.
//
// Draws on a fixed 960 x 640 logical canvas scaled to the window.

#include "DistrhoUI.hpp"
#include "ParameterTables.hpp"

START_NAMESPACE_DISTRHO

namespace {
constexpr float kCanvasWidth = 960.0f;
constexpr float kCanvasHeight = 640.0f;
}

class TarvaneUI : public UI
{
public:
    TarvaneUI()
        : UI(780, 520, false)
    {
        for (uint32_t i = 0; i < kParameterCount; ++i)
            paramValues[i] = kParameterSpecs[i].defaultValue;

        loadSharedResources();

        const double scale = getScaleFactor();
        setGeometryConstraints(static_cast<uint>(600 * scale), static_cast<uint>(400 * scale), true, false, false);
    }

protected:
    void parameterChanged(uint32_t index, float value) override
    {
        if (index >= kParameterCount)
            return;
        paramValues[index] = value;
        repaint();
    }

    void programLoaded(uint32_t index) override
    {
        if (index < kProgramCount)
            programIndex = index;
        repaint();
    }

    void onNanoDisplay() override
    {
        save();
        scale(static_cast<float>(getWidth()) / kCanvasWidth, static_cast<float>(getHeight()) / kCanvasHeight);

        beginPath();
        rect(0.0f, 0.0f, kCanvasWidth, kCanvasHeight);
        fillColor(Color(12, 15, 19));
        fill();

        restore();
    }

private:
    float paramValues[kParameterCount];
    uint32_t programIndex = 0;

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TarvaneUI)
};

UI* createUI()
{
    return new TarvaneUI();
}

END_NAMESPACE_DISTRHO
