// The smaller things the owner reads, in a real browser against the real
// server, in English, Turkish and Arabic at 375 and 1280 pixels: the
// certificate card with a failure (the public certificate's authority cannot
// be looked up inside the test's namespace) in the owner's words above its
// text, a page the site does not have, a printer and a device named by 100
// characters without a space, paper sizes called by their names, the
// confirmation before a device is revoked, and a job's state with what holds
// it at its printer on one line each. Screenshots go to TW_SHOTS. Runs inside
// the private network namespace that run.sh makes (run.sh TARNWICK_EXE
// reading.mjs).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { assertOneLine, base, closeBrowsers, lineTops, newBrowser, setLang, setUpAndSignIn, shoot, sql, text, until } from './common.mjs';

try { execFileSync('sh', ['-c', 'command -v sqlite3'], { stdio: 'ignore' }); } catch {
  if (process.env.CI === 'true') { console.error('FAIL: test peer sqlite3 is missing'); process.exit(1); }
  console.error('SKIP: test peer sqlite3 is missing');
  process.exit(77);
}

const langs = ['en', 'tr', 'ar'];
const long = 'Lagerdruckerimerdgeschossgegenueberdemaufzugnebendertreppeundhinterderkasseamendedesflursrechts12345';
assert.equal(long.length, 100);

// The element of sel stays inside the card (or table row) it is in, at the
// page's present width.
async function staysInside(page, sel, card, what) {
  const got = await page.locator(sel).first().evaluate((el, card) => {
    const c = el.closest(card).getBoundingClientRect(), r = el.getBoundingClientRect();
    return { left: r.left - c.left, right: c.right - r.right, width: r.width, card: c.width };
  }, card);
  assert.ok(got.left >= -1 && got.right >= -1, `${what} runs out of its card: ${JSON.stringify(got)}`);
}

