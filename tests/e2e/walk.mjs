// A walk of every console page in the five themes and two languages against the real console
// endpoints of the e2e host, for people to look at: one screenshot per page, theme and language,
// and a short report of what a user should never see (a visible overlay on an unblocked console,
// a zero time, raw list text "[]" in an input, the same error twice on a page, a script fault).
//
//   node tests/e2e/walk.mjs --host <path of e2e_host> --out <folder for screenshots>
//
// Not part of the ctest suite: the browser tests check the same faults one by one.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
};
const hostBinary = arg('--host', '');
const outDir = arg('--out', join(tmpdir(), 'zuvo-walk'));
const port = Number(arg('--port', '24390'));
const THEMES = ['light', 'dark', 'cyber', 'space', 'exec'];
const LANGS = ['en', 'zh'];
const PAGES = ['dashboard', 'chat', 'tasks', 'skills', 'router', 'channels', 'projects', 'memory', 'growth', 'profile', 'about'];

mkdirSync(outDir, { recursive: true });
const dataDir = mkdtempSync(join(tmpdir(), 'zuvo-walk-'));
const host = spawn(hostBinary, ['--port', String(port), '--data', dataDir], { stdio: ['ignore', 'pipe', 'inherit'] });
await new Promise((resolve, reject) => {
  let log = '';
  host.stdout.on('data', (d) => { log += d; if (log.includes('[e2e] serving on')) resolve(); });
  host.on('exit', (code) => reject(new Error('host exited with ' + code)));
});

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });
const findings = [];
try {
  for (const theme of THEMES) {
    for (const lang of LANGS) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
      await context.addInitScript(([t, l]) => {
        localStorage.setItem('zuvo_theme', t);
        localStorage.setItem('zuvo_lang', l);
      }, [theme, lang]);
      const page = await context.newPage();
      page.on('pageerror', (e) => findings.push(theme + '/' + lang + ': script fault ' + e.message));
      await page.goto('http://127.0.0.1:' + port + '/');
      await page.waitForFunction(() => document.getElementById('conn-dot').classList.contains('online'));
      for (const name of PAGES) {
        await page.click('[data-page="' + name + '"]');
        await page.waitForSelector('#page-' + name + '.active');
        await page.waitForTimeout(600);
        await page.screenshot({ path: join(outDir, name + '-' + theme + '-' + lang + '.png') });
        const seen = await page.evaluate(() => {
          const section = document.querySelector('.page.active');
          const text = section.innerText;
          const errors = Array.from(section.querySelectorAll('.error-text')).map((e) => e.textContent.trim()).filter(Boolean);
          return {
            overlay: !document.body.classList.contains('version-blocked') &&
              Array.from(document.querySelectorAll('.overlay')).some((o) => !o.classList.contains('hidden')),
            zeroTime: /12:00:00\s?AM|0001-01-01|00:00:00 GMT/.test(text),
            rawList: Array.from(document.querySelectorAll('input')).some((i) => /^\[.*\]$/.test(i.value)) || /(^|\s)\[\](\s|$)/.test(text),
            twice: errors.filter((e, i) => errors.indexOf(e) !== i),
          };
        });
        const where = name + ' ' + theme + '/' + lang + ': ';
        if (seen.overlay) findings.push(where + 'an overlay is shown');
        if (seen.zeroTime) findings.push(where + 'a zero time is shown');
        if (seen.rawList) findings.push(where + 'raw list text is shown');
        for (const e of seen.twice) findings.push(where + 'error shown twice: ' + e);
      }
      await context.close();
    }
  }
} finally {
  await browser.close();
  host.kill('SIGTERM');
  rmSync(dataDir, { recursive: true, force: true });
}
console.log(findings.length ? findings.join('\n') : 'nothing to report');
console.log(PAGES.length * THEMES.length * LANGS.length + ' screenshots in ' + outDir);
