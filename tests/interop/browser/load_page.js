#!/usr/bin/env node
// Loads a page in headless Chromium and prints what the page reports.
//
// Usage: node load_page.js URL [--chromium PATH] [--timeout-ms N] [--eval FILE]...
//                          [--chromium-arg ARG]...
// Starts Chromium (default /usr/bin/chromium) with a fresh profile folder,
// drives it over the DevTools protocol with the `ws` package pinned in
// ../node, and gives the page a function window.qvtReport(text). The first
// call prints one line {"result": <text parsed as JSON, or the text>} on
// standard output and ends the run with exit code 0. The page's console
// messages and uncaught exceptions go to standard error. Exit code 1 when the
// page does not load or reports nothing within the time-out (default 60000
// ms), 2 on a usage error. Chromium runs in this script's process group, so
// ending the group ends the browser too; the profile folder is removed on
// every exit path that Node can run code on. With --eval, the script in FILE
// runs in the page once its load event fired, so that a test can drive a
// page written for people (click its buttons, read its log) and report from
// there; the page itself stays as it is. Several --eval scripts run in the
// order given (a driver after the helpers it uses). --chromium-arg adds a
// command-line switch of Chromium's (a page that asks for a camera needs the
// fake media switches).
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const WebSocket = require(require.resolve('ws', { paths: [path.join(__dirname, '..', 'node')] }));

const args = process.argv.slice(2);
let pageUrl = args[0];
let chromium = '/usr/bin/chromium';
let timeoutMs = 60000;  // a hang guard: a loaded machine starts Chromium slowly
const evalFiles = [];
const chromiumArgs = [];
for (let i = 1; i < args.length; i++) {
  if (args[i] === '--chromium' && i + 1 < args.length) chromium = args[++i];
  else if (args[i] === '--timeout-ms' && i + 1 < args.length) timeoutMs = Number(args[++i]);
  else if (args[i] === '--eval' && i + 1 < args.length) evalFiles.push(args[++i]);
  else if (args[i] === '--chromium-arg' && i + 1 < args.length) chromiumArgs.push(args[++i]);
  else pageUrl = undefined;
}
if (!pageUrl || !(timeoutMs > 0)) {
  console.error('usage: node load_page.js URL [--chromium PATH] [--timeout-ms N] [--eval FILE]... ' +
    '[--chromium-arg ARG]...');
  process.exit(2);
}
const evalSources = evalFiles.map((file) => {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (error) {
    console.error(`load_page: cannot read ${file}: ${error.message}`);
    process.exit(2);
  }
});

const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qvt-chromium-'));
let browser = null;
let devtools = null;
let finishing = false;

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function browserEnded() {
  if (!browser || browser.exitCode !== null || browser.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => browser.once('exit', resolve));
}

// Closes the browser (politely first, so that its helpers stop writing into
// the profile), removes the profile and exits.
async function finish(code) {
  if (finishing) return;
  finishing = true;
  if (browser) {
    if (devtools) devtools.send('Browser.close').catch(() => {});
    await Promise.race([browserEnded(), delay(5000)]);
    if (browser.exitCode === null && browser.signalCode === null) {
      browser.kill('SIGKILL');
      await Promise.race([browserEnded(), delay(2000)]);
    }
  }
  try {
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  } catch (error) {
    console.error(`load_page: cannot remove ${profile}: ${error.message}`);
  }
  process.exit(code);
}
process.on('SIGTERM', () => finish(143));
process.on('SIGINT', () => finish(130));
setTimeout(() => {
  console.error(`load_page: the page reported nothing within ${timeoutMs} ms`);
  finish(1);
}, timeoutMs);

