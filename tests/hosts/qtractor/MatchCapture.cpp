// kestro-match-capture: finds a rendered file inside a capture of a host's
// output and compares the two bit for bit, for the host tests.
//
//   kestro-match-capture EXPECTED CAPTURE --near FRAME --within N
//
// A host plays a clip placed at some point of its timeline, and what is heard
// may be early or late on the timeline by the host's own latency handling:
// the clip's start is looked for within N frames of FRAME, at the offset where
// the most samples agree exactly. Prints one "key value" line per finding:
//   offset D              the capture frame the expected file's first frame is at
//   identical-frames K N  frames (both channels) that agree bit for bit, of N
//   first-difference F    first frame of EXPECTED that differs, or -1
//   last-difference F     last such frame, or -1
//   largest-difference X  largest absolute difference of two samples
//   outside-peak X        largest absolute sample of the capture before and
//                         after the clip
// and exits 0 when every frame agrees, 1 when not, 2 on a usage or reading
// error (or when the capture cannot hold the clip at any offset searched).

#include "AudioFile.hpp"

#include <algorithm>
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

bool sameFrame(const kestro_render::Audio& a, size_t i, const kestro_render::Audio& b, size_t j)
{
    return bitsOf(a.left[i]) == bitsOf(b.left[j]) && bitsOf(a.right[i]) == bitsOf(b.right[j]);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 7 || std::strcmp(argv[3], "--near") != 0 || std::strcmp(argv[5], "--within") != 0)
    {
        std::fprintf(stderr, "usage: kestro-match-capture EXPECTED CAPTURE --near FRAME --within N\n");
        return 2;
    }
    const long near = std::strtol(argv[4], nullptr, 10);
    const long within = std::strtol(argv[6], nullptr, 10);

    kestro_render::Audio expected, capture;
    try
    {
        expected = kestro_render::readAudio(argv[1]);
        capture = kestro_render::readAudio(argv[2]);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "kestro-match-capture: %s\n", error.what());
        return 2;
    }
    const long frames = static_cast<long>(expected.frames());
    const long lowest = std::max(0L, near - within);
    const long highest = std::min(near + within, static_cast<long>(capture.frames()) - frames);
    if (frames == 0 || highest < lowest)
    {
        std::fprintf(stderr, "kestro-match-capture: the capture (%zu frames) cannot hold the %ld expected frames"
                     " near frame %ld\n", capture.frames(), frames, near);
        return 2;
    }

    // the offset where the most of a spread of frames agree (the nearest of equals)
    const long stride = std::max(1L, frames / 4000);
    long offset = lowest, bestCount = -1;
    for (long d = lowest; d <= highest; ++d)
    {
        long count = 0;
        for (long i = 0; i < frames; i += stride)
            count += sameFrame(expected, static_cast<size_t>(i), capture, static_cast<size_t>(d + i)) ? 1 : 0;
        if (count > bestCount || (count == bestCount && std::labs(d - near) < std::labs(offset - near)))
        {
            bestCount = count;
            offset = d;
        }
    }

    long identical = 0, first = -1, last = -1;
    double largest = 0.0;
    for (long i = 0; i < frames; ++i)
    {
        const size_t j = static_cast<size_t>(offset + i);
        if (sameFrame(expected, static_cast<size_t>(i), capture, j))
        {
            ++identical;
            continue;
        }
        if (first < 0)
            first = i;
        last = i;
        const double differences[2] = {
            std::fabs(static_cast<double>(expected.left[static_cast<size_t>(i)]) - capture.left[j]),
            std::fabs(static_cast<double>(expected.right[static_cast<size_t>(i)]) - capture.right[j])};
        for (double difference : differences)
            if (!(difference <= largest))
                largest = difference;  // NaN sticks
    }
    double outside = 0.0;
    for (size_t j = 0; j < capture.frames(); ++j)
    {
        if (static_cast<long>(j) == offset)
            j += static_cast<size_t>(frames);
        if (j >= capture.frames())
            break;
        outside = std::max({outside, std::fabs(static_cast<double>(capture.left[j])),
                            std::fabs(static_cast<double>(capture.right[j]))});
    }

    std::printf("offset %ld\n", offset);
    std::printf("identical-frames %ld %ld\n", identical, frames);
    std::printf("first-difference %ld\n", first);
    std::printf("last-difference %ld\n", last);
    std::printf("largest-difference %.9g\n", largest);
    std::printf("outside-peak %.9g\n", outside);
    return identical == frames ? 0 : 1;
}
