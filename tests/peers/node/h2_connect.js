// Sends CONNECT requests one after another on one HTTP/2 session (prior knowledge for http URLs,
// ALPN "h2" for https ones: certificates are not verified) with Node's http2 client:
//   node h2_connect.js <url> <protocol> <authorization> [<protocol> <authorization> ...]
// A protocol of "-" sends a plain CONNECT (":authority" only, RFC 7540 8.3); any other value an
// extended one with that ":protocol" and the URL's path (RFC 8441). An authorization of "-"
// sends none. For each request, once its stream has ended, prints one line
// "ANSWER <status> <www-authenticate or -> <body or ->" (status "none" when no answer came),
// then "DONE".
'use strict';
const http2 = require('http2');

const [url, ...pairs] = process.argv.slice(2);
const target = new URL(url);

function connect(session, protocol, authorization) {
  return new Promise((resolve) => {
    const headers = { ':method': 'CONNECT' };
    if (protocol === '-') {
      headers[':authority'] = target.host;
    } else {
      headers[':protocol'] = protocol;
      headers[':path'] = target.pathname + target.search;
    }
    if (authorization !== '-') headers.authorization = authorization;
    const stream = session.request(headers, { endStream: false });
    let status = 'none';
    let challenge = '-';
    let body = Buffer.alloc(0);
    stream.on('response', (response) => {
      status = String(response[':status']);
      if (response['www-authenticate'] !== undefined) challenge = response['www-authenticate'];
    });
    stream.on('data', (chunk) => {
      body = Buffer.concat([body, chunk]);
    });
    // The server resets every CONNECT it does not carry once it has answered it.
    stream.on('error', () => {});
    stream.on('close', () => {
      const text = body.length > 0 ? body.toString().replace(/\s+/g, ' ') : '-';
      process.stdout.write(`ANSWER ${status} ${challenge} ${text}\n`);
      resolve();
    });
  });
}

async function main() {
  const session = http2.connect(url, { rejectUnauthorized: false });
  session.on('error', () => {});
  // An extended CONNECT may go only once the server's SETTINGS allowed it.
  await new Promise((resolve, reject) => {
    session.once('remoteSettings', resolve);
    session.once('error', reject);
  });
  for (let i = 0; i + 1 < pairs.length; i += 2) await connect(session, pairs[i], pairs[i + 1]);
  session.close();
}

main()
  .then(() => process.stdout.write('DONE\n'))
  .catch((error) => {
    process.stdout.write(`ERROR ${error.message}\n`);
    process.exitCode = 1;
  });
