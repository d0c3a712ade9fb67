// Opens an RFC 8441 WebSocket on one HTTP/2 session (prior knowledge for http URLs, ALPN "h2" for
// https ones: certificates are not verified) with Node's http2 client, then asks a plain GET on
// the same session:
//   node h2_ws_connect.js <url> <authorization>
// An authorization of "-" sends none. Prints "STATUS <code> <www-authenticate or ->" for the
// extended CONNECT; when it was accepted, sends a masked text frame through the tunnel and
// prints "ECHO <text>" for the frame that came back; then "GET <code>" for the GET of "/after"
// on the same session, and "DONE".
'use strict';
const http2 = require('http2');

const [url, authorization] = process.argv.slice(2);
const target = new URL(url);

// A masked client text frame (payloads under 126 octets).
function textFrame(text) {
  const payload = Buffer.from(text);
  const mask = Buffer.from([0x12, 0x34, 0x56, 0x78]);
  const masked = Buffer.alloc(payload.length);
  for (let i = 0; i < payload.length; ++i) masked[i] = payload[i] ^ mask[i % 4];
  return Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, masked]);
}

function tunnel(session) {
  return new Promise((resolve, reject) => {
    const headers = { ':method': 'CONNECT', ':protocol': 'websocket', ':path': target.pathname + target.search };
    headers['sec-websocket-version'] = '13';
    if (authorization !== '-') headers.authorization = authorization;
    const stream = session.request(headers, { endStream: false });
    let status = 0;
    let received = Buffer.alloc(0);
    stream.on('response', (response) => {
      status = response[':status'];
      const challenge = response['www-authenticate'];
      process.stdout.write(`STATUS ${status} ${challenge === undefined ? '-' : challenge}\n`);
      if (status !== 200) return;
      stream.write(textFrame('through the tunnel'));
    });
    stream.on('data', (chunk) => {
      received = Buffer.concat([received, chunk]);
      if (status !== 200 || received.length < 2 || received.length < 2 + (received[1] & 0x7f)) return;
      process.stdout.write(`ECHO ${received.subarray(2, 2 + (received[1] & 0x7f)).toString()}\n`);
      stream.close();
      resolve();
    });
    stream.on('end', resolve);
    stream.on('close', resolve);
    stream.on('error', reject);
  });
}

function get(session) {
  return new Promise((resolve, reject) => {
    const stream = session.request({ ':path': '/after' });
    stream.on('response', (response) => process.stdout.write(`GET ${response[':status']}\n`));
    stream.resume();
    stream.on('close', resolve);
    stream.on('error', reject);
  });
}

async function main() {
  const session = http2.connect(url, { rejectUnauthorized: false });
  session.on('error', () => {});
  // The extended CONNECT may go only once the server's SETTINGS allowed it.
  await new Promise((resolve, reject) => {
    session.once('remoteSettings', resolve);
    session.once('error', reject);
  });
  await tunnel(session);
  await get(session);
  session.close();
}

main()
  .then(() => process.stdout.write('DONE\n'))
  .catch((error) => {
    process.stdout.write(`ERROR ${error.message}\n`);
    process.exitCode = 1;
  });
