// Tarvane Kestro: a minimal CLAP host for the WebAssembly module (a WCLAP),
// in plain JavaScript: the entry, the factory, one plug-in's life cycle, its
// parameters, state and audio ports, and processing with parameter events.
//
// It uses nothing but WebAssembly and typed arrays (no Node module, no
// TextDecoder), so a browser's AudioWorklet can run it as it is: the web page
// runs it there (kestro-worklet.mjs) and in a Worker (kestro-worker.mjs), and
// the tests in Node (tests/web). Processing a block allocates nothing in
// JavaScript once the plug-in is active: the buffers, the event lists and the
// store for the events the plug-in reports are made at activation, so an
// AudioWorklet's process() gives the garbage collector no work.
//
// How the module and this host talk: the module is a WASI reactor that
// exports its memory, its function table (which can grow), malloc and free,
// and clap_entry, the address of its clap_plugin_entry. Every structure the
// plug-in reads (the clap_host, the process description, audio buffers,
// event lists, streams) is allocated in the module's memory with its malloc.
// The plug-in calls back into the host through function pointers, which in
// WebAssembly are indices into that table: the host adds its callbacks to the
// table once, as functions of a tiny module made here on the fly (a table
// holds WebAssembly functions only, not JavaScript ones).
//
// Layouts are those of the CLAP headers for wasm32 (pointers of 4 bytes,
// doubles and 64-bit integers aligned to 8).

import { createWasi, decodeUtf8, encodeUtf8, wasiImportProblems, WASI_FUNCTIONS, WASI_MODULE } from './wasi.mjs';

export const CLAP_EXT_PARAMS = 'clap.params';
export const CLAP_EXT_STATE = 'clap.state';
export const CLAP_EXT_AUDIO_PORTS = 'clap.audio-ports';
export const CLAP_PLUGIN_FACTORY_ID = 'clap.plugin-factory';

export const CLAP_CORE_EVENT_SPACE_ID = 0;
export const CLAP_EVENT_PARAM_VALUE = 5;

export const CLAP_PROCESS_ERROR = 0;

export const CLAP_PARAM_IS_STEPPED = 1 << 0;
export const CLAP_PARAM_IS_READONLY = 1 << 3;
export const CLAP_PARAM_IS_BYPASS = 1 << 4;
export const CLAP_PARAM_IS_AUTOMATABLE = 1 << 5;

export const CLAP_PARAM_RESCAN_VALUES = 1 << 0;
export const CLAP_PARAM_RESCAN_TEXT = 1 << 1;

// Sizes and offsets (checked against the headers with clang for wasm32).
const HOST_SIZE = 48;
const HOST_PARAMS_SIZE = 12;
const PARAM_INFO_SIZE = 1320;
const AUDIO_PORT_INFO_SIZE = 276;
const PROCESS_SIZE = 40;
const AUDIO_BUFFER_SIZE = 24;
const PARAM_VALUE_EVENT_SIZE = 48;
const STREAM_SIZE = 8;
const EVENT_LIST_SIZE = 12;
const TEXT_SIZE = 256;

const REQUIRED_EXPORTS = [
    ['clap_entry', 'global'],
    ['memory', 'memory'],
    ['__indirect_function_table', 'table'],
    ['malloc', 'function'],
    ['free', 'function'],
    ['_initialize', 'function'],
];

// ---------------------------------------------------------------------------
// WebAssembly functions made from JavaScript ones

const VALUE_TYPES = { i32: 0x7f, i64: 0x7e, f32: 0x7d, f64: 0x7c };

function leb128(value) {
    const out = [];
    do {
        let byte = value & 0x7f;
        value >>>= 7;
        if (value !== 0) byte |= 0x80;
        out.push(byte);
    } while (value !== 0);
    return out;
}

function wasmName(text) {
    const bytes = [...encodeUtf8(text)];
    return [...leb128(bytes.length), ...bytes];
}