// Resolves with the browser's DevTools address once Chromium prints it.
function startBrowser() {
  return new Promise((resolve, reject) => {
    browser = spawn(chromium, [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
      `--user-data-dir=${profile}`, '--remote-debugging-address=127.0.0.1',
      '--remote-debugging-port=0', ...chromiumArgs, 'about:blank',
    ], { stdio: ['ignore', 'ignore', 'pipe'] });
    browser.on('error', reject);
    browser.on('exit', (code, signal) => reject(new Error(`chromium ended (${code ?? signal})`)));
    let pending = '';
    browser.stderr.on('data', (chunk) => {
      pending += chunk.toString();
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        // Headless Chromium in a container complains about D-Bus at length.
        if (line.trim() && !line.includes('dbus/')) console.error(`chromium: ${line}`);
        const found = /DevTools listening on (ws:\/\/\S+)/.exec(line);
        if (found) resolve(found[1]);
      }
    });
  });
}

// One DevTools connection: commands answered by id, events to listeners.
function connect(address) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(address, { perMessageDeflate: false });
    const waiting = new Map();
    const listeners = [];
    let nextId = 1;
    socket.on('error', reject);
    socket.on('close', () => {
      for (const { fail } of waiting.values()) fail(new Error('DevTools connection closed'));
    });
    socket.on('message', (data) => {
      const message = JSON.parse(data.toString());
      if (message.id !== undefined && waiting.has(message.id)) {
        const { done, fail } = waiting.get(message.id);
        waiting.delete(message.id);
        if (message.error) fail(new Error(`${message.error.message} (${message.error.code})`));
        else done(message.result);
      } else if (message.method) {
        for (const listener of listeners) listener(message);
      }
    });
    socket.on('open', () => resolve({
      send(method, params = {}, sessionId = undefined) {
        const id = nextId++;
        socket.send(JSON.stringify({ id, method, params, sessionId }));
        return new Promise((done, fail) => waiting.set(id, { done, fail }));
      },
      listen(listener) { listeners.push(listener); },
    }));
  });
}

function describe(remote) {
  if (remote.value !== undefined) return typeof remote.value === 'string' ?
    remote.value : JSON.stringify(remote.value);
  return remote.description ?? remote.type;
}

async function main() {
  devtools = await connect(await startBrowser());
  const { targetId } = await devtools.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await devtools.send('Target.attachToTarget', { targetId, flatten: true });
  let loaded = null;
  const pageLoaded = new Promise((resolve) => { loaded = resolve; });
  devtools.listen((event) => {
    if (event.sessionId !== sessionId) return;
    const params = event.params;
    if (event.method === 'Page.loadEventFired') {
      loaded();
    } else if (event.method === 'Runtime.bindingCalled' && params.name === 'qvtReport') {
      let result = params.payload;
      try { result = JSON.parse(params.payload); } catch (_) { /* a plain text report */ }
      console.log(JSON.stringify({ result }));
      finish(0);
    } else if (event.method === 'Runtime.consoleAPICalled') {
      console.error(`console.${params.type}: ${params.args.map(describe).join(' ')}`);
    } else if (event.method === 'Runtime.exceptionThrown') {
      const details = params.exceptionDetails;
      console.error(`exception: ${details.exception ? describe(details.exception) : details.text}`);
    }
  });
  // The binding and the listeners are in place before the page's first script runs.
  await devtools.send('Runtime.enable', {}, sessionId);
  await devtools.send('Runtime.addBinding', { name: 'qvtReport' }, sessionId);
  if (evalFiles.length > 0) await devtools.send('Page.enable', {}, sessionId);
  const navigation = await devtools.send('Page.navigate', { url: pageUrl }, sessionId);
  if (navigation.errorText) throw new Error(`cannot load ${pageUrl}: ${navigation.errorText}`);
  if (evalFiles.length === 0) return;
  await pageLoaded;
  // A script that throws at once is reported here; what it does later
  // reaches standard error through the page's own exception events.
  for (let i = 0; i < evalFiles.length; i++) {
    const evalFile = evalFiles[i];
    const evaluation = await devtools.send('Runtime.evaluate',
      { expression: `${evalSources[i]}\n//# sourceURL=${path.basename(evalFile)}` }, sessionId);
    if (evaluation.exceptionDetails) {
      const details = evaluation.exceptionDetails;
      throw new Error(`${evalFile}: ${details.exception ? describe(details.exception) : details.text}`);
    }
  }
}

main().catch((error) => {
  console.error(`load_page: ${error.message}`);
  finish(1);
});
