/* An ALSA sequencer for Qtractor on a machine that has none.
 *
 * Qtractor will not start its engine without the ALSA sequencer (it opens
 * /dev/snd/seq, which exists only with the kernel's snd-seq module), and the
 * machines the host tests run on have no sound drivers at all. Preloaded into
 * Qtractor (LD_PRELOAD), this stands in for the sequencer calls that take a
 * sequencer handle: the handle opens, Qtractor's ports and queue are made,
 * and nothing else is there: no other clients, no ports to connect to, no
 * events ever arriving; what Qtractor sends goes nowhere. The audio side
 * (JACK) is untouched, and the test uses no MIDI.
 *
 * Calls that only fill or read ALSA's information records (the *_info_*,
 * *_sizeof, *_set_* accessors) are left to the real library: they work on
 * memory Qtractor owns and need no device.
 *
 * Qtractor asks for these symbols at ALSA's version ALSA_0.9; the dynamic
 * linker lets a preloaded library without versions answer such a request.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

/* ALSA's types, opaque here (no ALSA headers are needed to build this) */
typedef struct _snd_seq snd_seq_t;
typedef struct snd_seq_event snd_seq_event_t;
typedef struct _snd_seq_client_info snd_seq_client_info_t;
typedef struct _snd_seq_port_info snd_seq_port_info_t;
typedef struct _snd_seq_port_subscribe snd_seq_port_subscribe_t;
typedef struct _snd_seq_query_subscribe snd_seq_query_subscribe_t;
typedef struct _snd_seq_queue_status snd_seq_queue_status_t;
typedef struct _snd_seq_queue_tempo snd_seq_queue_tempo_t;
typedef struct _snd_seq_queue_timer snd_seq_queue_timer_t;
typedef struct _snd_seq_remove_events snd_seq_remove_events_t;

#define EXPORT __attribute__((visibility("default")))

/* The one sequencer there is. Its poll descriptor is the reading end of a
 * pipe nobody writes to: Qtractor's MIDI input thread waits on it and times
 * out, as with a real sequencer that receives nothing. */
static struct
{
    char handle; /* only its address is used */
    int pipe[2];
    int nextPort;
    pthread_mutex_t lock;
} sequencer = {0, {-1, -1}, 0, PTHREAD_MUTEX_INITIALIZER};

static const int clientId = 128; /* the first number the kernel gives an application */

