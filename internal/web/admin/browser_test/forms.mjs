// Every form's refused save in a real browser, at 375 and 1280 pixels: the
// message stands inside that form's own card and in view after the post, no
// message stands above the page, and aria-invalid sits on the one field the
// failing check names (described by the message). Then what the owner reads
// around those answers: the new Odoo link after an error, the focus after a
// wrong password, Identify's outcome beside its row. Runs in the printers'
// namespaces (printers_netns.sh), so that the found list holds raw printers.
// Screenshots of the Odoo page, the found card and the new-device form with
// their answers, in English and Arabic at 375 pixels, go to TW_SHOTS.
import assert from 'node:assert/strict';
import net from 'node:net';
import { base, closeBrowsers, newBrowser, password, shoot, shots, signIn, submit, text } from './common.mjs';

const widths = [1280, 375];

// A TCP relay on loopback to the IPP printer added by hand: the printer
// answers through it until it closes, and then its address refuses at once,
// so that a probe fails without waiting for a time-out.
function relay(to) {
  const socks = new Set();
  const server = net.createServer(c => {
    const up = net.connect(to);
    socks.add(c).add(up);
    c.pipe(up).pipe(c);
    for (const s of [c, up]) s.on('error', () => {}).on('close', () => socks.delete(s));
  });
  return new Promise(resolve => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    close: () => new Promise(done => { for (const s of socks) s.destroy(); server.close(done); }),
  })));
}

// After a refused post: the message (id `${card}-error`) is inside the card,
// in the window, alone on the page, and the field is the one marked.
async function assertRefusedIn(page, c, width) {
  const got = await page.evaluate(({ card, field, errorId }) => {
    const cardEl = document.getElementById(card);
    const err = document.getElementById(errorId ?? card + '-error');
    const r = err?.getBoundingClientRect();
    const invalid = [...document.querySelectorAll('[aria-invalid=true]')].map(e => e.id);
    return {
      card: !!cardEl, err: !!err, inside: !!(cardEl && err && cardEl.contains(err)),
      text: err?.innerText ?? '',
      top: r?.top, bottom: r?.bottom, height: window.innerHeight,
      others: [...document.querySelectorAll('main .error[role=alert]')].filter(e => e !== err).length,
      invalid,
      describedBy: field ? document.getElementById(field)?.getAttribute('aria-describedby') ?? '' : '',
    };
  }, { card: c.card, field: c.field ?? null, errorId: c.errorId ?? null });
  const what = `${c.name} at ${width}px`;
  assert.ok(got.card, `${what}: no card #${c.card}`);
  assert.ok(got.err, `${what}: no message #${c.errorId ?? c.card + '-error'}`);
  assert.ok(got.inside, `${what}: the message is not in its form's card`);
  assert.match(got.text, c.message, what);
  assert.ok(got.top >= 0 && got.bottom <= got.height, `${what}: the message is out of view: ${JSON.stringify(got)}`);
  assert.equal(got.others, 0, `${what}: another message on the page`);
  assert.deepEqual(got.invalid, c.field ? [c.field] : [], `${what}: the marked fields`);
  if (c.field) assert.ok(got.describedBy.split(' ').includes(c.card + '-error'), `${what}: ${got.describedBy}`);
}

// The browser's own checks (required, minlength, maxlength, type) would hold
// a form back; the server's checks are under test, so they go.
async function noBrowserChecks(page, form) {
  await page.evaluate(sel => {
    const f = document.querySelector(sel);
    f.noValidate = true;
    f.querySelectorAll('[maxlength]').forEach(e => e.removeAttribute('maxlength'));
    f.querySelectorAll('input[type=time]').forEach(e => { e.type = 'text'; });
  }, form);
}

// What the owner sees right after a post: the window alone, at its width.
async function seen(page, name) {
  const { width } = page.viewportSize();
  await page.screenshot({ path: `${shots}/${name}-${width}-view.png` });
}

const foundRow = (page, what) => page.locator('#found li', { hasText: what });
// The id of the found card's row of a key.
const rowID = key => 'found-' + Buffer.from(key).toString('hex');

