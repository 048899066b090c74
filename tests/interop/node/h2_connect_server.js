#!/usr/bin/env node
// HTTP/2 server over TLS made with Node's own `http2` module that takes a
// WebSocket over an extended CONNECT (RFC 8441), a reference peer for the
// client's RFC 8441 interop tests. The WebSocket on the stream is the `ws`
// package's, given the stream as its socket.
//
// Usage: node h2_connect_server.js CERT KEY   (the system picks the port)
// Prints "ready PORT" once it listens. Its SETTINGS enable the connect
// protocol; a CONNECT with ":protocol" "websocket" is answered 200, with
// the first subprotocol offered and permessage-deflate when offered, and
// every message is echoed whole ("close-me" closes with 1001). For each
// request it prints "CONNECT <header>=<value>;...". It ends on SIGTERM and
// when its standard input closes.
'use strict';

const fs = require('fs');
const http2 = require('http2');
const path = require('path');
const WebSocket = require('ws');

// The package's extension units, which its exports leave out: the offer is
// negotiated here, as its own server does for an HTTP/1.1 upgrade.
const wsLib = path.join(path.dirname(require.resolve('ws')), 'lib');
const PerMessageDeflate = require(path.join(wsLib, 'permessage-deflate.js'));
const { parse, format } = require(path.join(wsLib, 'extension.js'));

// A server without a listener of its own: its options (defaults included)
// are what each WebSocket on a stream is set up with.
const { options } = new WebSocket.Server({
  noServer: true,
  perMessageDeflate: { threshold: 0 },
  maxPayload: 64 * 1024 * 1024,
});

const server = http2.createSecureServer({
  cert: fs.readFileSync(process.argv[2]),
  key: fs.readFileSync(process.argv[3]),
  settings: { enableConnectProtocol: true },
});

server.on('stream', (stream, headers) => {
  console.log('CONNECT ' + Object.entries(headers).map(([k, v]) => `${k}=${v}`).join(';'));
  if (headers[':method'] !== 'CONNECT' || headers[':protocol'] !== 'websocket') {
    stream.respond({ ':status': 403 }, { endStream: true });
    return;
  }
  const answer = { ':status': 200 };
  const offered = headers['sec-websocket-protocol'];
  if (offered) answer['sec-websocket-protocol'] = offered.split(',')[0].trim();
  const extensions = {};
  const offers = headers['sec-websocket-extensions'];
  if (offers) {
    const deflate = new PerMessageDeflate({
      ...options.perMessageDeflate,
      isServer: true,
      maxPayload: options.maxPayload,
    });
    const offer = parse(offers)[PerMessageDeflate.extensionName];
    if (offer) {
      deflate.accept(offer);
      extensions[PerMessageDeflate.extensionName] = deflate;
      answer['sec-websocket-extensions'] = format({
        [PerMessageDeflate.extensionName]: [deflate.params],
      });
    }
  }
  stream.respond(answer);
  // The stream stands in for the socket the package expects.
  stream.setNoDelay = () => {};
  const socket = new WebSocket(null, undefined, options);
  socket._extensions = extensions;
  socket.setSocket(stream, Buffer.alloc(0), {
    allowSynchronousEvents: options.allowSynchronousEvents,
    maxBufferedChunks: options.maxBufferedChunks,
    maxFragments: options.maxFragments,
    maxPayload: options.maxPayload,
    skipUTF8Validation: options.skipUTF8Validation,
  });
  socket.on('message', (data, isBinary) => {
    if (!isBinary && data.toString() === 'close-me') {
      socket.close(1001, 'bye');
      return;
    }
    socket.send(data, { binary: isBinary });
  });
  socket.on('error', (error) => console.error(`socket error: ${error.message}`));
});
server.on('sessionError', (error) => console.error(`session error: ${error.message}`));

server.listen(0, '127.0.0.1', () => {
  console.log(`ready ${server.address().port}`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
