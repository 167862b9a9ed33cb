// The web page apart from its sound: it reaches nothing beyond its own
// server; its settings (the plug-in's state in local storage) survive a
// reload, and saved settings the plug-in refuses are dropped with a message;
// bad files get a clear message and leave the loaded file and everything else
// working; a browser without AudioWorklet or WebAssembly SIMD, and the page
// opened as a file, are told plainly what is missing.

import assert from 'node:assert/strict';
import { closeSync, existsSync, ftruncateSync, mkdirSync, openSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import { stateChunk } from '../../web/framework-state.mjs';
import { allowDownloads, chooseDemo, chooseFile, chooseProgram, controls, fileInfoOf, launchBrowser, messageOf, noticeOf,
         noProblems, openPage, pageFolder, renderAndDownload, savedAt, startServer, whenReady, whenSaved, whenSettled } from './browser-support.mjs';
import { readWav, scratchFolder, writeFloatWav } from './node-support.mjs';

const STORAGE_KEY = 'tarvane-kestro.state';

async function withBrowser(body) {
    const server = await startServer();
    const browser = await launchBrowser();
    try {
        await body(browser, server);
    } finally {
        await browser.close();
        server.close();
    }
}

test('no network: every request goes to the page\'s server, nothing else is reachable', async (t) => {
    await withBrowser(async (browser, server) => {
        const { page, problems } = await openPage(browser, server);
        await whenReady(page);
        await chooseDemo(page);
        await page.click('#play');                 // the worklet's module too
        await page.waitForFunction(() => Number(document.getElementById('realtime').dataset.played) > 100);
        await page.click('#play');
        noProblems(problems, 'loading and playing');
        // The server's log has every request that reached it, the
        // AudioWorklet's module graph included, which the browser's watch
        // does not show; all were found, and all are the page's own files.
        const served = [...new Set(server.served.map((s) => s.path))];
        assert.ok(server.served.every((s) => s.status === 200 || s.status === 304), JSON.stringify(server.served));
        for (const needed of ['/', '/app.mjs', '/style.css', '/Tarvane-Kestro.wclap/module.wasm', '/page-support.wasm',
                              '/kestro-worker.mjs', '/kestro-worklet.mjs', '/clap-host.mjs', '/wasi.mjs'])
            assert.ok(served.includes(needed), `${needed} was not requested (served: ${served.join(' ')})`);
        for (const path of served)
            assert.ok(path === '/' || existsSync(join(pageFolder(), path)), `${path} is not a file of the page`);
        const watched = new Set(problems.requests.map((url) => new URL(url).pathname));
        assert.ok([...watched].every((path) => served.includes(path)), 'a request the server did not see');
        t.diagnostic(`${server.served.length} requests served, all from ${server.origin}: ${served.join(' ')}`);

        // the watch sees a request elsewhere, and it does not get through
        const outcome = await page.evaluate(() => fetch('http://example.com/').then(() => 'reached', () => 'refused'));
        assert.equal(outcome, 'refused');
        assert.deepEqual(problems.foreignRequests, ['http://example.com/']);
    });
});

test('the settings survive a reload; saved settings the plug-in refuses are dropped with a message', async () => {
    await withBrowser(async (browser, server) => {
        const { page, problems } = await openPage(browser, server);
        await whenReady(page);
        const fresh = await controls(page);
        await chooseProgram(page, 2);
        let since = await savedAt(page);
        const attack = await page.$('[data-param-id="1"] [role="slider"]');
        await attack.focus();
        await page.keyboard.press('End');
        await page.keyboard.press('PageDown');
        await whenSaved(page, since);
        since = await savedAt(page);
        await page.click('#bypass');
        await whenSaved(page, since);
        const before = await controls(page);
        assert.equal(before[1].value, 80);

        await page.reload();
        await whenReady(page);
        assert.equal(await page.$eval('#app', (a) => a.dataset.restored), 'true');
        assert.deepEqual(await controls(page), before);
        assert.equal(await page.$eval('#program', (s) => s.value), '2');
        assert.equal(await page.$eval('#bypass', (b) => b.getAttribute('aria-pressed')), 'true');
        assert.equal(await messageOf(page), '');

        // saved settings the plug-in refuses, and some that are not even base64
        for (const saved of [Buffer.from(stateChunk(['__dpf_parameters_end__', 'mix', '50'])).toString('base64'), '%%%']) {
            await page.evaluate((key, value) => localStorage.setItem(key, value), STORAGE_KEY, saved);
            await page.reload();
            await whenReady(page);
            assert.match(await messageOf(page), /Los ajustes guardados no se pudieron cargar/);
            assert.deepEqual(await controls(page), fresh, 'the controls are not those of a first visit');
            assert.equal(await page.$eval('#bypass', (b) => b.getAttribute('aria-pressed')), 'false');
            assert.equal(await page.$eval('#program', (s) => s.value), '0');
            const replaced = await page.evaluate((key) => localStorage.getItem(key), STORAGE_KEY);
            assert.notEqual(replaced, saved, 'the refused settings were kept');
        }
        await page.reload();
        await whenReady(page);
        assert.equal(await messageOf(page), '', 'the settings saved after a refusal do not load');
        noProblems(problems, 'reloads');
    });
});

test('bad files get a clear message and break nothing: undecodable, empty, too large, five channels', async () => {
    const work = scratchFolder('page-bad-files');
    const noise = join(work, 'ruido.wav');
    writeFileSync(noise, Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7919 + 13) % 251)));
    const empty = join(work, 'vacio.wav');
    writeFileSync(empty, '');
    const large = join(work, 'grande.wav');   // 250 MB, sparse: no disk used
    const fd = openSync(large, 'w');
    ftruncateSync(fd, 250e6);
    closeSync(fd);
    const five = join(work, 'cinco-canales.wav');
    writeFloatWav(five, 48000, Array.from({ length: 5 }, () => new Float32Array(4800).fill(0.25)));
    const downloads = join(work, 'downloads');
    mkdirSync(downloads);

    await withBrowser(async (browser, server) => {
        await allowDownloads(browser, downloads);
        const { page, problems } = await openPage(browser, server);
        await whenReady(page);
        await chooseDemo(page);
        const loaded = await fileInfoOf(page);
        for (const [file, said] of [[noise, /El navegador no pudo decodificar «ruido\.wav»/],
                                    [empty, /«vacio\.wav» está vacío \(0 bytes\)/],
                                    [large, /«grande\.wav» ocupa 250,0 MB, más que el límite de 200 MB/],
                                    [five, /«cinco-canales\.wav» tiene 5 canales; Kestro procesa mono o estéreo/]]) {
            await chooseFile(page, file);
            assert.match(await messageOf(page), said);
            assert.equal(await fileInfoOf(page), loaded, `${file}: the loaded file changed`);
        }
        // the demo loop is still there: it renders and downloads
        const path = await renderAndDownload(page, downloads);
        assert.equal(readWav(path).channels[0].length, 216000);
        noProblems(problems, 'bad files');
    });
});

