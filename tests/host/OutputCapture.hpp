// Everything written to standard output and standard error (file descriptors
// 1 and 2, whichever way it was written: stdio, iostreams or plain write)
// from construction until finish().

#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace kestro_test {

class OutputCapture {
public:
    struct Captured {
        size_t bytes = 0;
        std::string text;  // the first kTextLimit bytes
    };
    static constexpr size_t kTextLimit = 4096;

    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Restores both descriptors and returns what was written; later calls
    // return the same.
    const Captured& finish();

private:
    FILE* file = nullptr;
    int savedOut = -1;
    int savedErr = -1;
    Captured captured;
};

}  // namespace kestro_test