function wasmSection(id, items) {
    const body = [...leb128(items.length), ...items.flat()];
    return [id, ...leb128(body.length), ...body];
}

// The bytes of a module that imports functions ({ module, name, params,
// results }, types as 'i32', 'i64', 'f64') and exports each again as f0, f1...
export function reexportingModuleBytes(imports) {
    const types = imports.map(({ params, results }) => [
        0x60,
        ...leb128(params.length), ...params.map((t) => VALUE_TYPES[t]),
        ...leb128(results.length), ...results.map((t) => VALUE_TYPES[t]),
    ]);
    const importEntries = imports.map((f, i) => [...wasmName(f.module), ...wasmName(f.name), 0x00, ...leb128(i)]);
    const exportEntries = imports.map((_, i) => [...wasmName(`f${i}`), 0x00, ...leb128(i)]);
    return new Uint8Array([
        0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,
        ...wasmSection(1, types), ...wasmSection(2, importEntries), ...wasmSection(7, exportEntries),
    ]);
}

// One WebAssembly function per entry of `functions` ({ params, results, fn }):
// imported by a tiny module and exported again, a JavaScript function becomes
// one a table can hold.
export function makeWasmFunctions(functions) {
    const bytes = reexportingModuleBytes(functions.map((f, i) => ({ ...f, module: 'host', name: `f${i}` })));
    const host = {};
    functions.forEach((f, i) => { host[`f${i}`] = f.fn; });
    const instance = new WebAssembly.Instance(new WebAssembly.Module(bytes), { host });
    return functions.map((_, i) => instance.exports[`f${i}`]);
}

// ---------------------------------------------------------------------------
// Events the plug-in reports

const NO_EVENTS = Object.freeze([]);

// The events a plug-in pushed to an output list in one call, kept in typed
// arrays made once: time, space, type and flags of each, and for parameter
// values the parameter's id and value.
export class ReportedEvents {
    constructor(capacity) {
        this.capacity = capacity;
        this.count = 0;
        this.times = new Uint32Array(capacity);
        this.spaces = new Uint16Array(capacity);
        this.types = new Uint16Array(capacity);
        this.flags = new Uint32Array(capacity);
        this.ids = new Uint32Array(capacity);
        this.values = new Float64Array(capacity);
    }

    clear() { this.count = 0; }

    // Keeps the event at `address` (read through `view`); false when full.
    push(view, address) {
        if (this.count === this.capacity) return false;
        const i = this.count++;
        this.times[i] = view.getUint32(address + 4, true);
        this.spaces[i] = view.getUint16(address + 8, true);
        this.types[i] = view.getUint16(address + 10, true);
        this.flags[i] = view.getUint32(address + 12, true);
        const isValue = this.spaces[i] === CLAP_CORE_EVENT_SPACE_ID && this.types[i] === CLAP_EVENT_PARAM_VALUE;
        this.ids[i] = isValue ? view.getUint32(address + 16, true) : 0;
        this.values[i] = isValue ? view.getFloat64(address + 40, true) : 0;
        return true;
    }

    isParamValue(i) { return this.spaces[i] === CLAP_CORE_EVENT_SPACE_ID && this.types[i] === CLAP_EVENT_PARAM_VALUE; }

    // As objects ({ time, space, type, flags, and id and value for parameter
    // values }), for code that may allocate.
    toArray() {
        const out = [];
        for (let i = 0; i < this.count; ++i) {
            const e = { time: this.times[i], space: this.spaces[i], type: this.types[i], flags: this.flags[i] };
            if (this.isParamValue(i)) {
                e.id = this.ids[i];
                e.value = this.values[i];
            }
            out.push(e);
        }
        return out;
    }
}

// ---------------------------------------------------------------------------
// The module

