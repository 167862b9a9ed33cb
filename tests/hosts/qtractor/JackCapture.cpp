// kestro-jack-capture: plays a JACK host's session through the JACK transport
// and records what two of the host's output ports give, by timeline position.
//
//   kestro-jack-capture --left PORT --right PORT --frames N --output FILE.wav
//                       [--timeout SECONDS]
//
// Connects two input ports of its own to PORT, moves the transport to frame 0,
// starts it and keeps, for every process cycle in which the transport rolls,
// the cycle's samples at the transport frame the cycle reports: frame F of
// FILE.wav is what the host played at timeline frame F, whatever the cycle
// boundaries or the moment the transport got going. It stops the transport
// once frames 0 to N-1 have all been seen, and writes them as 32-bit float.
//
// The server keeps time (JACK's freewheel mode would be faster, but Qtractor
// plays nothing while freewheeling unless it is exporting), so a busy machine
// can make a cycle late: the server then reports an xrun, and what the host
// gave for that cycle may be lost. The count is printed, for the caller to
// tell such a capture from a wrong one.
//
// Prints "captured N frames in S s, X xruns" and exits 0; 1 when the
// transport did not roll over all N frames before it stopped or the timeout
// came (what was seen is reported), 2 on a usage or JACK error.

#include "AudioFile.hpp"

#include <jack/jack.h>
#include <jack/transport.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Capture {
    jack_client_t* client = nullptr;
    jack_port_t* ports[2] = {nullptr, nullptr};
    std::vector<float> samples[2];
    std::vector<unsigned char> seen;  // one flag per timeline frame
    std::atomic<size_t> seenCount{0};
    std::atomic<unsigned> rollingCycles{0};
    std::atomic<unsigned> xruns{0};
    std::atomic<bool> rolling{false};
    std::atomic<bool> stoppedEarly{false};
};

