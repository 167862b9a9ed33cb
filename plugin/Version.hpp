// Tarvane Kestro: the version as text, for what the plug-in writes out.
//
// The version is defined once, in the project() line of the top-level
// CMakeLists.txt, whose three numbers the build hands every plug-in source;
// hosts are given them as a number (TarvanePlugin::getVersion) and the
// editor shows this text.

#pragma once

#if !defined(KESTRO_VERSION_MAJOR) || !defined(KESTRO_VERSION_MINOR) || !defined(KESTRO_VERSION_PATCH)
# error "the build defines KESTRO_VERSION_MAJOR, _MINOR and _PATCH (plugin/CMakeLists.txt)"
#endif

#define KESTRO_VERSION_TEXT_OF(major, minor, patch) #major "." #minor "." #patch
#define KESTRO_VERSION_TEXT_EXPANDED(major, minor, patch) KESTRO_VERSION_TEXT_OF(major, minor, patch)

// "major.minor.patch"
#define KESTRO_VERSION_TEXT \
    KESTRO_VERSION_TEXT_EXPANDED(KESTRO_VERSION_MAJOR, KESTRO_VERSION_MINOR, KESTRO_VERSION_PATCH)