try {
  const a = await newBrowser('en-US');
  await a.setViewportSize({ width: 1280, height: 900 });

  // ---- setup and sign-in: each refused once per width, before the rest.
  for (const width of widths) {
    await a.setViewportSize({ width, height: width === 375 ? 812 : 900 });
    await a.goto(base + '/setup?lang=en');
    await a.fill('#public_host', 'https://print.example.com');
    await a.fill('#password', password);
    await a.fill('#password2', password);
    await submit(a, a.locator('#setup button[type=submit]'));
    await assertRefusedIn(a, { name: 'setup', card: 'setup', field: 'public_host', message: /domain is not valid/ }, width);
  }
  await a.setViewportSize({ width: 1280, height: 900 });
  await a.goto(base + '/setup?lang=en');
  await a.fill('#password', password);
  await a.fill('#password2', password);
  await a.selectOption('#lang', 'en');
  await submit(a, a.locator('#setup button[type=submit]'));
  assert.match(a.url(), /\/login$/);
  for (const width of widths) {
    await a.setViewportSize({ width, height: width === 375 ? 812 : 900 });
    await a.goto(base + '/login');
    await a.fill('#username', 'admin');
    await a.fill('#password', 'not the password');
    await submit(a, a.locator('#login button[type=submit]'));
    await assertRefusedIn(a, { name: 'sign-in', card: 'login', field: 'password', message: /Wrong user name or password/ }, width);
    // The user name is kept; the empty password field has the focus.
    assert.equal(await a.inputValue('#username'), 'admin');
    assert.equal(await a.inputValue('#password'), '');
    assert.equal(await a.evaluate(() => document.activeElement?.id), 'password', 'the focus after a wrong password');
  }
  await a.setViewportSize({ width: 1280, height: 900 });
  await signIn(a, 'admin', password);
  assert.match(a.url(), /\/printers$/);

  // ---- what the refusals need: printers, a device-less found list, an Odoo link.
  for (let i = 0; i < 3 && await foundRow(a, '10.77.0.5:9100').count() === 0; i++) {
    await submit(a, a.locator('form.find button'));
  }
  assert.equal(await foundRow(a, '10.77.0.5:9100').count(), 1, 'the silent raw printer is found');
  // A raw printer to edit.
  await a.fill('#name', 'Counter');
  await a.selectOption('#kind', 'raw');
  await a.fill('#host', '10.77.0.7');
  await a.fill('#port', '9101');
  await submit(a, a.locator('#add-manual button[type=submit]'));
  const rawEdit = new URL(a.url()).pathname;
  assert.match(rawEdit, /^\/printers\/\d+$/);
  // An IPP printer behind the relay, whose probe then fails.
  const link = await relay({ host: '10.77.0.6', port: 8632 });
  await a.goto(base + '/printers');
  await a.fill('#name', 'Back office');
  await a.selectOption('#kind', 'ipp');
  await a.fill('#uri', `ipp://127.0.0.1:${link.port}/ipp/print`);
  await submit(a, a.locator('#add-manual button[type=submit]'));
  const ippEdit = new URL(a.url()).pathname;
  assert.match(ippEdit, /\/printers\/\d+$/, await a.content());
  await link.close();
  // A stored Odoo link to edit.
  await a.goto(base + '/odoo');
  await a.fill('#odoo-0-name', 'Main office');
  await a.fill('#odoo-0-url', 'https://odoo.example.com');
  await a.fill('#odoo-0-token', 'secret-token-1');
  await submit(a, a.locator('#odoo-0 button[type=submit]'));
  assert.match(a.url(), /\/odoo\?saved=1#top$/);
  assert.equal(await text(a, '.notice'), 'Saved.');

  // ---- the table: each form's refused save. fill makes the refusal on the
  // page that open leads to; the button sends it.
  const cases = [
    { name: 'site settings', open: '/settings', card: 'site', field: 'public_host', message: /domain is not valid/,
      fill: async p => { await p.fill('#public_host', 'https://print.example.com'); } },
    { name: 'access', open: '/settings', card: 'access', field: 'relay_host', message: /needs both the relay host name/,
      fill: async p => { await p.check('input[name=access_mode][value=relay]'); await p.fill('#relay_host', ''); } },
    { name: 'password', open: '/settings', card: 'password-form', field: 'password2', message: /do not match/,
      fill: async p => {
        await p.fill('#current', password);
        await p.fill('#password-form #password', 'a brand new password');
        await p.fill('#password2', 'another new password');
      } },
    { name: 'updates', open: '/settings', card: 'updates', field: 'update_window', message: /update window must be a time/,
      optional: '#updates', form: '#updates form:has(#update_window)',
      fill: async p => { await p.fill('#update_window', '3:00'); } },
    { name: 'printer add', open: '/printers', card: 'add-manual', field: 'port', message: /a port from 1 to 65535/,
      fill: async p => {
        await p.fill('#name', 'Port typo');
        await p.selectOption('#kind', 'raw');
        await p.fill('#host', '10.77.0.7');
        await p.fill('#port', '91x');
      } },
    { name: 'printer edit', open: rawEdit, card: 'edit', field: 'port', message: /a port from 1 to 65535/,
      fill: async p => { await p.fill('#port', '91x'); } },
    // Read again, the failure names the printer, not its address.
    { name: 'probe', open: ippEdit, card: 'probe', field: null, message: /The printer “Back office” refused the connection/, button: '#probe button' },
    // A printer that left the list between the page and the press: its key
    // and its row's anchor name no row any more.
    { name: 'identify', open: '/printers', card: 'found', field: null, message: /no longer in the list/,
      errorId: rowID('gone') + '-error',
      button: '#found li:has-text("10.77.0.5:9100") button:has-text("Identify")',
      fill: async p => {
        await p.locator('#found li', { hasText: '10.77.0.5:9100' }).locator('form:has(input[name=key])')
          .evaluate((f, id) => { f.key.value = 'gone'; f.action = '/printers/identify#' + id; }, rowID('gone'));
      } },
    { name: 'new device', open: '/devices/new', card: 'new-device', field: 'name', message: /at most 100 characters/,
      fill: async p => { await p.fill('#name', 'n'.repeat(101)); } },
    { name: 'odoo add', open: '/odoo', card: 'odoo-0', field: 'odoo-0-url', message: /address of the Odoo server/,
      fill: async p => {
        await p.fill('#odoo-0-name', 'Warehouse');
        await p.fill('#odoo-0-url', 'odoo.example.com');
        await p.fill('#odoo-0-token', 'secret-token-2');
      } },
    { name: 'odoo edit', open: '/odoo', card: 'odoo-1', field: 'odoo-1-site', message: /must not contain spaces/,
      fill: async p => { await p.fill('#odoo-1-site', 'main shop'); } },
  ];
  let ran = 0;
  for (const c of cases) {
    for (const width of widths) {
      await a.setViewportSize({ width, height: width === 375 ? 812 : 900 });
      await a.goto(base + c.open);
      if (c.optional && await a.locator(c.optional).count() === 0) {
        console.log(`${c.name}: not on this server's page; skipped`);
        break;
      }
      await noBrowserChecks(a, c.form ?? (c.button ? `${c.button.split(' ')[0]}` : '#' + c.card));
      if (c.fill) await c.fill(a);
      const button = c.button ?? `${c.form ?? '#' + c.card} button[type=submit]`;
      await submit(a, a.locator(button).first());
      await assertRefusedIn(a, c, width);
      ran++;
    }
  }
  assert.ok(ran >= 2 * (cases.length - 1), `only ${ran} refusals ran`);

  // ---- the new Odoo link after an error: the typed token was not stored,
  // so nothing says "saved"; typing it again as the form asks stores it.
  await a.setViewportSize({ width: 375, height: 812 });
  await a.goto(base + '/odoo');
  await a.fill('#odoo-0-name', 'Warehouse');
  await a.fill('#odoo-0-url', 'odoo.example.com');
  await a.fill('#odoo-0-token', 'secret-token-2');
  await submit(a, a.locator('#odoo-0 button[type=submit]'));
  assert.equal(await a.getAttribute('#odoo-0-token', 'placeholder'), null, 'no "saved" placeholder');
  assert.doesNotMatch(await text(a, '#odoo-0'), /keep the saved token/);
  assert.match(await text(a, '#odoo-0'), /The token was not saved: enter it again/);
  assert.equal(await a.getAttribute('#odoo-1-token', 'placeholder'), '••• saved', 'the stored link says it');
  await seen(a, 'odoo-error-en');
  await shoot(a, 'odoo-error-en');
  await a.fill('#odoo-0-url', 'https://odoo.example.com');
  await a.fill('#odoo-0-token', 'secret-token-2');
  await submit(a, a.locator('#odoo-0 button[type=submit]'));
  assert.match(a.url(), /\/odoo\?saved=1#top$/);
  assert.equal(await a.locator('#odoo-2').count(), 1, 'the second link is stored');

  // ---- Identify: the outcome beside its row, in view, nothing at the top.
  for (const width of widths) {
    await a.setViewportSize({ width, height: width === 375 ? 812 : 900 });
    await a.goto(base + '/printers');
    await submit(a, foundRow(a, '10.77.0.5:9100').locator('button', { hasText: 'Identify' }));
    const got = await a.evaluate(() => {
      const n = document.querySelector('#found li .notice');
      const r = n?.getBoundingClientRect();
      return { text: n?.innerText ?? '', row: n?.closest('li')?.innerText ?? '', top: r?.top, bottom: r?.bottom,
        height: window.innerHeight, above: document.querySelectorAll('main > .notice').length };
    });
    assert.match(got.text, /did not answer as a ZPL label printer/);
    assert.match(got.row, /10\.77\.0\.5:9100/, 'beside the row it is about');
    assert.ok(got.top >= 0 && got.bottom <= got.height, `the outcome is out of view at ${width}px: ${JSON.stringify(got)}`);
    assert.equal(got.above, 0, 'no notice at the top of the page');
    await seen(a, 'found-identify-en');
  }
  await shoot(a, 'found-identify-en');
  await a.setViewportSize({ width: 375, height: 812 });
  await a.goto(base + '/devices/new');
  await noBrowserChecks(a, '#new-device');
  await a.fill('#name', 'n'.repeat(101));
  await submit(a, a.locator('#new-device button[type=submit]'));
  await seen(a, 'device-new-error-en');
  await shoot(a, 'device-new-error-en');

  // ---- the same answers in Arabic, at 375 pixels.
  await a.setViewportSize({ width: 1280, height: 900 });
  await a.goto(base + '/settings');
  await a.selectOption('#site #lang', 'ar');
  await submit(a, a.locator('#site button[type=submit]'));
  assert.equal(await a.getAttribute('html', 'dir'), 'rtl');
  // The font licence names joined by the Arabic comma.
  assert.match(await a.locator('p:has(> a[href="/static/OFL.txt"])').innerText(), /Scheherazade New، Plus Jakarta Sans/);
  await a.setViewportSize({ width: 375, height: 812 });
  await a.goto(base + '/odoo');
  await a.fill('#odoo-0-name', 'مستودع');
  await a.fill('#odoo-0-url', 'odoo.example.com');
  await a.fill('#odoo-0-token', 'secret-token-3');
  await submit(a, a.locator('#odoo-0 button[type=submit]'));
  await assertRefusedIn(a, { name: 'odoo add (ar)', card: 'odoo-0', field: 'odoo-0-url', message: /Odoo/ }, 375);
  assert.equal(await a.getAttribute('#odoo-0-token', 'placeholder'), null);
  await seen(a, 'odoo-error-ar');
  await shoot(a, 'odoo-error-ar');
  await a.setViewportSize({ width: 375, height: 812 });
  await a.goto(base + '/printers');
  await submit(a, foundRow(a, '10.77.0.5:9100').locator('button').last());
  assert.equal(await a.locator('#found li .notice').count(), 1);
  await seen(a, 'found-identify-ar');
  await shoot(a, 'found-identify-ar');
  await a.setViewportSize({ width: 375, height: 812 });
  await a.goto(base + '/devices/new');
  await noBrowserChecks(a, '#new-device');
  await a.fill('#name', 'ن'.repeat(101));
  await submit(a, a.locator('#new-device button[type=submit]'));
  await assertRefusedIn(a, { name: 'new device (ar)', card: 'new-device', field: 'name', message: /100/ }, 375);
  await seen(a, 'device-new-error-ar');
  await shoot(a, 'device-new-error-ar');

  console.log('forms browser test passed; screenshots in ' + shots);
} finally {
  await closeBrowsers();
}
