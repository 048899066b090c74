#!/usr/bin/env node
// Drives an echo scenario against a WebSocket server with the `ws` package.
//
// Usage: node client.js URL [--protocol TOKEN]
// The server must echo every message whole with its type. Three sessions run
// in turn: "plain" (no extension offered, none may be agreed), "deflate"
// (permessage-deflate offered and required) and "protocol" (TOKEN, default
// "qvt.default", offered before an unknown token; TOKEN must be chosen). Each
// check prints one JSON line {"session", "check", "ok", ...}; the exit code is
// 0 when every check passed, 1 when any failed, 2 on a usage error.
'use strict';

const crypto = require('crypto');
const WebSocket = require('ws');

const StepMs = 10000;  // any one exchange; reached only on a fault
const Sizes = [0, 1, 125, 126, 127, 65535, 65536, 1 << 20];

const args = process.argv.slice(2);
let url = args[0];
let token = 'qvt.default';
for (let i = 1; i < args.length; i++) {
  if (args[i] === '--protocol' && i + 1 < args.length) token = args[++i];
  else url = undefined;
}
if (!url) {
  console.error('usage: node client.js URL [--protocol TOKEN]');
  process.exit(2);
}

let failed = 0;
function report(session, check, ok, detail) {
  if (!ok) failed++;
  const line = { session, check, ok };
  if (!ok && detail !== undefined) line.detail = detail;
  console.log(JSON.stringify(line));
}

function bounded(promise, what) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${StepMs} ms`)), StepMs);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// A connection whose incoming messages, pongs and close wait in queues.
class Peer {
  constructor(socket) {
    this.socket = socket;
    this.messages = [];
    this.pongs = [];
    this.waiters = [];
    this.closed = null;
    socket.on('message', (data, isBinary) => this.push('messages', { data, isBinary }));
    socket.on('pong', (data) => this.push('pongs', data));
    socket.on('close', (code, reason) => {
      this.closed = { code, reason: reason.toString() };
      this.wake();
    });
    socket.on('error', (error) => console.error(`socket error: ${error.message}`));
  }
  push(queue, item) {
    this[queue].push(item);
    this.wake();
  }
  wake() {
    for (const waiter of this.waiters.splice(0)) waiter();
  }
  next(queue) {
    return bounded(new Promise((resolve, reject) => {
      const look = () => {
        if (this[queue].length) return resolve(this[queue].shift());
        if (this.closed) return reject(new Error(`closed (${this.closed.code}) while waiting`));
        this.waiters.push(look);
      };
      look();
    }), queue.slice(0, -1));
  }
  closing() {
    return bounded(new Promise((resolve) => {
      const look = () => (this.closed ? resolve(this.closed) : this.waiters.push(look));
      look();
    }), 'close');
  }
}

function open(protocols, options) {
  return bounded(new Promise((resolve, reject) => {
    const socket = new WebSocket(url, protocols, options);
    const peer = new Peer(socket);
    socket.once('open', () => resolve(peer));
    socket.once('error', reject);
  }), 'opening handshake');
}

// Text of exactly `size` UTF-8 bytes, with two-, three- and four-byte characters.
function text(size) {
  const block = 'abcdé€😀xyz';
  const count = Math.floor(size / Buffer.byteLength(block));
  return block.repeat(count) + 'a'.repeat(size - count * Buffer.byteLength(block));
}

async function expectEcho(session, check, peer, sent, isBinary) {
  const got = await peer.next('messages');
  const ok = got.isBinary === isBinary && Buffer.compare(got.data, sent) === 0;
  report(session, check, ok, ok ? undefined :
    `got ${got.isBinary ? 'binary' : 'text'} of ${got.data.length} bytes, ` +
    `sent ${isBinary ? 'binary' : 'text'} of ${sent.length}`);
}

async function echoes(session, peer) {
  for (const size of Sizes) {
    const message = Buffer.from(text(size));
    peer.socket.send(message, { binary: false });
    await expectEcho(session, `text ${size}`, peer, message, false);
  }
  for (const size of Sizes) {
    const message = crypto.randomBytes(size);
    peer.socket.send(message, { binary: true });
    await expectEcho(session, `binary ${size}`, peer, message, true);
  }
  const zeros = Buffer.alloc(1 << 20);
  peer.socket.send(zeros, { binary: true });
  await expectEcho(session, 'binary compressible 1048576', peer, zeros, true);

  // A text in fragments cut inside a two-byte character, with a ping
  // between fragments (control frames may interleave).
  const whole = Buffer.from('Hello, wörld ✓');
  const cut = whole.indexOf(Buffer.from('ö')) + 1;
  peer.socket.send(whole.subarray(0, cut), { binary: false, fin: false });
  peer.socket.ping(Buffer.from('between'));
  peer.socket.send(whole.subarray(cut), { binary: false, fin: true });
  await expectEcho(session, 'text in fragments', peer, whole, false);
  const pong = await peer.next('pongs');
  report(session, 'pong between fragments', pong.toString() === 'between', pong.toString());

  // A binary message in three fragments, the middle one empty.
  const parts = [crypto.randomBytes(1000), Buffer.alloc(0), crypto.randomBytes(70000)];
  parts.forEach((part, i) => peer.socket.send(part, { binary: true, fin: i === parts.length - 1 }));
  await expectEcho(session, 'binary in fragments', peer, Buffer.concat(parts), true);

  for (const payload of [Buffer.alloc(0), Buffer.from('qvt-ping'), crypto.randomBytes(125)]) {
    peer.socket.ping(payload);
    const answer = await peer.next('pongs');
    report(session, `ping ${payload.length}`, Buffer.compare(answer, payload) === 0,
      `pong of ${answer.length} bytes`);
  }
}

async function close(session, peer) {
  peer.socket.close(1000, 'done');
  const closed = await peer.closing();
  report(session, 'close 1000', closed.code === 1000, `code ${closed.code}`);
}

async function session(name, protocols, options, checkOpen) {
  try {
    const peer = await open(protocols, options);
    checkOpen(peer.socket);
    if (name !== 'protocol') await echoes(name, peer);
    await close(name, peer);
  } catch (error) {
    report(name, 'session', false, error.message);
  }
}

async function main() {
  await session('plain', [], { perMessageDeflate: false }, (socket) =>
    report('plain', 'no extension', socket.extensions === '', socket.extensions));
  await session('deflate', [], { perMessageDeflate: true }, (socket) =>
    report('deflate', 'permessage-deflate agreed',
      socket.extensions.startsWith('permessage-deflate'), socket.extensions));
  await session('protocol', [token, 'qvt.unknown-token'], { perMessageDeflate: false },
    (socket) => report('protocol', `protocol ${token}`, socket.protocol === token,
      socket.protocol));
  process.exit(failed ? 1 : 0);
}

main();
