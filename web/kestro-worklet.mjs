// Tarvane Kestro web page: the AudioWorklet processor that plays the chosen
// file through the plug-in, in real time.
//
// The page compiles module.wasm and hands the compiled module over in the
// node's options; the processor builds the host here, creates the plug-in,
// sets the page's values and activates it for the context's render quantum
// (128 frames). It holds the file's samples itself, so playing, stopping,
// looping and the A/B switch (the plug-in's own bypass parameter) take effect
// at the next block, in time with the music, and the bypass glides as the
// plug-in makes it glide.
//
// process() allocates nothing: the host core's buffers and event lists are
// made at activation, the parameter changes wait in typed arrays, and what
// the page draws (the meters, the levels of each block for the plot, the
// counters) is gathered in typed arrays that the page asks for with a
// message ("poll"), answered outside process().
//
// Messages from the page: { type: 'source', channels, frames } (the file's
// samples, one or two Float32Arrays), 'play' { from }, 'stop', 'loop' { on },
// 'seek' { frame }, 'param' { id, value }, 'poll'. To the page: 'ready'
// { blockFrames }, 'error' { message }, 'status' (the answer to a poll).

import { CLAP_PROCESS_ERROR, WclapModule } from './clap-host.mjs';

const MAX_FRAMES = 4096;        // the largest block the plug-in is activated for
const PENDING_CAPACITY = 256;   // parameter changes waiting for the next block
const HISTORY = 8192;           // blocks kept for the plot between two polls
const WARM_UP_BLOCKS = 256;

// What the processor counts from the start of playing: render quanta played,
// those whose output came from the plug-in and those that did not (an
// exception or a processing error, the last one's message kept), the frames
// played, the processing time (Date.now, in whole milliseconds: its sum over
// many blocks estimates their mean; the longest, the block it was, and how
// many took longer than a block lasts as that clock tells), and how far the
// audio clock fell behind the wall clock.
const newCounters = () => ({ played: 0, processed: 0, dropped: 0, lastError: '', playedFrames: 0, processMsSum: 0,
                             processMsMax: 0, processMsMaxAt: 0, overBudget: 0, clockLagMsMax: 0 });

class KestroProcessor extends AudioWorkletProcessor {
    constructor({ processorOptions }) {
        super();
        this.ready = false;
        this.playing = false;
        this.loop = false;
        this.position = 0;
        this.channels = null;
        this.frames = 0;

        this.pendingIds = new Uint32Array(PENDING_CAPACITY);
        this.pendingValues = new Float64Array(PENDING_CAPACITY);
        this.pendingCount = 0;
        this.events = Array.from({ length: PENDING_CAPACITY }, () => ({ time: 0, id: 0, value: 0 }));
        this.silence = new Float32Array(MAX_FRAMES);
        this.inputs = [new Float32Array(MAX_FRAMES), new Float32Array(MAX_FRAMES)];
        this.outputs = [new Float32Array(MAX_FRAMES), new Float32Array(MAX_FRAMES)];

        // meters: the largest value each reported since the last poll
        this.meterIds = Uint32Array.from(processorOptions.meterIds);
        this.meterPeaks = new Float64Array(this.meterIds.length).fill(-Infinity);

        // per block, for the plot: where it starts in the file, its length,
        // the peak of input and output (both channels) and their energy
        // (the sum of the mean square of both channels)
        this.historyStart = new Float64Array(HISTORY);
        this.historyFrames = new Uint32Array(HISTORY);
        this.historyInPeak = new Float32Array(HISTORY);
        this.historyOutPeak = new Float32Array(HISTORY);
        this.historyInEnergy = new Float64Array(HISTORY);
        this.historyOutEnergy = new Float64Array(HISTORY);
        this.historyCount = 0;
        this.historyLost = 0;

        this.counters = newCounters();
        this.clockStartWall = 0;
        this.clockStartAudio = 0;

        this.port.onmessage = ({ data }) => this.onMessage(data);
        try {
            this.wclap = new WclapModule(processorOptions.module, { onStderr: () => {}, onStdout: () => {} });
            if (!this.wclap.init()) throw new Error('the module did not initialise');
            this.plugin = this.wclap.createPlugin(processorOptions.pluginId, { hostName: 'Tarvane Kestro web page' });
            if (this.plugin === null || !this.plugin.init()) throw new Error('the plug-in could not be created');
            this.plugin.flush(processorOptions.values);
            this.start();
            // a warm-up: silence through the plug-in, so that the processing
            // path is compiled before the first block that is heard
            this.inputs[0].fill(0);
            this.inputs[1].fill(0);
            for (let i = 0; i < WARM_UP_BLOCKS; ++i) this.plugin.process(this.inputs, this.outputs, 128);
            this.ready = true;
            this.port.postMessage({ type: 'ready', sampleRate });
        } catch (error) {
            this.port.postMessage({ type: 'error', message: String(error && error.message || error) });
        }
    }

