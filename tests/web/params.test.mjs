// The WebAssembly module tells a host what the native CLAP module tells it:
// descriptor, extensions, audio ports, every parameter (id, name, module
// path, flags, range, default, value texts, text parsing), the fresh state,
// and the six factory programs, which CLAP hosts reach through the state (a
// chunk naming the program) or by setting the program's values, as
// kestro-render does. The native side is kestro-clap-facts on this build's
// Tarvane-Kestro.clap; facts.mjs gathers the same from module.wasm.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CLAP_PARAM_IS_AUTOMATABLE, CLAP_PARAM_IS_BYPASS, CLAP_PARAM_IS_READONLY, CLAP_PARAM_IS_STEPPED } from '../../web/clap-host.mjs';
import { gatherFacts } from './facts.mjs';
import { givenFile, loadWclap, run } from './node-support.mjs';

test('descriptor, audio ports, parameters, value texts, fresh state and programs are the native module\'s', (t) => {
    const native = JSON.parse(run(givenFile('KESTRO_CLAP_FACTS'), [givenFile('KESTRO_CLAP_MODULE')]));
    const { wclap, printed } = loadWclap();
    const web = gatherFacts(wclap, native.programTable);

    // The one difference on purpose: no editor in the browser's module (the
    // page draws its own controls), so neither the GUI extension nor the
    // timer-support one, which only the editor uses.
    assert.equal(native.extensions['clap.gui'], true, 'the native module has an editor');
    assert.equal(native.extensions['clap.timer-support'], true, 'the native editor has a timer');
    const expected = structuredClone(native);
    expected.extensions['clap.gui'] = false;
    expected.extensions['clap.timer-support'] = false;

    for (const key of Object.keys(expected)) assert.deepEqual(web[key], expected[key], `"${key}" differs from the native module`);
    assert.deepEqual(web, expected);
    assert.deepEqual(printed, { stdout: [], stderr: [] }, 'the module printed something');

    // What those facts are, so that a fault both modules share shows too.
    assert.equal(web.params.length, 14);
    const flags = web.params.map((p) => p.flags);
    assert.deepEqual(flags.slice(0, 9), Array(9).fill(CLAP_PARAM_IS_AUTOMATABLE));
    assert.equal(flags[9], CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_STEPPED);
    assert.ok(flags.slice(10).every((f) => (f & CLAP_PARAM_IS_READONLY) !== 0), 'the four meters are read-only');
    // (the framework names the bypass by its designation)
    assert.deepEqual(web.params.map((p) => p.module), ['input', 'attack', 'body', 'length', 'sensitivity', 'tone',
        'drive', 'mix', 'output', 'dpf_bypass', 'in_peak', 'out_peak', 'peak_gr', 'shape_db']);
    assert.equal(web.programTable.length, 6);
    web.programs.forEach((program, index) => {
        const values = web.programTable[index].values;
        assert.ok(program.loads, `program ${index + 1} chunk refused`);
        assert.deepEqual(program.values, values, `program ${index + 1} loaded through the state`);
        assert.deepEqual(program.flushedValues, values, `program ${index + 1} set through parameter events`);
    });
    t.diagnostic(`${web.params.length} parameters, ${web.params.reduce((n, p) => n + p.texts.length, 0)} value texts, `
                 + `${web.programs.length} programs: the same as ${givenFile('KESTRO_CLAP_MODULE')}`);
});

test('the program table is the one kestro-render offers, numbered from 1', () => {
    const native = JSON.parse(run(givenFile('KESTRO_CLAP_FACTS'), [givenFile('KESTRO_CLAP_MODULE')]));
    const list = run(givenFile('KESTRO_RENDER'), ['--list']);
    const offered = [...list.matchAll(/^ {2}(\d+) {2}(.+)$/gm)].map((m) => [Number(m[1]), m[2]]);
    assert.deepEqual(offered, native.programTable.map((p, i) => [i + 1, p.name]));
});
