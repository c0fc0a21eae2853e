// What the owner reads about failures, in a real browser against the real
// server with two ippeveprinters: "Slow" takes seconds a job, "Aborter"
// aborts every job (its print program fails). A phone cancels a job (Create-
// Job, Cancel-Job), another is aborted by its printer; the jobs page says
// so in the owner's words and language, the printers page shows each
// printer's condition, and a second add of one printer's address (by hand,
// over ipps://) warns which printer it is. Screenshots in English, Turkish
// and Arabic at 375 and 1280 pixels go to TW_SHOTS. Runs inside the private
// network namespace that run.sh makes (run.sh TARNWICK_EXE owner.mjs).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { base, closeBrowsers, newBrowser, profiles as work, setLang, setUpAndSignIn, shoot, shots, sql, text, until } from './common.mjs';
import { redeem, startPrinters, stopPeers } from './peers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const lan = process.env.TW_LAN;

const peers = ['ipptool', 'ippeveprinter', 'avahi-daemon', 'dbus-daemon', 'sqlite3', 'gs'];
for (const p of peers) {
  try { execFileSync('sh', ['-c', `command -v ${p}`], { stdio: 'ignore' }); } catch {
    if (process.env.CI === 'true') { console.error(`FAIL: test peer ${p} is missing`); process.exit(1); }
    console.error(`SKIP: test peer ${p} is missing`);
    process.exit(77);
  }
}

const slowPort = 18701, abortPort = 18702;

function ipptool(uri, test, doc) {
  const args = ['-t', '-T', '30'];
  if (doc) args.push('-f', doc);
  return execFileSync('ipptool', [...args, uri, test], { stdio: 'pipe' }).toString();
}

// The row of our job id on the jobs page.
const jobRow = (page, id) => page.locator(`#job-${id}`);

async function jobState(page, id) {
  await page.goto(base + '/jobs');
  const row = jobRow(page, id);
  if (await row.count() === 0) return '';
  return (await row.locator('.pill').innerText()).trim();
}

