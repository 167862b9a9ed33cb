// The WebAssembly module's state extension: a saved state loads into a fresh
// instance, which then has the same values, saves the same bytes and renders
// the same samples; a malformed chunk is refused and changes nothing.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { CLAP_PARAM_RESCAN_TEXT, CLAP_PARAM_RESCAN_VALUES } from '../../web/clap-host.mjs';
import { hex, inputValues, stateChunk, valueEvents } from './facts.mjs';
import { loadWclap } from './node-support.mjs';
import { processBlocks } from './render.mjs';

const ID = 'audio.tarvane.kestro';

function created(wclap) {
    const plugin = wclap.createPlugin(ID);
    assert.ok(plugin !== null && plugin.init(), 'the plug-in could not be created');
    return plugin;
}

// A decaying 60 Hz kick with a noise snare on top, different per channel.
function drumLikeInput(frames, rate) {
    const left = new Float32Array(frames), right = new Float32Array(frames);
    let noise = 1234567;
    for (let i = 0; i < frames; ++i) {
        const t = i / rate;
        noise = (Math.imul(noise, 1664525) + 1013904223) >>> 0;
        const n = (noise >>> 8) / 8388608 - 1;
        const kick = Math.sin(2 * Math.PI * 60 * t) * Math.exp(-t * 12);
        const snare = t > 0.12 ? n * Math.exp(-(t - 0.12) * 25) : 0;
        left[i] = 0.8 * kick + 0.3 * snare;
        right[i] = 0.7 * kick + 0.4 * snare;
    }
    return [left, right];
}

// Starts `plugin` at 48 kHz and renders `input` in blocks of 256 frames.
function renderWith(plugin, input) {
    assert.ok(plugin.activate(48000, 1, 256) && plugin.startProcessing(), 'the plug-in did not start');
    try {
        return processBlocks(plugin, input, 256);
    } finally {
        plugin.destroy();
    }
}

const sameBits = (a, b) => a.every((channel, c) => Buffer.from(channel.buffer).equals(Buffer.from(b[c].buffer)));

test('a saved state loads into a fresh instance: same values, same bytes, same output', () => {
    const { wclap, printed } = loadWclap();
    assert.ok(wclap.init());
    const source = created(wclap);
    // program 2's values, then values no float holds exactly and a bypass toggled twice
    assert.ok(source.loadState(stateChunk(['__dpf_program__', '1'])));
    source.flush([{ id: 1, value: 33.3 }, { id: 3, value: 0.1 }, { id: 7, value: 80 }, { id: 9, value: 1 }, { id: 9, value: 0 }]);
    const values = inputValues(source);
    assert.deepEqual(values, [0, Math.fround(33.3), -10, Math.fround(0.1), 55, 0, 12, 80, -1, 0]);

    const saved = source.saveState();
    assert.ok(saved !== null && saved.length > 0);
    for (const [savePerCall, loadPerCall] of [[Infinity, Infinity], [1, 7], [7, 1], [511, 3]]) {
        assert.equal(hex(source.saveState({ bytesPerCall: savePerCall })), hex(saved), `saved ${savePerCall} bytes per call`);
        const copy = created(wclap);
        assert.ok(copy.loadState(saved, { bytesPerCall: loadPerCall }), `loaded ${loadPerCall} bytes per call`);
        assert.deepEqual(inputValues(copy), values);
        // the host hears that values and texts changed (a page redraws its controls then)
        assert.deepEqual(copy.requests.rescans, [CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_TEXT]);
        assert.equal(hex(copy.saveState()), hex(saved));
        copy.destroy();
    }

    // the instance that saved and a fresh one that loaded render the same samples
    const input = drumLikeInput(48000, 48000);
    const copy = created(wclap);
    assert.ok(copy.loadState(saved));
    const fromSource = renderWith(source, input);
    const fromCopy = renderWith(copy, input);
    assert.ok(sameBits(fromSource, fromCopy), 'the loaded copy renders other samples');
    assert.ok(fromSource[0].some((v, i) => v !== input[0][i]), 'the values changed nothing in the output');
    wclap.deinit();
    assert.deepEqual(printed, { stdout: [], stderr: [] }, 'the module printed something');
});

test('a malformed state chunk is refused and changes nothing', (t) => {
    const { wclap, printed } = loadWclap();
    assert.ok(wclap.init());
    const cases = [
        { what: 'an empty stream', bytes: new Uint8Array(0) },
        { what: 'a read error at the first byte', bytes: stateChunk(['__dpf_parameters_begin__', 'mix', '50']), errorAt: 0,
          printed: /assertion failure: "read >= 0"/ },
        { what: 'a section end before its start', bytes: stateChunk(['__dpf_parameters_end__', 'mix', '50']),
          printed: /assertion failure/ },
        { what: 'a state section end first', bytes: stateChunk(['__dpf_state_end__', '__dpf_program__', '3']),
          printed: /assertion failure/ },
        { what: 'a parameters section inside a parameters section',
          bytes: stateChunk(['__dpf_parameters_begin__', '__dpf_parameters_begin__', 'mix', '50']), printed: /assertion failure/ },
    ];
    const input = drumLikeInput(4800, 48000);
    for (const c of cases) {
        const plugin = created(wclap);
        plugin.flush([{ id: 1, value: 30 }, { id: 7, value: 70 }]);
        const before = { values: inputValues(plugin), state: hex(plugin.saveState()) };
        printed.stderr.length = 0;

        assert.equal(plugin.loadState(c.bytes, { errorAt: c.errorAt ?? Infinity }), false, `${c.what} was loaded`);
        assert.deepEqual(inputValues(plugin), before.values, `${c.what} changed values`);
        assert.deepEqual(plugin.requests.rescans, [], `${c.what}: the host was told values changed`);
        assert.equal(hex(plugin.saveState()), before.state, `${c.what} changed the state`);
        if (c.printed) {
            // the framework says why on stderr (its print functions, built without exceptions)
            assert.match(printed.stderr.join('\n'), c.printed, `${c.what}: nothing printed`);
            t.diagnostic(`${c.what}: ${printed.stderr.join(' | ').replace(/\x1b\[[0-9;]*m/g, '')}`);
        } else {
            assert.deepEqual(printed.stderr, [], `${c.what}: printed`);
        }
        // and it renders as an instance that never saw the chunk
        const untouched = created(wclap);
        untouched.flush([{ id: 1, value: 30 }, { id: 7, value: 70 }]);
        assert.ok(sameBits(renderWith(plugin, input), renderWith(untouched, input)), `${c.what}: output differs`);
    }
    wclap.deinit();
});

test('a chunk broken after valid entries keeps what it read, as the native module does', () => {
    // (tests/host/ClapHostTests.cpp, ClapStateChunks/ClapStateLoad.ProgramAfterParametersFailsKeepingWhatWasRead)
    const { wclap } = loadWclap();
    assert.ok(wclap.init());
    const plugin = created(wclap);
    plugin.flush(valueEvents([0, 30, 0, 0, 50, 0, 0, 100, 0, 0]));
    const chunk = stateChunk(['__dpf_parameters_begin__', 'mix', '50', '__dpf_parameters_end__', '__dpf_program__', '2']);
    assert.equal(plugin.loadState(chunk), false);
    assert.deepEqual(inputValues(plugin), [0, 30, 0, 0, 50, 0, 0, 50, 0, 0]);
    plugin.destroy();
    wclap.deinit();
});
