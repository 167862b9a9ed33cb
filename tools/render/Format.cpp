/*
 * Formats in two vsnprintf passes, one to measure and one to write; a failed measurement gives an
 * empty string.
 */
#include "Format.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace kestro_render {

std::string format(const char* pattern, ...)
{
    va_list args, again;
    va_start(args, pattern);
    // The first pass uses up args, so the second needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string text(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), pattern, again);
    va_end(again);
    text.pop_back();
    return text;
}

}  // namespace kestro_render
