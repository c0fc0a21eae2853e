// What the browser specs share: the environment in_netns.sh and
// printers_netns.sh give them, a browser of its own per call, screenshots at
// two widths, form posts, and the first-run setup with the sign-in.
import { chromium } from 'playwright-core';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync } from 'node:fs';
import path from 'node:path';

export const base = process.env.TW_BASE;
export const shots = process.env.TW_SHOTS;
export const profiles = process.env.TW_PROFILES;
mkdirSync(shots, { recursive: true });

// The administrator's password of every spec.
export const password = 'correct horse 1';

export const sleep = ms => new Promise(r => setTimeout(r, ms));

// Waits until fn holds, 200 ms between tries.
export async function until(what, fn, tries = 300) {
  for (let i = 0; i < tries; i++) {
    if (await fn()) return;
    await sleep(200);
  }
  throw new Error(`timed out waiting for ${what}`);
}

// One statement on the server's database, as the sqlite3 shell prints it.
export function sql(statement) {
  const db = path.join(process.env.TW_DATA, 'tarnwick.db');
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', db, statement]).toString().trim();
}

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

// Within the element of sel, the screen tops of the first and the last
// character of the text want (which may run over several elements).
export async function lineTops(page, sel, want) {
  return page.locator(sel).first().evaluate((el, want) => {
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const chars = [];
    for (let n = walk.nextNode(); n; n = walk.nextNode())
      for (let i = 0; i < n.textContent.length; i++) chars.push([n, i]);
    const all = chars.map(([n, i]) => n.textContent[i]).join('');
    const at = all.indexOf(want);
    if (at < 0) return { found: false, text: all };
    const top = k => { const [n, i] = chars[k]; const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1); return Math.round(r.getBoundingClientRect().top); };
    return { found: true, first: top(at), last: top(at + want.length - 1) };
  }, want);
}

// The text want stands on one line within the element of sel.
export async function assertOneLine(page, sel, want) {
  const got = await lineTops(page, sel, want);
  assert.ok(got.found, `no ${want} in ${sel}: ${JSON.stringify(got)}`);
  assert.equal(got.first, got.last, `${want} in ${sel} breaks over lines`);
}

// The controls of a page that a finger must hit: at 375 pixels each is at
// least 44 pixels high. Returns the ones that are not, as text.
export async function smallTapAreas(page) {
  return page.evaluate(() => {
    const sel = 'button, .button, select, label.check, .langs a, .nav a, .brand, .banner a, .enroll-link a, .fonts a, ' +
      'input:not([type=hidden]):not([type=checkbox]):not([type=radio])';
    const out = [];
    for (const e of document.querySelectorAll(sel)) {
      const r = e.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;  // not shown (a closed dialog)
      if (r.height < 44 - 0.5) out.push(`${e.tagName.toLowerCase()}.${e.className} "${e.innerText?.trim().slice(0, 30) ?? ''}" ${r.height.toFixed(1)}px`);
    }
    return out;
  });
}

// Screenshots at 1280 and 375 pixels; at both nothing sticks out sideways,
// and at 375 every control is a 44-pixel tap area.
export async function shoot(page, name) {
  for (const width of [1280, 375]) {
    await page.setViewportSize({ width, height: width === 375 ? 812 : 900 });
    await page.screenshot({ path: path.join(shots, `${name}-${width}.png`), fullPage: true });
    // Nothing may stick out sideways on either width.
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${name} at ${width}px is ${overflow}px too wide`);
    if (width === 375) {
      const small = await smallTapAreas(page);
      assert.deepEqual(small, [], `${name} at 375px has controls under 44px`);
    }
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

// Within the element of sel, the left-to-right run (a <bdi dir="ltr">) that
// reads want: its direction is ltr, and on the screen its first character
// stands left of its last, so an Arabic sentence does not turn "https://"
// into "//:https".
export async function assertLtrRun(page, sel, want) {
  const got = await page.locator(sel).first().evaluate((el, want) => {
    const run = [...el.querySelectorAll('bdi[dir=ltr]')].find(b => b.innerText === want);
    if (!run) return { found: false, runs: [...el.querySelectorAll('bdi')].map(b => b.innerText) };
    const node = run.firstChild;
    const at = i => { const r = document.createRange(); r.setStart(node, i); r.setEnd(node, i + 1); return r.getBoundingClientRect().left; };
    return { found: true, dir: getComputedStyle(run).direction, first: at(0), last: at(want.length - 1) };
  }, want);
  assert.ok(got.found, `no left-to-right run "${want}" in ${sel}: ${JSON.stringify(got.runs)}`);
  assert.equal(got.dir, 'ltr', `the run "${want}" runs ${got.dir}`);
  assert.ok(got.first < got.last, `"${want}" reads right to left on the screen (${got.first} >= ${got.last})`);
}

// The element of sel is inside the browser's window, the page scrolled to it.
export async function assertInView(page, sel) {
  const box = await page.evaluate(s => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: window.innerHeight, scrolled: window.scrollY };
  }, sel);
  assert.ok(box.top >= 0 && box.top < box.height, `${sel} is not in view: ${JSON.stringify(box)}`);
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

// The site's language, through the settings page.
export async function setLang(page, lang) {
  await page.goto(base + '/settings');
  await page.selectOption('#site #lang', lang);
  await page.click('#site button[type=submit]');
}
