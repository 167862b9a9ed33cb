// Tarvane Kestro: rendering audio through the WebAssembly module with the
// host core, as the native tools the tests compare with do it (through the
// web page's offline rendering, web/offline-render.mjs), and comparing
// samples bit for bit.

import { processBlocks, startPlugin } from '../../web/offline-render.mjs';

// (the page's own offline rendering, which the tests use as their host too)
export { processBlocks, startPlugin };

// Renders like kestro-render: a fresh instance, the values set before
// activation, blocks of 512 frames.
export function renderLikeKestroRender(wclap, { rate, inputs, startValues, block = 512 }) {
    const plugin = startPlugin(wclap, { rate, block, values: startValues });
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
