// The device, jobs and Odoo pages in a real browser against the real server:
// a device is created and its QR code read back with zbarimg, its link
// opened as an iPhone, printed through with ipptool to an ippeveprinter,
// renamed, revoked, renewed and deleted; the jobs page follows the jobs.
// Screenshots of the device and jobs pages at 375 and 1280 pixels in English
// and Arabic go to TW_SHOTS. Runs inside the private network namespace that
// run.sh makes (run.sh TARNWICK_EXE devices.mjs).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { base, closeBrowsers, newBrowser, profiles as work, setLang, setUpAndSignIn, shoot, shots, sql, text, until } from './common.mjs';
import { ippRequest, redeem, startPrinters, stopPeers } from './peers.mjs';

const lan = process.env.TW_LAN;

const peers = ['ipptool', 'ippeveprinter', 'zbarimg', 'avahi-daemon', 'dbus-daemon', 'sqlite3', 'gs'];
for (const p of peers) {
  try { execFileSync('sh', ['-c', `command -v ${p}`], { stdio: 'ignore' }); } catch {
    if (process.env.CI === 'true') { console.error(`FAIL: test peer ${p} is missing`); process.exit(1); }
    console.error(`SKIP: test peer ${p} is missing`);
    process.exit(77);
  }
}

function scan(file) {
  return execFileSync('zbarimg', ['-q', '--raw', file]).toString().trim();
}

function printWith(key, slug, doc) {
  return execFileSync('ipptool', ['-t', '-T', '30', '-f', doc, `ipps://${lan}:8443/p/${key}/${slug}`,
    'print-job.test'], { stdio: 'pipe' }).toString();
}

// The row of the device list whose label is label.
const deviceRow = (page, label) => page.locator('table.devices tbody tr', { has: page.locator('strong', { hasText: label }) });