test('without AudioWorklet: said, and rendering works; without WebAssembly SIMD: said, and nothing loads', async () => {
    const work = scratchFolder('page-features');
    await withBrowser(async (browser, server) => {
        await allowDownloads(browser, work);
        const before = (page) => page.evaluateOnNewDocument(() => { delete window.AudioWorkletNode; });
        const { page, problems } = await openPage(browser, server, { before });
        await whenReady(page);
        assert.match(await noticeOf(page), /no tiene AudioWorklet: no puede reproducir .* Sí puede renderizar/);
        await chooseDemo(page);
        assert.equal(await page.$eval('#play', (b) => b.disabled), true);
        assert.equal(readWav(await renderAndDownload(page, work)).channels.length, 2);
        noProblems(problems, 'without AudioWorklet');
    });
    await withBrowser(async (browser, server) => {
        const before = (page) => page.evaluateOnNewDocument(() => { WebAssembly.validate = () => false; });
        const { page, problems } = await openPage(browser, server, { before });
        assert.equal(await whenSettled(page), 'unsupported');
        assert.match(await noticeOf(page), /no ejecuta WebAssembly con SIMD/);
        assert.equal(await page.$eval('#demo', (b) => b.disabled), true);
        assert.ok(!server.served.some((s) => s.path.endsWith('.wasm')), 'a WebAssembly module was fetched all the same');
        noProblems(problems, 'without SIMD');
    });
});

test('opened as a file, the page says the browser refuses it and how to serve it', async () => {
    const browser = await launchBrowser();
    try {
        const { page, problems } = await openPage(browser, null, { path: `file://${pageFolder()}/index.html` });
        assert.equal(await whenSettled(page), 'file');
        assert.match(await noticeOf(page), /abierta como archivo \(file:\/\/\).*make web-serve.*http:\/\/localhost:8000\//s);
        assert.equal(await page.$eval('#notice', (n) => n.checkVisibility()), true);
        assert.deepEqual(problems.foreignRequests, []);
    } finally {
        await browser.close();
    }
});
