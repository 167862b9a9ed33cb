// Tarvane Kestro: chunks of the plug-in framework's state format, as the
// CLAP state extension reads and writes them: strings, each ended by a NUL
// (a key, then its value: "__dpf_program__", "2", or a parameters section),
// then the end mark 0xFE 0x00. A chunk naming a program loads that factory
// program, as a host's program list would.

// A chunk from its strings (Latin-1 text).
export function stateChunk(strings, terminated = true) {
    const bytes = [];
    for (const s of strings) {
        for (const ch of s) bytes.push(ch.charCodeAt(0) & 0xff);
        bytes.push(0);
    }
    if (terminated) bytes.push(0xfe, 0);
    return Uint8Array.from(bytes);
}

// The chunk naming factory program `index` (from 0).
export function programChunk(index) {
    return stateChunk(['__dpf_program__', String(index)]);
}

// The program a saved state names, or -1 when it names none.
export function programOfState(bytes) {
    const key = stateChunk(['__dpf_program__'], false);
    if (bytes.length < key.length || key.some((b, i) => bytes[i] !== b)) return -1;
    let end = key.length;
    while (end < bytes.length && bytes[end] !== 0) ++end;
    const text = String.fromCharCode(...bytes.subarray(key.length, end));
    return /^\d{1,3}$/.test(text) ? Number(text) : -1;
}