int countXrun(void* argument)
{
    Capture& capture = *static_cast<Capture*>(argument);
    if (capture.rolling.load(std::memory_order_relaxed))
        capture.xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int process(jack_nframes_t nframes, void* argument)
{
    Capture& capture = *static_cast<Capture*>(argument);
    jack_position_t position;
    const jack_transport_state_t state = jack_transport_query(capture.client, &position);
    if (state == JackTransportStopped && capture.rollingCycles.load(std::memory_order_relaxed) > 0)
        capture.stoppedEarly.store(true, std::memory_order_relaxed);
    if (state != JackTransportRolling)
        return 0;
    capture.rollingCycles.fetch_add(1, std::memory_order_relaxed);
    const size_t total = capture.seen.size();
    const float* inputs[2] = {
        static_cast<const float*>(jack_port_get_buffer(capture.ports[0], nframes)),
        static_cast<const float*>(jack_port_get_buffer(capture.ports[1], nframes))};
    size_t fresh = 0;
    for (jack_nframes_t i = 0; i < nframes; ++i)
    {
        const size_t frame = static_cast<size_t>(position.frame) + i;
        if (frame >= total)
            break;
        capture.samples[0][frame] = inputs[0][i];
        capture.samples[1][frame] = inputs[1][i];
        if (!capture.seen[frame])
        {
            capture.seen[frame] = 1;
            ++fresh;
        }
    }
    if (fresh > 0)
        capture.seenCount.fetch_add(fresh, std::memory_order_release);
    return 0;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: kestro-jack-capture --left PORT --right PORT --frames N --output FILE.wav"
                 " [--timeout SECONDS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string left, right, output;
    long frames = 0;
    double timeout = 60.0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage();
        const char* value = argv[++i];
        if (option == "--left")
            left = value;
        else if (option == "--right")
            right = value;
        else if (option == "--output")
            output = value;
        else if (option == "--frames")
            frames = std::strtol(value, nullptr, 10);
        else if (option == "--timeout")
            timeout = std::strtod(value, nullptr);
        else
            return usage();
    }
    if (left.empty() || right.empty() || output.empty() || frames <= 0 || !(timeout > 0.0))
        return usage();

    Capture capture;
    capture.samples[0].assign(static_cast<size_t>(frames), 0.0f);
    capture.samples[1].assign(static_cast<size_t>(frames), 0.0f);
    capture.seen.assign(static_cast<size_t>(frames), 0);

    jack_status_t status;
    capture.client = jack_client_open("kestro-capture", JackNoStartServer, &status);
    if (capture.client == nullptr)
    {
        std::fprintf(stderr, "kestro-jack-capture: no JACK server to connect to (status 0x%x)\n",
                     static_cast<unsigned>(status));
        return 2;
    }
    capture.ports[0] = jack_port_register(capture.client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    capture.ports[1] = jack_port_register(capture.client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (capture.ports[0] == nullptr || capture.ports[1] == nullptr
        || jack_set_process_callback(capture.client, process, &capture) != 0
        || jack_set_xrun_callback(capture.client, countXrun, &capture) != 0 || jack_activate(capture.client) != 0)
    {
        std::fprintf(stderr, "kestro-jack-capture: cannot set up the JACK client\n");
        jack_client_close(capture.client);
        return 2;
    }
    if (jack_connect(capture.client, left.c_str(), jack_port_name(capture.ports[0])) != 0
        || jack_connect(capture.client, right.c_str(), jack_port_name(capture.ports[1])) != 0)
    {
        std::fprintf(stderr, "kestro-jack-capture: cannot connect %s and %s\n", left.c_str(), right.c_str());
        jack_client_close(capture.client);
        return 2;
    }

    const double sampleRate = jack_get_sample_rate(capture.client);
    // back to the start, and seen to be there, before rolling: a request to
    // move is carried out at the next cycle, and then by every client
    jack_transport_stop(capture.client);
    jack_transport_locate(capture.client, 0);
    const auto relocating = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    jack_position_t position;
    while ((jack_transport_query(capture.client, &position) != JackTransportStopped || position.frame != 0)
           && std::chrono::steady_clock::now() < relocating)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (position.frame != 0)
    {
        std::fprintf(stderr, "kestro-jack-capture: the transport does not go back to frame 0 (it is at %u)\n",
                     static_cast<unsigned>(position.frame));
        jack_client_close(capture.client);
        return 2;
    }
    capture.rolling.store(true);
    jack_transport_start(capture.client);

    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(timeout);
    while (capture.seenCount.load(std::memory_order_acquire) < static_cast<size_t>(frames)
           && !capture.stoppedEarly.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    jack_transport_stop(capture.client);
    capture.rolling.store(false);
    jack_deactivate(capture.client);
    jack_client_close(capture.client);

    const size_t seen = capture.seenCount.load(std::memory_order_acquire);
    if (seen < static_cast<size_t>(frames))
    {
        size_t firstMissing = 0;
        while (firstMissing < capture.seen.size() && capture.seen[firstMissing])
            ++firstMissing;
        std::printf("incomplete: %zu of %ld frames seen in %.1f s (first missing %zu; %u rolling cycles%s, %u xruns)\n",
                    seen, frames, seconds, firstMissing, capture.rollingCycles.load(),
                    capture.stoppedEarly.load() ? ", then the transport stopped" : "", capture.xruns.load());
        return 1;
    }

    kestro_render::Audio audio;
    audio.sampleRate = sampleRate;
    audio.channels = 2;
    audio.left = std::move(capture.samples[0]);
    audio.right = std::move(capture.samples[1]);
    try
    {
        const int format = kestro_render::outputFormat(output, SF_FORMAT_WAV | SF_FORMAT_FLOAT, true);
        kestro_render::writeAudio(output, audio, format, true);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "kestro-jack-capture: %s\n", error.what());
        return 2;
    }
    std::printf("captured %ld frames in %.2f s, %u xruns\n", frames, seconds, capture.xruns.load());
    return 0;
}
