// The printers page shows what each printer says of itself, as the phones
// are told it, with no job sent there: "Mute" takes every connection and
// never answers (not answering), "Paper" is an ippeveprinter that holds
// another client's job for paper (out of paper), "Office" answers and
// says nothing. Screenshots in English, Turkish and Arabic at 375 and 1280
// pixels go to TW_SHOTS. Then a phone's job to "Paper" waits behind the
// other client's job, and the jobs page names the printer's reason. Runs inside the private network namespace that
// run.sh makes (run.sh TARNWICK_EXE condition.mjs).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { base, closeBrowsers, newBrowser, profiles as work, setLang, setUpAndSignIn, shoot, sql, text, until } from './common.mjs';
import { redeem, startPrinters, stopPeers } from './peers.mjs';

for (const p of ['ipptool', 'ippeveprinter', 'avahi-daemon', 'dbus-daemon', 'sqlite3', 'gs']) {
  try { execFileSync('sh', ['-c', `command -v ${p}`], { stdio: 'ignore' }); } catch {
    if (process.env.CI === 'true') { console.error(`FAIL: test peer ${p} is missing`); process.exit(1); }
    console.error(`SKIP: test peer ${p} is missing`);
    process.exit(77);
  }
}

const paperPort = 18711, officePort = 18712, mutePort = 18713;

// A printer that takes every connection and never answers.
const held = [];
const mute = net.createServer(sock => { held.push(sock); sock.on('error', () => {}); });
await new Promise(resolve => mute.listen(mutePort, '127.0.0.1', resolve));

// The state cell of the printer named name on the printers page.
const stateCell = (page, name) =>
  page.locator('table.printers tbody tr', { has: page.locator('strong', { hasText: name }) }).locator('td.printer-state');

try {
  // It holds each job until it gets paper, and ends with the printer.
  const hold = path.join(work, 'hold.sh');
  writeFileSync(hold, "#!/bin/sh\necho 'STATE: +media-empty-error' >&2\n" +
    'for i in $(seq 240); do kill -0 $PPID 2>/dev/null || exit 0; sleep 0.5; done\n');
  chmodSync(hold, 0o755);
  await startPrinters([{ name: 'Paper', port: paperPort, command: hold }, { name: 'Office', port: officePort }]);
  const doc = path.join(work, 'hello.pdf');
  execFileSync('gs', ['-q', '-sDEVICE=pdfwrite', '-o', doc, '-c',
    '/Helvetica findfont 24 scalefont setfont 72 720 moveto (Hello) show showpage']);
  // Another client's job, straight to the printer, not through us.
  execFileSync('ipptool', ['-t', '-T', '30', '-f', doc, `ipp://localhost:${paperPort}/ipp/print`, 'print-job.test'], { stdio: 'pipe' });

  const a = await newBrowser('en-US');
  await setUpAndSignIn(a, { fill: { '#public_port': '8443' } });
  const caps = '{"Formats":["application/pdf"],"Media":[{"Name":"iso_a4_210x297mm","WidthMM":210,"HeightMM":297}],' +
    '"DefaultMedia":"iso_a4_210x297mm"}';
  sql(`INSERT INTO printers (slug, name, kind, uri, language, site, caps, enabled) VALUES
    ('mute', 'Mute', 'ipp', 'ipp://127.0.0.1:${mutePort}/ipp/print', 'pdf', 'main', '${caps}', 1),
    ('paper', 'Paper', 'ipp', 'ipp://127.0.0.1:${paperPort}/ipp/print', 'pdf', 'main', '${caps}', 1),
    ('office', 'Office', 'ipp', 'ipp://127.0.0.1:${officePort}/ipp/print', 'pdf', 'main', '${caps}', 1)`);
  assert.equal(sql('SELECT count(*) FROM jobs'), '0');

  // The first question to the mute printer gives up after a few seconds;
  // the page shows it from then on.
  const condition = async (name) => {
    const c = stateCell(a, name).locator('.printer-condition');
    return await c.count() ? (await c.innerText()).trim() : '';
  };
  await until('the conditions on the page', async () => {
    await a.goto(base + '/printers');
    return await condition('Mute') === 'not answering' && await condition('Paper') === 'out of paper';
  }, 150);
  assert.equal(await condition('Office'), '');
  // The printer's own word is no job's: not a link to the jobs page.
  assert.equal(await stateCell(a, 'Mute').locator('a').count(), 0);
  assert.match(await stateCell(a, 'Mute').innerText(), /Enabled/);
  await shoot(a, 'condition-printers-en');

  assert.equal(sql('SELECT count(*) FROM jobs'), '0', 'no job was sent anywhere');

  // A phone's job to the printer held for paper: turned away as busy, it
  // waits, and the owner reads why.
  await a.goto(base + '/devices/new');
  await a.fill('#name', 'Anna iPhone');
  await a.click('#new-device button[type=submit]');
  const key = await redeem(await text(a, '#enroll-link'), 'paper');
  execFileSync('ipptool', ['-t', '-T', '30', '-f', doc, `ipps://${process.env.TW_LAN}:8443/p/${key}/paper`, 'print-job.test'], { stdio: 'pipe' });
  await until('the job turned away as busy', () => /server-error-busy/.test(sql("SELECT error FROM jobs WHERE state = 'pending'")));
  const hint = async () => { await a.goto(base + '/jobs'); return text(a, '#job-1 .job-hint'); };
  assert.match(await hint(), /^The printer “Paper” says: out of paper\. It holds another job until this is seen to; job 1 is sent when the printer is free\.$/);
  await shoot(a, 'condition-jobs-en');

  const words = { tr: { mute: 'şu anda yanıt vermiyor', paper: 'kâğıt bitti', hint: /^“Paper” yazıcısı şunu bildiriyor: kâğıt bitti\./ },
    ar: { mute: 'لا تستجيب حاليًا', paper: 'نفد الورق', hint: /^تقول الطابعة «Paper»: نفد الورق\./ } };
  for (const [lang, w] of Object.entries(words)) {
    await setLang(a, lang);
    assert.match(await hint(), w.hint);
    await shoot(a, `condition-jobs-${lang}`);
    await a.goto(base + '/printers');
    assert.equal(await a.getAttribute('html', 'lang'), lang);
    assert.equal(await condition('Mute'), w.mute);
    assert.equal(await condition('Paper'), w.paper);
    assert.equal(await condition('Office'), '');
    if (lang === 'ar') {
      // The words stand under the pill on the reading side, not across it.
      const box = await stateCell(a, 'Mute').evaluate(td => {
        const pill = td.querySelector('.pill').getBoundingClientRect();
        const cond = td.querySelector('.printer-condition').getBoundingClientRect();
        return { pillRight: pill.right, condRight: cond.right, pillBottom: pill.bottom, condTop: cond.top };
      });
      assert.ok(box.condTop >= box.pillBottom - 0.5, JSON.stringify(box));
    }
    await shoot(a, `condition-printers-${lang}`);
  }
  console.log('condition.mjs: ok');
} finally {
  await closeBrowsers();
  await stopPeers();
  for (const s of held) s.destroy();
  mute.close();
}
