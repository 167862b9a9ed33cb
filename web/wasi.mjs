// Tarvane Kestro: the few WASI preview 1 functions the WebAssembly module
// imports, for a host in JavaScript (Node or a browser's AudioWorklet: no
// Node module and no TextDecoder, which an AudioWorklet does not have).
//
// The module is a reactor built against wasi-libc: it prints through fd_write
// (the framework's assertion messages go to stderr), asks for its environment
// (empty here), closes and seeks its standard streams when the C library
// shuts them, and calls proc_exit if it aborts. Anything else it imported
// would be a change to look at, so the host refuses such a module by name
// (wasiImportProblems) instead of running it with a stub.

export const WASI_MODULE = 'wasi_snapshot_preview1';

const ERRNO_SUCCESS = 0;
const ERRNO_BADF = 8;
const ERRNO_SPIPE = 70;

// Thrown by proc_exit: the module asked to end (an abort in C is exit code 134).
export class WasiExit extends Error {
    constructor(code) {
        super(`the module called proc_exit(${code})`);
        this.name = 'WasiExit';
        this.code = code;
    }
}

// UTF-8 bytes to a string, replacing malformed sequences with U+FFFD.
export function decodeUtf8(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length;) {
        const b = bytes[i];
        let code = 0xfffd, length = 1;
        if (b < 0x80) {
            code = b;
        } else if (b >= 0xc2 && b < 0xf5) {
            const need = b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3;
            let value = b & (0x3f >> need);
            let ok = i + need < bytes.length;
            for (let k = 1; ok && k <= need; ++k) {
                const c = bytes[i + k];
                if ((c & 0xc0) !== 0x80) ok = false;
                else value = (value << 6) | (c & 0x3f);
            }
            const minimum = need === 1 ? 0x80 : need === 2 ? 0x800 : 0x10000;
            if (ok && value >= minimum && value <= 0x10ffff && !(value >= 0xd800 && value < 0xe000)) {
                code = value;
                length = need + 1;
            }
        }
        text += String.fromCodePoint(code);
        i += length;
    }
    return text;
}

// A string to UTF-8 bytes.
export function encodeUtf8(text) {
    const out = [];
    for (const ch of text) {
        const c = ch.codePointAt(0);
        if (c < 0x80) out.push(c);
        else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 0x3f));
        else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
        else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 0x3f), 0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
    }
    return Uint8Array.from(out);
}

// The functions this file provides, by name.
export const WASI_FUNCTIONS = ['environ_get', 'environ_sizes_get', 'fd_close', 'fd_seek', 'fd_write', 'proc_exit'];

// What a compiled module imports that this host does not provide: one line
// per import ("env.foo (function)"), empty when it can be instantiated.
export function wasiImportProblems(module) {
    return WebAssembly.Module.imports(module)
        .filter((i) => !(i.module === WASI_MODULE && i.kind === 'function' && WASI_FUNCTIONS.includes(i.name)))
        .map((i) => `${i.module}.${i.name} (${i.kind})`);
}

// The import object for the module. Text the module writes to fd 1 and 2 goes
// to onStdout and onStderr, line by line as it comes (the module's C library
// buffers it). bindMemory(memory) must be called once the module exists.
export function createWasi({ onStdout = () => {}, onStderr = () => {} } = {}) {
    let memory = null;
    const view = () => new DataView(memory.buffer);
    const bytes = () => new Uint8Array(memory.buffer);
    const pending = { 1: [], 2: [] };
    const sinks = { 1: onStdout, 2: onStderr };

    function deliver(fd, chunk) {
        const buffer = pending[fd];
        for (const b of chunk) {
            if (b === 0x0a) {
                sinks[fd](decodeUtf8(buffer));
                buffer.length = 0;
            } else {
                buffer.push(b);
            }
        }
    }

    const functions = {
        environ_sizes_get(countPtr, sizePtr) {
            view().setUint32(countPtr, 0, true);
            view().setUint32(sizePtr, 0, true);
            return ERRNO_SUCCESS;
        },
        environ_get() {
            return ERRNO_SUCCESS;
        },
        fd_write(fd, iovs, iovCount, writtenPtr) {
            if (fd !== 1 && fd !== 2) return ERRNO_BADF;
            let written = 0;
            for (let i = 0; i < iovCount; ++i) {
                const base = view().getUint32(iovs + 8 * i, true);
                const length = view().getUint32(iovs + 8 * i + 4, true);
                deliver(fd, bytes().slice(base, base + length));
                written += length;
            }
            view().setUint32(writtenPtr, written, true);
            return ERRNO_SUCCESS;
        },
        fd_seek(fd) {
            return fd === 1 || fd === 2 ? ERRNO_SPIPE : ERRNO_BADF;
        },
        fd_close(fd) {
            return fd === 1 || fd === 2 ? ERRNO_SUCCESS : ERRNO_BADF;
        },
        proc_exit(code) {
            throw new WasiExit(code);
        },
    };

    return {
        imports: { [WASI_MODULE]: functions },
        bindMemory(m) {
            memory = m;
        },
    };
}
