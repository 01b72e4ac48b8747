// Browser tests of the web console: Debian's headless Chromium, driven by playwright-core, against
// the console served by the e2e host (the real console over the real agent run loop, answering
// with scripted streamed replies) with a temporary data folder.
//
//   node tests/e2e/run.mjs --host <path of e2e_host> --out <folder for screenshots>
//
// Installs its node packages with `npm ci` when they are missing. Never downloads a browser.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = join(here, '..', '..', 'web');
const CHROMIUM = '/usr/bin/chromium';

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const hostBinary = arg('--host', '');
const outDir = arg('--out', join(here, '..', '..', 'build', 'e2e'));

if (!existsSync(join(here, 'node_modules', 'playwright-core'))) {
  const r = spawnSync('npm', ['ci', '--no-audit', '--no-fund'], {
    cwd: here,
    stdio: 'inherit',
    env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: '1' },
  });
  if (r.status !== 0) throw new Error('npm ci failed in ' + here);
}
const { chromium } = await import('playwright-core');

// ------------------------------------------------------------------ the host

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

class Host {
  constructor(binary, port, dataDir) {
    this.binary = binary;
    this.port = port;
    this.dataDir = dataDir;
    this.proc = null;
    this.log = '';
  }
  start() {
    return new Promise((resolve, reject) => {
      const proc = spawn(this.binary, ['--port', String(this.port), '--data', this.dataDir], {
        stdio: ['ignore', 'pipe', 'pipe'],
      });
      this.proc = proc;
      const timer = setTimeout(() => reject(new Error('host did not start:\n' + this.log)), 30000);
      proc.stdout.on('data', (d) => {
        this.log += d;
        if (this.log.includes('[e2e] serving on')) {
          clearTimeout(timer);
          resolve();
        }
      });
      proc.stderr.on('data', (d) => { this.log += d; });
      proc.on('exit', (code) => {
        clearTimeout(timer);
        if (this.proc === proc) this.proc = null;
        reject(new Error('host exited with ' + code + ':\n' + this.log));
      });
    });
  }
  stop() {
    const proc = this.proc;
    if (!proc) return Promise.resolve();
    return new Promise((resolve) => {
      const kill = setTimeout(() => proc.kill('SIGKILL'), 10000);
      proc.once('exit', () => {
        clearTimeout(kill);
        resolve();
      });
      proc.kill('SIGTERM');
    });
  }
}

// ------------------------------------------------------------------ shared state

let host;
let browser;
let base;
let dataDir;

