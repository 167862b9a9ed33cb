// The web page's own module (page-support.wasm) against the native build:
// the programs kestro-render lists, the units and names the native LV2 bundle
// declares, the version kestro-render prints, and the demo loop
// kestro-drum-loop writes.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { loadPageSupport } from '../../web/page-support.mjs';
import { givenFile, readWav, run, scratchFolder } from './node-support.mjs';

const support = () => loadPageSupport(new WebAssembly.Module(readFileSync(givenFile('KESTRO_PAGE_SUPPORT'))));

// The control ports of the LV2 bundle's Turtle: { symbol: { name, unit } }.
function lv2Controls() {
    const ttl = readFileSync(givenFile('KESTRO_LV2_TTL'), 'utf8');
    const units = { 'unit:db': 'dB', 'unit:pc': '%' };
    const out = {};
    for (const block of ttl.split(/\]\s*[,;.]/)) {
        if (!/lv2:ControlPort/.test(block)) continue;
        const symbol = block.match(/lv2:symbol "([^"]+)"/)[1];
        const unit = block.match(/unit:unit (unit:\w+)/);
        assert.ok(unit === null || unit[1] in units, `${symbol}: unit ${unit?.[1]} is not one this test knows`);
        out[symbol] = { name: block.match(/lv2:name "([^"]+)"/)[1], unit: unit === null ? '' : units[unit[1]] };
    }
    return out;
}

test('programs, units, help lines and version: those of kestro-render and the native LV2 bundle', async () => {
    const s = await support();
    const listed = [...run(givenFile('KESTRO_RENDER'), ['--list']).matchAll(/^ {2}(\d+) {2}(.+)$/gm)].map((m) => m[2]);
    assert.equal(listed.length, 6);
    assert.deepEqual(s.programNames, listed);
    assert.match(run(givenFile('KESTRO_RENDER'), ['--version']), new RegExp(`\\b${s.version.replace(/\./g, '\\.')}\\b`));

    const lv2 = lv2Controls();
    // every parameter but the bypass (the framework makes it LV2's "enabled"
    // port, with a symbol of its own) is an LV2 port of the same symbol
    const withPorts = s.parameters.filter((p) => p.symbol !== 'bypass');
    assert.equal(withPorts.length, 13);
    for (const p of withPorts) {
        assert.ok(p.symbol in lv2, `no LV2 port "${p.symbol}"`);
        assert.equal(p.unit, lv2[p.symbol].unit, `${p.symbol}: unit`);
    }
    assert.equal(s.parameters.find((p) => p.symbol === 'bypass').unit, '');
    // the editor's help line for each knob starts with the knob's name
    s.parameters.forEach((p, id) => {
        if (id >= 1 && id <= 8) assert.ok(p.help.startsWith(`${lv2[p.symbol].name.toUpperCase()}: `), `${p.symbol}: ${p.help}`);
        else assert.equal(p.help, s.generalHelp, `${p.symbol} has the general help line`);
    });
});

test('the demo loop is kestro-drum-loop\'s, at 44.1 and 48 kHz (its file rounds each sample to 24 bits)', async (t) => {
    const s = await support();
    const work = scratchFolder('page-support');
    for (const rate of [44100, 48000]) {
        const file = join(work, `loop-${rate}.wav`);
        run(givenFile('KESTRO_DRUM_LOOP'), [file, String(rate)]);
        const native = readWav(file);
        const demo = s.demoLoop(rate);
        assert.equal(native.rate, rate);
        assert.equal(demo.length, 2);
        let largest = 0, peak = 0;
        demo.forEach((channel, c) => {
            assert.equal(channel.length, native.channels[c].length, `${rate} Hz: length`);
            for (let i = 0; i < channel.length; ++i) {
                largest = Math.max(largest, Math.abs(channel[i] - native.channels[c][i]));
                peak = Math.max(peak, Math.abs(channel[i]));
            }
        });
        assert.ok(largest <= 2 ** -23, `${rate} Hz: a sample differs by ${largest} from the 24-bit file`);
        assert.ok(Math.abs(peak - 0.70794578) < 1e-6, `${rate} Hz: peak ${peak}, not -3 dBFS`);
        t.diagnostic(`${rate} Hz: ${demo[0].length} frames, each within ${largest.toExponential(2)} of kestro-drum-loop's 24-bit file`);
    }
    assert.throws(() => s.demoLoop(4000), /cannot be made at 4000 Hz/);
});
