// Tarvane Kestro: rendering audio through the WebAssembly module with the
// host core, as the native tools the tests compare with do it, and comparing
// samples bit for bit.

import { CLAP_PROCESS_ERROR } from './clap-host.mjs';
import { valueEvents } from './facts.mjs';

// A fresh instance of the module's plug-in, started at `rate` for blocks of up
// to `block` frames. `startValues` (parameter ids 0..9) are set before
// activation through the parameters' flush, as kestro-render sets a program.
export function startPlugin(wclap, { rate, block, startValues = null }) {
    const plugin = wclap.createPlugin(wclap.descriptor(0).id);
    if (plugin === null || !plugin.init()) throw new Error('the plug-in could not be created');
    if (startValues !== null) plugin.flush(valueEvents(startValues));
    if (!plugin.activate(rate, 1, block) || !plugin.startProcessing())
        throw new Error(`the plug-in did not start at ${rate} Hz`);
    return plugin;
}

// Processes `inputs` (Float32Arrays per channel) in blocks of `block` frames.
// `changes` ({ frame, id, value }, sorted by frame) reach the plug-in as
// parameter events in the block that holds their frame, at their offset in
// it. `onBlock(outputs, frames, reported)` sees each block's output.
export function processBlocks(plugin, inputs, block, { changes = [], onBlock = () => {} } = {}) {
    const frames = inputs[0].length;
    const outputs = inputs.map(() => new Float32Array(frames));
    const blockOut = inputs.map(() => new Float32Array(block));
    let next = 0;
    for (let start = 0; start < frames; start += block) {
        const n = Math.min(block, frames - start);
        const events = [];
        for (; next < changes.length && changes[next].frame < start + n; ++next)
            events.push({ time: changes[next].frame - start, id: changes[next].id, value: changes[next].value });
        const { status, reported } = plugin.process(inputs.map((c) => c.subarray(start, start + n)), blockOut, n, events);
        if (status === CLAP_PROCESS_ERROR) throw new Error(`process failed at frame ${start}`);
        blockOut.forEach((c, i) => outputs[i].set(c.subarray(0, n), start));
        onBlock(blockOut, n, reported);
    }
    return outputs;
}

// Renders like kestro-render: a fresh instance, the values set before
// activation, blocks of 512 frames.
export function renderLikeKestroRender(wclap, { rate, inputs, startValues, block = 512 }) {
    const plugin = startPlugin(wclap, { rate, block, startValues });
    try {
        return processBlocks(plugin, inputs, block);
    } finally {
        plugin.destroy();
    }
}

// The smallest normal float, 2^-126: below it, native builds flush results to
// zero and WebAssembly keeps them as subnormals.
export const SMALLEST_NORMAL = 2 ** -126;

// Compares two renders sample by sample, bit for bit. Returns the number of
// samples compared, those that differ, those among them where either value is
// at least 2^-126 ("normal": a difference that flush-to-zero cannot explain)
// with the first of them, and the largest difference.
export function compareBits(expected, actual) {
    const result = { samples: 0, differing: 0, normal: 0, firstNormal: null, largest: 0, lengthsDiffer: false };
    if (expected.length !== actual.length) result.lengthsDiffer = true;
    expected.forEach((e, c) => {
        const a = actual[c];
        if (e.length !== a.length) result.lengthsDiffer = true;
        const eb = new Uint32Array(e.buffer, e.byteOffset, e.length);
        const ab = new Uint32Array(a.buffer, a.byteOffset, a.length);
        const n = Math.min(e.length, a.length);
        result.samples += n;
        for (let i = 0; i < n; ++i) {
            if (eb[i] === ab[i]) continue;
            ++result.differing;
            result.largest = Math.max(result.largest, Math.abs(e[i] - a[i]));
            if (Math.abs(e[i]) >= SMALLEST_NORMAL || Math.abs(a[i]) >= SMALLEST_NORMAL) {
                ++result.normal;
                if (result.firstNormal === null) result.firstNormal = { channel: c, frame: i, expected: e[i], actual: a[i] };
            }
        }
    });
    return result;
}

// 64-bit FNV-1a over bytes, as the native host harness hashes its renders,
// in two 32-bit halves: the prime is 2^40 + 0x1b3.
export class Fnv1a {
    constructor() {
        this.hi = 0xcbf29ce4;
        this.lo = 0x84222325;
        this.count = 0;
    }

    add(bytes) {
        let hi = this.hi, lo = this.lo;
        for (let i = 0; i < bytes.length; ++i) {
            lo = (lo ^ bytes[i]) >>> 0;
            const low = lo * 0x1b3;
            const carry = Math.floor(low / 4294967296);
            hi = (Math.imul(hi, 0x1b3) + carry + (lo << 8)) >>> 0;
            lo = low >>> 0;
        }
        this.hi = hi;
        this.lo = lo;
    }

    addFloats(floats) {
        this.add(new Uint8Array(floats.buffer, floats.byteOffset, floats.length * 4));
    }

    addDouble(value) {
        this.add(new Uint8Array(new Float64Array([value]).buffer));
        ++this.count;
    }

    get hex() {
        return this.hi.toString(16).padStart(8, '0') + this.lo.toString(16).padStart(8, '0');
    }
}
