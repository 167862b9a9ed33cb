// kestro-render: reading and writing audio files (libsndfile).

#include "AudioFile.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kestro_render {

namespace {

// Loads mono or stereo files into left and right float vectors together with their metadata,
// chooses a format code for the output and writes audio back. readAudio keeps the source's format
// code in Audio; outputFormat merges such a code with the output name's extension, and writeAudio
// takes a finished code. Writing goes to a partial file beside the target, which is renamed only
// once it is complete. Extensions are compared in lower case, so A.WAV and a.wav are treated
// alike.
std::string lowerExtension(const std::string& path)
{
    std::string ext = fs::path(path).extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// Closes the handle when the scope ends, also when an exception leaves it; a null handle, as after
// a failed open, is skipped.
struct SndFile {
    SNDFILE* handle = nullptr;
    ~SndFile()
    {
        if (handle != nullptr)
            sf_close(handle);
    }
};

// Each item is stored only if libsndfile reports it, so what the source lacks stays empty and
// writeMetadata passes over it.
Metadata readMetadata(SNDFILE* file)
{
    Metadata metadata;
    SF_INSTRUMENT instrument{};
    if (sf_command(file, SFC_GET_INSTRUMENT, &instrument, sizeof(instrument)) == SF_TRUE)
        metadata.instrument = instrument;
    uint32_t cueCount = 0;
    SF_CUES cues{};
    if (sf_command(file, SFC_GET_CUE_COUNT, &cueCount, sizeof(cueCount)) == SF_TRUE && cueCount > 0
        && sf_command(file, SFC_GET_CUE, &cues, sizeof(cues)) == SF_TRUE)
        metadata.cues = cues;
    BroadcastInfo broadcast{};
    if (sf_command(file, SFC_GET_BROADCAST_INFO, &broadcast, sizeof(broadcast)) == SF_TRUE)
        metadata.broadcast = broadcast;
    // The string types are consecutive integers, so counting from first to last visits each one;
    // missing and empty texts are dropped.
    for (int type = SF_STR_FIRST; type <= SF_STR_LAST; ++type)
        if (const char* text = sf_get_string(file, type); text != nullptr && *text != '\0')
            metadata.strings.emplace_back(type, text);
    return metadata;
}

// Before any sample is written: libsndfile places these chunks ahead of the data.
// A format without room for one of them refuses it, and it is left out.
void writeMetadata(SNDFILE* file, const Metadata& metadata)
{
    if (metadata.instrument)
    {
        // sf_command takes a non-const pointer while the metadata is const, hence the local copy
        // here and for the cues and broadcast data.
        SF_INSTRUMENT instrument = *metadata.instrument;
        sf_command(file, SFC_SET_INSTRUMENT, &instrument, sizeof(instrument));
    }
    if (metadata.cues)
    {
        SF_CUES cues = *metadata.cues;
        sf_command(file, SFC_SET_CUE, &cues, sizeof(cues));
    }
    if (metadata.broadcast)
    {
        BroadcastInfo broadcast = *metadata.broadcast;
        sf_command(file, SFC_SET_BROADCAST_INFO, &broadcast, sizeof(broadcast));
    }
    for (const auto& [type, text] : metadata.strings)
        sf_set_string(file, type, text.c_str());
}

}  // namespace

bool isAudioFileName(const std::string& path)
{
    const std::string ext = lowerExtension(path);
    return ext == ".wav" || ext == ".aif" || ext == ".aiff" || ext == ".flac";
}

Audio readAudio(const std::string& path)
{
    if (!fs::exists(path))
        throw std::runtime_error(path + ": no such file");
    // libsndfile wants the format field zero when opening for reading, and fills in the rest from
    // the file's header.
    SF_INFO info{};
    SndFile file;
    file.handle = sf_open(path.c_str(), SFM_READ, &info);
    if (file.handle == nullptr)
        throw std::runtime_error(path + ": cannot read it as audio (" + sf_strerror(nullptr) + ")");
    if (info.channels != 1 && info.channels != 2)
        throw std::runtime_error(path + ": " + std::to_string(info.channels)
                                 + " channels; only mono and stereo files are supported");

    Audio audio;
    audio.sampleRate = info.samplerate;
    audio.channels = info.channels;
    audio.format = info.format;
    audio.metadata = readMetadata(file.handle);

    std::vector<float> interleaved(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    const sf_count_t read = sf_readf_float(file.handle, interleaved.data(), info.frames);
    // A short read is an error rather than a shorter result, so a truncated file is not processed
    // as if it were whole.
    if (read != info.frames)
        throw std::runtime_error(path + ": the file ends early (" + std::to_string(read) + " of "
                                 + std::to_string(info.frames) + " frames could be read)");

    audio.left.resize(static_cast<size_t>(info.frames));
    audio.right.resize(static_cast<size_t>(info.frames));
    for (size_t i = 0; i < audio.left.size(); ++i)
    {
        audio.left[i] = interleaved[i * static_cast<size_t>(info.channels)];
        // Mono is copied to both sides so that later code can treat every file as stereo; channels
        // stays 1, and writeAudio then stores the left side alone.
        audio.right[i] = info.channels == 2 ? interleaved[i * 2 + 1] : audio.left[i];
    }
    return audio;
}

// The container comes from the extension, or from the source if the extension is not one of those
// below; the sample format comes from the source unless float is asked for. A 16-bit FLAC source
// written to out.wav gives WAV with 16-bit PCM. The masks drop the source's byte-order bits.
int outputFormat(const std::string& outputPath, int sourceFormat, bool floatSamples)
{
    int major = sourceFormat & SF_FORMAT_TYPEMASK;
    const std::string ext = lowerExtension(outputPath);
    if (ext == ".wav")
        major = SF_FORMAT_WAV;
    else if (ext == ".aif" || ext == ".aiff")
        major = SF_FORMAT_AIFF;
    else if (ext == ".flac")
        major = SF_FORMAT_FLAC;

    int sub = sourceFormat & SF_FORMAT_SUBMASK;
    if (floatSamples)
        sub = SF_FORMAT_FLOAT;

    SF_INFO probe{};
    probe.channels = 2;
    probe.samplerate = 48000;
    probe.format = major | sub;
    if (!sf_format_check(&probe))
    {
        // the source's sample format may not exist in the new container
        if (!floatSamples && major != (sourceFormat & SF_FORMAT_TYPEMASK))
        {
            // Only a change of container may change the sample format unasked: a float WAV written
            // to .flac becomes 24-bit PCM, as FLAC holds no float samples. With floatSamples set,
            // the same case throws.
            probe.format = major | SF_FORMAT_PCM_24;
            if (sf_format_check(&probe))
                return probe.format;
        }
        throw std::runtime_error(outputPath + ": this file type cannot hold "
                                 + std::string(floatSamples ? "32-bit float samples (write a .wav or .aiff instead)"
                                                            : "the source's sample format"));
    }
    return probe.format;
}

void writeAudio(const std::string& path, const Audio& audio, int format, bool overwrite)
{
    if (!overwrite && fs::exists(path))
        throw std::runtime_error(path + ": already exists (use --overwrite to replace it)");

    const fs::path target(path);
    // In the target's own directory, so the rename stays within one file system; take.wav is
    // written as .take.wav.partial.
    const fs::path temporary = target.parent_path()
        / ("." + target.filename().string() + ".partial");

    SF_INFO info{};
    info.samplerate = static_cast<int>(audio.sampleRate);
    info.channels = audio.channels;
    info.format = format;
    {
        // The inner scope closes the file before the rename, as closing is what completes the
        // header and flushes the data.
        SndFile file;
        file.handle = sf_open(temporary.c_str(), SFM_WRITE, &info);
        if (file.handle == nullptr)
            throw std::runtime_error(path + ": cannot write (" + sf_strerror(nullptr) + ")");
        // Without clipping, samples beyond full scale would wrap around to the opposite sign when
        // converted to integer formats.
        sf_command(file.handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        // the PEAK chunk of float files carries the time of writing: without it,
        // the same render gives the same bytes
        sf_command(file.handle, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
        writeMetadata(file.handle, audio.metadata);

        std::vector<float> interleaved(audio.frames() * static_cast<size_t>(audio.channels));
        for (size_t i = 0; i < audio.frames(); ++i)
        {
            interleaved[i * static_cast<size_t>(audio.channels)] = audio.left[i];
            if (audio.channels == 2)
                interleaved[i * 2 + 1] = audio.right[i];
        }
        const sf_count_t written = sf_writef_float(file.handle, interleaved.data(),
                                                   static_cast<sf_count_t>(audio.frames()));
        if (written != static_cast<sf_count_t>(audio.frames()))
        {
            // The reason is fetched first because it belongs to the handle, which is gone after
            // closing.
            const std::string reason = sf_strerror(file.handle);
            sf_close(file.handle);
            // Keeps the destructor from closing the handle a second time when the throw below
            // unwinds.
            file.handle = nullptr;
            fs::remove(temporary);
            throw std::runtime_error(path + ": writing failed (" + reason + ")");
        }
    }

    std::error_code error;
    // The error_code form does not throw, which leaves the chance to remove the partial file and
    // report the path.
    fs::rename(temporary, target, error);
    if (error)
    {
        fs::remove(temporary);
        throw std::runtime_error(path + ": cannot move the finished file into place (" + error.message() + ")");
    }
}

}  // namespace kestro_render
