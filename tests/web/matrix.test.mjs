// The WebAssembly module against the native host harness's matrix of cases
// (tests/host/CrossPlatformTests.cpp), which the x86-64 CLAP module rendered
// into a reference: a hash of the output samples' bits and one of the meter
// values each case reported. The cases on real recorded drums, whose samples
// the reference carries, are rendered here the same way: the program's
// values as parameter events at the first frame, then controls moving inside
// blocks, in blocks of 1, 64 and 4096 frames, mono and stereo, at 44.1, 48 and
// 96 kHz. (The cases on the synthesized loop need the loop as the harness
// synthesizes it, in floats; render.test.mjs compares the loop, with every
// program, against kestro-render instead.)

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { CLAP_EVENT_PARAM_VALUE } from '../../web/clap-host.mjs';
import { givenFile, loadWclap, run } from './node-support.mjs';
import { Fnv1a, processBlocks, startPlugin } from './render.mjs';

// CrossPlatformTests.cpp's kMatrix rows on real drums, and kMoves.
const REAL_DRUM_CASES = [
    { what: 'program 1, real drums', program: 0, rate: 48000, block: 64, stereo: true, moving: false },
    { what: 'program 2, real drums', program: 1, rate: 48000, block: 64, stereo: true, moving: false },
    { what: 'program 3, real drums', program: 2, rate: 48000, block: 64, stereo: true, moving: false },
    { what: 'program 4, real drums', program: 3, rate: 48000, block: 64, stereo: true, moving: false },
    { what: 'program 5, real drums', program: 4, rate: 48000, block: 64, stereo: true, moving: false },
    { what: 'program 6, real drums', program: 5, rate: 48000, block: 64, stereo: true, moving: false },
    { what: '44.1 kHz, blocks of 1, mono, moving', program: 1, rate: 44100, block: 1, stereo: false, moving: true },
    { what: '48 kHz, blocks of 64, mono, moving', program: 5, rate: 48000, block: 64, stereo: false, moving: true },
    { what: '48 kHz, blocks of 4096, stereo, moving', program: 0, rate: 48000, block: 4096, stereo: true, moving: true },
    { what: '96 kHz, blocks of 1, stereo, moving', program: 2, rate: 96000, block: 1, stereo: true, moving: true },
];
const ATTACK = 1, BODY = 2, LENGTH = 3, TONE = 5, DRIVE = 6, MIX = 7, INPUT = 0, BYPASS = 9;
const MOVES = [
    { frame: 9001, id: ATTACK, value: 80 }, { frame: 16999, id: TONE, value: -60 },
    { frame: 17003, id: DRIVE, value: 40 }, { frame: 24007, id: INPUT, value: 9 },
    { frame: 33333, id: MIX, value: 50 }, { frame: 33334, id: LENGTH, value: 70 },
    { frame: 41011, id: BYPASS, value: 1 }, { frame: 45013, id: BYPASS, value: 0 },
    { frame: 52999, id: BODY, value: -80 },
];

// The reference's cases file: the real drums (frames, then the left and the
// right samples as floats) and a line per case.
function readCases(path) {
    const bytes = readFileSync(path);
    const frames = bytes.readUInt32LE(0);
    const floats = (at) => new Float32Array(bytes.buffer.slice(bytes.byteOffset + at, bytes.byteOffset + at + 4 * frames));
    const left = floats(4), right = floats(4 + 4 * frames);
    const lines = bytes.toString('utf8', 4 + 8 * frames).split('\n').filter((l) => l.length > 0);
    return { drums: [left, right], lines };
}

test('the real-drum cases of the native harness\'s matrix, controls moving inside blocks: the x86-64 module\'s hashes', (t) => {
    const reference = givenFile('KESTRO_REFERENCE') + '.cases';
    const { drums, lines } = readCases(reference);
    assert.equal(lines.length, 21, `${reference}: another number of cases`);
    const { wclap, printed } = loadWclap();
    assert.ok(wclap.init());
    const table = JSON.parse(run(givenFile('KESTRO_CLAP_FACTS'), [givenFile('KESTRO_CLAP_MODULE')])).programTable;

    for (const c of REAL_DRUM_CASES) {
        const line = lines.find((l) => l.startsWith(`${c.what}: `));
        assert.ok(line, `the reference has no case "${c.what}"`);
        const expected = line.match(/: clap ([0-9a-f]{16}) meters ([0-9a-f]{16}) \((\d+)\)/);
        assert.ok(expected, `cannot read "${line}"`);

        const inputs = c.stereo ? drums : [drums[0], drums[0]];
        const changes = table[c.program].values.map((value, id) => ({ frame: 0, id, value }));
        if (c.moving) changes.push(...MOVES);
        const audio = new Fnv1a(), meters = new Fnv1a();
        const plugin = startPlugin(wclap, { rate: c.rate, block: c.block });
        processBlocks(plugin, inputs, c.block, {
            changes,
            onBlock: (outputs, frames, reported) => {
                audio.addFloats(outputs[0].subarray(0, frames));
                audio.addFloats(outputs[1].subarray(0, frames));
                for (let i = 0; i < reported.count; ++i)
                    if (reported.types[i] === CLAP_EVENT_PARAM_VALUE) meters.addDouble(reported.values[i]);
            },
        });
        plugin.destroy();
        const ours = `clap ${audio.hex} meters ${meters.hex} (${meters.count})`;
        t.diagnostic(`${c.what}: ${ours}`);
        assert.equal(ours, `clap ${expected[1]} meters ${expected[2]} (${expected[3]})`, `${c.what} differs from the x86-64 module`);
    }
    wclap.deinit();
    assert.deepEqual(printed, { stdout: [], stderr: [] }, 'the module printed something');
});
