// Tarvane Kestro: rendering audio through the plug-in module with the host
// core, a whole file at once, as kestro-render does with the native module:
// a fresh instance with its settings given before activation, blocks of 512
// frames, mono files as both channels of the plug-in with its left output
// kept. The web page renders in its Worker (kestro-worker.mjs), the tests in
// Node.

import { CLAP_PARAM_IS_BYPASS, CLAP_PROCESS_ERROR } from './clap-host.mjs';

// kestro-render's block size.
export const OFFLINE_BLOCK = 512;

// A fresh instance of the module's plug-in, started at `rate` for blocks of up
// to `block` frames. Before activation it loads `state` (the bytes the state
// extension saved), then takes `values` (parameter values by id, from 0)
// through the parameters' flush, as kestro-render sets a program, then
// prepare(plugin) may set more.
export function startPlugin(wclap, { rate, block, state = null, values = null, prepare = null }) {
    const plugin = wclap.createPlugin(wclap.descriptor(0).id);
    if (plugin === null || !plugin.init()) throw new Error('the plug-in could not be created');
    try {
        if (state !== null && !plugin.loadState(state)) throw new Error('the plug-in refused the settings (its state)');
        if (values !== null) plugin.flush(values.map((value, id) => ({ id, value })));
        if (prepare !== null) prepare(plugin);
        if (!plugin.activate(rate, 1, block) || !plugin.startProcessing())
            throw new Error(`the plug-in did not start at ${rate} Hz`);
    } catch (error) {
        plugin.destroy();
        throw error;
    }
    return plugin;
}

// Processes frames [from, to) of `inputs` (Float32Arrays per channel of the
// plug-in) in blocks of `block` frames into `outputs` (as long). `changes`
// ({ frame, id, value }, sorted by frame) reach the plug-in as parameter
// events in the block that holds their frame, at their offset in it, from
// index `next` on; returns the index of the first change not yet sent.
// `onBlock(outputs, frames, reported)` sees each block's output and the
// events the plug-in reported (a ReportedEvents).
export function processRange(plugin, inputs, outputs, block, { from = 0, to = inputs[0].length, changes = [], next = 0,
                                                               onBlock = null } = {}) {
    const blockOut = inputs.map(() => new Float32Array(block));
    for (let start = from; start < to; start += block) {
        const n = Math.min(block, to - start);
        const events = [];
        for (; next < changes.length && changes[next].frame < start + n; ++next)
            events.push({ time: Math.max(0, changes[next].frame - start), id: changes[next].id, value: changes[next].value });
        const status = plugin.process(inputs.map((c) => c.subarray(start, start + n)), blockOut, n, events);
        if (status === CLAP_PROCESS_ERROR) throw new Error(`the plug-in failed to process the block at frame ${start}`);
        blockOut.forEach((c, i) => outputs[i].set(c.subarray(0, n), start));
        if (onBlock !== null) onBlock(blockOut, n, plugin.reported);
    }
    return next;
}

// The whole of `inputs` in blocks of `block` frames: the outputs.
export function processBlocks(plugin, inputs, block, options = {}) {
    const outputs = inputs.map((c) => new Float32Array(c.length));
    processRange(plugin, inputs, outputs, block, options);
    return outputs;
}

// The id of the plug-in's bypass parameter, or -1.
export function bypassId(plugin) {
    for (let i = 0, n = plugin.paramCount(); i < n; ++i) {
        const info = plugin.paramInfo(i);
        if (info !== null && (info.flags & CLAP_PARAM_IS_BYPASS) !== 0) return info.id;
    }
    return -1;
}

export class RenderCancelled extends Error {
    constructor() {
        super('the render was cancelled');
        this.name = 'RenderCancelled';
    }
}

// Renders a whole file as the page offers it for download: a fresh instance
// with the settings `state` holds and the bypass off, blocks of 512 frames.
// `channels`: one (mono) or two Float32Arrays; the result has as many. Every
// `sliceMs` milliseconds it reports the share done to onProgress and lets
// other work in (a Worker's messages), and stops with RenderCancelled when
// shouldStop() says so.
export async function renderFile(wclap, { rate, channels, state = null, block = OFFLINE_BLOCK, onProgress = () => {},
                                          shouldStop = () => false, sliceMs = 50 }) {
    if (channels.length !== 1 && channels.length !== 2) throw new Error(`${channels.length} channels; Kestro takes mono or stereo`);
    const bypassOff = (plugin) => {
        const bypass = bypassId(plugin);
        if (bypass >= 0) plugin.flush([{ id: bypass, value: 0 }]);
    };
    const plugin = startPlugin(wclap, { rate, block, state, prepare: bypassOff });
    try {
        const inputs = channels.length === 1 ? [channels[0], channels[0]] : channels;
        const frames = inputs[0].length;
        const outputs = [new Float32Array(frames), new Float32Array(frames)];
        const slice = 64 * block;
        for (let start = 0; start < frames;) {
            const sliceStart = performance.now();
            do {
                const end = Math.min(frames, start + slice);
                processRange(plugin, inputs, outputs, block, { from: start, to: end });
                start = end;
            } while (start < frames && performance.now() - sliceStart < sliceMs);
            onProgress(frames === 0 ? 1 : start / frames);
            await new Promise((resolve) => setTimeout(resolve, 0));
            if (shouldStop()) throw new RenderCancelled();
        }
        if (frames === 0) onProgress(1);
        return channels.length === 1 ? [outputs[0]] : outputs;
    } finally {
        plugin.destroy();
    }
}
