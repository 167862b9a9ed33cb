/*
 * Points descriptors 1 and 2 at one shared temporary file on construction, then puts them back in
 * finish() and reads the file's size and opening text.
 */
#include "OutputCapture.hpp"

#include <sys/stat.h>
#ifdef _WIN32
# include <io.h>
#else
# include <unistd.h>
#endif

namespace kestro_test {

OutputCapture::OutputCapture()
{
    std::fflush(stdout);
    std::fflush(stderr);
    file = std::tmpfile();
    if (file == nullptr)
        return;
    savedOut = dup(1);
    savedErr = dup(2);
    dup2(fileno(file), 1);
    dup2(fileno(file), 2);
}

OutputCapture::~OutputCapture() { finish(); }

const OutputCapture::Captured& OutputCapture::finish()
{
    if (file == nullptr)
        return captured;
    // Text still held in the stdio buffers must reach the temporary file before the descriptors
    // are switched back, or it would come out on the real output.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);

    struct stat info {};
    if (fstat(fileno(file), &info) == 0)
        captured.bytes = static_cast<size_t>(info.st_size);
    char start[kTextLimit];
    std::rewind(file);
    captured.text.assign(start, std::fread(start, 1, sizeof(start), file));
    std::fclose(file);
    file = nullptr;
    return captured;
}

}  // namespace kestro_test
