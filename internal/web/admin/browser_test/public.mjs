// What the owner sees of the public side in a real browser: set up with the
// default port 443 while another program holds it, every page tells so (in
// English, Arabic and Turkish) until the port is free and the settings are
// saved again. And the jobs page in Arabic keeps each sender's names and
// each address whole where they fit, never breaking before the separator or
// inside a port. Screenshots at 375 and 1280 pixels go to TW_SHOTS.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { assertLtrRun, assertOneLine, base, closeBrowsers, newBrowser, setUpAndSignIn, shoot, shots, sql, submit, text, until } from './common.mjs';

try { execFileSync('sh', ['-c', 'command -v sqlite3'], { stdio: 'ignore' }); } catch {
  if (process.env.CI === 'true') { console.error('FAIL: test peer sqlite3 is missing'); process.exit(1); }
  console.error('SKIP: test peer sqlite3 is missing');
  process.exit(77);
}
// Another program on the machine holding a port (a web server on 443).
function holdPort(port) {
  return new Promise((resolve, reject) => {
    const srv = net.createServer(c => c.destroy());
    srv.once('error', reject);
    srv.listen(port, () => resolve(srv));
  });
}

async function bannerOn(page, url) {
  await page.goto(base + url);
  const b = page.locator('main > .banner.danger');
  return (await b.count()) ? (await b.first().innerText()).trim() : '';
}

// The part of the page at sel, at 375 pixels, to look at closely.
async function shootPart(page, sel, name) {
  await page.setViewportSize({ width: 375, height: 812 });
  await page.locator(sel).first().screenshot({ path: path.join(shots, `${name}-375-part.png`) });
  await page.setViewportSize({ width: 1280, height: 900 });
}

