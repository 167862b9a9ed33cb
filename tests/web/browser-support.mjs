// Tarvane Kestro: what the web page's browser tests share: the page served
// from this machine by the project's own server (tools/web/serve.py),
// Debian's Chromium driven by puppeteer-core (installed into the build folder
// by install-puppeteer.sh), and the page's controls as a user reaches them.
//
// Chromium runs headless, with no name resolving but localhost's (so the
// page has no network beyond its server), and every request a page makes is
// recorded: those to the page's server (requests) and any other
// (foreignRequests, which the tests require to be none), failed requests,
// errors in the page and its console.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

export function puppeteer() {
    const modules = process.env.KESTRO_NODE_MODULES;
    if (!modules || !existsSync(join(modules, 'puppeteer-core')))
        throw new Error(`puppeteer-core is not installed in ${modules} (web.setup.Puppeteer installs it)`);
    return createRequire(join(modules, 'index.js'))('puppeteer-core');
}

export function pageFolder() {
    const folder = process.env.KESTRO_WEB_PAGE;
    if (!folder || !existsSync(join(folder, 'index.html')))
        throw new Error(`the page is not in ${folder} (web.setup.Page puts it there)`);
    return folder;
}

// The page's folder served on a free port: { url, origin, served (the paths
// it answered, with their status), close() }.
export async function startServer(folder = pageFolder()) {
    const child = spawn(process.env.KESTRO_PYTHON, [process.env.KESTRO_SERVE, '--port', '0', folder],
                        { stdio: ['ignore', 'pipe', 'pipe'] });
    const served = [];
    let log = '';
    child.stderr.on('data', (chunk) => {
        log += chunk;
        for (const m of String(chunk).matchAll(/"GET (\S+) HTTP\/[\d.]+" (\d+)/g)) served.push({ path: m[1], status: Number(m[2]) });
    });
    const url = await new Promise((resolve, reject) => {
        child.stdout.once('data', (chunk) => resolve(String(chunk).trim().split('\n')[0]));
        child.once('exit', (code) => reject(new Error(`the page's server stopped (${code}): ${log}`)));
    });
    return { url, origin: new URL(url).origin, served, close: () => child.kill() };
}

export async function launchBrowser() {
    return puppeteer().launch({
        executablePath: process.env.KESTRO_CHROMIUM,
        headless: true,
        args: ['--no-sandbox', '--autoplay-policy=no-user-gesture-required',
               '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1'],
    });
}

// A new tab watching what the page does; `before(page)` runs before the page
// loads (scripts to run first in it, storage...). Returns { page, problems }.
export async function openPage(browser, server, { path = '', before = null, viewport = { width: 1100, height: 1300 } } = {}) {
    const page = await browser.newPage();
    await page.setViewport(viewport);
    const problems = { foreignRequests: [], failedRequests: [], pageErrors: [], consoleErrors: [], requests: [] };
    // (observed, not intercepted: a request held for interception can stall a
    // Worker's module imports; the resolver rules already keep any other host
    // unreachable, and every request, the Worker's and the AudioWorklet's
    // included, is seen here)
    page.on('request', (request) => {
        const url = request.url();
        if (url.startsWith('data:') || url.startsWith('blob:')) return;
        const local = server === null ? url.startsWith('file:') : url.startsWith(`${server.origin}/`);
        (local ? problems.requests : problems.foreignRequests).push(url);
    });
    page.on('requestfailed', (request) => {
        if (!request.url().startsWith('file:')) problems.failedRequests.push(`${request.url()}: ${request.failure()?.errorText}`);
    });
    page.on('response', (response) => {
        if (response.status() >= 400) problems.failedRequests.push(`${response.url()}: HTTP ${response.status()}`);
    });
    page.on('pageerror', (error) => problems.pageErrors.push(error.message));
    page.on('console', (message) => { if (message.type() === 'error') problems.consoleErrors.push(message.text()); });
    if (before !== null) await before(page);
    await page.goto(server === null ? path : server.url + path);
    return { page, problems };
}

// Waits until the page has loaded the module (or said why it cannot).
export async function whenSettled(page, timeout = 30000) {
    await page.waitForFunction(() => document.getElementById('app').dataset.status !== 'loading', { timeout });
    return page.$eval('#app', (app) => app.dataset.status);
}

