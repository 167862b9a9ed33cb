// Tarvane Kestro editor: the colour palette.

#pragma once

#include "Color.hpp"

namespace DISTRHO {

using Color = DGL_NAMESPACE::Color;

// Gives the editor one set of fixed colours, each built by its own static function and returned by
// value. The struct holds no data, so there is no instance to make and no initialisation order to
// keep. Each call passes red, green and blue as integers from 0 to 255 and no alpha, so the Color
// constructor's default alpha applies. Changing a number here changes that colour wherever its
// function is called.
struct Palette {
    static Color background() { return Color(12, 15, 19); }
    static Color panel() { return Color(18, 22, 27); }
    static Color text() { return Color(231, 233, 237); }
    static Color muted() { return Color(133, 143, 153); }
    static Color accent() { return Color(190, 237, 150); }
    static Color rule() { return Color(48, 54, 61); }
    static Color knobRowRule() { return Color(38, 45, 51); }
    static Color programBox() { return Color(28, 34, 40); }
    static Color bypassActive() { return Color(37, 47, 39); }
    static Color bypassOn() { return Color(83, 49, 44); }
    static Color bigKnobPanel() { return Color(21, 27, 32); }
    static Color knobTrack() { return Color(43, 49, 54); }
    static Color knobBodyTop() { return Color(46, 51, 57); }
    static Color knobBodyBottom() { return Color(19, 23, 28); }
    static Color knobOutline() { return Color(60, 67, 75); }
    static Color meterTrack() { return Color(36, 42, 47); }
    static Color meterHot() { return Color(243, 128, 102); }
    static Color markLight() { return Color(249, 250, 251); }
    static Color markLightEnd() { return Color(116, 125, 137); }
    static Color markDarkEnd() { return Color(109, 117, 126); }
};

}  // namespace DISTRHO
