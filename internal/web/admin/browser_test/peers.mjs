// The peers of the browser scripts that print: ippeveprinters (with the
// D-Bus bus and avahi of this namespace's own that they need), the public
// side's IPP answers and a phone's enrollment. Each peer is stopped by its
// pid in stopPeers.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { closeSync, existsSync, mkdirSync, openSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { profiles as work, sleep, until } from './common.mjs';

const lan = process.env.TW_LAN;

export const iPhone = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 ' +
  '(KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1';
const children = [];
// A background peer, stopped by its pid at the end.
function start(name, cmd, args, env = {}) {
  const log = openSync(path.join(work, `${name}.log`), 'a');
  const child = spawn(cmd, args, { stdio: ['ignore', log, log], env: { ...process.env, ...env } });
  closeSync(log);
  children.push(child);
  return child;
}

// ippeveprinters on localhost, each { name, port, command? } (command: the
// program ippeveprinter runs for each job; one that fails aborts the job).
// An ippeveprinter needs a DNS-SD daemon, even with -r off: a D-Bus system
// bus and avahi of this namespace's own.
export async function startPrinters(printers) {
  const run = path.join(work, 'run');
  mkdirSync(run, { recursive: true });
  mkdirSync('/run/avahi-daemon', { recursive: true });
  execFileSync('mount', ['-t', 'tmpfs', 'tmpfs', '/run/avahi-daemon']);
  writeFileSync(path.join(work, 'bus.conf'), `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path=${run}/bus</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_type="method_call"/>
<allow send_destination="*"/><allow receive_sender="*"/></policy>
<includedir>/usr/share/dbus-1/system.d</includedir></busconfig>
`);
  start('dbus', 'dbus-daemon', ['--config-file=' + path.join(work, 'bus.conf'), '--nofork', '--nopidfile']);
  await until('the bus', () => existsSync(path.join(run, 'bus')));
  const env = { DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${run}/bus` };
  writeFileSync(path.join(work, 'avahi.conf'),
    '[server]\nallow-interfaces=lo\nuse-ipv6=no\n[publish]\npublish-workstation=no\npublish-hinfo=no\n');
  start('avahi', 'avahi-daemon', ['--no-drop-root', '--no-chroot', '-f', path.join(work, 'avahi.conf')], env);
  for (const p of printers) {
    const spool = path.join(work, `spool-${p.port}`);
    mkdirSync(spool, { recursive: true });
    const args = ['-r', 'off', '-n', 'localhost', '-p', String(p.port), '-k', '-d', spool, '-f', 'application/pdf'];
    if (p.command) args.push('-c', p.command);
    start(`eve-${p.port}`, 'ippeveprinter', [...args, p.name], env);
  }
  for (const p of printers) {
    await until(`the printer ${p.name}`, () => {
      try {
        execFileSync('ipptool', ['-T', '3', `ipp://localhost:${p.port}/ipp/print`, 'get-printer-attributes.test'],
          { stdio: 'ignore' });
        return true;
      } catch { return false; }
    });
  }
}

// Stops every peer by its pid, then the avahi runtime folder.
export async function stopPeers() {
  for (const c of children.slice().reverse()) {
    try { process.kill(c.pid, 'SIGTERM'); } catch { /* gone already */ }
  }
  await sleep(300);
  for (const c of children) {
    try { process.kill(c.pid, 'SIGKILL'); } catch { /* gone */ }
  }
  try { execFileSync('umount', ['/run/avahi-daemon'], { stdio: 'ignore' }); } catch { /* not mounted */ }
}

// An IPP Get-Printer-Attributes request to the public side at path.
export function ippRequest(pathname) {
  const attr = (tag, name, value) => {
    const n = Buffer.from(name), v = Buffer.from(value);
    const b = Buffer.alloc(5 + n.length + v.length);
    b[0] = tag; b.writeUInt16BE(n.length, 1); n.copy(b, 3);
    b.writeUInt16BE(v.length, 3 + n.length); v.copy(b, 5 + n.length);
    return b;
  };
  const uri = `ipps://${lan}:8443${pathname}`;
  const body = Buffer.concat([Buffer.from([2, 0, 0, 0x0b, 0, 0, 0, 1, 1]),
    attr(0x47, 'attributes-charset', 'utf-8'), attr(0x48, 'attributes-natural-language', 'en'),
    attr(0x45, 'printer-uri', uri), Buffer.from([3])]);
  return fetchPublic(pathname, { method: 'POST', headers: { 'Content-Type': 'application/ipp' }, body });
}

// A request to the public side (its certificate is the self-signed one).
export function fetchPublic(target, { method = 'GET', headers = {}, body } = {}) {
  const u = new URL(target, `https://${lan}:8443`);
  return new Promise((resolve, reject) => {
    const req = https.request(u, { method, headers, rejectUnauthorized: false }, res => {
      const parts = [];
      res.on('data', d => parts.push(d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The device key from the profile behind an enrollment link, opened as an
// iPhone; slug: a printer the profile names.
export async function redeem(link, slug = 'eve') {
  assert.ok(link.startsWith(`https://${lan}:8443/enroll/`), link);
  const r = await fetchPublic(link, { headers: { 'User-Agent': iPhone } });
  assert.equal(r.status, 200, r.body.toString());
  assert.equal(r.headers['content-type'], 'application/x-apple-aspen-config');
  const m = new RegExp(`/p/([A-Za-z0-9_-]{43})/${slug}`).exec(r.body.toString('latin1'));
  assert.ok(m, 'the profile names the printer with the device key');
  // The link works once.
  const again = await fetchPublic(link, { headers: { 'User-Agent': iPhone } });
  assert.equal(again.status, 404);
  return m[1];
}