EXPORT int snd_seq_open(snd_seq_t** handle, const char* name, int streams, int mode)
{
    (void)name;
    (void)streams;
    (void)mode;
    pthread_mutex_lock(&sequencer.lock);
    if (sequencer.pipe[0] < 0 && pipe2(sequencer.pipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        pthread_mutex_unlock(&sequencer.lock);
        return -errno;
    }
    pthread_mutex_unlock(&sequencer.lock);
    *handle = (snd_seq_t*)&sequencer.handle;
    return 0;
}

EXPORT int snd_seq_close(snd_seq_t* handle)
{
    (void)handle;
    return 0;
}

EXPORT int snd_seq_client_id(snd_seq_t* handle)
{
    (void)handle;
    return clientId;
}

EXPORT int snd_seq_set_client_name(snd_seq_t* handle, const char* name)
{
    (void)handle;
    (void)name;
    return 0;
}

EXPORT int snd_seq_create_simple_port(snd_seq_t* handle, const char* name, unsigned int caps, unsigned int type)
{
    (void)handle;
    (void)name;
    (void)caps;
    (void)type;
    pthread_mutex_lock(&sequencer.lock);
    int port = sequencer.nextPort++;
    pthread_mutex_unlock(&sequencer.lock);
    return port;
}

EXPORT int snd_seq_delete_simple_port(snd_seq_t* handle, int port)
{
    (void)handle;
    (void)port;
    return 0;
}

EXPORT int snd_seq_get_port_info(snd_seq_t* handle, int port, snd_seq_port_info_t* info)
{
    (void)handle;
    (void)port;
    (void)info;
    return 0;
}

EXPORT int snd_seq_set_port_info(snd_seq_t* handle, int port, snd_seq_port_info_t* info)
{
    (void)handle;
    (void)port;
    (void)info;
    return 0;
}

/* nothing else is on this sequencer */
EXPORT int snd_seq_get_any_client_info(snd_seq_t* handle, int client, snd_seq_client_info_t* info)
{
    (void)handle;
    (void)client;
    (void)info;
    return -ENOENT;
}

EXPORT int snd_seq_get_any_port_info(snd_seq_t* handle, int client, int port, snd_seq_port_info_t* info)
{
    (void)handle;
    (void)client;
    (void)port;
    (void)info;
    return -ENOENT;
}

EXPORT int snd_seq_query_next_client(snd_seq_t* handle, snd_seq_client_info_t* info)
{
    (void)handle;
    (void)info;
    return -ENOENT;
}

EXPORT int snd_seq_query_next_port(snd_seq_t* handle, snd_seq_port_info_t* info)
{
    (void)handle;
    (void)info;
    return -ENOENT;
}

EXPORT int snd_seq_query_port_subscribers(snd_seq_t* handle, snd_seq_query_subscribe_t* subscribers)
{
    (void)handle;
    (void)subscribers;
    return -ENOENT;
}

EXPORT int snd_seq_subscribe_port(snd_seq_t* handle, snd_seq_port_subscribe_t* subscription)
{
    (void)handle;
    (void)subscription;
    return -ENOENT;
}

EXPORT int snd_seq_unsubscribe_port(snd_seq_t* handle, snd_seq_port_subscribe_t* subscription)
{
    (void)handle;
    (void)subscription;
    return -ENOENT;
}

/* the queue: made, set and started, but its clock is left at zero */
EXPORT int snd_seq_alloc_queue(snd_seq_t* handle)
{
    (void)handle;
    return 0;
}

EXPORT int snd_seq_free_queue(snd_seq_t* handle, int queue)
{
    (void)handle;
    (void)queue;
    return 0;
}

EXPORT int snd_seq_control_queue(snd_seq_t* handle, int queue, int type, int value, snd_seq_event_t* event)
{
    (void)handle;
    (void)queue;
    (void)type;
    (void)value;
    (void)event;
    return 0;
}

EXPORT int snd_seq_get_queue_status(snd_seq_t* handle, int queue, snd_seq_queue_status_t* status)
{
    (void)handle;
    (void)queue;
    (void)status; /* as Qtractor allocated it: zeroed */
    return 0;
}

EXPORT int snd_seq_get_queue_tempo(snd_seq_t* handle, int queue, snd_seq_queue_tempo_t* tempo)
{
    (void)handle;
    (void)queue;
    (void)tempo;
    return 0;
}

EXPORT int snd_seq_set_queue_tempo(snd_seq_t* handle, int queue, snd_seq_queue_tempo_t* tempo)
{
    (void)handle;
    (void)queue;
    (void)tempo;
    return 0;
}

EXPORT int snd_seq_set_queue_timer(snd_seq_t* handle, int queue, snd_seq_queue_timer_t* timer)
{
    (void)handle;
    (void)queue;
    (void)timer;
    return 0;
}

/* events: what is sent goes nowhere, nothing ever arrives */
EXPORT int snd_seq_event_output(snd_seq_t* handle, snd_seq_event_t* event)
{
    (void)handle;
    (void)event;
    return 0;
}

EXPORT int snd_seq_event_output_direct(snd_seq_t* handle, snd_seq_event_t* event)
{
    (void)handle;
    (void)event;
    return 0;
}

EXPORT int snd_seq_drain_output(snd_seq_t* handle)
{
    (void)handle;
    return 0;
}

EXPORT int snd_seq_drop_output(snd_seq_t* handle)
{
    (void)handle;
    return 0;
}

EXPORT int snd_seq_drop_input(snd_seq_t* handle)
{
    (void)handle;
    return 0;
}

EXPORT int snd_seq_remove_events(snd_seq_t* handle, snd_seq_remove_events_t* which)
{
    (void)handle;
    (void)which;
    return 0;
}

EXPORT int snd_seq_event_input(snd_seq_t* handle, snd_seq_event_t** event)
{
    (void)handle;
    *event = NULL;
    return -EAGAIN;
}

EXPORT int snd_seq_event_input_pending(snd_seq_t* handle, int fetchSequencer)
{
    (void)handle;
    (void)fetchSequencer;
    return 0;
}

EXPORT int snd_seq_free_event(snd_seq_event_t* event)
{
    (void)event;
    return 0;
}

EXPORT int snd_seq_poll_descriptors_count(snd_seq_t* handle, short events)
{
    (void)handle;
    (void)events;
    return 1;
}

EXPORT int snd_seq_poll_descriptors(snd_seq_t* handle, struct pollfd* descriptors, unsigned int space, short events)
{
    (void)handle;
    if (space < 1)
        return 0;
    memset(descriptors, 0, sizeof *descriptors);
    descriptors->fd = sequencer.pipe[0];
    descriptors->events = events;
    return 1;
}