    // Activates the plug-in anew (its state as a fresh activation leaves it:
    // the framework's reset does nothing), with its parameter values and the
    // changes still waiting.
    start() {
        const plugin = this.plugin;
        if (plugin.processing) plugin.stopProcessing();
        if (plugin.active) plugin.deactivate();
        if (this.pendingCount > 0) {
            const changes = [];
            for (let i = 0; i < this.pendingCount; ++i) changes.push({ id: this.pendingIds[i], value: this.pendingValues[i] });
            plugin.flush(changes);
            this.pendingCount = 0;
        }
        if (!plugin.activate(sampleRate, 1, MAX_FRAMES) || !plugin.startProcessing())
            throw new Error(`the plug-in did not start at ${sampleRate} Hz`);
    }

    onMessage(data) {
        switch (data.type) {
        case 'source':
            this.channels = data.channels.length === 1 ? [data.channels[0], data.channels[0]] : data.channels;
            this.frames = data.frames;
            this.position = 0;
            this.playing = false;
            break;
        case 'play':
            if (this.channels === null) break;
            this.position = Math.min(Math.max(0, data.from ?? 0), this.frames);
            if (this.position >= this.frames) this.position = 0;
            if (this.ready) {
                try {
                    this.start();
                } catch (error) {
                    this.ready = false;
                    this.port.postMessage({ type: 'error', message: String(error && error.message || error) });
                }
            }
            this.counters = newCounters();
            this.clockStartWall = Date.now();
            this.clockStartAudio = currentTime;
            this.playing = true;
            break;
        case 'stop':
            this.playing = false;
            break;
        case 'loop':
            this.loop = Boolean(data.on);
            break;
        case 'seek':
            this.position = Math.min(Math.max(0, data.frame), Math.max(0, this.frames - 1));
            break;
        case 'param':
            if (this.pendingCount < PENDING_CAPACITY) {
                this.pendingIds[this.pendingCount] = data.id;
                this.pendingValues[this.pendingCount] = data.value;
                ++this.pendingCount;
            }
            break;
        case 'poll':
            this.answerPoll();
            break;
        default:
            break;
        }
    }

    answerPoll() {
        const n = this.historyCount;
        this.port.postMessage({
            type: 'status',
            playing: this.playing,
            position: this.position,
            meters: Array.from(this.meterPeaks),
            blocks: {
                start: this.historyStart.slice(0, n), frames: this.historyFrames.slice(0, n),
                inPeak: this.historyInPeak.slice(0, n), outPeak: this.historyOutPeak.slice(0, n),
                inEnergy: this.historyInEnergy.slice(0, n), outEnergy: this.historyOutEnergy.slice(0, n),
                lost: this.historyLost,
            },
            counters: { ...this.counters, blockFrames: 128, sampleRate },
        });
        this.meterPeaks.fill(-Infinity);
        this.historyCount = 0;
        this.historyLost = 0;
    }

