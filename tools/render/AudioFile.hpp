// kestro-render: reading and writing audio files (libsndfile).

#pragma once

#include <string>
#include <vector>

namespace kestro_render {

struct Audio {
    double sampleRate = 48000.0;
    int channels = 2;            // 1 or 2
    int format = 0;              // libsndfile format of the source file
    std::vector<float> left;
    std::vector<float> right;    // equal to left for mono files

    size_t frames() const { return left.size(); }
};

// Throws std::runtime_error naming the file and the reason.
Audio readAudio(const std::string& path);

// The libsndfile format for writing: the major format from the output name's
// extension (.wav, .aif/.aiff, .flac) or else the source's, with the source's
// sample format, or 32-bit float when asked. Throws when they don't fit.
int outputFormat(const std::string& outputPath, int sourceFormat, bool floatSamples);

// Writes to a temporary file beside the target and renames it into place, so
// a failed write leaves nothing behind. Refuses to replace an existing file
// unless overwrite is set.
void writeAudio(const std::string& path, const Audio& audio, int format, bool overwrite);

bool isAudioFileName(const std::string& path);

}  // namespace kestro_render