let holder;
try {
  holder = await holdPort(443);
  const a = await newBrowser('en-US');
  // First run with the defaults: the public port is 443, which is taken.
  await setUpAndSignIn(a);
  await until('the notice of the public side', async () => (await bannerOn(a, '/printers')) !== '');
  let notice = await bannerOn(a, '/printers');
  assert.match(notice, /The public side is not running: phones can neither enroll nor print\./);
  assert.match(notice, /Port 443 could not be opened\./);
  assert.match(await text(a, 'main > .banner.danger code.tech'), /address already in use/);
  assert.match(notice, /Choose another public port in the settings, or stop the program that holds that port\./);
  // It leads the page, before every other strip, on every signed-in page.
  assert.equal(await a.locator('main > h1 + .banner.danger').count(), 1);
  await shoot(a, 'public-down-printers-en');
  await shootPart(a, 'main > .banner.danger', 'public-down-banner-en');
  for (const url of ['/devices', '/jobs', '/odoo']) {
    assert.match(await bannerOn(a, url), /Port 443 could not be opened/, url);
  }
  await shoot(a, 'public-down-odoo-en');
  // Its link leads to the port field, which says the same beside it.
  await a.goto(base + '/printers');
  await submit(a, a.locator('main > .banner.danger a', { hasText: 'Change the port' }));
  assert.match(a.url(), /\/settings#site$/);
  assert.match(await text(a, '#public_port_down'), /The public side is not running: port 443 could not be opened\./);
  assert.match(await text(a, '#public_port_down pre'), /address already in use/);
  assert.match(await a.getAttribute('#public_port', 'aria-describedby'), /public_port_down/);
  await shoot(a, 'public-down-settings-en');
  await shootPart(a, '#site .field:has(#public_port)', 'public-down-port-en');

  // Turkish and Arabic say it in their words; in Arabic the port and the
  // system's error read left to right.
  await a.selectOption('#lang', 'tr');
  await submit(a, a.locator('#site button[type=submit]'));
  await until('the Turkish notice', async () => /443 numaralı bağlantı noktası açılamadı/.test(await bannerOn(a, '/devices')));
  await shoot(a, 'public-down-devices-tr');
  await a.goto(base + '/settings');
  await a.selectOption('#lang', 'ar');
  await submit(a, a.locator('#site button[type=submit]'));
  await until('the Arabic notice', async () => /تعذّر فتح المنفذ/.test(await bannerOn(a, '/printers')));
  notice = await bannerOn(a, '/printers');
  assert.match(notice, /الجانب العام لا يعمل/);
  await assertLtrRun(a, 'main > .banner.danger', '443');
  // The system's error is a left-to-right line of its own under the Arabic
  // sentence, on a phone too: each of its lines starts at the left, in its
  // own order, and none shares a line with the sentence.
  for (const width of [375, 1280]) {
    await a.setViewportSize({ width, height: width === 375 ? 812 : 900 });
    const got = await a.locator('main > .banner.danger code.tech').evaluate(el => {
      const node = el.firstChild, box = el.getBoundingClientRect(), cs = getComputedStyle(el);
      const inner = box.left + parseFloat(cs.borderLeftWidth) + parseFloat(cs.paddingLeft);
      const rect = i => { const r = document.createRange(); r.setStart(node, i); r.setEnd(node, i + 1); return r.getBoundingClientRect(); };
      const sentence = document.createRange();
      sentence.setStartBefore(el.parentNode.firstChild);
      sentence.setEndBefore(el);
      const words = [...sentence.getClientRects()];
      return { text: el.innerText, dir: getComputedStyle(el).direction, start: rect(0).left - inner,
               firstTop: rect(0).top, sentenceBottom: Math.max(...words.map(r => r.bottom)) };
    });
    assert.match(got.text, /^listen tcp .*address already in use$/, `at ${width}px`);
    assert.equal(got.dir, 'ltr', `at ${width}px`);
    assert.ok(got.start < 2, `at ${width}px the error does not start at the left: ${JSON.stringify(got)}`);
    assert.ok(got.firstTop >= got.sentenceBottom - 1, `at ${width}px the error shares a line with the sentence: ${JSON.stringify(got)}`);
  }
  await a.setViewportSize({ width: 1280, height: 900 });
  await shoot(a, 'public-down-printers-ar');
  await shootPart(a, 'main > .banner.danger', 'public-down-banner-ar');
  await a.goto(base + '/settings#site');
  assert.match(await text(a, '#public_port_down'), /تعذّر فتح المنفذ/);
  await shoot(a, 'public-down-settings-ar');
  await shootPart(a, '#site .field:has(#public_port)', 'public-down-port-ar');

  // The jobs page in Arabic, on a phone and wide: a device and its user, a
  // pair that needs two lines on a phone, and jobs to raw addresses that
  // failed.
  sql(`INSERT INTO devices (name, key_hash, created_at) VALUES
    ('Bob''s iPad', x'01', '2026-12-16T05:00:00Z'),
    ('Bob''s iPad Pro', x'02', '2026-12-16T05:00:00Z')`);
  sql(`INSERT INTO jobs (source, device_id, printer_id, title, state, error, attempts, created_at, next_try_at, copies, user_name, raw_host, raw_port)
    VALUES ('ipp', 1, 0, 'report.pdf', 'done', '', 1, '2026-12-16T05:00:00Z', '2026-12-16T05:00:00Z', 1, 'Anna', NULL, NULL),
    ('ipp', 2, 0, 'Quarterly figures.pdf', 'done', '', 1, '2026-12-16T05:01:00Z', '2026-12-16T05:01:00Z', 1, 'Anna-Maria Lindqvist', NULL, NULL),
    ('odoo', 0, 0, 'label.zpl', 'failed', 'printers: dial tcp 192.168.100.200:9100: connect: connection refused', 3,
     '2026-12-16T05:02:00Z', '2026-12-16T05:02:00Z', 1, 'Sara', '192.168.100.200', 9100),
    ('odoo', 0, 0, 'label.zpl', 'failed', 'printers: dial tcp [fd00:1234:5678::200]:9100: connect: connection refused', 3,
     '2026-12-16T05:03:00Z', '2026-12-16T05:03:00Z', 1, '', 'fd00:1234:5678::200', 9100)`);
  const cell = (row, sel) => `tbody tr:nth-child(${row}) ${sel}`;
  for (const width of [375, 1280]) {
    await a.setViewportSize({ width, height: width === 375 ? 812 : 900 });
    await a.goto(base + '/jobs');
    await a.locator('table.jobs').screenshot({ path: path.join(shots, `public-down-jobs-ar-${width}-part.png`) });
    assert.equal(await a.getAttribute('html', 'dir'), 'rtl');
    // The table stays inside the page's column.
    const fits = await a.evaluate(() => {
      const m = document.querySelector('main'), cs = getComputedStyle(m), box = m.getBoundingClientRect();
      const t = document.querySelector('table.jobs').getBoundingClientRect();
      return { inside: t.left >= box.left + parseFloat(cs.paddingLeft) - 1 && t.right <= box.right - parseFloat(cs.paddingRight) + 1, table: t.width, main: box.width };
    });
    assert.ok(fits.inside, `at ${width}px the jobs table sticks out of the page: ${JSON.stringify(fits)}`);
    const rows = a.locator('tbody tr');
    assert.equal(await rows.count(), 4);
    const senders = await rows.evaluateAll(trs => trs.map(tr => {
      const pieces = [...tr.querySelectorAll('td')[2].querySelectorAll('.whole')];
      return pieces.map(p => {
        const r = document.createRange();
        r.selectNodeContents(p);
        const lines = new Set([...r.getClientRects()].map(x => Math.round(x.top)));
        // The separator and the letter before it share a line.
        let sepAlone = false;
        const text = p.lastChild;
        if (text?.nodeType === Node.TEXT_NODE && text.textContent.endsWith('·')) {
          const n = text.textContent.length;
          const at = (node, i) => { const q = document.createRange(); q.setStart(node, i); q.setEnd(node, i + 1); return Math.round(q.getBoundingClientRect().top); };
          let before;
          if (n >= 3) before = at(text, n - 3);
          else { const q = document.createRange(); q.selectNodeContents(text.previousSibling); before = Math.round([...q.getClientRects()].at(-1).top); }
          sepAlone = at(text, n - 1) !== before;
        }
        return { text: p.innerText, lines: lines.size, sepAlone };
      });
    }));
    // The separator ends the name before it, on that name's last line, so
    // that no line starts with it; on a phone each name stands whole.
    for (const pieces of senders) {
      for (const p of pieces) {
        assert.ok(!p.sepAlone, `at ${width}px the separator of "${p.text}" starts a line`);
        if (width === 375) assert.equal(p.lines, 1, `"${p.text}" is broken over ${p.lines} lines`);
      }
      for (const p of pieces.slice(0, -1)) assert.match(p.text, /·$/, `"${p.text}" is not followed by its separator`);
    }
    assert.deepEqual(senders[3].map(p => p.text), ['Bob\'s iPad\u00a0·', 'Anna']);
    assert.deepEqual(senders[2].map(p => p.text), ['Bob\'s iPad Pro\u00a0·', 'Anna-Maria Lindqvist']);
    // Addresses stay whole where they fit (the IPv4 target; on a phone the
    // errors, which get the card's width there); one that does not fit
    // breaks in its host, never in its port.
    await assertOneLine(a, cell(2, 'td:nth-child(4)'), '192.168.100.200:9100');
    await assertOneLine(a, cell(1, 'td:nth-child(4)'), '200]:9100');
    const phone = width === 375;
    // The error texts, under the owner's words.
    await assertOneLine(a, cell(2, 'td.job-error code'), phone ? '192.168.100.200:9100' : '200:9100');
    await assertOneLine(a, cell(1, 'td.job-error code'), phone ? '[fd00:1234:5678::200]:9100' : '200]:9100');
  }
  await shoot(a, 'public-down-jobs-ar');

  // The port freed and the access card saved as it was: the notice goes.
  await new Promise(r => holder.close(r));
  holder = null;
  await a.goto(base + '/settings');
  await submit(a, a.locator('#access button[type=submit]'));
  await until('the notice to go', async () => (await bannerOn(a, '/printers')) === '');
  await a.goto(base + '/settings');
  assert.equal(await a.locator('#public_port_down').count(), 0);
  await shoot(a, 'public-up-settings-ar');
  await a.goto(base + '/jobs');
  assert.equal(await a.locator('main > .banner.danger').count(), 0);

  console.log('public side browser test passed; screenshots in ' + shots);
} finally {
  await closeBrowsers();
  if (holder) holder.close();
}
