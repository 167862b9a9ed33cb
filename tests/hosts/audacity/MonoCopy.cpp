// kestro-mono-copy: the first channel of an audio file as a mono WAV file
// with the same integer sample format, for the Audacity test's mono inputs.
// The samples are copied as integers: none is changed, resampled or mixed.
//
//   kestro-mono-copy INPUT OUTPUT.wav

#include <sndfile.h>

#include <cstdio>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: kestro-mono-copy INPUT OUTPUT.wav\n");
        return 2;
    }
    SF_INFO in{};
    SNDFILE* source = sf_open(argv[1], SFM_READ, &in);
    if (source == nullptr)
    {
        std::fprintf(stderr, "kestro-mono-copy: cannot read %s (%s)\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    const int subtype = in.format & SF_FORMAT_SUBMASK;
    if (subtype != SF_FORMAT_PCM_16 && subtype != SF_FORMAT_PCM_24)
    {
        std::fprintf(stderr, "kestro-mono-copy: %s is not 16- or 24-bit PCM\n", argv[1]);
        sf_close(source);
        return 1;
    }
    std::vector<int> frames(static_cast<size_t>(in.frames) * static_cast<size_t>(in.channels));
    const sf_count_t read = sf_readf_int(source, frames.data(), in.frames);
    sf_close(source);
    if (read != in.frames)
    {
        std::fprintf(stderr, "kestro-mono-copy: reading %s failed\n", argv[1]);
        return 1;
    }

    std::vector<int> first(static_cast<size_t>(in.frames));
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = frames[i * static_cast<size_t>(in.channels)];
    SF_INFO out{};
    out.samplerate = in.samplerate;
    out.channels = 1;
    out.format = SF_FORMAT_WAV | subtype;
    SNDFILE* target = sf_open(argv[2], SFM_WRITE, &out);
    if (target == nullptr)
    {
        std::fprintf(stderr, "kestro-mono-copy: cannot write %s (%s)\n", argv[2], sf_strerror(nullptr));
        return 1;
    }
    const sf_count_t written = sf_writef_int(target, first.data(), in.frames);
    sf_close(target);
    if (written != in.frames)
    {
        std::fprintf(stderr, "kestro-mono-copy: writing %s failed\n", argv[2]);
        std::remove(argv[2]);
        return 1;
    }
    return 0;
}
