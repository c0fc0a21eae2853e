// The printers pages in a real browser: add an IPP printer by hand (its
// media list read from the printer), a raw printer, edit, disable and enable
// it; the printers found on the network with their banner, one-click add and
// Identify. Screenshots of the printers page at 375 and 1280 pixels wide in
// English and Arabic go to TW_SHOTS.
import assert from 'node:assert/strict';
import { assertInView, assertLtrRun, assertOneLine, base, closeBrowsers, newBrowser, setUpAndSignIn, shoot, shots, submit, text } from './common.mjs';

const foundRow = (page, what) => page.locator('#found li', { hasText: what });

try {
  const a = await newBrowser('en-US');

  // First run, then sign in: the printers page.
  await setUpAndSignIn(a, { select: { '#lang': 'en' } });
  assert.match(a.url(), /\/printers$/);
  assert.equal(await text(a, 'h1'), 'Printers');
  assert.match(await text(a, '#found h2'), /Printers found/);

  // The watcher's first scan may still run: search until the peers show.
  for (let i = 0; i < 3 && await foundRow(a, '10.77.0.2').count() === 0; i++) {
    await submit(a, a.locator('form.find button'));
  }
  assert.equal(await foundRow(a, '10.77.0.2').count(), 1, 'the IPP printer of the peer is found');
  assert.equal(await foundRow(a, '10.77.0.3:9100').count(), 1, 'the label printer is found');
  assert.equal(await foundRow(a, '10.77.0.5:9100').count(), 1, 'the raw printer is found');
  assert.match(await text(a, '.banner'), /New printer found: /);
  assert.match(await text(a, '#found'), /Last search:/);
  await shoot(a, 'printers-found-en');

  // An IPP printer by hand: the probe reads its paper sizes and duplex.
  await a.fill('#name', 'Front desk');
  await a.selectOption('#kind', 'ipp');
  await a.fill('#uri', 'ipp://10.77.0.6:8632/ipp/print');
  await submit(a, a.locator('#add button[type=submit]'));
  assert.match(a.url(), /\/printers\/\d+#add-manual$/, await a.content());
  const ippEdit = a.url();
  assert.equal(await text(a, 'h1'), 'Edit printer');
  assert.equal(await a.isChecked('input[name=media][value="na_legal_8.5x14in"]'), true);
  assert.equal(await a.isChecked('input[name=media][value="iso_a4_210x297mm"]'), true);
  // A size with a name is called by it (ippeveprinter's na_legal_8.5x14in).
  assert.match(await text(a, '#edit fieldset'), /\nLegal\n/);
  assert.doesNotMatch(await text(a, '#edit fieldset'), /215\.9×355\.6 mm/);
  assert.equal(await a.locator('#probe button').count(), 1);
  // An IPP printer's page shows the fields of its kind only; choosing
  // another kind shows that kind's.
  assert.equal(await a.isVisible('#uri'), true);
  for (const f of ['#queue', '#host', '#port']) assert.equal(await a.isVisible(f), false, `${f} on an IPP printer`);
  await shoot(a, 'printer-edit-en');
  await a.selectOption('#kind', 'raw');
  assert.equal(await a.isVisible('#host'), true);
  assert.equal(await a.isVisible('#port'), true);
  assert.equal(await a.isVisible('#uri'), false);
  await a.reload();
  await submit(a, a.locator('#probe button'));
  assert.match(a.url(), /\?probed=1#top$/);
  assert.match(await text(a, '.notice'), /read from the printer/);

  // A raw printer by hand, for labels.
  await a.goto(base + '/printers');
  await a.fill('#name', 'Labels desk');
  await a.selectOption('#kind', 'raw');
  await a.fill('#host', '10.77.0.7');
  await a.fill('#port', '9101');
  await a.selectOption('#language', 'zpl');
  await submit(a, a.locator('#add button[type=submit]'));
  assert.match(a.url(), /\/printers\/\d+#add-manual$/);
  const rawEdit = a.url();
  assert.equal(await a.isChecked('input[name=media][value="om_100x150mm_100x150mm"]'), true);
  assert.equal(await a.locator('#probe').count(), 0);

  // A refused address shows the form again with the message.
  await a.goto(base + '/printers');
  await a.fill('#name', 'Wrong');
  await a.fill('#uri', 'http://10.77.0.6/ipp/print');
  await submit(a, a.locator('#add button[type=submit]'));
  // In the card of the form, beside the field it is about, and in view.
  assert.match(a.url(), /\/printers\/add#add-manual$/);
  assert.match(await text(a, '#add-manual .error'), /must start with ipp:\/\//);
  assert.equal(await a.locator('main > .error').count(), 0);
  assert.equal(await a.getAttribute('#uri', 'aria-invalid'), 'true');
  assert.equal(await a.getAttribute('#uri', 'aria-describedby'), 'add-manual-error');
  await assertInView(a, '#add-manual-error');
  assert.equal(await a.inputValue('#uri'), 'http://10.77.0.6/ipp/print');
  await shoot(a, 'printers-error-en');

  // Edit: rename and disable, then enable again.
  await a.goto(rawEdit);
  await a.fill('#name', 'Labels back');
  await a.uncheck('#enabled');
  await submit(a, a.locator('#edit button[type=submit]'));
  assert.match(a.url(), /\/printers\?saved=1#top$/);
  assert.equal(await text(a, '.notice'), 'Saved.');
  const row = a.locator('table.printers tr', { hasText: 'Labels back' });
  // The phones' address stays: a rename keeps the slug.
  assert.match(await row.innerText(), /\/labels-desk/);
  assert.match(await row.innerText(), /10\.77\.0\.7:9101/);
  assert.equal(await row.locator('td[data-label=Type]').innerText(), 'Raw', 'a raw printer on 9101');
  assert.match(await row.locator('.pill').innerText(), /Disabled/);
  await submit(a, row.locator('a.button'));
  assert.match(await text(a, '#edit .hint'), /\/labels-desk It stays when the printer is renamed, so the phones keep printing to it\./);
  await shoot(a, 'printer-renamed-en');
  await a.check('#enabled');
  await submit(a, a.locator('#edit button[type=submit]'));
  assert.match(await a.locator('table.printers tr', { hasText: 'Labels back' }).locator('.pill').innerText(), /Enabled/);

  // Identify the raw printers: one answers as a label printer, one does not.
  await submit(a, foundRow(a, '10.77.0.5:9100').locator('button', { hasText: 'Identify' }));
  assert.match(await text(a, '.notice'), /did not answer as a ZPL label printer/);
  await submit(a, foundRow(a, '10.77.0.3:9100').locator('button', { hasText: 'Identify' }));
  assert.match(await text(a, '.notice'), /answered as a ZPL label printer/);
  const zebra = foundRow(a, '10.77.0.3:9100');
  assert.match(await zebra.innerText(), /Labels/);
  assert.equal(await zebra.locator('input[name=language]').inputValue(), 'zpl');

  // One click adds the found IPP printer; it leaves the card for the list.
  await submit(a, foundRow(a, '10.77.0.2').locator('form.found-add button'));
  assert.match(a.url(), /\/printers\/\d+#add-manual$/, await a.content());
  await a.goto(base + '/printers');
  assert.equal(await foundRow(a, '10.77.0.2').count(), 0);
  assert.equal(await a.locator('table.printers tr', { hasText: 'ipp://10.77.0.2' }).count(), 1);
  // And the label printer, as a label printer.
  await submit(a, foundRow(a, '10.77.0.3:9100').locator('form.found-add button'));
  await a.goto(base + '/printers');
  const zrow = a.locator('table.printers tr', { hasText: '10.77.0.3:9100' });
  assert.match(await zrow.innerText(), /Labels \(ZPL\)/);

  // The banner goes when dismissed; the printer stays in the card.
  assert.match(await text(a, '.banner'), /New printer found: /);
  await shoot(a, 'printers-en');
  await submit(a, a.locator('.banner button'));
  assert.equal(await a.locator('.banner').count(), 0);
  assert.equal(await foundRow(a, '10.77.0.5:9100').count(), 1);

  // A long name widens the name column: on a wide screen an address may
  // break in its host, never inside its port (in either direction of the
  // page, below too).
  await a.goto(ippEdit);
  await a.fill('#name', 'Front desk printer on the second floor, beside the meeting rooms, colour and duplex');
  await submit(a, a.locator('#edit button[type=submit]'));
  const longRow = 'table.printers tr:has-text("Front desk printer") .addr';
  await a.setViewportSize({ width: 1280, height: 900 });
  await assertOneLine(a, longRow, '6:8632');
  await shoot(a, 'printers-long-name-en');

  // Arabic: right to left, addresses left to right.
  await a.goto(base + '/settings');
  await a.selectOption('#site #lang', 'ar');
  await submit(a, a.locator('#site button[type=submit]'));
  await a.goto(base + '/printers');
  assert.equal(await a.getAttribute('html', 'dir'), 'rtl');
  assert.equal(await text(a, 'h1'), 'الطابعات');
  assert.equal(await a.getAttribute('table.printers .addr >> nth=0', 'dir'), 'ltr');
  await a.setViewportSize({ width: 1280, height: 900 });
  await assertOneLine(a, longRow, '6:8632');
  await shoot(a, 'printers-ar');
  // A refused address in Arabic: the schemes of the message read left to right.
  await a.fill('#name', 'خطأ');
  await a.fill('#uri', 'http://10.77.0.6/ipp/print');
  await submit(a, a.locator('#add button[type=submit]'));
  await assertLtrRun(a, '#add-manual-error', 'ipp://');
  await assertLtrRun(a, '#add-manual-error', 'ipps://');
  await assertLtrRun(a, '#add-manual-error', 'ipp://192.168.1.50/ipp/print');
  await assertInView(a, '#add-manual-error');
  await shoot(a, 'printers-error-ar');
  await a.goto(ippEdit);
  // The paper size Letter is a word, shown in the page's language.
  assert.equal(await a.locator('label.check', { has: a.locator('input[value="na_letter_8.5x11in"]') }).innerText(), 'ليتر');
  await shoot(a, 'printer-edit-ar');
  // Turkish: the address stays under a rename, said in Turkish.
  await a.goto(base + '/settings');
  await a.selectOption('#site #lang', 'tr');
  await submit(a, a.locator('#site button[type=submit]'));
  await a.goto(rawEdit);
  assert.match(await text(a, '#edit .hint'), /Yazıcı yeniden adlandırıldığında değişmez/);
  await shoot(a, 'printer-edit-tr');

  console.log('printers browser test passed; screenshots in ' + shots);
} finally {
  await closeBrowsers();
}
