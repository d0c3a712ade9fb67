// Sends GET requests one after another on one connection, each with its own Authorization
// header, and prints what came back:
//   node token_requests.js h1|h2 <url> <authorization>...
// An authorization of "-" sends none. h1 keeps one HTTP/1.1 connection alive for as long as the
// server does (Node's keep-alive agent, one socket); h2 sends every request as a stream of one
// HTTP/2 session (prior knowledge, or ALPN for https URLs: certificates are not verified).
// One line per request: "STATUS <code> <reused|new> <www-authenticate or ->", then "DONE".
'use strict';
const http = require('http');
const https = require('https');
const http2 = require('http2');

const [mode, url, ...authorizations] = process.argv.slice(2);

function print(status, reused, challenge) {
  process.stdout.write(`STATUS ${status} ${reused ? 'reused' : 'new'} ${challenge || '-'}\n`);
}

function headersFor(authorization) {
  return authorization === '-' ? {} : { authorization };
}

async function overHTTP1() {
  const secure = url.startsWith('https:');
  const agent = new (secure ? https : http).Agent({ keepAlive: true, maxSockets: 1, rejectUnauthorized: false });
  for (const authorization of authorizations) {
    await new Promise((resolve, reject) => {
      const request = (secure ? https : http).get(url, { agent, headers: headersFor(authorization) }, (response) => {
        response.resume();
        response.on('end', () => {
          print(response.statusCode, request.reusedSocket, response.headers['www-authenticate']);
          resolve();
        });
      });
      request.on('error', reject);
    });
  }
  agent.destroy();
}

async function overHTTP2() {
  const session = http2.connect(url, { rejectUnauthorized: false });
  let streams = 0;
  for (const authorization of authorizations) {
    await new Promise((resolve, reject) => {
      const target = new URL(url);
      const stream = session.request({ ':path': target.pathname + target.search, ...headersFor(authorization) });
      const reused = streams++ > 0;
      let status = 0;
      let challenge;
      stream.on('response', (headers) => {
        status = headers[':status'];
        challenge = headers['www-authenticate'];
      });
      stream.resume();
      stream.on('end', () => {
        print(status, reused, challenge);
        resolve();
      });
      stream.on('error', reject);
    });
  }
  session.close();
}

(mode === 'h2' ? overHTTP2() : overHTTP1())
  .then(() => process.stdout.write('DONE\n'))
  .catch((error) => {
    process.stdout.write(`ERROR ${error.message}\n`);
    process.exitCode = 1;
  });