before(async () => {
  assert.ok(hostBinary && existsSync(hostBinary), 'pass --host with the built e2e_host');
  assert.ok(existsSync(CHROMIUM), CHROMIUM + ' is missing: run scripts/deps.sh');
  mkdirSync(outDir, { recursive: true });
  dataDir = mkdtempSync(join(tmpdir(), 'zuvo-e2e-'));
  const port = await freePort();
  base = 'http://127.0.0.1:' + port + '/';
  host = new Host(hostBinary, port, dataDir);
  await host.start();
  // Playwright gives every launch a fresh, empty profile folder of its own.
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

async function openPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  await page.goto(base);
  await waitConnected(page);
  return page;
}
async function waitConnected(page) {
  await page.waitForFunction(() => document.getElementById('conn-dot').classList.contains('online'));
}
async function openChat(page) {
  await page.click('.nav-item[data-page="chat"]');
  await page.waitForSelector('#page-chat.active');
}
async function send(page, text) {
  await page.fill('#chat-input', text);
  await page.press('#chat-input', 'Enter');
}
// Waits until no answer is streaming and the last assistant bubble holds `needle`.
async function waitAnswer(page, needle) {
  await page.waitForFunction((n) => {
    const box = document.getElementById('chat-messages');
    if (box.querySelector('.msg.streaming')) return false;
    const all = box.querySelectorAll('.msg.assistant .msg-content');
    return all.length > 0 && all[all.length - 1].textContent.includes(n);
  }, needle, { timeout: 20000 });
}

// ------------------------------------------------------------------ tests

describe('console page', () => {
  test('a first visit loads with no console error and shows the defaults', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push('page error: ' + e.message));
    page.on('console', (m) => {
      if (m.type() === 'error') errors.push('console: ' + m.text() + ' @ ' + (m.location().url || ''));
    });
    await page.goto(base);
    await waitConnected(page);
    // Give the start-up requests and the first frames time to land.
    await page.waitForTimeout(2500);
    // Endpoints of the console's later API groups; the page copes with their absence.
    const notServedYet = ['/api/config', '/api/sandbox/projects'];
    const real = errors.filter((e) => !(e.includes('status of 404') && notServedYet.some((p) => e.endsWith(p))));
    assert.deepEqual(real, []);

    const state = await page.evaluate(() => ({
      title: document.title,
      theme: document.documentElement.getAttribute('data-theme'),
      active: document.querySelector('.page.active').id,
      activeNav: document.querySelector('.nav-item.active').dataset.page,
      chatLabel: document.querySelector('.nav-item[data-page="chat"] .nav-label').textContent,
      aboutLabel: document.querySelector('.nav-item[data-page="about"] .nav-label').textContent,
      collapsed: document.getElementById('sidebar').classList.contains('collapsed'),
      user: document.getElementById('user-name').textContent,
      badge: document.getElementById('member-badge').textContent,
      conn: document.getElementById('conn-label').textContent,
      lang: document.getElementById('lang-select').value,
    }));
    assert.deepEqual(state, {
      title: 'ZUVOLANT Control Panel',
      theme: null,
      active: 'page-dashboard',
      activeNav: 'dashboard',
      chatLabel: 'AI Chat',
      aboutLabel: '版本信息',
      collapsed: false,
      user: 'ZUVOLANT',
      badge: 'FREE',
      conn: 'Connected',
      lang: 'en',
    });
    await context.close();
  });

  test('the status frame fills the header figures', async () => {
    const context = await browser.newContext();
    const page = await openPage(context);
    // The console reports every 5 s.
    await page.waitForFunction(() => document.getElementById('hdr-ram').textContent !== '--', null,
      { timeout: 15000 });
    const figures = await page.evaluate(() => ({
      tier: document.getElementById('tier-badge').textContent,
      ram: document.getElementById('hdr-ram').textContent,
      tok: document.getElementById('hdr-tok').textContent,
    }));
    assert.equal(figures.tier, '⚡ Standard (T2)');
    assert.match(figures.ram, /^\d+MB$/);
    assert.equal(figures.tok, '0');
    await context.close();
  });

  describe('chat', () => {
    let context;
    let page;
    before(async () => {
      context = await browser.newContext();
      page = await openPage(context);
      await openChat(page);
    });
    after(async () => { await context.close(); });

    test('a sent message gets a streamed answer that grows in place and ends as one bubble', async () => {
      // Record every state of the streaming bubble's text.
      await page.evaluate(() => {
        window.__seen = [];
        new MutationObserver(() => {
          const el = document.querySelector('#chat-messages .msg.streaming .msg-content');
          if (el) window.__seen.push(el.textContent);
        }).observe(document.getElementById('chat-messages'), { subtree: true, childList: true, characterData: true });
      });
      await send(page, 'hello world');
      const first = await page.waitForSelector('#chat-messages .msg.assistant.streaming');
      await waitAnswer(page, 'done.');

      const final = 'Echo: hello world — done.';
      const seen = await page.evaluate(() => window.__seen.filter((t) => t));
      // Shown as it comes: the bold marks appear as typed until they close.
      const distinct = [...new Set(seen)];
      assert.ok(distinct.length >= 3, 'the bubble grew in steps: ' + JSON.stringify(distinct));
      for (let i = 1; i < distinct.length; i++) {
        assert.ok(distinct[i].length > distinct[i - 1].length, 'it only grows: ' + JSON.stringify(distinct));
      }
      assert.equal(distinct[0].slice(0, 5), 'Echo:');

      const result = await page.evaluate((el) => {
        const box = document.getElementById('chat-messages');
        return {
          same: el.isConnected && !el.classList.contains('streaming'),
          assistants: box.querySelectorAll('.msg.assistant').length,
          text: el.querySelector('.msg-content').textContent,
          bold: el.querySelector('.msg-content strong') ? el.querySelector('.msg-content strong').textContent : null,
          actions: el.querySelectorAll('.msg-actions button').length,
          user: box.querySelector('.msg.user .msg-content').textContent,
        };
      }, first);
      assert.deepEqual(result, {
        same: true,
        assistants: 1,
        text: final,
        bold: 'hello world',
        actions: 2,
        user: 'hello world',
      });
      await page.waitForFunction(() =>
        document.querySelector('#chat-messages .msg.user .msg-status').textContent === '☑️ Replied');
      assert.equal(await page.inputValue('#chat-input'), '');
    });

    test('a tool round shows its thinking block, closed when the answer starts', async () => {
      await send(page, 'please use a tool');
      await page.waitForSelector('#chat-messages .think-block');
      await waitAnswer(page, 'open items');
      const block = await page.evaluate(() => {
        const blocks = document.querySelectorAll('#chat-messages .think-block');
        const b = blocks[blocks.length - 1];
        return {
          done: b.classList.contains('done'),
          open: b.classList.contains('open'),
          label: b.querySelector('.think-label').textContent,
          steps: Array.from(b.querySelectorAll('.think-step span:last-child')).map((s) => s.textContent),
          after: b.nextElementSibling && b.nextElementSibling.classList.contains('assistant'),
        };
      });
      assert.deepEqual(block, {
        done: true,
        open: false,
        label: 'Thought for 3 steps',
        steps: ['Received, processing...', '🔧 file_search: looking for notes.md in the workspace',
          '📄 read_file: notes.md (12 lines)'],
        after: true,
      });
      const lastBlock = page.locator('#chat-messages .think-block').last();
      await lastBlock.locator('.think-head').click();
      assert.ok(await lastBlock.locator('.think-body').isVisible());

      await page.screenshot({ path: join(outDir, 'chat-light.png') });
      await page.selectOption('#theme-select', 'dark');
      await page.screenshot({ path: join(outDir, 'chat-dark.png') });
      await page.selectOption('#theme-select', 'light');
    });

    test('a model answer with markup and script links renders as text', async () => {
      await send(page, 'xss test');
      await waitAnswer(page, 'Careful');
      const r = await page.evaluate(() => {
        const all = document.querySelectorAll('#chat-messages .msg.assistant .msg-content');
        const el = all[all.length - 1];
        return {
          pwned: window.__pwned === undefined ? null : String(window.__pwned),
          imgs: el.querySelectorAll('img').length,
          scripts: document.querySelectorAll('#chat-messages script').length,
          links: el.querySelectorAll('a').length,
          handlers: Array.from(el.querySelectorAll('*')).filter((n) =>
            Array.from(n.attributes).some((a) => a.name.startsWith('on'))).length,
          text: el.textContent,
        };
      });
      assert.equal(r.pwned, null);
      assert.equal(r.imgs, 0);
      assert.equal(r.scripts, 0);
      assert.equal(r.links, 0);
      assert.equal(r.handlers, 0);
      for (const shown of ['<img src=x onerror=', '<script>', '[click me](javascript:', '[image:javascript:',
        '[file:data:text/html,<b>x</b>|evil.html]', '[image://evil.example/x.png]']) {
        assert.ok(r.text.includes(shown), 'shown as text: ' + shown);
      }
    });

    test('a reload restores the history and the open page', async () => {
      await page.reload();
      await waitConnected(page);
      await page.waitForSelector('#page-chat.active');
      await page.waitForSelector('#chat-messages .history-sep');
      const h = await page.evaluate(() => ({
        users: Array.from(document.querySelectorAll('#chat-messages .msg.user .msg-content')).map((e) => e.textContent),
        answers: document.querySelectorAll('#chat-messages .msg.assistant').length,
        first: document.querySelector('#chat-messages .msg.assistant .msg-content').innerHTML,
        sep: document.querySelector('#chat-messages .history-sep').textContent,
      }));
      assert.deepEqual(h.users, ['hello world', 'please use a tool', 'xss test']);
      assert.equal(h.answers, 3);
      assert.equal(h.first, 'Echo: <strong>hello world</strong> — done.');
      assert.equal(h.sep, '— Previous Messages —');
    });

    test('a reload in the middle of an answer resumes its stream', async () => {
      await send(page, 'slow answer');
      await page.waitForFunction(() => {
        const el = document.querySelector('#chat-messages .msg.streaming .msg-content');
        return el && el.textContent.includes('part2');
      }, null, { timeout: 20000 });
      await page.reload();
      await waitConnected(page);
      await page.waitForSelector('#chat-messages .msg.streaming');
      await waitAnswer(page, 'part10');
      const bubbles = await page.evaluate(() =>
        Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
          .map((e) => e.textContent).filter((t) => t.includes('part1 ')));
      assert.deepEqual(bubbles, ['part1 part2 part3 part4 part5 part6 part7 part8 part9 part10 ']);
    });

    test('a server restart is followed by reconnection', async () => {
      await host.stop();
      await page.waitForFunction(() => !document.getElementById('conn-dot').classList.contains('online'));
      await page.waitForSelector('#chat-messages .net-banner:not(.restored)');
      assert.equal(await page.textContent('#conn-label'), 'Disconnected');
      assert.equal(await page.textContent('#chat-messages .net-banner'), '⚠️ Connection lost, reconnecting...');

      await host.start();
      await page.waitForFunction(() => document.getElementById('conn-dot').classList.contains('online'), null,
        { timeout: 40000 });
      assert.equal(await page.textContent('#conn-label'), 'Connected');
      // The history comes again over the new connection, and the page can chat again.
      await page.waitForSelector('#chat-messages .history-sep');
      await send(page, 'after restart');
      await waitAnswer(page, 'Echo: after restart');
    });
  });

  test('language and theme choices persist across a reload', async () => {
    const context = await browser.newContext();
    const page = await openPage(context);
    await page.selectOption('#lang-select', 'de');
    await page.selectOption('#theme-select', 'dark');
    const read = () => page.evaluate(() => ({
      chat: document.querySelector('.nav-item[data-page="chat"] .nav-label').textContent,
      conn: document.getElementById('conn-label').textContent,
      theme: document.documentElement.getAttribute('data-theme'),
      lang: document.getElementById('lang-select').value,
      themeSel: document.getElementById('theme-select').value,
    }));
    const german = { chat: 'KI-Chat', conn: 'Verbunden', theme: 'dark', lang: 'de', themeSel: 'dark' };
    assert.deepEqual(await read(), german);
    await page.reload();
    await waitConnected(page);
    assert.deepEqual(await read(), german);

    await page.selectOption('#theme-select', 'light');
    await page.selectOption('#lang-select', 'en');
    await page.reload();
    await waitConnected(page);
    assert.deepEqual(await read(), { chat: 'AI Chat', conn: 'Connected', theme: null, lang: 'en', themeSel: 'light' });
    await context.close();
  });
});
