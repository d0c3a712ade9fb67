// Downloads one body over HTTP/2 with Node's http2 client and the windows it is told (prior
// knowledge for http URLs, ALPN "h2" for https ones: certificates are not verified):
//   node h2_download.js <url> <window bits> <size>
// The stream's window (SETTINGS_INITIAL_WINDOW_SIZE) and the connection's are 2^<window bits>.
// Every octet i of the body must be (i * 7 + floor(i / 4099)) % 251. Prints "STATUS <code>",
// then "GOT <octets> whole" when the stream ended after <size> octets, each as it should be, or
// "GOT <octets> short", "GOT <octets> bad at <i>" or "GOT <octets> cut <reason>".
'use strict';
const http2 = require('http2');

const [url, bits, size] = process.argv.slice(2);
const windowSize = 2 ** Number(bits);
const target = new URL(url);

const session = http2.connect(url, {
  rejectUnauthorized: false,
  settings: { initialWindowSize: Math.min(windowSize, 2 ** 31 - 1) },
});
let done = false;
function finish(text) {
  if (done) return;
  done = true;
  process.stdout.write(`${text}\n`);
  session.destroy();
}
session.on('error', (error) => finish(`GOT ${got} cut ${error.code || error.message}`));
session.on('connect', () => session.setLocalWindowSize(Math.min(windowSize, 2 ** 31 - 1)));

let got = 0;
let bad = -1;
const stream = session.request({ ':path': target.pathname + target.search });
stream.on('response', (headers) => process.stdout.write(`STATUS ${headers[':status']}\n`));
stream.on('data', (chunk) => {
  for (let k = 0; k < chunk.length && bad < 0; ++k) {
    const i = got + k;
    if (chunk[k] !== (i * 7 + Math.floor(i / 4099)) % 251) bad = i;
  }
  got += chunk.length;
});
stream.on('end', () => {
  if (bad >= 0) finish(`GOT ${got} bad at ${bad}`);
  else finish(got === Number(size) ? `GOT ${got} whole` : `GOT ${got} short`);
});
stream.on('close', () => finish(`GOT ${got} cut ${stream.rstCode === undefined ? 'closed' : `reset ${stream.rstCode}`}`));
stream.on('error', (error) => finish(`GOT ${got} cut ${error.code || error.message}`));
