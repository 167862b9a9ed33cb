// kestro-compare-audio: compares two stereo audio files sample by sample, bit
// for bit, for the host tests.
//
//   kestro-compare-audio EXPECTED ACTUAL [--identical-from FRAME]
//
// Prints one "key value" line per finding:
//   frames N              both files' length (a mismatch fails)
//   differing-samples N   samples (both channels) whose bits differ
//   first-difference F    first frame that differs in either channel, or -1
//   last-difference F     last such frame, or -1
//   identical-from F      the first frame from which the files agree to the end
//   largest-difference X  largest absolute difference of two samples
// and exits 0 when the files have the same rate, channels and length and
// agree bit for bit from FRAME (0 unless given) to the end, 1 when they do
// not, 2 on a usage or reading error.

#include "AudioFile.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

uint32_t bitsOf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

}  // namespace

int main(int argc, char** argv)
{
    long identicalFrom = 0;
    if (argc == 5 && std::strcmp(argv[3], "--identical-from") == 0)
    {
        char* end = nullptr;
        identicalFrom = std::strtol(argv[4], &end, 10);
        if (end == argv[4] || *end != '\0' || identicalFrom < 0)
        {
            std::fprintf(stderr, "kestro-compare-audio: --identical-from needs a frame index\n");
            return 2;
        }
    }
    else if (argc != 3)
    {
        std::fprintf(stderr, "usage: kestro-compare-audio EXPECTED ACTUAL [--identical-from FRAME]\n");
        return 2;
    }

    kestro_render::Audio expected, actual;
    try
    {
        expected = kestro_render::readAudio(argv[1]);
        actual = kestro_render::readAudio(argv[2]);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "kestro-compare-audio: %s\n", error.what());
        return 2;
    }

    bool same = true;
    std::printf("frames %zu %zu\n", expected.frames(), actual.frames());
    if (expected.sampleRate != actual.sampleRate || expected.channels != actual.channels)
    {
        std::printf("format-mismatch %g Hz %d channels, %g Hz %d channels\n", expected.sampleRate,
                    expected.channels, actual.sampleRate, actual.channels);
        same = false;
    }
    if (expected.frames() != actual.frames())
        same = false;

    const size_t frames = expected.frames() < actual.frames() ? expected.frames() : actual.frames();
    long first = -1, last = -1;
    size_t differing = 0;
    double largest = 0.0;
    const float* channels[2][2] = {{expected.left.data(), actual.left.data()},
                                   {expected.right.data(), actual.right.data()}};
    for (size_t i = 0; i < frames; ++i)
    {
        for (const auto& channel : channels)
        {
            const float a = channel[0][i], b = channel[1][i];
            if (bitsOf(a) == bitsOf(b))
                continue;
            ++differing;
            if (first < 0)
                first = static_cast<long>(i);
            last = static_cast<long>(i);
            const double difference = std::fabs(static_cast<double>(a) - static_cast<double>(b));
            if (!(difference <= largest))
                largest = difference;  // NaN sticks
        }
    }

    std::printf("differing-samples %zu\n", differing);
    std::printf("first-difference %ld\n", first);
    std::printf("last-difference %ld\n", last);
    std::printf("identical-from %ld\n", last + 1);
    std::printf("largest-difference %.9g\n", largest);

    if (last >= identicalFrom)
        same = false;
    return same ? 0 : 1;
}
