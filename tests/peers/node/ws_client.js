// WebSocket client of the interoperability tests (Node ws). Plays the same exchange as
// ../ws_client.py against an echo server and prints "OK" (exit 0) or "FAIL <what>" (exit 1).
'use strict';
const crypto = require('crypto');
const WebSocket = require('ws');

const url = process.argv.find((a) => /^wss?:/.test(a));
const deflate = process.argv.includes('--deflate');
const SIZES = [0, 1, 125, 126, 127, 65535, 65536, 1 << 20];

function fail(what) {
  console.log('FAIL', what);
  process.exit(1);
}

function textOf(size) {
  const chunk = Buffer.from('vrn-\u00e9-0123456789abcdef');
  const data = Buffer.alloc(size);
  for (let i = 0; i < size; i++) data[i] = chunk[i % chunk.length];
  if (size && data[size - 1] === 0xc3) data[size - 1] = 0x78;
  return data.toString();
}

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: deflate, maxPayload: 64 << 20 });
    ws.messages = [];
    ws.waiters = [];
    ws.on('message', (data, isBinary) => {
      const m = isBinary ? Buffer.from(data) : data.toString();
      if (ws.waiters.length) ws.waiters.shift()(m); else ws.messages.push(m);
    });
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}

function next(ws) {
  if (ws.messages.length) return Promise.resolve(ws.messages.shift());
  return new Promise((resolve) => ws.waiters.push(resolve));
}

function closed(ws) {
  return new Promise((resolve) => ws.on('close', (code) => resolve(code)));
}

async function main() {
  let ws = await open();
  for (const size of SIZES) {
    const text = textOf(size);
    ws.send(text);
    if ((await next(ws)) !== text) fail(`text echo of ${size} bytes`);
    const data = crypto.randomBytes(size);
    ws.send(data, { binary: true });
    const back = await next(ws);
    if (!Buffer.isBuffer(back) || !back.equals(data)) fail(`binary echo of ${size} bytes`);
  }
  const fragments = ['first-', '', 'second-'.repeat(1000), 'third'];
  fragments.forEach((f, i) => ws.send(f, { fin: i === fragments.length - 1 }));
  if ((await next(ws)) !== fragments.join('')) fail('fragmented text echo');
  const pieces = [10, 70000, 1].map((n) => crypto.randomBytes(n));
  pieces.forEach((p, i) => ws.send(p, { binary: true, fin: i === pieces.length - 1 }));
  const joined = await next(ws);
  if (!Buffer.isBuffer(joined) || !joined.equals(Buffer.concat(pieces))) fail('fragmented binary echo');
  const pong = new Promise((resolve) => ws.once('pong', (data) => resolve(data.toString())));
  ws.ping('ping-payload');
  if ((await pong) !== 'ping-payload') fail('pong payload');
  ws.close(1000);
  await closed(ws);

  ws = await open();
  const serverClose = closed(ws);
  ws.send('close:4001:server closes');
  const code = await serverClose;
  if (code !== 4001) fail(`server close code ${code}, expected 4001`);

  ws = await open();
  const answer = closed(ws);
  ws.close(4000, 'client closes');
  const got = await answer;
  console.log('CLOSED', got);
  if (got === 1006) fail('the server did not answer the close frame');
  console.log('OK');
  process.exit(0);
}

setTimeout(() => fail('time-out'), 120000).unref();
main().catch((e) => fail(e.message));
