// The WebAssembly module renders what kestro-render renders with the native
// CLAP module, bit for bit: every factory program, on the synthesized demo
// loop and on real recorded drums, at 44.1 and 48 kHz.
//
// Both read the same 32-bit float WAV files (written here from the demo
// loop, kestro-drum-loop's 24-bit file, and from Debian's hydrogen-drumkits),
// with the program's values set before activation and blocks of 512 frames.
// The module renders each twice: as kestro-render does (the values through
// the parameters' flush) and as the web page's download does (renderFile:
// the settings through the state extension, here the chunk naming the
// program, and the bypass off).
//
// The one difference allowed: WebAssembly has no flush-to-zero mode. Where
// the input falls silent with the tone tilted (programs 3 to 6), the output
// decays towards zero; natively it becomes exactly 0 once a product on the
// way falls under 2^-126 and is flushed, while WebAssembly keeps such
// products as subnormals and decays on. Samples may differ there, with both
// values under 2^-124 (render.mjs, FLUSH_BOUND: about 4.7e-38, -746 dBFS).
// Neither side is wrong: WebAssembly's are the exact IEEE results of the
// engine's formulas, the native ones those formulas under the flush-to-zero
// mode the processor sets on purpose, and the two agree on every sample
// above -746 dBFS.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { programChunk } from '../../web/framework-state.mjs';
import { renderFile } from '../../web/offline-render.mjs';
import { givenFile, loadWclap, readWav, realDrums, run, scratchFolder, writeFloatWav } from './node-support.mjs';
import { compareBits, FLUSH_BOUND, renderLikeKestroRender } from './render.mjs';

const PROGRAMS = [1, 2, 3, 4, 5, 6];
const RATES = [44100, 48000];

test('every factory program, on the demo loop and on real drums, at 44.1 and 48 kHz: kestro-render\'s bits', async (t) => {
    const render = givenFile('KESTRO_RENDER');
    const nativeModule = givenFile('KESTRO_CLAP_MODULE');
    const work = scratchFolder('render');
    const table = JSON.parse(run(givenFile('KESTRO_CLAP_FACTS'), [nativeModule])).programTable;
    const { wclap, printed } = loadWclap();
    assert.ok(wclap.init());

    const drums = realDrums();
    const sources = [];
    for (const rate of RATES) {
        const loopFile = join(work, `loop-${rate}-24bit.wav`);
        run(givenFile('KESTRO_DRUM_LOOP'), [loopFile, String(rate)]);
        sources.push({ name: 'demo loop', rate, channels: readWav(loopFile).channels });
        sources.push({ name: 'real drums', rate, channels: drums });
    }

    const rows = [];
    let totalDiffering = 0, largest = 0, nativeZero = 0;
    for (const source of sources) {
        const input = join(work, `${source.name.replace(' ', '-')}-${source.rate}.wav`);
        writeFloatWav(input, source.rate, source.channels);
        for (const program of PROGRAMS) {
            const what = `program ${program}, ${source.name}, ${source.rate} Hz`;
            const output = join(work, `${source.name.replace(' ', '-')}-${source.rate}-${program}.wav`);
            run(render, ['--quiet', '--float', '--program', String(program), '--plugin', nativeModule, input, output]);
            const native = readWav(output).channels;

            const started = performance.now();
            const web = renderLikeKestroRender(wclap, { rate: source.rate, inputs: source.channels,
                                                        startValues: table[program - 1].values });
            const ms = performance.now() - started;

            const r = compareBits(native, web);
            assert.equal(r.lengthsDiffer, false, `${what}: lengths differ`);
            assert.equal(r.beyond, 0, `${what}: ${r.beyond} samples differ with a value of 2^-124 or more, the first `
                                      + JSON.stringify(r.firstBeyond));
            // the page's download: the same bits as the render above
            const page = await renderFile(wclap, { rate: source.rate, channels: source.channels,
                                                   state: programChunk(program - 1) });
            const p = compareBits(web, page, 0);
            assert.ok(!p.lengthsDiffer && p.differing === 0, `${what}: the page's render differs in ${p.differing} samples`);
            totalDiffering += r.differing;
            largest = Math.max(largest, r.largest);
            nativeZero += r.expectedZero;
            rows.push(`${what}: ${r.samples} samples, ${r.differing === 0 ? 'identical'
                : `${r.differing} differ (native 0 in ${r.expectedZero}), all under 2^-124: largest value `
                  + `${r.largest.toExponential(3)} = 2^${Math.log2(r.largest).toFixed(2)}`}; `
                + `${(source.channels[0].length / source.rate).toFixed(2)} s rendered in ${ms.toFixed(0)} ms`);
        }
    }
    rows.forEach((row) => t.diagnostic(row));
    t.diagnostic(`${rows.length} renders; ${totalDiffering} samples differ in all (native 0 in ${nativeZero}), each `
                 + `under ${FLUSH_BOUND.toExponential(3)} on both sides (largest value ${largest.toExponential(3)})`);
    wclap.deinit();
    assert.deepEqual(printed, { stdout: [], stderr: [] }, 'the module printed something');
});
