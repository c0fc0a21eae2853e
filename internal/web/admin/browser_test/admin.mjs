// The administrator's road through the admin site in a real browser:
// first-run setup, sign-in, settings, languages, password change, sign-out
// and the lockout. Screenshots of every page at 375 and 1280 pixels wide in
// English and Arabic go to TW_SHOTS.
import assert from 'node:assert/strict';
import { assertInView, assertLtrRun, base, closeBrowsers, newBrowser, shoot, shots, signIn, submit, text } from './common.mjs';

try {
  const a = await newBrowser('en-US');
  // First run: every road leads to setup.
  await a.goto(base + '/');
  assert.match(a.url(), /\/setup$/);
  assert.equal(await a.getAttribute('html', 'lang'), 'en');
  await shoot(a, 'setup-en');
  await a.goto(base + '/setup?lang=ar');
  assert.equal(await a.getAttribute('html', 'dir'), 'rtl');
  await shoot(a, 'setup-ar');
  // A refused setup in Arabic: the message stands in the form's card, the
  // field is marked, and the addresses of the message read left to right.
  await a.fill('#public_host', 'https://print.example.com');
  await a.fill('#password', 'correct horse 1');
  await a.fill('#password2', 'correct horse 1');
  await submit(a, a.locator('form.card button[type=submit]'));
  assert.equal(await a.locator('main > .error').count(), 0, 'no error above the page');
  assert.match(await text(a, '#setup-error'), /النطاق غير صالح/);
  await assertLtrRun(a, '#setup-error', 'https://');
  await assertLtrRun(a, '#setup-error', 'print.example.com');
  assert.equal(await a.getAttribute('#public_host', 'aria-invalid'), 'true');
  assert.equal(await a.getAttribute('#public_host', 'aria-describedby'), 'setup-error');
  await assertLtrRun(a, '#setup', 'print.example.com');  // the host hint
  await shoot(a, 'setup-error-ar');
  await a.goto(base + '/setup?lang=en');
  assert.equal(await a.inputValue('#public_port'), '443');
  assert.equal(await a.inputValue('#username'), 'admin');
  await a.fill('#password', 'short');
  await a.fill('#password2', 'short');
  // The browser's own check (minlength) would hold the form back; post past it.
  await a.evaluate(() => document.querySelectorAll('[minlength]').forEach(e => e.removeAttribute('minlength')));
  await a.click('form.card button[type=submit]');
  assert.match(await text(a, '.error'), /Password too short/);
  await shoot(a, 'setup-error-en');
  await a.fill('#password', 'correct horse 1');
  await a.fill('#password2', 'correct horse 1');
  await a.selectOption('#lang', 'en');
  await a.click('form.card button[type=submit]');
  assert.match(a.url(), /\/login$/);
  await shoot(a, 'login-en');

  // Sign in; the printers page belongs to the next pages, so go to settings.
  await signIn(a, 'admin', 'correct horse 1');
  assert.match(a.url(), /\/printers$/);
  await a.goto(base + '/settings');
  assert.equal(await text(a, 'h1'), 'Settings');
  assert.equal(await a.getAttribute('.nav a.on', 'aria-current'), 'page');
  await shoot(a, 'settings-en');

  // Site settings saved and shown again.
  await a.fill('#public_host', '  Print.Example.COM ');
  await a.fill('#public_port', '8443');
  await a.fill('#acme_email', 'ops@example.com');
  await a.uncheck('#site input[name=acme_staging]');
  await a.click('#site button[type=submit]');
  assert.match(a.url(), /\/settings\?saved=1#top$/);
  assert.equal(await text(a, '.notice'), 'Saved.');
  assert.equal(await a.inputValue('#public_host'), 'print.example.com');
  assert.equal(await a.inputValue('#public_port'), '8443');
  assert.equal(await a.inputValue('#acme_email'), 'ops@example.com');
  assert.equal(await a.isChecked('#site input[name=acme_staging]'), false);

  // Relay access without its host name and token is refused on the access
  // card, and the server stays in direct mode: no notice, no banner.
  assert.match(await text(a, '#relay_hint'), /Only for access through the relay/);
  assert.match(await a.getAttribute('#relay_host', 'aria-describedby'), /relay_hint/);
  await a.check('input[name=access_mode][value=relay]');
  await submit(a, a.locator('#access button[type=submit]'));
  assert.match(a.url(), /\/settings\/access#access$/);
  assert.match(await text(a, '#access-error'), /needs both the relay host name and the relay access token/);
  assert.equal(await a.getAttribute('#relay_host', 'aria-invalid'), 'true');
  assert.equal(await a.isChecked('input[name=access_mode][value=relay]'), true, 'the choice is kept to mend');
  assert.equal(await a.locator('.notice').count(), 0);
  assert.equal(await a.locator('.banner').count(), 0);
  await shoot(a, 'settings-relay-refused-en');
  await a.goto(base + '/settings');
  assert.equal(await a.isChecked('input[name=access_mode][value=direct]'), true);
  // A token alone is not enough either.
  await a.check('input[name=access_mode][value=relay]');
  await a.fill('#relay_token', 'tok-123');
  await submit(a, a.locator('#access button[type=submit]'));
  assert.match(await text(a, '#access-error'), /needs both/);
  assert.equal(await a.locator('.banner').count(), 0);

  // With both, the access mode raises the re-enrolment banner until it is hidden.
  await a.check('input[name=access_mode][value=relay]');
  await a.fill('#relay_host', 'shop.relay.example.net');
  await a.fill('#relay_token', 'tok-123');
  await submit(a, a.locator('#access button[type=submit]'));
  assert.match(a.url(), /\/settings\?saved=1#top$/);
  assert.match(await text(a, '.banner'), /enrolled again/);
  await shoot(a, 'settings-banner-en');

  // Arabic: the page runs right to left and the layout is mirrored.
  await a.selectOption('#site #lang', 'ar');
  await a.click('#site button[type=submit]');
  assert.equal(await a.getAttribute('html', 'lang'), 'ar');
  assert.equal(await a.getAttribute('html', 'dir'), 'rtl');
  assert.equal(await text(a, 'h1'), 'الإعدادات');
  const logo = await a.locator('.brand').boundingBox();
  const logout = await a.locator('.logout').boundingBox();
  assert.ok(logo.x > 640, `the logo stands at the right in Arabic (x=${logo.x})`);
  assert.ok(logout.x < 640, `sign-out stands at the left in Arabic (x=${logout.x})`);
  const label = await a.locator('label[for=public_host]').boundingBox();
  const input = await a.locator('#public_host').boundingBox();
  assert.ok(Math.abs(label.x + label.width - (input.x + input.width)) < 2, 'labels start at the right');
  assert.equal(await a.getAttribute('#public_host', 'dir'), 'ltr');
  await shoot(a, 'settings-ar');
  await a.click('.banner button');
  assert.equal(await a.locator('.banner').count(), 0);

  // Arabic refusals: the relay choice without a host name, and a site form
  // whose host is an address; each in its own card, the address of the
  // message left to right.
  await a.check('input[name=access_mode][value=relay]');
  await a.fill('#relay_host', '');
  await submit(a, a.locator('#access button[type=submit]'));
  assert.match(await text(a, '#access-error'), /يحتاج الوصول عبر الترحيل/);
  await a.goto(base + '/settings');
  await a.fill('#public_host', 'https://print.example.com');
  await submit(a, a.locator('#site button[type=submit]'));
  assert.match(a.url(), /\/settings#site$/);
  assert.equal(await a.locator('main > .error').count(), 0, 'no error above the page');
  assert.match(await text(a, '#site .error'), /النطاق غير صالح/);
  await assertLtrRun(a, '#site-error', 'https://');
  assert.equal(await a.getAttribute('#public_host', 'aria-invalid'), 'true');
  await assertInView(a, '#site-error');
  await shoot(a, 'settings-error-ar');
  await a.goto(base + '/settings');

  // Turkish.
  await a.selectOption('#site #lang', 'tr');
  await a.click('#site button[type=submit]');
  assert.equal(await a.getAttribute('html', 'lang'), 'tr');
  assert.equal(await a.getAttribute('html', 'dir'), 'ltr');
  assert.equal(await text(a, 'h1'), 'Ayarlar');
  assert.equal(await text(a, '.notice'), 'Kaydedildi.');
  await shoot(a, 'settings-tr');

  // A refused e-mail address on the long Turkish page: the browser lands on
  // the message in the site card, beside the field it is about.
  for (const width of [1280, 375]) {
    await a.setViewportSize({ width, height: width === 375 ? 812 : 900 });
    await a.goto(base + '/settings');
    await a.evaluate(() => { document.querySelector('#site').noValidate = true; });
    await a.fill('#acme_email', 'not an address');
    await submit(a, a.locator('#site button[type=submit]'));
    assert.match(await text(a, '#site-error'), /Geçersiz e-posta/);
    assert.equal(await a.getAttribute('#acme_email', 'aria-invalid'), 'true');
    assert.equal(await a.getAttribute('#acme_email', 'aria-describedby'), 'site-error');
    await assertInView(a, '#site-error');
    // The relay refusal in Turkish.
    await a.goto(base + '/settings');
    await a.check('input[name=access_mode][value=relay]');
    await a.fill('#relay_host', '');
    await submit(a, a.locator('#access button[type=submit]'));
    assert.match(await text(a, '#access-error'), /aktarma ana bilgisayar adı hem de aktarma erişim belirteci/);
    await assertInView(a, '#access-error');
  }
  await a.setViewportSize({ width: 1280, height: 900 });
  await a.goto(base + '/settings');

  // A second browser, then a password change in the first: the second is out.
  const b = await newBrowser('en-US');
  await signIn(b, 'admin', 'correct horse 1');
  await b.goto(base + '/settings');
  assert.match(b.url(), /\/settings$/);
  await a.fill('#current', 'correct horse 1');
  await a.fill('#password-form #password', 'a brand new password');
  await a.fill('#password2', 'a brand new password');
  await a.click('#password-form button[type=submit]');
  assert.match(a.url(), /\/settings\?password=1#top$/);
  assert.match(await text(a, '.notice'), /Parola değiştirildi/);
  await b.goto(base + '/settings');
  assert.match(b.url(), /\/login$/);

  // Sign-out, then the login page in Arabic.
  await a.selectOption('#site #lang', 'ar');
  await a.click('#site button[type=submit]');
  await a.click('.logout button');
  assert.match(a.url(), /\/login$/);
  assert.equal(await a.getAttribute('html', 'dir'), 'rtl');
  await shoot(a, 'login-ar');
  await a.goto(base + '/settings');
  assert.match(a.url(), /\/login$/);

  // The new password works; the old one does not.
  await signIn(a, 'admin', 'correct horse 1');
  assert.match(a.url(), /\/login$/);
  await signIn(a, 'admin', 'a brand new password');
  assert.match(a.url(), /\/printers$/);
  await a.goto(base + '/settings');
  await a.click('.logout button');
  // Wrong passwords until the lockout shows; last, as it locks this client.
  const c = await newBrowser('en-US');
  for (let i = 1; i <= 5; i++) {
    await c.goto(base + '/login');
    await c.fill('#username', 'guest');
    await c.fill('#password', 'wrong ' + i);
    await c.click('form.card button[type=submit]');
    assert.match(await text(c, '.error'), /اسم المستخدم أو كلمة المرور غير صحيح/);
  }
  await c.fill('#password', 'wrong 6');
  await c.click('form.card button[type=submit]');
  assert.match(await text(c, '.error'), /محاولات فاشلة كثيرة/);
  await shoot(c, 'login-locked-ar');

  console.log('browser test passed; screenshots in ' + shots);
} finally {
  await closeBrowsers();
}
