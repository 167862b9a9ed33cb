// kestro-render: printf into a string, for the options, the jobs and the report.

#pragma once

#include <string>

namespace kestro_render {

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kestro_render