export class WclapModule {
    // `module`: the compiled module.wasm (WebAssembly.Module). Text the module
    // prints goes to onStdout and onStderr, a line at a time.
    constructor(module, { onStdout = () => {}, onStderr = () => {} } = {}) {
        const problems = wasiImportProblems(module);
        if (problems.length > 0)
            throw new Error(`the module imports what this host does not provide: ${problems.join(', ')} `
                            + `(it provides ${WASI_MODULE}: ${WASI_FUNCTIONS.join(', ')})`);
        const exported = WebAssembly.Module.exports(module);
        const missing = REQUIRED_EXPORTS.filter(([name, kind]) => !exported.some((e) => e.name === name && e.kind === kind))
            .map(([name, kind]) => `${name} (${kind})`);
        if (missing.length > 0)
            throw new Error(`the module is no WCLAP this host can load: it does not export ${missing.join(', ')}`);

        this.wasi = createWasi({ onStdout, onStderr });
        this.instance = new WebAssembly.Instance(module, this.wasi.imports);
        const x = this.instance.exports;
        this.memory = x.memory;
        this.table = x.__indirect_function_table;
        this.mallocFn = x.malloc;
        this.freeFn = x.free;
        this.wasi.bindMemory(this.memory);
        x._initialize();
        this.entry = x.clap_entry.value;

        this.cachedBuffer = null;
        this.plugins = new Map();      // clap_host address -> ClapPlugin
        this.inputLists = new Map();   // clap_input_events address -> events pointers
        this.outputLists = new Map();  // clap_output_events address -> ReportedEvents
        this.streams = new Map();      // stream address -> stream state
        this.installCallbacks();
    }

    // --- memory -------------------------------------------------------------

    get view() {
        if (this.cachedBuffer !== this.memory.buffer) {
            this.cachedBuffer = this.memory.buffer;
            this.cachedView = new DataView(this.cachedBuffer);
            this.cachedBytes = new Uint8Array(this.cachedBuffer);
        }
        return this.cachedView;
    }

    get bytes() {
        void this.view;
        return this.cachedBytes;
    }

    u32(address) { return this.view.getUint32(address, true); }
    setU32(address, value) { this.view.setUint32(address, value, true); }
    f64(address) { return this.view.getFloat64(address, true); }

    floats(address, count) { return new Float32Array(this.memory.buffer, address, count); }

    malloc(size) {
        const address = this.mallocFn(size);
        if (address === 0)
            throw new Error(`the module's malloc could not allocate ${size} bytes`);
        this.bytes.fill(0, address, address + size);
        return address;
    }

    free(address) {
        if (address !== 0) this.freeFn(address);
    }

    // A NUL-terminated string at `address`, read up to `limit` bytes.
    string(address, limit = 1 << 20) {
        if (address === 0) return null;
        const bytes = this.bytes;
        let end = address;
        while (end < address + limit && bytes[end] !== 0) ++end;
        return decodeUtf8(bytes.subarray(address, end));
    }

    // A copy of `text` in the module's memory (free it with free()).
    allocString(text) {
        const encoded = encodeUtf8(text);
        const address = this.malloc(encoded.length + 1);
        this.bytes.set(encoded, address);
        return address;
    }

    // Calls the module's function at table index `pointer`.
    call(pointer, ...args) {
        const fn = this.table.get(pointer);
        if (fn === null)
            throw new Error(`the plug-in gave a null function pointer (${pointer})`);
        return fn(...args);
    }

    // --- host callbacks -----------------------------------------------------

