// Tarvane Kestro editor: the window's sizes.
//
// The size requested at construction (the framework opens the window at this
// size times its scale factor, and DistrhoPluginInfo.h hands it on as the
// size hosts are told before the editor exists), and the minimum, which the
// editor itself multiplies by the scale factor; the 3 : 2 ratio of the
// minimum is kept.

#pragma once

namespace DISTRHO {

constexpr unsigned kEditorWidth = 780;
constexpr unsigned kEditorHeight = 520;
constexpr unsigned kEditorMinWidth = 600;
constexpr unsigned kEditorMinHeight = 400;

}  // namespace DISTRHO