    process(_inputs, outputs) {
        const out = outputs[0];
        const frames = out[0].length;
        if (!this.playing || !this.ready || this.channels === null) {
            for (let c = 0; c < out.length; ++c) out[c].fill(0);
            return true;
        }

        const started = Date.now();
        ++this.counters.played;
        // the block's input: the file from the play position, wrapping when
        // looping, silence past its end otherwise
        const start = this.position;
        let at = start;
        for (let i = 0; i < frames; ++i) {
            if (at >= this.frames) {
                if (this.loop && this.frames > 0) at = 0;
            }
            if (at < this.frames) {
                this.inputs[0][i] = this.channels[0][at];
                this.inputs[1][i] = this.channels[1][at];
                ++at;
            } else {
                this.inputs[0][i] = 0;
                this.inputs[1][i] = 0;
            }
        }
        this.position = at;

        const count = this.pendingCount;
        for (let i = 0; i < count; ++i) {
            const e = this.events[i];
            e.time = 0;
            e.id = this.pendingIds[i];
            e.value = this.pendingValues[i];
        }
        this.pendingCount = 0;

        let ok = false;
        try {
            ok = this.plugin.process(this.inputs, this.outputs, frames, this.events, count) !== CLAP_PROCESS_ERROR;
            if (!ok) this.counters.lastError = 'the plug-in reported a processing error';
        } catch (error) {
            this.counters.lastError = String(error && error.message || error);
        }
        if (ok) {
            ++this.counters.processed;
            for (let c = 0; c < out.length; ++c) {
                const from = this.outputs[Math.min(c, 1)], to = out[c];
                for (let i = 0; i < frames; ++i) to[i] = from[i];
            }
            this.noteBlock(start, frames);
        } else {
            ++this.counters.dropped;
            for (let c = 0; c < out.length; ++c) out[c].fill(0);
        }
        this.counters.playedFrames += frames;
        if (!this.loop && this.position >= this.frames) this.playing = false;

        const took = Date.now() - started;
        this.counters.processMsSum += took;
        if (took > this.counters.processMsMax) {
            this.counters.processMsMax = took;
            this.counters.processMsMaxAt = this.counters.played;
        }
        if (took * sampleRate > 1000 * frames) ++this.counters.overBudget;
        const lag = (Date.now() - this.clockStartWall) - (currentTime - this.clockStartAudio) * 1000;
        if (lag > this.counters.clockLagMsMax) this.counters.clockLagMsMax = lag;
        return true;
    }

    // The meters the plug-in reported and the block's levels, kept for the
    // next poll.
    noteBlock(start, frames) {
        const reported = this.plugin.reported;
        for (let i = 0; i < reported.count; ++i) {
            if (!reported.isParamValue(i)) continue;
            for (let m = 0; m < this.meterIds.length; ++m)
                if (reported.ids[i] === this.meterIds[m] && reported.values[i] > this.meterPeaks[m])
                    this.meterPeaks[m] = reported.values[i];
        }
        let inPeak = 0, outPeak = 0, inEnergy = 0, outEnergy = 0;
        const il = this.inputs[0], ir = this.inputs[1], ol = this.outputs[0], or = this.outputs[1];
        for (let i = 0; i < frames; ++i) {
            inPeak = Math.max(inPeak, Math.abs(il[i]), Math.abs(ir[i]));
            outPeak = Math.max(outPeak, Math.abs(ol[i]), Math.abs(or[i]));
            inEnergy += 0.5 * (il[i] * il[i] + ir[i] * ir[i]);
            outEnergy += 0.5 * (ol[i] * ol[i] + or[i] * or[i]);
        }
        if (this.historyCount === HISTORY) {
            ++this.historyLost;
            return;
        }
        const h = this.historyCount++;
        this.historyStart[h] = start;
        this.historyFrames[h] = frames;
        this.historyInPeak[h] = inPeak;
        this.historyOutPeak[h] = outPeak;
        this.historyInEnergy[h] = inEnergy;
        this.historyOutEnergy[h] = outEnergy;
    }
}

registerProcessor('tarvane-kestro', KestroProcessor);
