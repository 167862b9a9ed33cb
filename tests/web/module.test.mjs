// The WebAssembly module's shape: what it exports and imports, that its
// arithmetic is SIMD code, and that the host core refuses, by name, a module
// it could not run.

import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import { test } from 'node:test';

import { reexportingModuleBytes, WclapModule } from '../../web/clap-host.mjs';
import { compileModule, givenFile, loadWclap, run } from './node-support.mjs';
import { WASI_FUNCTIONS } from '../../web/wasi.mjs';

const describeList = (list) => list.map((e) => (e.module ? `${e.module}.${e.name}` : e.name) + ` (${e.kind})`).join(', ');

test('module.wasm exports clap_entry, memory, a growable function table, malloc and free, and imports only WASI', (t) => {
    const path = givenFile('KESTRO_WCLAP_MODULE');
    const module = compileModule(path);
    const exports = WebAssembly.Module.exports(module);
    const imports = WebAssembly.Module.imports(module);
    t.diagnostic(`${path}: ${statSync(path).size} bytes`);
    t.diagnostic(`exports: ${describeList(exports)}`);
    t.diagnostic(`imports: ${describeList(imports)}`);

    const kinds = Object.fromEntries(exports.map((e) => [e.name, e.kind]));
    assert.deepEqual(kinds, {
        clap_entry: 'global', memory: 'memory', __indirect_function_table: 'table',
        malloc: 'function', free: 'function', _initialize: 'function',
    });
    for (const i of imports) {
        assert.equal(i.module, 'wasi_snapshot_preview1', `${i.module}.${i.name} is not WASI preview 1`);
        assert.equal(i.kind, 'function');
        assert.ok(WASI_FUNCTIONS.includes(i.name), `wasi_snapshot_preview1.${i.name} is not provided by wasi.mjs`);
    }

    // Instantiated: clap_entry holds the address of a clap_plugin_entry whose
    // version is CLAP 1.x and whose three functions are in the table, which
    // grows (the host put its callbacks there, and can add more).
    const { wclap, printed } = loadWclap(module);
    const entry = wclap.entry;
    assert.ok(entry > 0 && entry + 24 <= wclap.memory.buffer.byteLength, `clap_entry ${entry} is outside the memory`);
    assert.equal(wclap.clapVersion[0], 1);
    for (const offset of [12, 16, 20]) {
        const index = wclap.u32(entry + offset);
        assert.equal(typeof wclap.table.get(index), 'function', `function pointer at clap_entry + ${offset}`);
    }
    const length = wclap.table.length;
    assert.equal(wclap.table.grow(4), length, 'the function table does not grow');
    assert.equal(wclap.table.length, length + 4);
    assert.ok(wclap.init('/Tarvane-Kestro.wclap'));
    assert.equal(wclap.pluginCount(), 1);
    assert.notEqual(wclap.factory(), 0);
    assert.equal(wclap.factory('clap.no-such-factory'), 0);
    assert.equal(wclap.createPlugin('audio.tarvane.other'), null, 'a plug-in id the factory does not have');
    wclap.deinit();
    assert.deepEqual(printed, { stdout: [], stderr: [] }, 'the module printed something');
});

test('the engine\'s arithmetic is WebAssembly SIMD: multiplications and additions of four floats', (t) => {
    const objdump = process.env.KESTRO_LLVM_OBJDUMP;
    if (!objdump || objdump.endsWith('-NOTFOUND')) {
        t.skip('no llvm-objdump to disassemble the module (Debian package llvm-14, in the web package group)');
        return;
    }
    const listing = run(objdump, ['-d', givenFile('KESTRO_WCLAP_MODULE')]);
    const count = (name) => listing.split('\n').filter((line) => line.includes(`\t${name}`)).length;
    const counts = Object.fromEntries(['f32x4.mul', 'f32x4.add', 'f32x4.sub', 'f32x4.div', 'v128.load', 'v128.store']
        .map((name) => [name, count(name)]));
    t.diagnostic(`module.wasm: ${JSON.stringify(counts)}`);
    assert.ok(counts['f32x4.mul'] > 0 && counts['f32x4.add'] > 0, 'no four-float multiplications or additions: built without -msimd128?');
});

test('a module that imports anything but the WASI functions provided, or lacks an export, is refused by name', () => {
    const cases = [
        {
            imports: [{ module: 'env', name: 'emscripten_memcpy_big', params: ['i32', 'i32', 'i32'], results: ['i32'] },
                      { module: 'wasi_snapshot_preview1', name: 'path_open', params: ['i32'], results: ['i32'] },
                      { module: 'wasi_snapshot_preview1', name: 'fd_write', params: ['i32', 'i32', 'i32', 'i32'], results: ['i32'] }],
            error: /imports what this host does not provide: env\.emscripten_memcpy_big \(function\), wasi_snapshot_preview1\.path_open \(function\) \(it provides wasi_snapshot_preview1: environ_get/,
        },
        {
            imports: [{ module: 'wasi_snapshot_preview1', name: 'fd_write', params: ['i32', 'i32', 'i32', 'i32'], results: ['i32'] }],
            error: /no WCLAP this host can load: it does not export clap_entry \(global\), memory \(memory\), __indirect_function_table \(table\), malloc \(function\), free \(function\), _initialize \(function\)/,
        },
    ];
    for (const c of cases)
        assert.throws(() => new WclapModule(new WebAssembly.Module(reexportingModuleBytes(c.imports))), c.error);
});
