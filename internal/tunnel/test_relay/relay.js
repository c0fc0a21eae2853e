// A relay service for tests only. It accepts the server's tunnel over TLS,
// checks the hello, answers with a relay name, and turns every client
// connection on its public port into a yamux stream (yamux-js, a
// multiplexer written independently of the server's) that begins with the
// stream header. On its control port it switches its answer to the hello and
// sends the server bad input, or slows what it sends down the tunnel to a
// pace (a relay on a weak uplink: a frame then arrives a piece at a time).
// It never decrypts anything: it only watches
// that what it forwards is not plaintext HTTP.
//
//   node relay.js CONFIG.json
// CONFIG: {"tunnelPort", "publicPort", "controlPort", "cert", "key", "token",
//          "slug", "host": "127.0.0.1"}
'use strict';

const fs = require('fs');
const net = require('net');
const tls = require('tls');
const http = require('http');
const { Transform } = require('stream');
const { Client } = require('yamux-js');

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const host = cfg.host || '127.0.0.1';

const stats = {
  tunnels: 0, // accepted hellos that became sessions
  hellos: [], // "ok", "bad token", "malformed" per hello
  streams: 0,
  streamsEnded: 0, // streams the server closed or reset
  resets: 0,
  plaintext: 0,
  firstBytes: {}, // first byte from each side, hex, counted
  goAways: [], // codes the server sent
  errors: [],
};
let mode = cfg.mode || 'ok';
let current = null; // { socket, mux }
let pace = 0; // bytes a second sent down the tunnel, a tenth every 100 ms; 0: no limit

// What the mux sends down the tunnel, at the pace when one is set. (The
// attacks write to the tunnel directly: use them without a pace.)
class Pacer extends Transform {
  _transform(chunk, enc, done) {
    let at = 0;
    const step = () => {
      const n = pace > 0 ? Math.max(1, Math.floor(pace / 10)) : chunk.length - at;
      this.push(chunk.subarray(at, at + n));
      at += n;
      if (at >= chunk.length) done();
      else setTimeout(step, 100);
    };
    step();
  }
}

function log(...a) {
  console.log(new Date().toISOString(), ...a);
}

// Frames written by hand, for what yamux-js never sends.
function frame(type, flags, id, length, payload) {
  const h = Buffer.alloc(12);
  h.writeUInt8(0, 0);
  h.writeUInt8(type, 1);
  h.writeUInt16BE(flags, 2);
  h.writeUInt32BE(id >>> 0, 4);
  h.writeUInt32BE(length >>> 0, 8);
  return payload ? Buffer.concat([h, payload]) : h;
}

function streamHeader(addr) {
  const a = Buffer.from(addr, 'ascii');
  return Buffer.concat([Buffer.from('TW1\n', 'ascii'), Buffer.from([a.length]), a]);
}

function clientAddr(sock) {
  let ip = sock.remoteAddress || '';
  if (ip.startsWith('::ffff:')) ip = ip.slice(7);
  return ip.includes(':') ? `[${ip}]:${sock.remotePort}` : `${ip}:${sock.remotePort}`;
}

function watch(side, chunk, seen) {
  if (!seen.first) {
    seen.first = true;
    const key = `${side}:0x${chunk[0].toString(16).padStart(2, '0')}`;
    stats.firstBytes[key] = (stats.firstBytes[key] || 0) + 1;
  }
  const text = chunk.toString('latin1');
  if (/HTTP\/1\.[01]|^(GET|POST|HEAD|PUT) \//.test(text) || text.includes('application/ipp')) {
    stats.plaintext++;
    log('PLAINTEXT', side, JSON.stringify(text.slice(0, 80)));
  }
}

// yamux-js reads a FIN as nothing and a RST only as a state: end the
// client's side of the stream on either, as a relay must.
function patchMux(mux) {
  const orig = mux.handleStreamMessage.bind(mux);
  mux.handleStreamMessage = (hdr, packet, enc) => {
    const s = mux.streams.get(hdr.streamID);
    orig(hdr, packet, enc);
    if (hdr.flags & 8) stats.resets++;
    if (!s || hdr.flags === 1) return;
    if (hdr.flags & 8) {
      s.emit('tw-reset');
    } else if (hdr.flags & 4) {
      s.emit('tw-fin');
    }
  };
  const origGoAway = mux.handleGoAway.bind(mux);
  mux.handleGoAway = (hdr) => {
    stats.goAways.push(hdr.length);
    log('goaway from the server', hdr.length);
    return origGoAway(hdr);
  };
}

function startSession(socket, rest) {
  const mux = new Client({ enableKeepAlive: true, keepAliveInterval: 30, logger: () => {} });
  patchMux(mux);
  mux.on('error', (e) => {
    stats.errors.push(String(e && e.message));
    log('mux error', e && e.message);
  });
  if (rest.length > 0) mux.write(rest);
  socket.pipe(mux);
  mux.pipe(new Pacer()).pipe(socket);
  const me = { socket, mux, nextRaw: 100001 };
  current = me;
  stats.tunnels++;
  socket.on('close', () => {
    log('tunnel closed');
    if (current === me) current = null;
    mux.streams.forEach((s) => s.emit('tw-reset'));
  });
  socket.on('error', (e) => log('tunnel socket error', e.message));
  log('tunnel up', stats.tunnels);
}

