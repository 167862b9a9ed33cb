// Tarvane Kestro: the build configuration the framework compiles into the
// VST3, CLAP and LV2 modules.

#ifndef DISTRHO_PLUGIN_INFO_H_INCLUDED
#define DISTRHO_PLUGIN_INFO_H_INCLUDED

#include "editor/EditorSize.hpp"

#define DISTRHO_PLUGIN_BRAND "Tarvane"
#define DISTRHO_PLUGIN_NAME  "Tarvane Kestro"
#define DISTRHO_PLUGIN_URI   "urn:tarvane:kestro"
#define DISTRHO_PLUGIN_CLAP_ID "audio.tarvane.kestro"

// The brand id, a four-character code: word 3 of the VST3 class ids. (The
// unique id, 'Tvk1', comes from TarvanePlugin::getUniqueId.)
#define DISTRHO_PLUGIN_BRAND_ID Trvn

#define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "compressor", "equalizer", "stereo"
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Dynamics|EQ"
// LV2 classes: an envelope plug-in, which LV2 files under dynamics
#define DISTRHO_PLUGIN_LV2_CATEGORY "lv2:EnvelopePlugin, lv2:DynamicsPlugin"

#define DISTRHO_PLUGIN_NUM_INPUTS  2
#define DISTRHO_PLUGIN_NUM_OUTPUTS 2

#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_IS_SYNTH 0
#define DISTRHO_PLUGIN_WANT_PROGRAMS 1
#define DISTRHO_PLUGIN_WANT_STATE 0
#define DISTRHO_PLUGIN_WANT_FULL_STATE 0
#define DISTRHO_PLUGIN_WANT_LATENCY 0
#define DISTRHO_PLUGIN_WANT_TIMEPOS 0
#define DISTRHO_PLUGIN_WANT_MIDI_INPUT 0
#define DISTRHO_PLUGIN_WANT_MIDI_OUTPUT 0
#define DISTRHO_PLUGIN_WANT_PARAMETER_VALUE_CHANGE_REQUEST 0
#define DISTRHO_PLUGIN_WANT_DIRECT_ACCESS 0

#define DISTRHO_PLUGIN_HAS_UI 1
#define DISTRHO_UI_USE_NANOVG 1
#define DISTRHO_UI_USER_RESIZABLE 1
// the editor's size at construction (editor/EditorSize.hpp)
#define DISTRHO_UI_DEFAULT_WIDTH DISTRHO::kEditorWidth
#define DISTRHO_UI_DEFAULT_HEIGHT DISTRHO::kEditorHeight

#endif  // DISTRHO_PLUGIN_INFO_H_INCLUDED
