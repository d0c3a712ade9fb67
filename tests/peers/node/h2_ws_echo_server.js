// A WebSocket echo server over HTTP/2 only (RFC 8441), on Node's http2 module: TLS with ALPN "h2"
// and no HTTP/1.1 at all, the extended CONNECT announced in its SETTINGS. Usage:
//   node h2_ws_echo_server.js CERT KEY
// Prints "PORT <n>" once listening and "CONNECT <protocol> <path>" for each tunnel it opens;
// every message comes back as it came (fragments joined), pings are answered, a text
// "close:<code>" closes with that code, and "CLOSE <code>" is printed when a tunnel ends with a
// close frame. Ends when its standard input ends.
'use strict';
const fs = require('fs');
const http2 = require('http2');

const [cert, key] = process.argv.slice(2);

// One server frame (never masked).
function frame(opcode, payload) {
  const length = payload.length;
  let head;
  if (length < 126) {
    head = Buffer.from([0x80 | opcode, length]);
  } else if (length < 65536) {
    head = Buffer.alloc(4);
    head[0] = 0x80 | opcode;
    head[1] = 126;
    head.writeUInt16BE(length, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = 0x80 | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(length), 2);
  }
  return Buffer.concat([head, payload]);
}

function serveTunnel(stream) {
  let pending = Buffer.alloc(0);
  let message = [];
  let messageOpcode = 0;
  let closed = false;
  stream.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (;;) {
      if (pending.length < 2) return;
      const fin = (pending[0] & 0x80) !== 0;
      const opcode = pending[0] & 0x0f;
      const masked = (pending[1] & 0x80) !== 0;
      let length = pending[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (pending.length < 4) return;
        length = pending.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (pending.length < 10) return;
        length = Number(pending.readBigUInt64BE(2));
        at = 10;
      }
      const maskAt = at;
      if (masked) at += 4;
      if (pending.length < at + length) return;
      const payload = Buffer.from(pending.subarray(at, at + length));
      if (masked) for (let i = 0; i < length; i++) payload[i] ^= pending[maskAt + (i % 4)];
      pending = pending.subarray(at + length);
      if (opcode === 0x8) {
        const code = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
        console.log('CLOSE', code);
        if (!closed) stream.write(frame(0x8, payload.subarray(0, 2)));
        closed = true;
        stream.end();
        return;
      }
      if (opcode === 0x9) {
        stream.write(frame(0xa, payload));
        continue;
      }
      if (opcode === 0xa) continue;
      if (opcode !== 0x0) messageOpcode = opcode;
      message.push(payload);
      if (!fin) continue;
      const whole = Buffer.concat(message);
      message = [];
      const text = messageOpcode === 0x1 ? whole.toString() : null;
      if (text !== null && text.startsWith('close:')) {
        const code = Buffer.alloc(2);
        code.writeUInt16BE(Number(text.split(':')[1]), 0);
        closed = true;
        stream.write(frame(0x8, code));
        continue;
      }
      stream.write(frame(messageOpcode, whole));
    }
  });
  stream.on('error', (e) => console.log('ERROR', e.message));
}

const server = http2.createSecureServer({
  cert: fs.readFileSync(cert),
  key: fs.readFileSync(key),
  allowHTTP1: false,
  settings: { enableConnectProtocol: true },
});
server.on('stream', (stream, headers) => {
  if (headers[':method'] !== 'CONNECT' || headers[':protocol'] !== 'websocket') {
    stream.respond({ ':status': 404 });
    stream.end();
    return;
  }
  console.log('CONNECT', headers[':protocol'], headers[':path']);
  stream.respond({ ':status': 200 });
  serveTunnel(stream);
});
server.on('sessionError', (e) => console.log('ERROR', e.message));
server.listen(0, '127.0.0.1', () => console.log('PORT', server.address().port));
// Standard input ending (the test process gone) ends the server too.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
