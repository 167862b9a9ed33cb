// Tarvane Kestro web page: the Worker that keeps the page's own instance of
// the plug-in, off the page's thread.
//
// The page shows what this instance says: its parameters (names, ranges,
// value texts) and its state, which the page keeps in the browser's local
// storage and loads back; a program is chosen by loading the state chunk
// naming it. Every control the page moves reaches this instance (through the
// parameters' flush) and the one playing in the AudioWorklet (as parameter
// events), so the two hold the same values. The offline render is made here
// too, by a fresh instance loading this one's state.
//
// Requests are messages { requestId, type, ... }; each gets one reply
// { requestId, result } or { requestId, error }. A render also sends
// { requestId, progress } on the way.

import { CLAP_PARAM_RESCAN_VALUES, WclapModule } from './clap-host.mjs';
import { programChunk, programOfState } from './framework-state.mjs';
import { RenderCancelled, renderFile } from './offline-render.mjs';

let wclap = null;
let plugin = null;
let params = [];          // the parameters' infos, in the plug-in's order
let printed = [];         // what the module printed since the last request
let cancelRender = false;

function valuesAndTexts() {
    return params.map((p) => {
        const value = plugin.paramValue(p.id);
        return { id: p.id, value, text: plugin.valueToText(p.id, value) };
    });
}

// After a state load: whether the plug-in asked the host to rescan its
// values (it does after every load that changed them), and then the values
// and texts as they are now.
function afterLoad(rescansBefore) {
    const rescans = plugin.requests.rescans.slice(rescansBefore);
    const rescanned = rescans.some((flags) => (flags & CLAP_PARAM_RESCAN_VALUES) !== 0);
    return { rescanned, controls: rescanned ? valuesAndTexts() : null };
}

const handlers = {
    // { module: the compiled module.wasm } -> the descriptor and parameters
    start({ module }) {
        wclap = new WclapModule(module, { onStderr: (line) => printed.push(line), onStdout: (line) => printed.push(line) });
        if (!wclap.init()) throw new Error('the module did not initialise (its entry\'s init failed)');
        const descriptor = wclap.descriptor(0);
        if (descriptor === null) throw new Error('the module holds no plug-in');
        plugin = wclap.createPlugin(descriptor.id, { hostName: 'Tarvane Kestro web page' });
        if (plugin === null || !plugin.init()) throw new Error('the plug-in could not be created');
        params = [];
        for (let i = 0, n = plugin.paramCount(); i < n; ++i) {
            const info = plugin.paramInfo(i);
            if (info === null) throw new Error(`the plug-in gave no information on parameter ${i}`);
            params.push(info);
        }
        const controls = valuesAndTexts();
        return { descriptor, params: params.map((p, i) => ({ ...p, ...controls[i] })) };
    },

    // One control moved: its value as the plug-in keeps it, and its text.
    set({ id, value }) {
        plugin.flush([{ id, value }]);
        const kept = plugin.paramValue(id);
        return { id, value: kept, text: plugin.valueToText(id, kept) };
    },

    program({ index }) {
        const before = plugin.requests.rescans.length;
        if (!plugin.loadState(programChunk(index))) throw new Error(`the plug-in refused program ${index + 1}`);
        return afterLoad(before);
    },

    // Loads saved settings; a state the plug-in refuses leaves everything as
    // it was and says what the plug-in printed about it.
    load({ bytes }) {
        const before = plugin.requests.rescans.length;
        printed = [];
        if (!plugin.loadState(bytes)) return { ok: false, why: printed.join(' ').replace(/\x1b\[[0-9;]*m/g, '') };
        return { ok: true, program: programOfState(bytes), ...afterLoad(before) };
    },

    save() {
        const bytes = plugin.saveState();
        if (bytes === null) throw new Error('the plug-in could not save its state');
        return { bytes, program: programOfState(bytes) };
    },

    // The whole file through a fresh instance with this one's settings (the
    // bypass off): { channels } back, as many as given.
    async render({ requestId, rate, channels }) {
        cancelRender = false;
        const state = plugin.saveState();
        const started = performance.now();
        const output = await renderFile(wclap, {
            rate, channels, state,
            onProgress: (share) => postMessage({ requestId, progress: share }),
            shouldStop: () => cancelRender,
        });
        return { channels: output, milliseconds: performance.now() - started };
    },

    cancel() {
        cancelRender = true;
        return true;
    },
};

onmessage = async ({ data }) => {
    const { requestId, type } = data;
    try {
        if (!(type in handlers)) throw new Error(`unknown request "${type}"`);
        if (type !== 'start' && plugin === null) throw new Error('the plug-in has not started');
        const result = await handlers[type](data);
        const transfer = result && Array.isArray(result.channels) ? result.channels.map((c) => c.buffer) : [];
        postMessage({ requestId, result }, transfer);
    } catch (error) {
        postMessage({ requestId, error: error instanceof RenderCancelled ? 'cancelled' : String(error && error.message || error) });
    }
};
