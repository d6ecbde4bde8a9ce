// Test SMTP peer: three listeners on loopback sharing one recorder.
//   starttls  plain start, offers STARTTLS, AUTH CRAM-MD5/PLAIN/LOGIN
//   tls       implicit TLS from the first byte, AUTH PLAIN/LOGIN
//   plain     no STARTTLS, AUTH advertised anyway (a client must still refuse to log in)
// Every accepted message is written to <dir>/messages/<n>.json, every AUTH attempt appended to
// <dir>/auth.log (one JSON object a line). Files are complete when the client sees the 250 reply.
//
// Usage: node smtp_server.mjs <dir> <key.pem> <cert.pem> <password> <starttls> <tls> <plain>
import fs from 'node:fs';
import path from 'node:path';
import { SMTPServer } from 'smtp-server';

const [dir, keyFile, certFile, password, ...ports] = process.argv.slice(2);
const key = fs.readFileSync(keyFile);
const cert = fs.readFileSync(certFile);
const messages = path.join(dir, 'messages');
fs.mkdirSync(messages, { recursive: true });
let counter = 0;

function writeAtomic(file, text) {
  const tmp = file + '.tmp';
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}

function makeServer(kind) {
  const server = new SMTPServer({
    secure: kind === 'tls',
    key,
    cert,
    hideSTARTTLS: kind === 'plain',
    allowInsecureAuth: kind === 'plain',
    authOptional: true,
    authMethods: kind === 'starttls' ? ['CRAM-MD5', 'PLAIN', 'LOGIN'] : ['PLAIN', 'LOGIN'],
    size: 20 * 1024 * 1024,
    logger: false,
    onAuth(auth, session, callback) {
      // "plain-only*" users are refused by every mechanism but PLAIN (mechanism fall-back tests).
      let ok;
      if (auth.method === 'CRAM-MD5') ok = auth.validatePassword(password);
      else ok = auth.password === password;
      if (auth.username.startsWith('plain-only') && auth.method !== 'PLAIN') ok = false;
      fs.appendFileSync(
        path.join(dir, 'auth.log'),
        JSON.stringify({ kind, user: auth.username, method: auth.method, secure: session.secure, ok }) + '\n'
      );
      if (!ok) return callback(new Error('Invalid username or password'));
      callback(null, { user: auth.username });
    },
    onData(stream, session, callback) {
      const chunks = [];
      stream.on('data', c => chunks.push(c));
      stream.on('end', () => {
        const n = ++counter;
        const record = {
          kind,
          secure: session.secure,
          user: session.user || null,
          mailFrom: session.envelope.mailFrom ? session.envelope.mailFrom.address : null,
          rcptTo: session.envelope.rcptTo.map(r => r.address),
          raw: Buffer.concat(chunks).toString('latin1')
        };
        writeAtomic(path.join(messages, `${process.pid}-${n}.json`), JSON.stringify(record));
        callback(null, 'queued');
        // A recipient "drop-after-data@..." makes the server hang up before the client's QUIT.
        if (record.rcptTo.some(a => a.startsWith('drop-after-data'))) {
          for (const c of server.connections) {
            if (c.id === session.id) setImmediate(() => c._socket.end());
          }
        }
      });
    }
  });
  server.on('error', e => console.error(`smtp ${kind}: ${e.message}`));
  return server;
}

const kinds = ['starttls', 'tls', 'plain'];
// Ready only once every listener holds its port; a port that cannot be had ends the peer, so the
// start script sees it fail rather than tests meeting a missing listener.
Promise.all(kinds.map((kind, i) => new Promise((resolve, reject) => {
  const server = makeServer(kind);
  server.once('error', reject);
  server.listen(Number(ports[i]), '127.0.0.1', resolve);
}))).then(() => fs.writeFileSync(path.join(dir, 'ready'), 'ok'), e => {
  console.error(`smtp: ${e.message}`);
  process.exit(1);
});