    installCallbacks() {
        const pluginOf = (host) => this.plugins.get(host);
        const callbacks = {
            hostGetExtension: { params: ['i32', 'i32'], results: ['i32'], fn: (host, id) => {
                const plugin = pluginOf(host);
                const name = this.string(id);
                plugin.hostExtensionQueries.push(name);
                return name === CLAP_EXT_PARAMS ? plugin.hostParams : 0;
            } },
            hostRequestRestart: { params: ['i32'], results: [], fn: (host) => { ++pluginOf(host).requests.restart; } },
            hostRequestProcess: { params: ['i32'], results: [], fn: (host) => { ++pluginOf(host).requests.process; } },
            hostRequestCallback: { params: ['i32'], results: [], fn: (host) => { ++pluginOf(host).requests.callback; } },
            paramsRescan: { params: ['i32', 'i32'], results: [], fn: (host, flags) => { pluginOf(host).requests.rescans.push(flags); } },
            paramsClear: { params: ['i32', 'i32', 'i32'], results: [], fn: () => {} },
            paramsRequestFlush: { params: ['i32'], results: [], fn: (host) => { ++pluginOf(host).requests.flush; } },
            inputSize: { params: ['i32'], results: ['i32'], fn: (list) => this.inputLists.get(list).count },
            inputGet: { params: ['i32', 'i32'], results: ['i32'], fn: (list, index) => {
                const events = this.inputLists.get(list);
                return index < events.count ? events.first + index * PARAM_VALUE_EVENT_SIZE : 0;
            } },
            outputTryPush: { params: ['i32', 'i32'], results: ['i32'], fn: (list, event) =>
                (this.outputLists.get(list).push(this.view, event) ? 1 : 0) },
            streamWrite: { params: ['i32', 'i32', 'i64'], results: ['i64'], fn: (stream, buffer, size) =>
                BigInt(this.streams.get(stream).write(buffer, Number(size))) },
            streamRead: { params: ['i32', 'i32', 'i64'], results: ['i64'], fn: (stream, buffer, size) =>
                BigInt(this.streams.get(stream).read(buffer, Number(size))) },
        };
        const names = Object.keys(callbacks);
        const functions = makeWasmFunctions(names.map((n) => callbacks[n]));
        const first = this.table.grow(functions.length);
        this.callbackIndex = {};
        names.forEach((name, i) => {
            this.table.set(first + i, functions[i]);
            this.callbackIndex[name] = first + i;
        });
    }

    // An input event list able to hold `capacity` parameter-value events.
    makeInputList(capacity) {
        const list = this.malloc(EVENT_LIST_SIZE);
        const first = this.malloc(Math.max(1, capacity) * PARAM_VALUE_EVENT_SIZE);
        this.setU32(list, list);
        this.setU32(list + 4, this.callbackIndex.inputSize);
        this.setU32(list + 8, this.callbackIndex.inputGet);
        const state = { list, first, capacity, count: 0 };
        this.inputLists.set(list, state);
        return state;
    }

    // Fills an input list with the first `count` parameter-value events of
    // `events` ({ time, id, value }), in the order given (CLAP wants them
    // sorted by time).
    fillInputList(state, events, count = events.length) {
        if (count > state.capacity)
            throw new Error(`${count} events in one call; this list holds ${state.capacity}`);
        const v = this.view;
        for (let i = 0; i < count; ++i) {
            const e = events[i];
            const a = state.first + i * PARAM_VALUE_EVENT_SIZE;
            v.setUint32(a, PARAM_VALUE_EVENT_SIZE, true);
            v.setUint32(a + 4, e.time ?? 0, true);
            v.setUint16(a + 8, CLAP_CORE_EVENT_SPACE_ID, true);
            v.setUint16(a + 10, CLAP_EVENT_PARAM_VALUE, true);
            v.setUint32(a + 12, 0, true);
            v.setUint32(a + 16, e.id, true);
            v.setUint32(a + 20, 0, true);             // cookie
            v.setInt32(a + 24, -1, true);             // note_id
            v.setInt16(a + 28, -1, true);             // port_index
            v.setInt16(a + 30, -1, true);             // channel
            v.setInt16(a + 32, -1, true);             // key
            v.setFloat64(a + 40, e.value, true);
        }
        state.count = count;
    }

    freeInputList(state) {
        this.inputLists.delete(state.list);
        this.free(state.first);
        this.free(state.list);
    }

    // An output event list keeping up to `capacity` events per call.
    makeOutputList(capacity = 256) {
        const list = this.malloc(STREAM_SIZE);
        this.setU32(list, list);
        this.setU32(list + 4, this.callbackIndex.outputTryPush);
        const events = new ReportedEvents(capacity);
        this.outputLists.set(list, events);
        return { list, events };
    }

