// Tarvane Kestro web page: the page's own small WebAssembly module
// (page-support.wasm, built from web/page-support.cpp): the version, the
// factory programs' names, the parameters' units and symbols, the editor's help
// lines, and the demo drum loop.

import { decodeUtf8 } from './wasi.mjs';

// `module`: the compiled page-support.wasm. Its exports, read once.
export async function loadPageSupport(module) {
    const instance = await WebAssembly.instantiate(module, {});
    const x = instance.exports;
    x._initialize();
    const text = (address) => {
        const bytes = new Uint8Array(x.memory.buffer);
        let end = address;
        while (bytes[end] !== 0) ++end;
        return decodeUtf8(bytes.subarray(address, end));
    };
    const range = (n) => Array.from({ length: n }, (_, i) => i);
    const parameters = range(x.kestro_parameter_count()).map((i) => ({
        symbol: text(x.kestro_parameter_symbol(i)),
        unit: text(x.kestro_parameter_unit(i)),
        help: text(x.kestro_help_text(i)),
    }));
    return {
        version: text(x.kestro_version()),
        parameters,
        generalHelp: text(x.kestro_help_text(0xffffffff)),
        programNames: range(x.kestro_program_count()).map((i) => text(x.kestro_program_name(i))),
        // The demo loop at `rate`, as kestro-drum-loop synthesizes it: two
        // channels (copies, the module's memory is reused).
        demoLoop(rate) {
            const view = x.kestro_demo_loop(rate);
            if (view === 0) throw new Error(`the demo loop cannot be made at ${rate} Hz`);
            const v = new DataView(x.memory.buffer);
            const frames = v.getUint32(view, true);
            return [v.getUint32(view + 4, true), v.getUint32(view + 8, true)]
                .map((address) => new Float32Array(x.memory.buffer, address, frames).slice());
        },
    };
}