try {
  const a = await newBrowser('en-US');
  // A public domain: the server asks the public authority for its
  // certificate, and finds no name service inside the namespace.
  await setUpAndSignIn(a, { fill: { '#public_host': 'print.example.com' } });

  // One printer named by 100 characters without a space, one IPP printer
  // whose sizes have names (and one that has none), a device of such a
  // name, and a job waiting at its printer for paper.
  const caps = JSON.stringify({
    Formats: ['application/pdf'], DefaultMedia: 'iso_a4_210x297mm', Color: false, Duplex: false, Resolutions: [],
    Media: [
      { Name: 'iso_a4_210x297mm', WidthMM: 210, HeightMM: 297 },
      { Name: 'na_legal_8.5x14in', WidthMM: 215.9, HeightMM: 355.6 },
      { Name: 'na_number-10_4.125x9.5in', WidthMM: 104.78, HeightMM: 241.3 },
      { Name: 'iso_dl_110x220mm', WidthMM: 110, HeightMM: 220 },
      { Name: 'om_card_54x86mm', WidthMM: 54, HeightMM: 86 },
    ],
  });
  sql(`INSERT INTO printers (slug, name, kind, host, port, language, caps, enabled)
    VALUES ('long', '${long}', 'raw', '192.168.77.9', 9100, 'pdf', '{}', 1)`);
  sql(`INSERT INTO printers (slug, name, kind, uri, language, caps, enabled)
    VALUES ('office', 'Office', 'ipp', 'ipp://192.168.77.8/ipp/print', 'pdf', '${caps}', 1)`);
  const office = sql(`SELECT id FROM printers WHERE slug = 'office'`);
  sql(`INSERT INTO devices (name, key_hash, created_at) VALUES ('${long}', x'01', '2026-12-16T05:00:00Z')`);
  sql(`INSERT INTO jobs (source, device_id, printer_id, title, state, error, attempts, created_at, next_try_at, copies, user_name)
    VALUES ('ipp', 1, ${office}, 'Quarterly figures.pdf', 'printing', 'waiting at the printer: media-empty', 1,
      '2026-12-16T05:01:00Z', '2026-12-16T05:01:00Z', 1, 'Anna')`);
  // Beside it a failed job with an error and a long title, that the wide
  // table must make room for.
  sql(`INSERT INTO jobs (source, device_id, printer_id, title, state, error, attempts, created_at, next_try_at, copies, user_name)
    VALUES ('ipp', 1, ${office}, 'Delivery notes for the week of 14 December, all branches.pdf', 'failed',
      'ipp ipp://192.168.77.8/ipp/print: dial tcp 192.168.77.8:631: connect: connection refused', 3,
      '2026-12-16T05:02:00Z', '2026-12-16T05:02:00Z', 1, 'Anna-Maria Lindqvist')`);

  // A job turned away as busy again and again: its attempts stay 0 (its
  // next try far off, so that the dispatcher leaves it).
  sql(`INSERT INTO jobs (source, device_id, printer_id, title, state, error, attempts, created_at, next_try_at, copies, user_name)
    VALUES ('ipp', 1, ${office}, 'Rechnung-2026-0042.pdf', 'pending',
      'ipp ipp://192.168.77.8/ipp/print: printer is busy: status 0x0507 server-error-busy', 0,
      '2026-12-16T05:03:00Z', '2099-01-01T00:00:00Z', 1, 'Anna')`);

  const words = {
    en: { cert: 'The last attempt to get a certificate failed:', lookup: 'could not be looked up', missing: 'There is no page at this address',
      envelope: 'Envelope #10', revoke: 'Revoke this device?', paper: 'out of paper', legal: 'Legal',
      renew: 'Renew the link of this device?', mdns: 'runs no mDNS daemon', busy: 'busy answers are not counted' },
    tr: { cert: 'Son sertifika alma denemesi başarısız oldu:', lookup: 'çözümlenemedi', missing: 'Bu adreste bir sayfa yok',
      envelope: 'Zarf #10', revoke: 'Bu cihaz iptal edilsin mi?', paper: 'kâğıt bitti', legal: 'Legal (ABD)',
      renew: 'Bu cihazın bağlantısı yenilensin mi?', mdns: 'mDNS hizmeti çalışmıyor', busy: 'meşgul yanıtları sayılmaz' },
    ar: { cert: 'فشلت آخر محاولة للحصول على شهادة:', lookup: 'تعذّر تحليل اسم جهة إصدار الشهادات', missing: 'لا توجد صفحة على هذا العنوان',
      envelope: 'ظرف', revoke: 'إبطال هذا الجهاز؟', paper: 'نفد الورق', legal: 'ليغال',
      renew: 'تجديد رابط هذا الجهاز؟', mdns: 'لا تعمل على هذا الجهاز خدمة mDNS', busy: 'لا تُحسب ردود الانشغال' },
  };

  for (const lang of langs) {
    const w = words[lang];
    await setLang(a, lang);
    await until(`the ${lang} settings`, async () => {
      await a.goto(base + '/settings');
      return (await a.getAttribute('html', 'lang')) === lang;
    });

    // The certificate card: the owner's words first, the text below.
    const card = a.locator('section.card', { has: a.locator('pre.tech') }).filter({ hasText: w.cert });
    await until('the certificate error', async () => {
      await a.goto(base + '/settings');
      return (await card.count()) === 1;
    });
    const said = await card.locator('.error > p').first().innerText();
    assert.ok(said.startsWith(w.cert), said);
    assert.ok(said.includes(w.lookup), `the certificate card does not say what failed: ${said}`);
    assert.match(await card.locator('pre.tech').innerText(), /no such host/);
    assert.equal(await card.locator('pre.tech').getAttribute('dir'), 'ltr');
    await card.scrollIntoViewIfNeeded();
    await shoot(a, `cert-error-${lang}`);
    for (const width of [375, 1280]) {
      await a.setViewportSize({ width, height: width === 375 ? 812 : 900 });
      await card.screenshot({ path: `${process.env.TW_SHOTS}/cert-error-${lang}-${width}-part.png` });
    }
    await a.setViewportSize({ width: 1280, height: 900 });

    // A page the site does not have: its own page with the way back.
    const missing = await a.goto(base + '/printers/1/no/such/page');
    assert.equal(missing.status(), 404);
    assert.match(await text(a, 'main'), new RegExp(w.missing));
    const back = a.locator('main a.button[href="/"]');
    assert.equal(await back.count(), 1);
    await shoot(a, `not-found-${lang}`);
    await Promise.all([a.waitForNavigation(), back.click()]);
    assert.match(a.url(), /\/printers$/);

    // The long names stay in their cards, on a phone and wide.
    for (const width of [375, 1280]) {
      await a.setViewportSize({ width, height: width === 375 ? 812 : 900 });
      await a.goto(base + '/printers');
      await staysInside(a, `table.printers tr:has-text("${long.slice(0, 20)}") td.lead strong`, 'tr', `the printer's name at ${width}px`);
      // Wide, its address beside it stays whole.
      if (width === 1280) await assertOneLine(a, `table.printers tr:has-text("${long.slice(0, 20)}") .addr`, '192.168.77.9:9100');
      await a.goto(base + '/devices');
      await staysInside(a, `table.devices td.lead strong`, 'tr', `the device's name at ${width}px`);
    }
    await a.goto(base + '/printers');
    await shoot(a, `long-name-printers-${lang}`);
    await a.goto(base + '/devices');
    await shoot(a, `long-name-devices-${lang}`);

    // Revoking asks first; cancelling keeps the device.
    await a.locator('table.devices .acts > .actions a.button.danger').click();
    assert.equal(await text(a, '.modal:target h2'), w.revoke);
    await shoot(a, `revoke-${lang}`);
    await Promise.all([a.waitForNavigation(), a.locator('.modal:target a.button.secondary').click()]);
    assert.equal(await a.locator('.modal:target').count(), 0);
    assert.equal(sql('SELECT revoked_at IS NULL FROM devices WHERE id = 1'), '1');

    // Renewing asks first too, and says that the phone needs the new link.
    await a.goto(base + '/devices');
    await a.locator('table.devices .acts > .actions a.button.secondary').click();
    assert.equal(await text(a, '.modal:target h2'), w.renew);
    await shoot(a, `renew-${lang}`);
    await Promise.all([a.waitForNavigation(), a.locator('.modal:target a.button.secondary').click()]);
    assert.equal(sql(`SELECT COUNT(*) FROM devices WHERE id = 1 AND revoked_at IS NULL`), '1');

    // No mDNS daemon runs in this namespace: the found card says that the
    // search over mDNS is off and what to do.
    await until('the search over mDNS', async () => {
      await a.goto(base + '/printers');
      return (await a.locator('#mdns-off').count()) === 1;
    });
    assert.match(await text(a, '#mdns-off'), new RegExp(w.mdns));
    await a.locator('#found').scrollIntoViewIfNeeded();
    await shoot(a, `mdns-off-${lang}`);

    // Paper sizes by their names.
    await a.goto(base + `/printers/${office}`);
    const sizes = await a.locator('input[name=media]').evaluateAll(inputs =>
      Object.fromEntries(inputs.map(i => [i.value, i.closest('label').innerText.trim()])));
    assert.equal(sizes['na_legal_8.5x14in'], w.legal);
    // Smallest first.
    const order = await a.locator('input[name=media]').evaluateAll(inputs => inputs.map(i => i.value));
    const at = name => order.indexOf(name);
    assert.ok(at('om_card_54x86mm') < at('iso_a5_148x210mm') && at('iso_a5_148x210mm') < at('iso_a4_210x297mm') &&
      at('iso_a4_210x297mm') < at('na_legal_8.5x14in') && at('na_legal_8.5x14in') < at('iso_a0_841x1189mm'),
      JSON.stringify(order));
    assert.equal(sizes.iso_dl_110x220mm.includes('DL'), true, JSON.stringify(sizes));
    assert.ok(sizes['na_number-10_4.125x9.5in'].includes(w.envelope), JSON.stringify(sizes));
    assert.ok(sizes['na_number-10_4.125x9.5in'].includes('#10'), JSON.stringify(sizes));
    assert.equal(sizes.om_card_54x86mm, '54×86 mm');
    await a.locator('input[name=media]').first().scrollIntoViewIfNeeded();
    await shoot(a, `paper-sizes-${lang}`);

    // A job's state and what holds it at its printer: each on a line of its
    // own and whole, wide as on a phone.
    for (const width of [1280, 375]) {
      await a.setViewportSize({ width, height: width === 375 ? 812 : 900 });
      await a.goto(base + '/jobs');
      const cell = '#job-1 td:has(.pill)';
      const reason = await lineTops(a, cell, w.paper);
      assert.ok(reason.found, `no reason in the state cell: ${JSON.stringify(reason)}`);
      assert.equal(reason.first, reason.last, `at ${width}px "${w.paper}" breaks over lines`);
      const pill = await a.locator(`${cell} .pill`).innerText();
      const state = await lineTops(a, cell, pill);
      assert.equal(state.first, state.last, `at ${width}px the state breaks over lines`);
    }
    await a.setViewportSize({ width: 1280, height: 900 });
    // A failure in the colour of failures, not in the amber of the waits;
    // the busy job's attempts say why they stay 0.
    const colour = sel => a.locator(sel).first().evaluate(el => getComputedStyle(el).color);
    assert.equal(await colour('#job-2 .job-hint'), 'rgb(176, 48, 48)');
    assert.match(await text(a, '#job-3'), new RegExp(w.busy));
    // Wide, the title keeps its hyphenated words whole and the error column
    // is not the narrowest.
    const widths = await a.locator('#job-2 td').evaluateAll(tds => tds.map(td => td.getBoundingClientRect().width));
    assert.ok(widths[7] > Math.min(widths[2], widths[3], widths[4]), JSON.stringify(widths));
    assert.equal((await lineTops(a, '#job-3 td.lead', 'Rechnung-2026-0042.pdf')).first,
      (await lineTops(a, '#job-3 td.lead', 'Rechnung-2026-0042.pdf')).last, 'the title breaks at a hyphen');
    await shoot(a, `jobs-waiting-${lang}`);

    // A failed Check now leaves the browser on the settings page (GET),
    // with the failure in the card.
    await a.goto(base + '/settings');
    await Promise.all([a.waitForNavigation(), a.click('#update-check button')]);
    assert.match(a.url(), /\/settings\?check_failed=1#updates$/);
    assert.equal(await a.locator('#updates .error').count() >= 1, true);
    await a.locator('#updates').scrollIntoViewIfNeeded();
    await shoot(a, `update-check-failed-${lang}`);
  }
  console.log('reading browser test passed; screenshots in ' + process.env.TW_SHOTS);
} finally {
  await closeBrowsers();
}