    freeOutputList(state) {
        this.outputLists.delete(state.list);
        this.free(state.list);
    }

    // A clap_ostream or clap_istream; `handler` has write or read(buffer, size).
    makeStream(handler, callback) {
        const stream = this.malloc(STREAM_SIZE);
        this.setU32(stream, stream);
        this.setU32(stream + 4, this.callbackIndex[callback]);
        this.streams.set(stream, handler);
        return stream;
    }

    freeStream(stream) {
        this.streams.delete(stream);
        this.free(stream);
    }

    // --- entry and factory --------------------------------------------------

    get clapVersion() {
        return [this.u32(this.entry), this.u32(this.entry + 4), this.u32(this.entry + 8)];
    }

    init(path = '/Tarvane-Kestro.wclap') {
        const p = this.allocString(path);
        try {
            return this.call(this.u32(this.entry + 12), p) !== 0;
        } finally {
            this.free(p);
        }
    }

    deinit() {
        this.call(this.u32(this.entry + 16));
    }

    // The factory's address, or 0 when the module has none with that id.
    factory(id = CLAP_PLUGIN_FACTORY_ID) {
        const p = this.allocString(id);
        try {
            return this.call(this.u32(this.entry + 20), p);
        } finally {
            this.free(p);
        }
    }

    pluginCount() {
        const f = this.factory();
        return this.call(this.u32(f), f);
    }

    descriptor(index) {
        const f = this.factory();
        const d = this.call(this.u32(f + 4), f, index);
        if (d === 0) return null;
        const features = [];
        for (let p = this.u32(d + 44); p !== 0 && this.u32(p) !== 0; p += 4)
            features.push(this.string(this.u32(p)));
        const text = (offset) => this.string(this.u32(d + offset));
        return {
            clapVersion: [this.u32(d), this.u32(d + 4), this.u32(d + 8)],
            id: text(12), name: text(16), vendor: text(20), url: text(24), manualUrl: text(28),
            supportUrl: text(32), version: text(36), description: text(40), features,
        };
    }

    // A new plug-in instance (not yet initialised), or null when the factory
    // refuses the id. The host it sees is named `hostName`.
    createPlugin(id, { hostName = 'kestro-web-host', hostVersion = '1' } = {}) {
        const f = this.factory();
        const host = this.malloc(HOST_SIZE);
        const strings = [hostName, 'Tarvane', '', hostVersion].map((s) => this.allocString(s));
        const [major, minor, revision] = this.clapVersion;
        this.setU32(host, major);
        this.setU32(host + 4, minor);
        this.setU32(host + 8, revision);
        this.setU32(host + 12, 0);
        strings.forEach((s, i) => this.setU32(host + 16 + 4 * i, s));
        this.setU32(host + 32, this.callbackIndex.hostGetExtension);
        this.setU32(host + 36, this.callbackIndex.hostRequestRestart);
        this.setU32(host + 40, this.callbackIndex.hostRequestProcess);
        this.setU32(host + 44, this.callbackIndex.hostRequestCallback);
        const hostParams = this.malloc(HOST_PARAMS_SIZE);
        this.setU32(hostParams, this.callbackIndex.paramsRescan);
        this.setU32(hostParams + 4, this.callbackIndex.paramsClear);
        this.setU32(hostParams + 8, this.callbackIndex.paramsRequestFlush);

        const plugin = new ClapPlugin(this, host, hostParams, strings);
        this.plugins.set(host, plugin);
        const idText = this.allocString(id);
        const address = this.call(this.u32(f + 8), f, host, idText);
        this.free(idText);
        if (address === 0) {
            plugin.releaseHost();
            return null;
        }
        plugin.address = address;
        return plugin;
    }
}

// ---------------------------------------------------------------------------
// One plug-in instance

