// What the browser specs share: the environment in_netns.sh and
// printers_netns.sh give them, a browser of its own per call, screenshots at
// two widths, form posts, and the first-run setup with the sign-in.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import path from 'node:path';

export const base = process.env.TW_BASE;
export const shots = process.env.TW_SHOTS;
export const profiles = process.env.TW_PROFILES;
mkdirSync(shots, { recursive: true });

// The administrator's password of every spec.
export const password = 'correct horse 1';

const flags = ['--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];
const open = [];

// A browser of its own (fresh profile folder, so no shared cookies); closed
// by closeBrowsers.
export async function newBrowser(locale = 'en-US') {
  const dir = mkdtempSync(path.join(profiles, 'profile-'));
  const ctx = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium', headless: true, args: flags, locale,
    viewport: { width: 1280, height: 900 },
  });
  open.push(ctx);
  return ctx.pages()[0] ?? await ctx.newPage();
}

export async function closeBrowsers() {
  for (const ctx of open.splice(0)) await ctx.close().catch(() => {});
}

export async function shoot(page, name) {
  for (const width of [1280, 375]) {
    await page.setViewportSize({ width, height: width === 375 ? 812 : 900 });
    await page.screenshot({ path: path.join(shots, `${name}-${width}.png`), fullPage: true });
    // Nothing may stick out sideways on either width.
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${name} at ${width}px is ${overflow}px too wide`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

export async function text(page, sel) { return (await page.locator(sel).first().innerText()).trim(); }

// Submits the form that holds the locator's button and waits for the answer.
export async function submit(page, button) {
  await Promise.all([page.waitForNavigation(), button.click()]);
}

export async function signIn(page, user, pw) {
  await page.goto(base + '/login');
  await page.fill('#username', user);
  await page.fill('#password', pw);
  await submit(page, page.locator('form.card button[type=submit]'));
}

// The first-run setup in English with the administrator's password, then
// the sign-in as admin. fill and select give further setup fields by selector.
export async function setUpAndSignIn(page, { fill = {}, select = {} } = {}) {
  await page.goto(base + '/setup?lang=en');
  for (const [sel, value] of Object.entries(fill)) await page.fill(sel, value);
  await page.fill('#password', password);
  await page.fill('#password2', password);
  for (const [sel, value] of Object.entries(select)) await page.selectOption(sel, value);
  await submit(page, page.locator('form.card button[type=submit]'));
  await signIn(page, 'admin', password);
}
