// WebSocket echo server of the interoperability tests (Node ws). Same behaviour and output as
// ../ws_echo_server.py: "PORT <n>" once listening, every message echoed as it came, a text
// "close:<code>[:<reason>]" closes with that code, "CLOSE <code>" when a connection ends.
'use strict';
const { WebSocketServer } = require('ws');

const deflate = process.argv.includes('--deflate');
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: deflate, maxPayload: 64 << 20 });
wss.on('listening', () => console.log('PORT', wss.address().port));
wss.on('connection', (ws) => {
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString();
    if (text !== null && text.startsWith('close:')) {
      const parts = text.split(':');
      ws.close(Number(parts[1]), parts.slice(2).join(':'));
      return;
    }
    ws.send(data, { binary: isBinary });
  });
  ws.on('error', (e) => console.log('ERROR', e.message));
  ws.on('close', (code) => console.log('CLOSE', code));
});
// Standard input ending (the test process gone) ends the server too.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