export class ClapPlugin {
    constructor(wclap, host, hostParams, hostStrings) {
        this.w = wclap;
        this.host = host;
        this.hostParams = hostParams;
        this.hostStrings = hostStrings;
        this.address = 0;
        this.hostExtensionQueries = [];
        this.requests = { restart: 0, process: 0, callback: 0, flush: 0, rescans: [] };
        this.active = false;
        this.processing = false;
        this.audio = null;
    }

    fn(offset) { return this.w.u32(this.address + offset); }

    // --- life cycle ---------------------------------------------------------

    init() { return this.w.call(this.fn(8), this.address) !== 0; }

    destroy() {
        if (this.processing) this.stopProcessing();
        if (this.active) this.deactivate();
        this.w.call(this.fn(12), this.address);
        this.releaseHost();
    }

    releaseHost() {
        this.w.plugins.delete(this.host);
        this.hostStrings.forEach((s) => this.w.free(s));
        this.w.free(this.hostParams);
        this.w.free(this.host);
    }

    // Activates for blocks of minFrames..maxFrames frames, with room for
    // `eventCapacity` input events per block.
    activate(sampleRate, minFrames, maxFrames, { channels = 2, eventCapacity = 256 } = {}) {
        if (!(this.w.call(this.fn(16), this.address, sampleRate, minFrames, maxFrames) !== 0))
            return false;
        this.active = true;
        this.audio = this.allocateAudio(maxFrames, channels, eventCapacity);
        this.makeAudioViews();
        return true;
    }

    deactivate() {
        this.w.call(this.fn(20), this.address);
        this.active = false;
        this.freeAudio();
    }

    startProcessing() {
        this.processing = this.w.call(this.fn(24), this.address) !== 0;
        return this.processing;
    }

    stopProcessing() {
        this.w.call(this.fn(28), this.address);
        this.processing = false;
    }

    reset() { this.w.call(this.fn(32), this.address); }

    // The address of the plug-in's extension `id`, or 0.
    extension(id) {
        const p = this.w.allocString(id);
        try {
            return this.w.call(this.fn(40), this.address, p);
        } finally {
            this.w.free(p);
        }
    }

    // --- processing ---------------------------------------------------------

    allocateAudio(maxFrames, channels, eventCapacity) {
        const w = this.w;
        const a = { maxFrames, channels, in: [], out: [] };
        for (let c = 0; c < channels; ++c) {
            a.in.push(w.malloc(4 * maxFrames));
            a.out.push(w.malloc(4 * maxFrames));
        }
        a.inPointers = w.malloc(4 * channels);
        a.outPointers = w.malloc(4 * channels);
        for (let c = 0; c < channels; ++c) {
            w.setU32(a.inPointers + 4 * c, a.in[c]);
            w.setU32(a.outPointers + 4 * c, a.out[c]);
        }
        a.inBuffer = w.malloc(AUDIO_BUFFER_SIZE);
        a.outBuffer = w.malloc(AUDIO_BUFFER_SIZE);
        for (const [buffer, pointers] of [[a.inBuffer, a.inPointers], [a.outBuffer, a.outPointers]]) {
            w.setU32(buffer, pointers);       // data32
            w.setU32(buffer + 4, 0);          // data64
            w.setU32(buffer + 8, channels);   // channel_count
            w.setU32(buffer + 12, 0);         // latency
            w.view.setBigUint64(buffer + 16, 0n, true);  // constant_mask
        }
        a.inputEvents = w.makeInputList(eventCapacity);
        a.outputEvents = w.makeOutputList();
        a.process = w.malloc(PROCESS_SIZE);
        const v = w.view;
        v.setBigInt64(a.process, -1n, true);  // steady_time: none
        v.setUint32(a.process + 12, 0, true); // transport: none
        v.setUint32(a.process + 16, a.inBuffer, true);
        v.setUint32(a.process + 20, a.outBuffer, true);
        v.setUint32(a.process + 24, 1, true);
        v.setUint32(a.process + 28, 1, true);
        v.setUint32(a.process + 32, a.inputEvents.list, true);
        v.setUint32(a.process + 36, a.outputEvents.list, true);
        a.processFn = w.table.get(this.fn(36));
        a.viewsOf = null;
        return a;
    }

