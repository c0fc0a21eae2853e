// The administrator's road through the admin site in a real browser:
// first-run setup, sign-in, settings, languages, password change, sign-out
// and the lockout. Screenshots of every page at 375 and 1280 pixels wide in
// English and Arabic go to TW_SHOTS.
import assert from 'node:assert/strict';
import { base, closeBrowsers, newBrowser, shoot, shots, signIn, text } from './common.mjs';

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
  assert.match(a.url(), /\/settings\?saved=1$/);
  assert.equal(await text(a, '.notice'), 'Saved.');
  assert.equal(await a.inputValue('#public_host'), 'print.example.com');
  assert.equal(await a.inputValue('#public_port'), '8443');
  assert.equal(await a.inputValue('#acme_email'), 'ops@example.com');
  assert.equal(await a.isChecked('#site input[name=acme_staging]'), false);

  // The access mode raises the re-enrolment banner until it is hidden.
  await a.check('input[name=access_mode][value=relay]');
  await a.click('#access button[type=submit]');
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

  // Turkish.
  await a.selectOption('#site #lang', 'tr');
  await a.click('#site button[type=submit]');
  assert.equal(await a.getAttribute('html', 'lang'), 'tr');
  assert.equal(await a.getAttribute('html', 'dir'), 'ltr');
  assert.equal(await text(a, 'h1'), 'Ayarlar');
  assert.equal(await text(a, '.notice'), 'Kaydedildi.');
  await shoot(a, 'settings-tr');

  // A second browser, then a password change in the first: the second is out.
  const b = await newBrowser('en-US');
  await signIn(b, 'admin', 'correct horse 1');
  await b.goto(base + '/settings');
  assert.match(b.url(), /\/settings$/);
  await a.fill('#current', 'correct horse 1');
  await a.fill('#password-form #password', 'a brand new password');
  await a.fill('#password2', 'a brand new password');
  await a.click('#password-form button[type=submit]');
  assert.match(a.url(), /\/settings\?password=1$/);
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
