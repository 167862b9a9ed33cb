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

// The smallest normal float, 2^-126 (about 1.2e-38, -758 dBFS).
export const SMALLEST_NORMAL = 2 ** -126;

// Where the native modules and WebAssembly may differ: samples whose value is
// under 2^-124 (4 times the smallest normal, -746 dBFS) on both sides. The
// native modules process with flush-to-zero and denormals-are-zero;
// WebAssembly has no such mode and keeps subnormal results (IEEE gradual
// underflow). When the input falls silent with the tone tilted, the output
// decays geometrically with the tone filters' state: natively it becomes
// exactly 0 as soon as a product on the way falls under 2^-126 and is
// flushed, while WebAssembly computes those products as subnormals and its
// output goes on decaying, from just above 2^-126 down to 0. The renders of
// render.test.mjs differ there and only there (every differing value is under
// 1.5e-38, 2^-125.7); a value of 2^-124 or more on either side is a real
// difference.
export const FLUSH_BOUND = 2 ** -124;

// Compares two renders sample by sample, bit for bit. Returns the number of
// samples compared and of those that differ; among the differing, how many
// have a value at or above `bound` on either side ("beyond", with the first
// of them), the largest magnitude on either side, and how many are exactly
// zero in `expected`.
export function compareBits(expected, actual, bound = FLUSH_BOUND) {
    const result = { samples: 0, differing: 0, beyond: 0, firstBeyond: null, largest: 0, expectedZero: 0,
                     lengthsDiffer: expected.length !== actual.length };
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
            const magnitude = Math.max(Math.abs(e[i]), Math.abs(a[i]));
            result.largest = Math.max(result.largest, magnitude);
            if (e[i] === 0) ++result.expectedZero;
            if (!(magnitude < bound)) {
                ++result.beyond;
                if (result.firstBeyond === null) result.firstBeyond = { channel: c, frame: i, expected: e[i], actual: a[i] };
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