    freeAudio() {
        const a = this.audio;
        if (a === null) return;
        const w = this.w;
        [...a.in, ...a.out, a.inPointers, a.outPointers, a.inBuffer, a.outBuffer, a.process].forEach((p) => w.free(p));
        w.freeInputList(a.inputEvents);
        w.freeOutputList(a.outputEvents);
        this.audio = null;
    }

    // Processes `frames` frames: inputs[c] and outputs[c] are Float32Arrays
    // (at least `frames` long) per channel; events are parameter values
    // ({ time, id, value }) sorted by time. Returns the process status and
    // the events the plug-in reported (its meters).
    // The process status; the events the plug-in reported (its meters) are
    // in this.reported until the next call. The first `eventCount` entries of
    // `events` are used: a caller that must not allocate keeps one array of
    // event objects and fills it anew.
    process(inputs, outputs, frames, events = NO_EVENTS, eventCount = events.length) {
        const a = this.audio;
        if (a === null) throw new Error('process before activate');
        if (frames > a.maxFrames) throw new Error(`${frames} frames in a block; activated for ${a.maxFrames}`);
        const w = this.w;
        if (a.viewsOf !== w.memory.buffer) this.makeAudioViews();
        for (let c = 0; c < a.channels; ++c) {
            const from = inputs[c], to = a.inViews[c];
            for (let i = 0; i < frames; ++i) to[i] = from[i];
        }
        w.fillInputList(a.inputEvents, events, eventCount);
        a.outputEvents.events.clear();
        w.view.setUint32(a.process + 8, frames, true);
        const status = a.processFn(this.address, a.process);
        if (a.viewsOf !== w.memory.buffer) this.makeAudioViews();
        for (let c = 0; c < a.channels; ++c) {
            const from = a.outViews[c], to = outputs[c];
            for (let i = 0; i < frames; ++i) to[i] = from[i];
        }
        return status;
    }

    // What the plug-in reported in the last process call (a ReportedEvents).
    get reported() { return this.audio.outputEvents.events; }

    // Views of the audio buffers, made anew when the module's memory grew
    // (which replaces its ArrayBuffer).
    makeAudioViews() {
        const a = this.audio, w = this.w;
        a.inViews = a.in.map((p) => w.floats(p, a.maxFrames));
        a.outViews = a.out.map((p) => w.floats(p, a.maxFrames));
        a.viewsOf = w.memory.buffer;
    }

    // --- parameters ---------------------------------------------------------

    get params() {
        if (this.paramsExt === undefined) this.paramsExt = this.extension(CLAP_EXT_PARAMS);
        if (this.paramsExt === 0) throw new Error('the plug-in has no parameters extension');
        return this.paramsExt;
    }

    paramFn(offset) { return this.w.u32(this.params + offset); }

    paramCount() { return this.w.call(this.paramFn(0), this.address); }

    paramInfo(index) {
        const w = this.w;
        const info = w.malloc(PARAM_INFO_SIZE);
        try {
            if (w.call(this.paramFn(4), this.address, index, info) === 0) return null;
            return {
                id: w.u32(info), flags: w.u32(info + 4),
                name: w.string(info + 12, 256), module: w.string(info + 268, 1024),
                min: w.f64(info + 1296), max: w.f64(info + 1304), default: w.f64(info + 1312),
            };
        } finally {
            w.free(info);
        }
    }

    // The value of parameter `id`, or null when the plug-in refuses.
    paramValue(id) {
        const w = this.w;
        const out = w.malloc(8);
        try {
            return w.call(this.paramFn(8), this.address, id, out) !== 0 ? w.f64(out) : null;
        } finally {
            w.free(out);
        }
    }

