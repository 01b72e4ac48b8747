// Browser test of the channel page: a QQ channel saved in the page starts its gateway at once
// against the fake OneBot server of e2e_channels_host, and its token never comes back to the page;
// a save writes only the fields changed on the page, never over a hand edit of config.yaml.
//
//   node tests/e2e/channels.mjs --host <path of e2e_channels_host>
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { ensurePackages } from './install.mjs';

const binary = process.argv[process.argv.indexOf('--host') + 1];
ensurePackages();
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
  const card = '.channel-card[data-channel-id="qq"]';
  await page.waitForSelector(card);
  assert.equal(await page.textContent(card + ' .channel-state'), 'Not configured');

  await page.click(card + ' [data-act="channel-edit"]');
  // An empty list setting shows an empty field, not its bracketed text "[]".
  assert.equal(await page.inputValue('.modal input[data-field="allow_from"]'), '');
  await page.fill('.modal input[data-field="endpoint"]', onebotUrl);
  await page.fill('.modal input[data-field="token"]', SECRET);
  await page.fill('.modal input[data-field="allow_from"]', '[10001]');
  await page.click('#channel-save');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('.result-toast'))
    .some((t) => t.textContent.includes('Configuration saved and gateway started!')));

  // The catalog now shows the channel running and healthy: connected to the fake OneBot server.
  await page.click('.nav-item[data-page="dashboard"]');
  await page.click('.nav-item[data-page="channels"]');
  await page.waitForFunction((sel) => {
    const s = document.querySelector(sel + ' .channel-state');
    return s && s.textContent === 'Running';
  }, card);
  // The stored token is shown as an empty secret field; saving again without typing keeps it.
  await page.click(card + ' [data-act="channel-edit"]');
  assert.equal(await page.inputValue('.modal input[data-field="token"]'), '');
  assert.equal(await page.inputValue('.modal input[data-field="allow_from"]'), '10001');
  await page.click('.modal [data-close]');
  await page.click(card + ' [data-act="channel-test"]');
  await page.waitForFunction((sel) => document.querySelector(sel + ' [data-act="channel-test"]').textContent === '✓ OK', card);

  assert.ok(bodies.length >= 3);
  for (const body of bodies) assert.ok(!body.includes(SECRET), 'the token came back to the page: ' + body);
  const html = await page.content();
  assert.ok(!html.includes(SECRET));
});

// The page shows what the program read; the owner then edits config.yaml by hand (QQ's endpoint
// and token, a user taken off WeChat's allow list) and saves another field of each channel on the
// page: only that field is written, every hand edit stays in the file.
test('a save on the page writes only the field changed there, never over a hand edit of config.yaml', async () => {
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  const file = join(dataDir, 'config.yaml');
  const save = async (channel, fill) => {
    await page.click('.channel-card[data-channel-id="' + channel + '"] [data-act="channel-edit"]');
    await fill();
    await page.click('#channel-save');
    await page.waitForSelector('#channel-save', { state: 'detached' });
    await page.waitForSelector('.channel-card[data-channel-id="' + channel + '"]');
  };
  await page.goto(base);
  await page.click('.nav-item[data-page="channels"]');
  await page.waitForSelector('.channel-card[data-channel-id="wechat"]');
  await save('wechat', async () => {
    await page.fill('.modal input[data-field="endpoint"]', 'ws://127.0.0.1:9/wcf');
    await page.fill('.modal input[data-field="allow_from"]', 'wx-a wx-b');
  });
  assert.ok(readFileSync(file, 'utf8').includes('wx-b'));

  // The QQ form open, as the page read the settings; then the hand edit.
  await page.click('.channel-card[data-channel-id="qq"] [data-act="channel-edit"]');
  assert.equal(await page.inputValue('.modal input[data-field="endpoint"]'), onebotUrl);
  const before = readFileSync(file, 'utf8');
  assert.ok(before.includes(onebotUrl) && before.includes(SECRET));
  const edited = before.replace(onebotUrl, 'ws://127.0.0.1:9/hand').replace(SECRET, 'hand-typed-token-0001')
    .replace(/^\s*- wx-b\n/m, '');
  assert.ok(!edited.includes('wx-b') && edited.includes('wx-a'), edited);
  writeFileSync(file, edited);

  await page.fill('.modal input[data-field="allow_from"]', '10001 10003');
  await page.click('#channel-save');
  await page.waitForSelector('#channel-save', { state: 'detached' });
  await page.waitForSelector('.channel-card[data-channel-id="wechat"]');
  await save('wechat', () => page.fill('.modal input[data-field="endpoint"]', 'ws://127.0.0.1:9/wcf2'));

  const after = readFileSync(file, 'utf8');
  for (const kept of ['ws://127.0.0.1:9/hand', 'hand-typed-token-0001', '10003', 'ws://127.0.0.1:9/wcf2', 'wx-a']) {
    assert.ok(after.includes(kept), 'missing ' + kept + ':\n' + after);
  }
  for (const gone of [onebotUrl, SECRET, 'wx-b', 'ws://127.0.0.1:9/wcf\n']) {
    assert.ok(!after.includes(gone), 'written back ' + gone + ':\n' + after);
  }
});

