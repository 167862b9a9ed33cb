// kestro-drum-loop: writes the synthesized demo drum loop as a 24-bit WAV.
//
//   kestro-drum-loop OUTPUT.wav [SAMPLE_RATE]

#include "DrumLoop.hpp"

#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

// Checks the arguments, renders the loop in memory, interleaves it and hands it to libsndfile in
// one call. The exit status is 2 for a wrong argument count or rate, 1 if the file could not be
// opened or took fewer frames than the loop has, and 0 otherwise.
int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3)
    {
        std::fprintf(stderr, "usage: kestro-drum-loop OUTPUT.wav [SAMPLE_RATE]\n");
        return 2;
    }
    // atoi gives 0 for text that does not start with a number, so the range check turns that away
    // too. The default passes it, so argv[2] exists when the message prints.
    const int rate = argc == 3 ? std::atoi(argv[2]) : 48000;
    if (rate < 8000 || rate > 384000)
    {
        std::fprintf(stderr, "kestro-drum-loop: sample rate %s is outside 8000..384000\n", argv[2]);
        return 2;
    }

    const kestro_demo::StereoBuffer loop = kestro_demo::synthesizeDrumLoop(rate);
    std::vector<float> interleaved(loop.left.size() * 2);
    for (size_t i = 0; i < loop.left.size(); ++i)
    {
        interleaved[2 * i] = loop.left[i];
        interleaved[2 * i + 1] = loop.right[i];
    }

    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(argv[1], SFM_WRITE, &info);
    if (file == nullptr)
    {
        std::fprintf(stderr, "kestro-drum-loop: cannot write %s (%s)\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    const sf_count_t written = sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(loop.left.size()));
    sf_close(file);
    if (written != static_cast<sf_count_t>(loop.left.size()))
    {
        std::fprintf(stderr, "kestro-drum-loop: writing %s failed\n", argv[1]);
        return 1;
    }
    return 0;
}