    valueToText(id, value) {
        const w = this.w;
        const out = w.malloc(TEXT_SIZE);
        try {
            return w.call(this.paramFn(12), this.address, id, value, out, TEXT_SIZE) !== 0 ? w.string(out, TEXT_SIZE) : null;
        } finally {
            w.free(out);
        }
    }

    textToValue(id, text) {
        const w = this.w;
        const p = w.allocString(text);
        const out = w.malloc(8);
        try {
            return w.call(this.paramFn(16), this.address, id, p, out) !== 0 ? w.f64(out) : null;
        } finally {
            w.free(out);
            w.free(p);
        }
    }

    // Parameter values outside processing ({ id, value }); returns the events
    // the plug-in reported.
    flush(events) {
        const w = this.w;
        const input = w.makeInputList(events.length);
        const output = w.makeOutputList();
        try {
            w.fillInputList(input, events.map((e) => ({ time: 0, ...e })));
            w.call(this.paramFn(20), this.address, input.list, output.list);
            return output.events.toArray();
        } finally {
            w.freeInputList(input);
            w.freeOutputList(output);
        }
    }

    // --- state ----------------------------------------------------------------

    get state() {
        if (this.stateExt === undefined) this.stateExt = this.extension(CLAP_EXT_STATE);
        if (this.stateExt === 0) throw new Error('the plug-in has no state extension');
        return this.stateExt;
    }

    // The saved state's bytes, or null when the plug-in reports failure.
    // The stream takes at most bytesPerCall bytes per write.
    saveState({ bytesPerCall = Infinity } = {}) {
        const w = this.w;
        const chunks = [];
        const stream = w.makeStream({
            write: (buffer, size) => {
                const n = Math.min(size, bytesPerCall);
                chunks.push(w.bytes.slice(buffer, buffer + n));
                return n;
            },
        }, 'streamWrite');
        try {
            if (w.call(w.u32(this.state), this.address, stream) === 0) return null;
        } finally {
            w.freeStream(stream);
        }
        const total = chunks.reduce((n, c) => n + c.length, 0);
        const bytes = new Uint8Array(total);
        let at = 0;
        for (const c of chunks) {
            bytes.set(c, at);
            at += c.length;
        }
        return bytes;
    }

    // Loads state bytes through a stream that gives at most bytesPerCall
    // bytes per read; a read at errorAt (a byte offset) fails.
    loadState(bytes, { bytesPerCall = Infinity, errorAt = Infinity } = {}) {
        const w = this.w;
        let at = 0;
        const stream = w.makeStream({
            read: (buffer, size) => {
                if (at >= errorAt) return -1;
                const n = Math.min(size, bytesPerCall, bytes.length - at, errorAt - at);
                w.bytes.set(bytes.subarray(at, at + n), buffer);
                at += n;
                return n;
            },
        }, 'streamRead');
        try {
            return w.call(w.u32(this.state + 4), this.address, stream) !== 0;
        } finally {
            w.freeStream(stream);
        }
    }

    // --- audio ports ----------------------------------------------------------

    audioPorts(isInput) {
        const ext = this.extension(CLAP_EXT_AUDIO_PORTS);
        if (ext === 0) return null;
        const w = this.w;
        const ports = [];
        const count = w.call(w.u32(ext), this.address, isInput ? 1 : 0);
        const info = w.malloc(AUDIO_PORT_INFO_SIZE);
        try {
            for (let i = 0; i < count; ++i) {
                if (w.call(w.u32(ext + 4), this.address, i, isInput ? 1 : 0, info) === 0) {
                    ports.push(null);
                    continue;
                }
                ports.push({
                    id: w.u32(info), name: w.string(info + 4, 256), flags: w.u32(info + 260),
                    channelCount: w.u32(info + 264), portType: w.string(w.u32(info + 268)),
                    inPlacePair: w.u32(info + 272),
                });
            }
        } finally {
            w.free(info);
        }
        return ports;
    }
}