// The router page's provider form: opened as the page read the provider, then llm_router.json
// edited by hand (the provider moved to another host with its own key, another model); a change of
// the maximum tokens on the page writes that field alone over the file, and the routes table saved
// unchanged leaves a route set by hand.
test('a provider saved on the router page keeps the hand edits of llm_router.json', async () => {
  const file = join(dataDir, 'llm_router.json');
  const added = await fetch(base + 'api/router/provider', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: 'hand', name: 'Hand', api_type: 'openai', base_url: 'http://127.0.0.1:9/v1', api_key: 'sk-page-key-0001',
      model: 'm-page', max_tokens: 1000, temperature: 0.5 }),
  });
  assert.equal(added.status, 200, await added.text());
  const page = await browser.newPage();
  page.setDefaultTimeout(15000);
  page.on('dialog', (d) => d.accept());
  await page.goto(base);
  await page.click('.nav-item[data-page="router"]');
  await page.waitForSelector('.provider-card[data-provider-id="hand"] [data-act="provider-edit"]');
  await page.click('.provider-card[data-provider-id="hand"] [data-act="provider-edit"]');
  await page.waitForSelector('#pd-id[readonly]');
  assert.equal(await page.inputValue('#pd-model'), 'm-page');

  const stored = JSON.parse(readFileSync(file, 'utf8'));
  const entry = stored.providers.find((p) => p.id === 'hand');
  Object.assign(entry, { base_url: 'http://127.0.0.1:19/v1', api_key: 'sk-hand-key-0002', model: 'm-hand' });
  stored.routes.coding = 'hand';
  writeFileSync(file, JSON.stringify(stored, null, 2));

  await page.fill('#pd-max', '2000');
  await page.click('#pd-save');
  await page.waitForFunction(() => !document.querySelector('#pd-id'));
  await page.waitForSelector('#router-save-routes');
  await page.click('#router-save-routes');
  await page.waitForFunction(() => document.getElementById('router-save-state').textContent === 'Saved!');

  const after = JSON.parse(readFileSync(file, 'utf8'));
  const saved = after.providers.find((p) => p.id === 'hand');
  assert.equal(saved.max_tokens, 2000);
  assert.equal(saved.base_url, 'http://127.0.0.1:19/v1');
  assert.equal(saved.api_key, 'sk-hand-key-0002');
  assert.equal(saved.model, 'm-hand');
  assert.equal(after.routes.coding, 'hand');
  assert.ok(!JSON.stringify(after).includes('sk-page-key-0001'));
  assert.ok(!(await page.content()).includes('sk-hand-key-0002'), 'the page shows the key');
});
