#!/usr/bin/env node
// A comparison peer for the echo benchmark: a WebSocket echo server on the
// Node `ws` package pinned in tests/interop/node (run scripts/setup-node-peers.sh
// first). Every text and binary message goes back unchanged.
//
//   node ws_echo.js --port P [--tls CERT KEY]
//
// With --tls it serves wss:// on Node's https server with that certificate
// and key (PEM files).
// Listens on 127.0.0.1 only, offers no extension, logs nothing per
// connection. Prints "ready" once listening; SIGINT or SIGTERM stops it.
// (The interop echo server does not fit a benchmark: it ends when its standard
// input closes, agrees to compression and logs every connection.)
'use strict';

const fs = require('fs');
const https = require('https');
const path = require('path');
const { WebSocketServer } = require(require.resolve('ws', {
  paths: [path.join(__dirname, '..', '..', 'tests', 'interop', 'node')],
}));

const args = process.argv.slice(2);
const tls = args.length === 5 && args[2] === '--tls';
const port = (args.length === 2 || tls) && args[0] === '--port' ? Number(args[1]) : NaN;
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  console.error('usage: node ws_echo.js --port P [--tls CERT KEY]');
  process.exit(2);
}

const fail = (error) => {
  console.error(`ws_echo: ${error.message}`);
  process.exit(1);
};
let server;
let listener;
if (tls) {
  listener = https.createServer({ cert: fs.readFileSync(args[3]), key: fs.readFileSync(args[4]) });
  server = new WebSocketServer({ server: listener, perMessageDeflate: false });
  listener.on('error', fail);
  listener.listen(port, '127.0.0.1', () => console.log('ready'));
} else {
  server = new WebSocketServer({ host: '127.0.0.1', port, perMessageDeflate: false });
  server.on('listening', () => console.log('ready'));
}
server.on('error', fail);
server.on('connection', (socket) => {
  socket.on('message', (data, isBinary) => socket.send(data, { binary: isBinary }));
  socket.on('error', () => {});  // a reset peer only ends its own connection
});

const stop = () => {
  for (const client of server.clients) client.terminate();
  server.close(() => (listener ? listener.close(() => process.exit(0)) : process.exit(0)));
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
