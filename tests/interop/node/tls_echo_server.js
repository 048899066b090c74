#!/usr/bin/env node
// WebSocket echo server over https on 127.0.0.1 made with the `ws` package,
// a reference peer for the client's TLS interop tests.
//
// Usage: node tls_echo_server.js CERT KEY   (the system picks the port)
// Prints "ready PORT" once it listens; for every TLS connection
// "tls <server name asked for, or ->" and, when the client offers ALPN,
// first "alpn <server name or -> <offered protocols, comma separated>" (it
// selects "h2" when offered, else the first offered). It echoes every
// message whole and agrees to permessage-deflate when offered. It ends on
// SIGTERM and when its standard input closes.
'use strict';

const fs = require('fs');
const https = require('https');
const { WebSocketServer } = require('ws');

const server = https.createServer({
  cert: fs.readFileSync(process.argv[2]),
  key: fs.readFileSync(process.argv[3]),
  ALPNCallback: ({ servername, protocols }) => {
    console.log(`alpn ${servername || '-'} ${protocols.join(',')}`);
    return protocols.includes('h2') ? 'h2' : protocols[0];
  },
});
const sockets = new WebSocketServer({ server, perMessageDeflate: { threshold: 0 } });
sockets.on('connection', (socket) => {
  socket.on('message', (data, isBinary) => socket.send(data, { binary: isBinary }));
  socket.on('error', (error) => console.error(`socket error: ${error.message}`));
});
server.on('secureConnection', (tls) => console.log(`tls ${tls.servername || '-'}`));
server.on('tlsClientError', (error) => console.error(`tls error: ${error.message}`));
server.listen(0, '127.0.0.1', () => console.log(`ready ${server.address().port}`));

const stop = () => {
  for (const client of sockets.clients) client.terminate();
  server.close(() => process.exit(0));
};
process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.on('error', stop);
process.stdin.resume();
