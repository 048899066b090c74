#!/usr/bin/env node
// WebSocket echo server on 127.0.0.1 made with the `ws` package, a reference
// peer for the interop tests.
//
// Usage: node echo_server.js PORT [--mangle]   (PORT 0: the system picks one)
// Prints "ready PORT" once it listens. It echoes every message whole, text as
// text and binary as binary; agrees to permessage-deflate when offered (and
// compresses even the smallest message); picks the first subprotocol offered.
// With --mangle it flips the low bit of the first byte of every echo, so that
// a test can prove its client notices a wrong answer.
// It ends on SIGTERM, and when its standard input closes, so that a test that
// died leaves no server behind.
'use strict';

const { WebSocketServer } = require('ws');

const port = Number(process.argv[2] ?? 0);
const mangle = process.argv.includes('--mangle');
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error(`echo_server: bad port "${process.argv[2]}"`);
  process.exit(2);
}

const server = new WebSocketServer({
  host: '127.0.0.1',
  port,
  perMessageDeflate: { threshold: 0 },
  handleProtocols: (offered) => offered.values().next().value ?? false,
});

server.on('listening', () => console.log(`ready ${server.address().port}`));
server.on('error', (error) => {
  console.error(`echo_server: ${error.message}`);
  process.exit(1);
});
server.on('connection', (socket, request) => {
  console.error(`connection ${request.url} protocol="${socket.protocol}" ` +
    `extensions="${socket.extensions}"`);
  socket.on('message', (data, isBinary) => {
    if (mangle && data.length) data[0] ^= 1;
    socket.send(data, { binary: isBinary });
  });
  socket.on('error', (error) => console.error(`socket error: ${error.message}`));
});

const stop = () => {
  for (const client of server.clients) client.terminate();
  server.close(() => process.exit(0));
};
process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.on('error', stop);
process.stdin.resume();
