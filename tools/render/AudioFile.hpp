// kestro-render: reading and writing audio files (libsndfile).

#pragma once

#include <sndfile.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestro_render {

// The broadcast-wave (bext) chunk with room for a long coding history (libsndfile
// refuses a struct as large as its own 16 kB one).
typedef SF_BROADCAST_INFO_VAR(16000) BroadcastInfo;

// What libsndfile can carry from one file to another besides the samples.
// Each is present only when the source file had it.
struct Metadata {
    std::optional<SF_INSTRUMENT> instrument;         // base note, gains, loop points
    std::optional<SF_CUES> cues;                     // cue points (up to 100)
    std::optional<BroadcastInfo> broadcast;          // bext
    std::vector<std::pair<int, std::string>> strings;  // SF_STR_TITLE ... SF_STR_GENRE, with text

    bool empty() const { return !instrument && !cues && !broadcast && strings.empty(); }
};

struct Audio {
    double sampleRate = 48000.0;
    int channels = 2;            // 1 or 2
    int format = 0;              // libsndfile format of the source file
    std::vector<float> left;
    std::vector<float> right;    // equal to left for mono files
    Metadata metadata;           // read from the source; written with the output

    size_t frames() const { return left.size(); }
};

// Throws std::runtime_error naming the file and the reason.
Audio readAudio(const std::string& path);

// The libsndfile format for writing: the major format from the output name's
// extension (.wav, .aif/.aiff, .flac) or else the source's, with the source's
// sample format, or 32-bit float when asked. Throws when they don't fit.
int outputFormat(const std::string& outputPath, int sourceFormat, bool floatSamples);

// Writes the samples and whatever of the metadata the format can hold (the
// rest is left out without complaint; libsndfile keeps loop points, cues and
// bext only in some formats). Writes to a temporary file beside the target and renames it into place, so
// a failed write leaves nothing behind. Refuses to replace an existing file
// unless overwrite is set.
void writeAudio(const std::string& path, const Audio& audio, int format, bool overwrite);

bool isAudioFileName(const std::string& path);

}  // namespace kestro_render