export async function whenReady(page) {
    const status = await whenSettled(page);
    if (status !== 'ready') {
        const said = await page.$eval('#message', (m) => m.textContent).catch(() => '');
        throw new Error(`the page did not get ready: ${status} ${said}`);
    }
}

export const messageOf = (page) => page.$eval('#message', (m) => (m.hidden ? '' : m.textContent));
export const noticeOf = (page) => page.$eval('#notice', (m) => (m.hidden ? '' : m.textContent));
export const fileInfoOf = (page) => page.$eval('#file-info', (e) => e.textContent);

// Chooses a file through the page's file input; waits until the page took it
// or said why not.
export async function chooseFile(page, path) {
    const before = await page.$eval('#message', (m) => `${m.hidden}|${m.textContent}`);
    const input = await page.$('#file-input');
    await input.uploadFile(path);
    const name = path.split('/').pop();
    await page.waitForFunction((n, b) => {
        const m = document.getElementById('message');
        const info = document.getElementById('file-info').textContent;
        const said = !m.hidden && `${m.hidden}|${m.textContent}` !== b && !m.textContent.startsWith('Leyendo');
        return info.startsWith(`${n} ·`) || said;
    }, { timeout: 30000 }, name, before);
}

export async function chooseDemo(page) {
    await page.click('#demo');
    await page.waitForFunction(() => document.getElementById('file-info').textContent.startsWith('Bucle de demostración ·'));
}

// The values and texts of the controls: { [id]: { name, min, max, value, text } }.
export async function controls(page) {
    return page.$$eval('[role="slider"]', (dials) => Object.fromEntries(dials.map((d) => [
        d.parentElement.dataset.paramId,
        { name: d.getAttribute('aria-label'), label: d.parentElement.querySelector('.knob-label').textContent,
          min: Number(d.getAttribute('aria-valuemin')), max: Number(d.getAttribute('aria-valuemax')),
          value: Number(d.getAttribute('aria-valuenow')), text: d.getAttribute('aria-valuetext') },
    ])));
}

// Waits until the page has saved its settings after the last change.
export async function whenSaved(page, since) {
    await page.waitForFunction((s) => Number(document.getElementById('app').dataset.saved || 0) > s, { timeout: 10000 }, since);
}

export const savedAt = (page) => page.$eval('#app', (app) => Number(app.dataset.saved || 0));

// Chooses program `index` (from 0) in the page's list; waits until saved.
export async function chooseProgram(page, index) {
    const since = await savedAt(page);
    await page.select('#program', String(index));
    await whenSaved(page, since);
}

// Where the browser puts downloads.
export async function allowDownloads(browser, folder) {
    const session = await browser.target().createCDPSession();
    await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: folder, eventsEnabled: true });
}

// Renders the loaded file in the page, downloads the result into `folder`
// (allowDownloads first) and returns the downloaded file's path.
export async function renderAndDownload(page, folder) {
    await page.click('#render');
    // (a message left from before, a refused file's say, is no verdict on this render)
    await page.waitForFunction(() => {
        const message = document.getElementById('message');
        return !document.getElementById('download').hidden
               || (!message.hidden && message.textContent.startsWith('El render falló'));
    }, { timeout: 120000 });
    const link = await page.$('#download');
    if (await link.evaluate((a) => a.hidden)) throw new Error(`the render failed: ${await messageOf(page)}`);
    const name = await link.evaluate((a) => a.download);
    const path = join(folder, name);
    rmSync(path, { force: true });
    await link.click();
    for (let waited = 0; ; waited += 100) {
        const partial = readdirSync(folder).some((f) => f.endsWith('.crdownload'));
        if (!partial && existsSync(path)) break;
        if (waited > 60000) throw new Error(`${name} was not downloaded into ${folder}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
    return path;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What openPage recorded must be empty: requests beyond the page's server,
// failed requests, errors in the page and in its console.
export function noProblems(problems, what = 'the page') {
    assert.deepEqual(problems.foreignRequests, [], `${what}: requests beyond the page's server`);
    assert.deepEqual(problems.failedRequests, [], `${what}: failed requests`);
    assert.deepEqual(problems.pageErrors, [], `${what}: errors in the page`);
    assert.deepEqual(problems.consoleErrors, [], `${what}: errors in the console`);
}
