// Plays the demo drum loop round and round into JACK, on two output ports
// ("out_1", "out_2"), until it is stopped (SIGTERM or SIGINT):
//
//   kestro-jack-drum-loop [CLIENT NAME]
//
// The loop is synthesized at the server's sample rate before the client
// starts; the process callback only copies from it.

#include "DrumLoop.hpp"

#include <jack/jack.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>

namespace {

struct Player {
    jack_port_t* ports[2] = {nullptr, nullptr};
    kestro_demo::StereoBuffer loop;
    size_t position = 0;
};

int process(jack_nframes_t frames, void* arg)
{
    Player& player = *static_cast<Player*>(arg);
    float* out[2] = {static_cast<float*>(jack_port_get_buffer(player.ports[0], frames)),
                     static_cast<float*>(jack_port_get_buffer(player.ports[1], frames))};
    const size_t length = player.loop.left.size();
    for (jack_nframes_t i = 0; i < frames; ++i)
    {
        out[0][i] = player.loop.left[player.position];
        out[1][i] = player.loop.right[player.position];
        if (++player.position == length)
            player.position = 0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* name = argc > 1 ? argv[1] : "kestro-drum-loop";

    // the signals that stop it are taken by sigwait below, in every thread
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    jack_status_t status{};
    jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
    if (client == nullptr)
    {
        std::fprintf(stderr, "kestro-jack-drum-loop: no JACK server (status 0x%x)\n", static_cast<unsigned>(status));
        return 1;
    }

    Player player;
    player.loop = kestro_demo::synthesizeDrumLoop(static_cast<double>(jack_get_sample_rate(client)));
    player.ports[0] = jack_port_register(client, "out_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    player.ports[1] = jack_port_register(client, "out_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    if (player.ports[0] == nullptr || player.ports[1] == nullptr || player.loop.left.empty()
        || jack_set_process_callback(client, process, &player) != 0 || jack_activate(client) != 0)
    {
        std::fprintf(stderr, "kestro-jack-drum-loop: could not set up the client\n");
        jack_client_close(client);
        return 1;
    }

    int signal = 0;
    sigwait(&stopSignals, &signal);

    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