try {
  await startPrinters([{ name: 'Eve', port: 18700 }]);
  const hostile = '<img src=x onerror=alert(1)> Anna';
  const a = await newBrowser('en-US');
  a.on('dialog', d => { throw new Error('a script ran: ' + d.message()); });

  // Setup and sign-in.
  await setUpAndSignIn(a, { fill: { '#public_port': '8443' } });
  assert.match(a.url(), /\/printers$/);

  // The printers, straight into the store: Eve answers, the other one is an
  // address where Eve refuses every request.
  const caps = '{"Formats":["application/pdf"],"Media":[{"Name":"iso_a4_210x297mm","WidthMM":210,"HeightMM":297}],' +
    '"DefaultMedia":"iso_a4_210x297mm"}';
  sql(`INSERT INTO printers (slug, name, kind, uri, language, site, caps, enabled) VALUES
    ('eve', 'Eve', 'ipp', 'ipp://127.0.0.1:18700/ipp/print', 'pdf', 'main', '${caps}', 1),
    ('refuser', 'Refuser', 'ipp', 'ipp://127.0.0.1:18700/ipp/nothing', 'pdf', 'main', '${caps}', 1)`);

  await a.goto(base + '/devices');
  assert.equal(await text(a, 'h1'), 'Devices');
  assert.equal(await text(a, 'main p.muted'), 'No devices yet.');
  await a.click('a[href="/devices/new"]');
  assert.equal(await text(a, 'h1'), 'New device');
  await a.fill('#name', hostile);
  await a.check('input[name=printer][value="1"]');
  await a.check('input[name=printer][value="2"]');
  await shoot(a, 'device-new-en');
  await a.click('#new-device button[type=submit]');

  // The link page: the name shows as text, the link as a link and in a field,
  // and the QR code holds the same link.
  assert.equal(await text(a, 'main h2'), hostile);
  assert.equal(await a.locator('main img').count(), 1);
  const link = await text(a, '#enroll-link');
  assert.equal(await a.getAttribute('#enroll-link', 'href'), link);
  assert.equal(await a.inputValue('.enroll-copy'), link);
  assert.match(link, new RegExp(`^https://${lan.replaceAll('.', '\\.')}:8443/enroll/[A-Za-z0-9_-]{43}$`));
  const src = await a.getAttribute('img.qr', 'src');
  assert.ok(src.startsWith('data:image/png;base64,'));
  writeFileSync(path.join(work, 'served-qr.png'), Buffer.from(src.slice(22), 'base64'));
  assert.equal(scan(path.join(work, 'served-qr.png')), link, 'the served image');
  await a.locator('img.qr').screenshot({ path: path.join(work, 'shown-qr.png') });
  assert.equal(scan(path.join(work, 'shown-qr.png')), link, 'the image as the browser shows it');
  await shoot(a, 'device-link-en');
  await a.setViewportSize({ width: 375, height: 812 });
  await a.locator('img.qr').screenshot({ path: path.join(work, 'shown-qr-375.png') });
  assert.equal(scan(path.join(work, 'shown-qr-375.png')), link, 'the image on a phone-sized screen');
  await a.setViewportSize({ width: 1280, height: 900 });

  // The phone opens the link and gets its profile with the key.
  const key = await redeem(link);
  assert.equal((await ippRequest(`/p/${key}/eve`)).status, 200);

  // A print through the key reaches done; one on the refusing printer fails
  // with its error.
  execFileSync('gs', ['-q', '-sDEVICE=pdfwrite', '-o', path.join(work, 'hello.pdf'), '-c',
    '/Helvetica findfont 24 scalefont setfont 72 720 moveto (Hello) show showpage']);
  printWith(key, 'eve', path.join(work, 'hello.pdf'));
  await until('the job to be done', async () => {
    await a.goto(base + '/jobs');
    return (await a.locator('tbody tr').first().innerText()).includes('Done');
  });
  const done = await text(a, 'tbody tr');
  // ipptool sends the generic user name root: the device's name stands alone.
  assert.equal((await a.locator('tbody tr').first().locator('td').nth(2).innerText()).trim(), hostile, 'the job names its device');
  assert.doesNotMatch(await text(a, 'main'), /· —/);
  assert.match(done, /\tEve\t/);
  try { printWith(key, 'refuser', path.join(work, 'hello.pdf')); } catch { /* the job is taken, then fails */ }
  await until('the refused job to show its error', async () => {
    await a.goto(base + '/jobs');
    const row = await a.locator('tbody tr').first().innerText();
    return row.includes('Refuser') && /not[- ]found|404/i.test(row);
  });
  // The failures a hint is shown for come from Windows drivers (a driver that
  // refuses raw data, copies cut short); their stored error texts, as the
  // queue writes them, get their hints.
  sql(`INSERT INTO jobs (source, device_id, printer_id, title, state, error, attempts, created_at, next_try_at, copies)
    VALUES ('ipp', 1, 2, 'labels.zpl', 'failed',
    'printers: Refuser: the Windows driver of this printer does not accept raw data (ZPL); install a v3 driver such as ZDesigner (The specified datatype is invalid.)',
    1, '2026-12-16T05:00:00Z', '2026-12-16T05:00:00Z', 1),
    ('ipp', 1, 2, 'report.pdf', 'failed', 'printers: 2 of 5 copies printed, then: WritePrinter: the device is not ready',
    1, '2026-12-16T05:01:00Z', '2026-12-16T05:01:00Z', 5)`);
  await a.goto(base + '/jobs');
  const rows = a.locator('tbody tr');
  assert.match(await rows.nth(0).innerText(), /2 of 5 copies were printed before the error/);
  assert.match(await rows.nth(1).innerText(), /does not accept raw ZPL data/);
  await shoot(a, 'jobs-en');

  // Rename.
  await a.goto(base + '/devices');
  let row = deviceRow(a, hostile);
  assert.match(await row.innerText(), /Eve, Refuser/);
  await row.locator('.rename input[name=name]').fill('  Anna iPhone  ');
  await row.locator('.rename button').click();
  assert.match(a.url(), /\/devices$/);
  row = deviceRow(a, 'Anna iPhone');
  assert.equal(await row.count(), 1);
  assert.equal(await row.locator('.rename input[name=name]').inputValue(), 'Anna iPhone');
  // A second device without a name, for the list.
  await a.goto(base + '/devices/new');
  await a.click('#new-device button[type=submit]');
  assert.equal(await text(a, 'main h2'), 'New device #2');
  await a.goto(base + '/devices');
  await shoot(a, 'devices-en');

  // Revoke: the key stops at once, with the empty 404.
  row = deviceRow(a, 'Anna iPhone');
  await row.locator('a', { hasText: 'Revoke' }).click();
  // It asks first, as deleting does.
  let asking = a.locator('.modal:target');
  assert.equal(await asking.count(), 1);
  assert.equal(await text(a, '.modal:target h2'), 'Revoke this device?');
  await shoot(a, 'devices-revoke-en');
  await asking.locator('button', { hasText: 'Revoke' }).click();
  row = deviceRow(a, 'Anna iPhone');
  assert.match(await row.innerText(), /Revoked/);
  let refused = await ippRequest(`/p/${key}/eve`);
  assert.equal(refused.status, 404);
  assert.equal(refused.body.length, 0);

  // Renew: it asks first, as revoking does, and says that the phone needs
  // the new link; a new link, the old key refused, the new one prints.
  await row.locator('a', { hasText: 'Renew' }).click();
  asking = a.locator('.modal:target');
  assert.equal(await asking.count(), 1);
  assert.equal(await text(a, '.modal:target h2'), 'Renew the link of this device?');
  assert.match(await asking.innerText(), /It prints again only once the new link/);
  await shoot(a, 'devices-renew-en');
  await asking.locator('button', { hasText: 'Renew' }).click();
  // The link has an address of its own: a reload shows it again.
  assert.match(a.url(), /\/devices\/\d+\/renewed\?once=[0-9a-f]+$/);
  assert.equal(await text(a, 'h1'), 'Renew');
  assert.match(await text(a, '.enroll .notice'), /Its old key no longer works/);
  assert.equal(await text(a, 'main h2'), 'Anna iPhone');
  const link2 = await text(a, '#enroll-link');
  assert.notEqual(link2, link);
  await a.reload();
  assert.equal(await text(a, '#enroll-link'), link2);
  await shoot(a, 'devices-renewed-en');
  writeFileSync(path.join(work, 'renewed-qr.png'),
    Buffer.from((await a.getAttribute('img.qr', 'src')).slice(22), 'base64'));
  assert.equal(scan(path.join(work, 'renewed-qr.png')), link2);
  const key2 = await redeem(link2);
  assert.notEqual(key2, key);
  refused = await ippRequest(`/p/${key}/eve`);
  assert.equal(refused.status, 404);
  assert.equal(refused.body.length, 0);
  assert.equal((await ippRequest(`/p/${key2}/eve`)).status, 200);
  await a.click('a.button[href="/devices"]');
  row = deviceRow(a, 'Anna iPhone');
  assert.match(await row.innerText(), /Active/);

  // Delete: refused while active; after revoking, through its dialog.
  await row.locator('a', { hasText: 'Revoke' }).click();
  await a.locator('.modal:target button', { hasText: 'Revoke' }).click();
  row = deviceRow(a, 'Anna iPhone');
  await row.locator('a', { hasText: 'Delete' }).click();
  const dialog = a.locator('.modal:target');
  assert.equal(await dialog.count(), 1);
  assert.equal(await text(a, '.modal:target h2'), 'Delete this device?');
  await shoot(a, 'devices-delete-en');
  await dialog.locator('button', { hasText: 'Delete' }).click();
  assert.match(a.url(), /\/devices$/);
  assert.equal(await deviceRow(a, 'Anna iPhone').count(), 0);
  assert.equal(await deviceRow(a, 'New device #2').count(), 1);
  // Its jobs stay, under the name stored with them.
  await a.goto(base + '/jobs');
  assert.match(await text(a, 'tbody tr'), /\(deleted\)/);

  // An Odoo link: added, edited with the token left empty, disabled.
  await a.goto(base + '/odoo');
  await a.fill('#odoo-0-name', 'Main office');
  await a.fill('#odoo-0-url', 'https://odoo.example.com/');
  await a.fill('#odoo-0-token', 'secret-token-1');
  await a.click('#odoo-0 button[type=submit]');
  assert.match(a.url(), /\/odoo\?saved=1#top$/);
  assert.equal(await text(a, '.notice'), 'Saved.');
  assert.equal(await a.inputValue('#odoo-1-token'), '');
  assert.equal(await a.getAttribute('#odoo-1-token', 'placeholder'), '••• saved');
  assert.ok(!(await a.content()).includes('secret-token-1'));
  await a.fill('#odoo-1-name', 'Warehouse');
  await a.uncheck('#odoo-1 input[name=enabled]');
  await a.click('#odoo-1 button[type=submit]');
  assert.equal(await text(a, '#odoo-1 h2'), 'Warehouse');
  assert.equal(await a.isChecked('#odoo-1 input[name=enabled]'), false);
  assert.equal(sql('SELECT token || " " || enabled FROM odoo_links WHERE id = 1'), 'secret-token-1 0');
  await shoot(a, 'odoo-en');

  // Arabic.
  await setLang(a, 'ar');
  await a.goto(base + '/devices');
  assert.equal(await a.getAttribute('html', 'dir'), 'rtl');
  assert.equal(await text(a, 'h1'), 'الأجهزة');
  // Revoking has a word of its own, not the dialog's "cancel".
  const revoke = await text(a, 'table.devices .acts > .actions a.button.danger');
  assert.equal(revoke, 'إبطال');
  await shoot(a, 'devices-ar');
  // A job without a title shows the word for none in Arabic; the sender of a
  // deleted device reads name first, then "(deleted)", each in its order.
  sql(`INSERT INTO jobs (source, device_id, printer_id, title, state, attempts, created_at, next_try_at, copies, device_label, user_name)
    VALUES ('ipp', 1, 1, 'Untitled', 'done', 1, '2026-12-16T06:00:00Z', '2026-12-16T06:00:00Z', 1, 'iPhone · iOS 17.5', 'iPhone')`);
  await a.goto(base + '/jobs');
  const first = a.locator('tbody tr').first();
  assert.equal(await first.locator('td.lead strong').innerText(), 'بلا عنوان');
  const order = await first.locator('td').nth(2).evaluate(td => {
    td.style.whiteSpace = 'nowrap';  // one line, so that left and right compare
    const name = td.querySelector('bdi');
    const suffix = name.nextSibling;
    const r = document.createRange();
    r.selectNodeContents(suffix);
    const got = { name: name.innerText, suffix: suffix.textContent, nameLeft: name.getBoundingClientRect().left,
      suffixRight: r.getBoundingClientRect().right, cell: td.innerText };
    td.style.whiteSpace = '';
    return got;
  });
  assert.equal(order.name, 'iPhone · iOS 17.5');
  assert.match(order.suffix, /محذوف/);
  assert.ok(order.nameLeft >= order.suffixRight - 1, `the name stands right of "(deleted)": ${JSON.stringify(order)}`);
  await shoot(a, 'jobs-ar');
  await a.goto(base + '/devices/new');
  await shoot(a, 'device-new-ar');
  await a.click('#new-device button[type=submit]');
  // The Done button keeps its distance from the hint above it on a phone.
  await a.setViewportSize({ width: 375, height: 812 });
  const gap = await a.evaluate(() => {
    const hint = document.querySelector('.enroll .hint').getBoundingClientRect();
    return document.querySelector('.enroll-done .button').getBoundingClientRect().top - hint.bottom;
  });
  assert.ok(gap >= 12, `the Done button is ${gap}px below the hint`);
  await a.setViewportSize({ width: 1280, height: 900 });
  await shoot(a, 'device-link-ar');
  await a.goto(base + '/odoo');
  await shoot(a, 'odoo-ar');

  console.log('devices browser test passed; screenshots in ' + shots);
} finally {
  await closeBrowsers();
  await stopPeers();
}