function onTunnel(socket) {
  let buf = Buffer.alloc(0);
  const onData = (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    const nl = buf.indexOf(0x0a);
    if (nl < 0) {
      if (buf.length > 8192) socket.destroy();
      return;
    }
    socket.removeListener('data', onData);
    socket.pause();
    const line = buf.slice(0, nl).toString('latin1');
    const rest = buf.slice(nl + 1);
    const m = /^TW1 HELLO ([^ \t\r\n]{1,4096})$/.exec(line);
    if (!m) {
      stats.hellos.push('malformed');
      socket.end('ERR malformed hello\n');
      return;
    }
    if (m[1] !== cfg.token) {
      stats.hellos.push('bad token');
      socket.end('ERR bad token\n');
      return;
    }
    stats.hellos.push('ok');
    log('hello', mode);
    switch (mode) {
      case 'in_use':
        socket.end('ERR slug_in_use\n');
        return;
      case 'wrong_slug':
        socket.write('OK someone-else\n');
        break;
      case 'bad_slug':
        socket.end('OK two words\n');
        return;
      case 'garbage':
        socket.end('HTTP/1.1 400 Bad Request\r\n\r\n');
        return;
      case 'long':
        socket.end(Buffer.alloc(600, 0x41));
        return;
      case 'silent':
        return;
      default:
        socket.write(`OK ${cfg.slug}\n`);
    }
    startSession(socket, rest);
    socket.resume();
  };
  socket.on('data', onData);
  socket.on('error', () => {});
}

function onClient(sock) {
  const t = current;
  if (!t) {
    sock.destroy();
    return;
  }
  const s = t.mux.open();
  stats.streams++;
  let ended = false;
  const end = () => {
    if (ended) return;
    ended = true;
    stats.streamsEnded++;
  };
  s.on('error', () => {});
  sock.on('error', () => {});
  s.write(streamHeader(clientAddr(sock)));
  const fromClient = {};
  const fromServer = {};
  sock.on('data', (d) => {
    watch('client', d, fromClient);
    s.write(d);
  });
  s.on('data', (d) => {
    watch('server', d, fromServer);
    sock.write(d);
  });
  s.on('tw-fin', () => {
    end();
    sock.end();
  });
  s.on('tw-reset', () => {
    end();
    sock.destroy();
  });
  let closed = false;
  const closeStream = () => {
    if (closed) return;
    closed = true;
    s.close();
  };
  sock.on('end', closeStream);
  sock.on('close', closeStream);
}

// ---- bad input, on the current tunnel ----
function attack(kind, n) {
  const t = current;
  if (!t) return 'no tunnel';
  const raw = (b) => t.socket.write(b);
  const id = () => {
    const v = t.nextRaw;
    t.nextRaw += 2;
    return v;
  };
  switch (kind) {
    case 'bad_version':
      raw(Buffer.concat([Buffer.from([1]), frame(1, 1, id(), 0).slice(1)]));
      break;
    case 'bad_type':
      raw(frame(7, 0, 0, 0));
      break;
    case 'even_stream':
      raw(frame(1, 1, 2, 0));
      break;
    case 'window': {
      // The whole window and one byte more, on a stream of its own.
      const sid = id();
      raw(frame(1, 1, sid, 0));
      raw(frame(0, 0, sid, 262144, Buffer.concat([streamHeader('127.0.0.9:9'), Buffer.alloc(262144 - 16)])));
      raw(frame(0, 0, sid, 1, Buffer.from('x')));
      break;
    }
    case 'bad_header':
      for (const h of [Buffer.from('TW1\n\x00'), Buffer.from('XW1\n\x091.2.3.4:5'), streamHeader('phone.example:5')]) {
        const sid = id();
        raw(frame(1, 1, sid, 0));
        raw(frame(0, 0, sid, h.length, h));
      }
      break;
    case 'no_header':
      for (let i = 0; i < n; i++) {
        const s = t.mux.open();
        stats.streams++;
        s.on('error', () => {});
        s.on('tw-fin', () => stats.streamsEnded++);
        s.on('tw-reset', () => stats.streamsEnded++);
      }
      break;
    case 'flood': {
      // Streams with a header and a little data, as fast as they go.
      const parts = [];
      for (let i = 0; i < n; i++) {
        const sid = id();
        const body = Buffer.concat([streamHeader(`10.9.${(i >> 8) & 255}.${i & 255}:${1000 + (i % 60000)}`), Buffer.alloc(2048, 0x16)]);
        parts.push(frame(1, 1, sid, 0), frame(0, 0, sid, body.length, body));
      }
      raw(Buffer.concat(parts));
      break;
    }
    case 'drop':
      t.socket.destroy();
      break;
    default:
      return 'unknown attack';
  }
  return 'sent';
}

const tunnelSrv = tls.createServer({ cert: fs.readFileSync(cfg.cert), key: fs.readFileSync(cfg.key) }, onTunnel);
tunnelSrv.on('tlsClientError', (e) => log('tunnel TLS error', e.message));
const publicSrv = net.createServer(onClient);
const control = http.createServer((req, res) => {
  const u = new URL(req.url, 'http://x');
  let out;
  if (u.pathname === '/mode') {
    mode = u.searchParams.get('m') || 'ok';
    out = { mode };
  } else if (u.pathname === '/pace') {
    pace = Number(u.searchParams.get('bps') || 0);
    out = { pace };
  } else if (u.pathname === '/attack') {
    out = { result: attack(u.searchParams.get('kind'), Number(u.searchParams.get('n') || 1)) };
  } else if (u.pathname === '/stats') {
    out = Object.assign({ up: current !== null, mode }, stats);
  } else {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(out));
});

let listening = 0;
const ready = () => {
  if (++listening === 3) log('relay ready');
};
tunnelSrv.listen(cfg.tunnelPort, host, ready);
publicSrv.listen(cfg.publicPort, host, ready);
control.listen(cfg.controlPort, '127.0.0.1', ready);
process.on('SIGTERM', () => process.exit(0));
