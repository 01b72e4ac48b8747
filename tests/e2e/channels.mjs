// Browser test of the channel page: a QQ channel saved in the page starts its gateway at once
// against the fake OneBot server of e2e_channels_host, and its token never comes back to the page.
//
//   node tests/e2e/channels.mjs --host <path of e2e_channels_host>
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

const binary = process.argv[process.argv.indexOf('--host') + 1];
const { chromium } = await import('playwright-core');
const SECRET = 'qq-onebot-secret-token';

let proc;
let browser;
let dataDir;
let base;
let onebotUrl;

before(async () => {
  assert.ok(binary && existsSync(binary), 'pass --host with the built e2e_channels_host');
  dataDir = mkdtempSync(join(tmpdir(), 'zuvo-channels-'));
  proc = spawn(binary, ['--port', '0', '--data', dataDir], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('host did not start:\n' + out)), 30000);
    proc.stderr.on('data', (d) => { out += d; });
    proc.stdout.on('data', (d) => {
      out += d;
      const url = /\[e2e\] onebot (\S+)/.exec(out);
      const port = /\[e2e\] serving on (\d+)/.exec(out);
      if (url && port) {
        clearTimeout(timer);
        onebotUrl = url[1];
        base = 'http://127.0.0.1:' + port[1] + '/';
        resolve();
      }
    });
    proc.on('exit', (code) => reject(new Error('host exited with ' + code + ':\n' + out)));
  });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (proc) proc.kill('SIGTERM');
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test('a QQ channel saved in the page starts at once and its token stays on the server', async () => {
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  const bodies = [];
  page.on('response', async (r) => {
    if (r.url().includes('/api/gateways')) bodies.push(await r.text().catch(() => ''));
  });
  await page.goto(base);
  await page.click('.nav-item[data-page="channels"]');
  const card = '.channel-card[data-channel="qq"]';
  await page.waitForSelector(card);
  assert.match(await page.textContent(card + ' [data-role="status"]'), /not configured/);

  await page.fill(card + ' input[data-key="endpoint"]', onebotUrl);
  await page.fill(card + ' input[data-key="token"]', SECRET);
  await page.fill(card + ' input[data-key="allow_from"]', '[10001]');
  await page.click(card + ' [data-action="save"]');
  await page.waitForFunction((sel) => {
    const m = document.querySelector(sel + ' [data-role="message"]');
    return m && m.textContent.includes('Configuration saved and gateway started!');
  }, card);

  // The catalog now shows the channel running and healthy: connected to the fake OneBot server.
  await page.click('.nav-item[data-page="channels"]');
  await page.waitForFunction((sel) => {
    const s = document.querySelector(sel + ' [data-role="status"]');
    return s && s.textContent.includes('active · ok');
  }, card);
  assert.equal(await page.inputValue(card + ' input[data-key="token"]'), '***REDACTED***');
  assert.equal(await page.inputValue(card + ' input[data-key="allow_from"]'), '[10001]');
  await page.click(card + ' [data-action="test"]');
  await page.waitForFunction((sel) => document.querySelector(sel + ' [data-role="message"]').textContent === 'ok', card);

  assert.ok(bodies.length >= 3);
  for (const body of bodies) assert.ok(!body.includes(SECRET), 'the token came back to the page: ' + body);
  const html = await page.content();
  assert.ok(!html.includes(SECRET));
});