try {
  const slow = path.join(work, 'slow.sh'), fail = path.join(work, 'fail.sh');
  writeFileSync(slow, '#!/bin/sh\nsleep 6\nexit 0\n');
  writeFileSync(fail, '#!/bin/sh\necho "ERROR: the print engine failed" >&2\nexit 1\n');
  chmodSync(slow, 0o755);
  chmodSync(fail, 0o755);
  await startPrinters([{ name: 'Slow', port: slowPort, command: slow }, { name: 'Aborter', port: abortPort, command: fail }]);
  const doc = path.join(work, 'hello.pdf');
  execFileSync('gs', ['-q', '-sDEVICE=pdfwrite', '-o', doc, '-c',
    '/Helvetica findfont 24 scalefont setfont 72 720 moveto (Hello) show showpage']);
  // Two jobs straight to the aborting printer first: its job numbers run
  // ahead of ours, so the page can be seen to name our number.
  for (let i = 0; i < 2; i++) {
    try { ipptool(`ipp://localhost:${abortPort}/ipp/print`, 'print-job.test', doc); } catch { /* aborted there */ }
  }

  const a = await newBrowser('en-US');
  await setUpAndSignIn(a, { fill: { '#public_port': '8443' } });
  const caps = '{"Formats":["application/pdf"],"Media":[{"Name":"iso_a4_210x297mm","WidthMM":210,"HeightMM":297}],' +
    '"DefaultMedia":"iso_a4_210x297mm"}';
  sql(`INSERT INTO printers (slug, name, kind, uri, language, site, caps, enabled) VALUES
    ('slow', 'Slow', 'ipp', 'ipp://127.0.0.1:${slowPort}/ipp/print', 'pdf', 'main', '${caps}', 1),
    ('aborter', 'Aborter', 'ipp', 'ipp://127.0.0.1:${abortPort}/ipp/print', 'pdf', 'main', '${caps}', 1)`);

  // A phone of its own, with a profile of every printer.
  await a.goto(base + '/devices/new');
  await a.fill('#name', 'Anna iPhone');
  await a.click('#new-device button[type=submit]');
  const key = await redeem(await text(a, '#enroll-link'), 'slow');
  const phone = slug => `ipps://${lan}:8443/p/${key}/${slug}`;

  // Job 1: aborted by its printer. Job 2: cancelled by the phone. Job 3:
  // printing at the slow printer while the pages are looked at.
  try { ipptool(phone('aborter'), 'print-job.test', doc); } catch { /* taken, then fails */ }
  ipptool(phone('slow'), path.join(here, 'create-cancel.test'));
  await until('the aborted job to fail', async () => /Failed/.test(await jobState(a, 1)));
  assert.equal(await jobState(a, 2), 'Cancelled');
  ipptool(phone('slow'), 'print-job.test', doc);

  // English: the cancelled job in its own pill, with no error; the aborted
  // one in words that name the printer and our job, its error text below.
  await a.goto(base + '/jobs');
  const cancelled = jobRow(a, 2);
  assert.equal(await cancelled.locator('.pill.state-canceled').count(), 1);
  assert.equal(await cancelled.locator('.state-failed').count(), 0);
  assert.doesNotMatch(await cancelled.innerText(), /canceled|Failed/);
  const aborted = jobRow(a, 1);
  const hint = await aborted.locator('.job-hint').innerText();
  assert.match(hint, /^The printer “Aborter” stopped job 1 before it was finished\./, hint);
  const tech = await aborted.locator('code.tech').innerText();
  assert.match(tech, /the printer aborted job 3/, tech);
  assert.equal(await aborted.locator('code.tech').getAttribute('dir'), 'ltr');
  // The words stand above the technical text, which is the smaller.
  const sizes = await aborted.evaluate(row => {
    const h = row.querySelector('.job-hint'), c = row.querySelector('code.tech');
    return { hintBottom: h.getBoundingClientRect().bottom, techTop: c.getBoundingClientRect().top,
      hint: parseFloat(getComputedStyle(h).fontSize), tech: parseFloat(getComputedStyle(c).fontSize) };
  });
  assert.ok(sizes.hintBottom <= sizes.techTop + 0.5, JSON.stringify(sizes));
  assert.ok(sizes.tech < sizes.hint, JSON.stringify(sizes));
  // A time reads with plain hyphens and a space.
  assert.match(await aborted.locator('time.when').innerText(), /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
  await shoot(a, 'owner-jobs-en');

  await a.goto(base + '/printers');
  const aborterRow = a.locator('table.printers tbody tr', { has: a.locator('strong', { hasText: 'Aborter' }) });
  assert.match(await aborterRow.locator('.printer-condition').innerText(), /^Job 1: stopped a job before it was finished$/);
  assert.match(await text(a, 'section.list p.hint'), /jobs already waiting for it still print/);
  await shoot(a, 'owner-printers-en');

  // The same printer again, by hand at its address and over ipps://: a
  // warning that names it, and nothing added.
  const count = () => Number(sql('SELECT count(*) FROM printers'));
  for (const uri of [`ipp://127.0.0.1:${slowPort}/ipp/print`, `ipps://127.0.0.1:${slowPort}/ipp/print`]) {
    await a.goto(base + '/printers');
    await a.fill('#add #name', 'Slow again');
    await a.selectOption('#add #kind', 'ipp');
    await a.fill('#add #uri', uri);
    await a.click('#add button[type=submit]');
    assert.match(await text(a, '#add-manual-error'), /^This printer is already added as “Slow” \(ipp:\/\/127\.0\.0\.1:18701\/ipp\/print\)\./);
    assert.equal(await a.getAttribute('#open-same', 'href'), '/printers/1');
    assert.equal(count(), 2);
  }
  await shoot(a, 'owner-same-en');
  // An address that refuses: what that means, not the HTTP client's words.
  await a.goto(base + '/printers');
  await a.fill('#add #name', 'Nobody');
  await a.fill('#add #uri', 'ipp://127.0.0.1:9999/ipp/print');
  await a.click('#add button[type=submit]');
  const refused = await a.locator('#add-manual-error p').innerText();
  assert.match(refused, /^The connection was refused: a device answers at ipp:\/\/127\.0\.0\.1:9999\/ipp\/print but/, refused);
  assert.doesNotMatch(refused, /http:|dial tcp/);
  assert.match(await text(a, '#add-manual-error pre'), /connection refused/);
  await shoot(a, 'owner-refused-en');

  // Turkish and Arabic: the words in the page's language, the names and
  // the technical text isolated in them.
  const words = {
    tr: { hint: /^“Aborter” yazıcısı 1 numaralı işi bitirmeden durdurdu\./, pill: 'İptal edildi',
      same: /^Bu yazıcı zaten “Slow” \(ipps?:\/\/127\.0\.0\.1:18701\/ipp\/print\) olarak ekli\./ },
    ar: { hint: /^أوقفت الطابعة «Aborter» المهمة رقم 1 قبل أن تكتمل\./, pill: 'أُلغيت',
      same: /^هذه الطابعة مضافة من قبل باسم «Slow»/ },
  };
  for (const [lang, want] of Object.entries(words)) {
    await setLang(a, lang);
    await a.goto(base + '/jobs');
    assert.equal((await jobRow(a, 2).locator('.pill').innerText()).trim(), want.pill);
    const h = await jobRow(a, 1).locator('.job-hint').innerText();
    assert.match(h, want.hint, h);
    assert.equal(await jobRow(a, 1).locator('.job-hint bdi').first().innerText(), 'Aborter');
    if (lang === 'ar') {
      // The page's direction, and the technical text left to right inside it.
      assert.equal(await a.getAttribute('html', 'dir'), 'rtl');
      const box = await jobRow(a, 1).locator('code.tech').evaluate(c => getComputedStyle(c).direction);
      assert.equal(box, 'ltr');
    }
    await shoot(a, `owner-jobs-${lang}`);
    await a.goto(base + '/printers');
    await shoot(a, `owner-printers-${lang}`);
    await a.fill('#add #name', 'Slow again');
    await a.fill('#add #uri', `ipps://127.0.0.1:${slowPort}/ipp/print`);
    await a.click('#add button[type=submit]');
    const same = await text(a, '#add-manual-error');
    assert.match(same, want.same, same);
    await shoot(a, `owner-same-${lang}`);
    await a.goto(base + '/printers');
    await a.fill('#add #name', 'Nobody');
    await a.fill('#add #uri', 'ipp://127.0.0.1:9999/ipp/print');
    await a.click('#add button[type=submit]');
    assert.doesNotMatch(await text(a, '#add-manual-error p'), /refused|http:/);
    await shoot(a, `owner-refused-${lang}`);
  }

  // An Odoo connection whose server name is not known: the poll's error as
  // the HTTP client words it, stored on a connection that is off (so that
  // no poll replaces it), read for the owner in each language.
  await setLang(a, 'en');
  await a.goto(base + '/odoo');
  await a.fill('#odoo-0-name', 'Main office');
  await a.fill('#odoo-0-url', 'https://odoo.example.test/');
  await a.fill('#odoo-0-token', 'secret-token-1');
  await a.uncheck('#odoo-0 input[name=enabled]');
  await a.click('#odoo-0 button[type=submit]');
  sql(`UPDATE odoo_links SET last_error = 'odoo /print_agent/poll: Post "https://odoo.example.test/print_agent/poll": ' ||
    'dial tcp: lookup odoo.example.test: no such host' WHERE id = 1`);
  const odooWords = {
    en: /^The name odoo\.example\.test was not found\./,
    tr: /^odoo\.example\.test adı bulunamadı\./,
    ar: /^لم يُعثر على الاسم odoo\.example\.test\./,
  };
  for (const [lang, want] of Object.entries(odooWords)) {
    await setLang(a, lang);
    await a.goto(base + '/odoo');
    assert.match(await text(a, '#odoo-1 .owner-words'), want);
    assert.match(await text(a, '#odoo-1 code.tech'), /no such host$/);
    await shoot(a, `owner-odoo-${lang}`);
  }

  // "Add anyway" adds it.
  await setLang(a, 'en');
  await a.goto(base + '/printers');
  await a.fill('#add #name', 'Slow again');
  await a.fill('#add #uri', `ipp://127.0.0.1:${slowPort}/ipp/print`);
  await a.click('#add button[type=submit]');
  await a.click('#add button[name=again]');
  await until('the printer added', () => count() === 3);

  console.log('owner browser test passed; screenshots in ' + shots);
} finally {
  await closeBrowsers();
  await stopPeers();
}
