// Browser tests of the web console: Debian's headless Chromium, driven by playwright-core, against
// the console served by the e2e host (the real console over the real agent run loop, answering
// with scripted streamed replies) with a temporary data folder.
//
//   node tests/e2e/run.mjs --host <path of e2e_host> --out <folder for screenshots>
//
// Installs its node packages with `npm ci` when they are missing. Never downloads a browser.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { crc32 } from 'node:zlib';
import { ensurePackages } from './install.mjs';
import { PENDING, pageTests } from './pages.mjs';
import { previewHostArgs, previewTests, seedPreviews } from './previews.mjs';
import { instantHostArgs, instantPageTests, seedInstantPages } from './instant_pages.mjs';
import { liveLimitTests } from './live_limits.mjs';
import { ownerPageTests, seedOwnerProjects } from './owner_page.mjs';
import { openChat, openContactChat, send, waitAnswer, waitConnected } from './chat_steps.mjs';
import { otherPageTests } from './other_pages.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = join(here, '..', '..', 'web');
const CHROMIUM = '/usr/bin/chromium';

function arg(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const hostBinary = arg('--host', '');
const outDir = arg('--out', join(here, '..', '..', 'build', 'e2e'));
// One part of the suite (shell, chat, limits, owner, pages, tasks, onboarding, pages2, fetches, user, previews) or all of it. ctest runs each part as
// its own entry, with its own host and browser, so the parts run side by side. The part "instant" runs only on its own:
// its console listens off loopback and needs its access token.
const PART = arg('--part', 'all');
const inPart = (...names) => PART === 'all' || names.includes(PART);
const only = (name, register) => (...args) => (inPart(name) ? register(...args) : undefined);
const shellTest = only('shell', test);
const shellSuite = only('shell', describe);
const chatSuite = only('chat', describe);

ensurePackages();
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
  constructor(binary, port, dataDir, extraArgs = []) {
    this.binary = binary;
    this.port = port;
    this.dataDir = dataDir;
    this.extraArgs = extraArgs;
    this.proc = null;
    this.log = '';
  }
  start() {
    return new Promise((resolve, reject) => {
      const proc = spawn(this.binary, ['--port', String(this.port), '--data', this.dataDir, ...this.extraArgs], {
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
  // The preview tests' projects are in place before the sandbox starts.
  if (inPart('previews')) seedPreviews(dataDir);
  if (inPart('owner')) seedOwnerProjects(dataDir);
  let hostArgs = inPart('previews') ? previewHostArgs : [];
  // The instant pages' part runs a console of its own that needs its access token, opened at
  // "localhost" like the pages (cookies of a host are shared by all its ports).
  if (PART === 'instant') {
    seedInstantPages(dataDir);
    hostArgs = instantHostArgs(dataDir);
    base = 'http://localhost:' + port + '/';
  }
  host = new Host(hostBinary, port, dataDir, hostArgs);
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

// A one-pixel PNG picture.
const ONE_PIXEL_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==';
// A Word document of one paragraph: a zip archive holding word/document.xml alone, stored as it is.
function wordDocument(paragraph) {
  const name = Buffer.from('word/document.xml');
  const data = Buffer.from('<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/' +
    'wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>' + paragraph + '</w:t></w:r></w:p></w:body></w:document>');
  // The entry's local header and its central directory record: a signature, the versions, then
  // (from `at` on) the checksum, both sizes and the name's length; the rest stays zero.
  const header = (size, signature, versions, at) => {
    const h = Buffer.alloc(size);
    h.writeUInt32LE(signature, 0);
    versions.forEach((v, i) => h.writeUInt16LE(v, 4 + 2 * i));
    h.writeUInt32LE(crc32(data), at);
    h.writeUInt32LE(data.length, at + 4);
    h.writeUInt32LE(data.length, at + 8);
    h.writeUInt16LE(name.length, at + 12);
    return h;
  };
  const local = header(30, 0x04034b50, [20], 14);
  const central = header(46, 0x02014b50, [20, 20], 16);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(1, 8);
  end.writeUInt16LE(1, 10);
  end.writeUInt32LE(central.length + name.length, 12);
  end.writeUInt32LE(local.length + name.length + data.length, 16);
  return Buffer.concat([local, name, data, central, name, end]);
}
async function openPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(15000);
  await page.goto(base);
  await waitConnected(page);
  return page;
}
// Makes a contact of each name in `members` and a group `name` of them, through the API.
async function makeGroup(context, name, members) {
  const ids = [];
  for (const member of members) {
    const r = await context.request.post(base + 'api/contacts', { data: { name: member, avatar: '🙂', description: member, system_prompt: '' } });
    assert.ok(r.ok(), 'contact: ' + r.status());
    ids.push((await r.json()).id);
  }
  const g = await context.request.post(base + 'api/groups', { data: { name, avatar: '👥', member_ids: ids } });
  assert.ok(g.ok(), 'group: ' + g.status());
  return (await g.json()).id;
}
// What a page drew of the group discussion of `question`: the question, each member's answer (its
// own bubble, or the stored answer that holds them all; the live report card retells them), and
// how much is still streaming or thinking.
function drawnDiscussion(page, question, members) {
  return page.evaluate(([q, names]) => {
    const texts = Array.from(document.querySelectorAll('#chat-messages .msg:not(.report-card)')).map((el) => el.textContent);
    return {
      question: texts.filter((t) => t.includes(q)).length,
      answers: names.map((n) => texts.filter((t) => t.includes('Answer from ' + n + ': ship on Monday.')).length),
      streaming: document.querySelectorAll('#chat-messages .msg.streaming, #chat-messages .think-block:not(.done)').length,
    };
  }, [question, members]);
}
// The members' bubbles a page drew, in order: [name, text].
function memberBubbles(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#chat-messages .msg.assistant.group'))
    .map((el) => [el.querySelector('.group-head b').textContent, el.querySelector('.msg-content').textContent.trim()]));
}
// Waits until the page drew a discussion's report and nothing streams or thinks.
function discussionEnded(page) {
  return page.waitForFunction(() => document.querySelector('#chat-messages .report-card') &&
    !document.querySelector('#chat-messages .msg.streaming, #chat-messages .think-block:not(.done)'), null, { timeout: 30000 });
}
// Reloads the page once the "slow" answer under way shows its second piece, and waits until the
// page resumed it.
async function reloadMidAnswer(page) {
  await page.waitForFunction(() => {
    const el = document.querySelector('#chat-messages .msg.streaming .msg-content');
    return el && el.textContent.includes('part2');
  }, null, { timeout: 20000 });
  await page.reload();
  await waitConnected(page);
  await page.waitForSelector('#chat-messages .msg.streaming');
}

// ------------------------------------------------------------------ tests

if (inPart('shell', 'chat')) describe('console page', () => {
  shellTest('a first visit loads with no console error and shows the defaults', async () => {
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
    const real = errors.filter((e) => !(e.includes('status of 404') && PENDING.some((p) => e.endsWith(p))));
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

  shellTest('the status frame fills the header figures', async () => {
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

  chatSuite('chat', () => {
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

    test('a long code line and a long word stay inside the chat column', async () => {
      const column = () => page.evaluate(() => document.getElementById('chat-messages').getBoundingClientRect().width);
      const width = await column();
      // The owner's message holds a long word too.
      await send(page, 'long ' + 'o'.repeat(200));
      await waitAnswer(page, 'done.');
      const r = await page.evaluate(() => {
        const box = document.getElementById('chat-messages');
        const col = box.getBoundingClientRect();
        // What lies inside a box that scrolls sideways is seen through that box.
        const scrolledInside = (el) => {
          for (let p = el.parentElement; p && p !== box; p = p.parentElement) {
            if (['auto', 'scroll'].includes(getComputedStyle(p).overflowX)) return true;
          }
          return false;
        };
        const outside = Array.from(box.querySelectorAll('*')).filter((el) => {
          const b = el.getBoundingClientRect();
          return b.width > 0 && !scrolledInside(el) && (b.left < col.left - 0.5 || b.right > col.right + 0.5);
        }).map((el) => el.tagName.toLowerCase() + '.' + el.className);
        const pres = box.querySelectorAll('.msg.assistant pre');
        const pre = pres[pres.length - 1];
        return { outside, scrolls: box.scrollWidth > box.clientWidth, preScrolls: pre.scrollWidth > pre.clientWidth };
      });
      assert.deepEqual(r, { outside: [], scrolls: false, preScrolls: true });
      assert.equal(await column(), width, 'the column keeps its width');

      await page.screenshot({ path: join(outDir, 'chat-light.png') });
      await page.selectOption('#theme-select', 'dark');
      await page.screenshot({ path: join(outDir, 'chat-dark.png') });
      await page.selectOption('#theme-select', 'light');
    });

    test('a reload in the middle of an answer resumes its stream with only its own step card', async () => {
      // An earlier answer with steps of its own, just before.
      await send(page, 'please use a tool');
      await waitAnswer(page, 'open items');
      await send(page, 'slow answer after one tool step');
      await reloadMidAnswer(page);
      const cards = () => page.evaluate(() => Array.from(document.querySelectorAll('#chat-messages .think-block')).map((b) => ({
        done: b.classList.contains('done'),
        steps: Array.from(b.querySelectorAll('.think-step span:last-child')).map((s) => s.textContent),
        beforeAnswer: !!b.nextElementSibling && b.nextElementSibling.textContent.includes('part1 '),
      })));
      // Closed at once (the answer was already streaming), and still closed once it ended; the
      // earlier answer, finished, gets none.
      const card = { done: true, steps: ['Received, processing...', '🔧 shell_exec: counting to ten'], beforeAnswer: true };
      assert.deepEqual(await cards(), [card]);
      await waitAnswer(page, 'part10');
      assert.deepEqual(await cards(), [card]);
      const bubbles = await page.evaluate(() =>
        Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
          .map((e) => e.textContent).filter((t) => t.includes('part1 ')));
      assert.deepEqual(bubbles, ['part1 part2 part3 part4 part5 part6 part7 part8 part9 part10 ']);
    });

    test('a plain answer resumed mid-stream keeps its card and sits under its question', async () => {
      await send(page, 'slow plain answer');
      // The time shown for the first step of the card under the question, in seconds of the day.
      const cardTime = () => {
        const q = Array.from(document.querySelectorAll('#chat-messages .msg.user'))
          .filter((e) => e.querySelector('.msg-content').textContent === 'slow plain answer').pop();
        const time = q && q.nextElementSibling && q.nextElementSibling.querySelector('.think-time');
        if (!time) return null;
        const [h, m, sec] = time.textContent.split(':').map(Number);
        return h * 3600 + m * 60 + sec;
      };
      const stepTime = () => page.evaluate(cardTime);
      // Polled from here: the page's policy forbids evaluating a text as script.
      while ((await stepTime()) === null) await page.waitForTimeout(50);
      const acknowledged = await stepTime();
      await reloadMidAnswer(page);
      // The step keeps the time it came (the reload is two seconds and more later).
      assert.ok(Math.abs((await stepTime()) - acknowledged) <= 1, 'step time ' + (await stepTime()) + ' vs ' + acknowledged);
      const around = () => page.evaluate(() => {
        const bubble = document.querySelector('#chat-messages .msg.streaming') ||
          Array.from(document.querySelectorAll('#chat-messages .msg.assistant')).pop();
        const card = bubble.previousElementSibling;
        const question = card && card.previousElementSibling;
        return {
          card: card && card.classList.contains('think-block') ? card.querySelector('.think-label').textContent : null,
          steps: card ? Array.from(card.querySelectorAll('.think-step span:last-child')).map((s) => s.textContent) : [],
          question: question && question.classList.contains('user') ? question.querySelector('.msg-content').textContent : null,
          separatorAbove: !!Array.from(document.querySelectorAll('#chat-messages .history-sep'))
            .find((sep) => sep.compareDocumentPosition(bubble) & Node.DOCUMENT_POSITION_FOLLOWING),
        };
      });
      const placed = { card: 'Thought for 1 step', steps: ['Received, processing...'], question: 'slow plain answer',
        separatorAbove: false };
      assert.deepEqual(await around(), placed);
      await waitAnswer(page, 'part10');
      assert.deepEqual(await around(), placed);
    });

    test('a reload after a finished tool answer draws it once and no leftover card', async () => {
      await send(page, 'please use a tool');
      await waitAnswer(page, 'open items');
      // The console still keeps the finished answer for pages that connect: the page must see it
      // and draw nothing more.
      const resumed = new Promise((resolve) => {
        page.once('websocket', (ws) => ws.on('framereceived', (f) => {
          if (String(f.payload).includes('"stream_resume"')) resolve();
        }));
      });
      await page.reload();
      await waitConnected(page);
      await resumed;
      await page.waitForSelector('#chat-messages .history-sep');
      const r = await page.evaluate(() => ({
        cards: document.querySelectorAll('#chat-messages .think-block').length,
        found: Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
          .filter((e) => e.textContent.includes('open items')).length,
        lastIsSeparator: document.querySelector('#chat-messages').lastElementChild.classList.contains('history-sep'),
      }));
      assert.equal(r.cards, 0);
      assert.ok(r.found >= 1);
      assert.ok(r.lastIsSeparator);
    });

    test('three answers of one chat that overlap are drawn apart, live and after a reload', async () => {
      const names = ['alpha', 'bravo', 'charlie'];
      for (const n of names) await send(page, 'overlap ' + n);
      // The answer under each question: its card, then its bubble, whose pieces are all its own.
      const layout = () => page.evaluate((list) => list.map((n) => {
        const q = Array.from(document.querySelectorAll('#chat-messages .msg.user'))
          .filter((e) => e.querySelector('.msg-content').textContent === 'overlap ' + n).pop();
        const card = q && q.nextElementSibling;
        const bubble = card && card.nextElementSibling;
        return {
          card: card && card.classList.contains('think-block') ? card.querySelector('.think-label').textContent : null,
          text: bubble && bubble.classList.contains('assistant') ? bubble.querySelector('.msg-content').textContent : null,
        };
      }), names);
      const own = (n, text) => !!text && text.split(' ').filter((w) => w).every((w) => w.startsWith(n + ':'));
      const allGrown = (min) => page.waitForFunction(([list, m]) => list.every((n) =>
        Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
          .some((e) => e.textContent.includes(n + ':' + m + ' '))), [names, min], { timeout: 20000 });
      await allGrown(2);
      const live = await layout();
      names.forEach((n, i) => {
        assert.equal(live[i].card, 'Thought for 1 step', n);
        assert.ok(own(n, live[i].text), n + ': ' + live[i].text);
      });
      assert.equal(await page.evaluate(() => document.querySelectorAll('#chat-messages .msg.assistant.streaming').length), 3);
      // Each question shows its own answer's progress.
      const statuses = await page.evaluate((list) => list.map((n) => Array.from(document.querySelectorAll('#chat-messages .msg.user'))
        .filter((e) => e.querySelector('.msg-content').textContent === 'overlap ' + n).pop()
        .querySelector('.msg-status').dataset.status), names);
      assert.deepEqual(statuses, ['processing', 'processing', 'processing']);

      await page.reload();
      await waitConnected(page);
      await page.waitForSelector('#chat-messages .msg.streaming');
      const resumed = await layout();
      names.forEach((n, i) => {
        assert.equal(resumed[i].card, 'Thought for 1 step', n);
        assert.ok(own(n, resumed[i].text), n + ': ' + resumed[i].text);
      });
      await allGrown(19);
      await page.waitForFunction(() => !document.querySelector('#chat-messages .msg.streaming'), null, { timeout: 20000 });
      const whole = (n) => Array.from({ length: 20 }, (_, i) => n + ':' + i + ' ').join('');
      const done = await layout();
      names.forEach((n, i) => assert.deepEqual(done[i], { card: 'Thought for 1 step', text: whole(n) }, n));
      const stray = await page.evaluate(() => Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
        .filter((e) => /(alpha|bravo|charlie):/.test(e.textContent)).length);
      assert.equal(stray, 3, 'no other bubble holds a piece');
      await page.screenshot({ path: join(outDir, 'chat-overlap.png') });
    });

    test('a scheduled task\'s trial run while an answer streams leaves the question badged until its own answer ends', async () => {
      const question = 'trial notice please';
      await send(page, question);
      // The question's badge, noted at every change with whether its own answer still streams.
      await page.waitForFunction((q) => Array.from(document.querySelectorAll('#chat-messages .msg.user'))
        .some((e) => e.querySelector('.msg-content').textContent === q && e.dataset.messageId), question);
      await page.evaluate((q) => {
        const asked = Array.from(document.querySelectorAll('#chat-messages .msg.user'))
          .filter((e) => e.querySelector('.msg-content').textContent === q).pop();
        const badge = asked.querySelector('.msg-status');
        const own = () => Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
          .find((e) => e.textContent.startsWith('before '));
        const seen = [];
        window.__trialBadges = seen;
        const note = () => seen.push({ status: badge.dataset.status || '', streaming: !!(own() && own().closest('.msg.streaming')) });
        note();
        new MutationObserver(note).observe(badge, { attributes: true, childList: true, subtree: true });
      }, question);
      await page.waitForFunction(() => Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
        .some((e) => e.textContent.includes('after4')) && !document.querySelector('#chat-messages .msg.streaming'), null, { timeout: 20000 });
      const r = await page.evaluate(() => ({
        badges: window.__trialBadges,
        notice: Array.from(document.querySelectorAll('#chat-messages .msg.assistant[data-notice="task"] .msg-content')).map((e) => e.textContent),
        trial: Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
          .some((e) => e.textContent.includes('scheduled echo')),
      }));
      assert.deepEqual(r.notice, ['🔍 定时任务 [e2e] 开始试运行...']);
      assert.ok(r.trial, 'the trial run\'s answer is drawn');
      assert.ok(!r.badges.some((b) => b.status === 'replied' && b.streaming), 'no reply badge while the answer streams: ' + JSON.stringify(r.badges));
      await page.waitForFunction((q) => Array.from(document.querySelectorAll('#chat-messages .msg.user'))
        .filter((e) => e.querySelector('.msg-content').textContent === q).pop()
        .querySelector('.msg-status').dataset.status === 'replied', question);
    });

    test('a scheduled run\'s running line ends with the run, on the page open through it and on a page opened after it', async () => {
      const own = await browser.newContext();
      // Made before the page opens: the page reads its contacts as it starts.
      const made = await own.request.post(base + 'api/contacts', { data: { name: 'Runs', avatar: '⏰',
        description: 'scheduled runs', system_prompt: '' } });
      assert.ok(made.ok(), 'contact made: ' + made.status());
      const p = await openPage(own);
      const openRuns = (pg) => openContactChat(pg, 'Runs');
      const RUNNING = '⏰ 定时任务 [e2e digest] 正在执行...';
      const PROMPT = 'scheduled slow tool digest';
      await openRuns(p);
      await send(p, 'run scheduled task');
      // The run shows its running line while it runs, then its answer; once it ended nothing runs.
      await p.waitForFunction((line) => Array.from(document.querySelectorAll('#chat-messages .think-block .think-step'))
        .some((e) => e.textContent.includes(line)), RUNNING, { timeout: 20000 });
      const ended = (pg) => pg.waitForFunction(() => {
        const box = document.getElementById('chat-messages');
        return Array.from(box.querySelectorAll('.msg.assistant .msg-content')).some((e) => e.textContent.includes('part10'))
          && !box.querySelector('.msg.streaming, .think-block:not(.done)');
      }, null, { timeout: 30000 });
      await ended(p);
      const openCards = (pg) => pg.evaluate(() => document.querySelectorAll('#chat-messages .think-block:not(.done)').length);
      assert.equal(await openCards(p), 0, 'no running line on the page open through the run');

      // A page opened after the run, while the console still keeps the run's record: it resumes the
      // run as ended, draws no running line, and draws the run's prompt as the run's.
      const later = await own.newPage();
      let resumed;
      const runResumed = new Promise((resolve) => { resumed = resolve; });
      later.on('websocket', (ws) => ws.on('framereceived', (f) => {
        if (typeof f.payload !== 'string' || !f.payload.includes('"stream_resume"')) return;
        const run = (JSON.parse(f.payload).data.answers || []).find((a) => String(a.message_id).startsWith('sched-run-'));
        if (run) resumed(run);
      }));
      later.setDefaultTimeout(15000);
      await later.goto(base);
      await waitConnected(later);
      await openRuns(later);
      const run = await Promise.race([runResumed, new Promise((resolve) => setTimeout(() => resolve(null), 15000))]);
      assert.ok(run, 'the run was resumed');
      await ended(later);
      assert.equal(run.ended, true, 'resumed as ended: ' + JSON.stringify(run));
      assert.equal(run.streaming, false);
      assert.equal(await openCards(later), 0, 'no running line on a page opened after the run');
      const drawn = await later.evaluate((prompt) => ({
        asOwner: Array.from(document.querySelectorAll('#chat-messages .msg.user .msg-content')).some((e) => e.textContent.includes(prompt)),
        asRun: Array.from(document.querySelectorAll('#chat-messages .msg.run-prompt .msg-content')).map((e) => e.textContent.trim()),
      }), PROMPT);
      assert.equal(drawn.asOwner, false, 'the run\'s prompt is not drawn as the owner\'s');
      assert.deepEqual(drawn.asRun, ['⏰ ' + PROMPT]);
      await own.close();
    });

    test('a reloaded question draws its files as they were drawn live: the same chips and links, pictures as pictures', async () => {
      const own = await browser.newContext();
      const p = await openPage(own);
      const made = await p.request.post(base + 'api/contacts', { data: { name: 'Files', avatar: '📎',
        description: 'a chat of its own', system_prompt: '' } });
      assert.ok(made.ok(), 'contact made: ' + made.status());
      await p.reload();
      await waitConnected(p);
      await openContactChat(p, 'Files');
      // Uploaded through the page's pickers, each upload awaited so that they are sent in this order.
      const long = 'line of the notes file\n'.repeat(800);
      const files = [
        { picker: '#pick-file', name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from(long) },
        { picker: '#pick-file', name: 'report (final).docx', buffer: wordDocument('the report text'),
          mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document' },
        { picker: '#pick-file', name: 'data.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(4096) },
        { picker: '#pick-image', name: 'dot.png', mimeType: 'image/png', buffer: Buffer.from(ONE_PIXEL_PNG, 'base64') },
      ];
      for (const [i, f] of files.entries()) {
        await p.setInputFiles(f.picker, { name: f.name, mimeType: f.mimeType, buffer: f.buffer });
        await p.waitForFunction((n) => window.zuvo.chatState.attachments.length === n, i + 1);
      }
      await send(p, 'please read these');
      await waitAnswer(p, 'done.');
      const question = p.locator('#chat-messages .msg.user', { hasText: 'please read these' });
      await p.waitForFunction(() => Array.from(document.querySelectorAll('#chat-messages .msg.user'))
        .some((e) => e.textContent.includes('please read these') && e.dataset.messageId));
      const id = await question.getAttribute('data-message-id');
      const drawn = (el) => ({
        html: el.querySelector('.msg-content').innerHTML,
        raw: el.zuvoRaw,
        chips: Array.from(el.querySelectorAll('.msg-file')).map((c) => ({ tag: c.tagName, href: c.getAttribute('href'),
          target: c.getAttribute('target'), rel: c.getAttribute('rel'), text: c.textContent })),
        images: Array.from(el.querySelectorAll('.msg-image img')).map((i) => i.getAttribute('src')),
        height: el.getBoundingClientRect().height,
      });
      const live = await question.evaluate(drawn);
      assert.deepEqual(live.chips.map((c) => [c.tag, c.text, c.target, c.rel]), [
        ['A', '📄 notes.txt', '_blank', 'noopener noreferrer'],
        ['A', '📄 report (final).docx', '_blank', 'noopener noreferrer'],
        ['A', '📄 data.bin', '_blank', 'noopener noreferrer'],
      ]);
      assert.equal(live.images.length, 1);

      await p.reload();
      await waitConnected(p);
      await openContactChat(p, 'Files');
      const stored = p.locator(`#chat-messages .msg.user[data-message-id="${id}"]`);
      await stored.waitFor();
      const reloaded = await stored.evaluate(drawn);
      // Drawn as it was live, not as the text the agent read of its files.
      assert.deepEqual({ ...reloaded, height: 0 }, { ...live, height: 0 });
      assert.ok(reloaded.height < 600, 'a bubble of a question, not of its files\' text: ' + reloaded.height + ' px');
      const text = await stored.locator('.msg-content').textContent();
      for (const read of ['line of the notes file', 'the report text', '附件', 'a picture']) {
        assert.ok(!text.includes(read), 'not drawn: ' + read);
      }
      // Each link opens the file it was sent with; the picture shows.
      for (const [i, chip] of reloaded.chips.entries()) {
        const got = await p.request.get(new URL(chip.href, base).href);
        assert.ok(got.ok(), chip.href + ': ' + got.status());
        assert.ok(Buffer.compare(await got.body(), files[i].buffer) === 0, 'the file sent as ' + files[i].name);
      }
      await p.waitForFunction((src) => {
        const img = document.querySelector(`#chat-messages .msg.user .msg-image img[src="${src}"]`);
        return img && img.complete && img.naturalWidth === 1;
      }, reloaded.images[0]);
      await own.close();
    });

    test('a failed model attempt leaves no bubble once the retry or the error is drawn, and the error is drawn once', async () => {
      // Notes whether a failed attempt's text was on screen while it streamed.
      await page.evaluate(() => {
        window.__attemptShown = false;
        new MutationObserver(() => {
          if (Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
            .some((e) => e.textContent.includes('half of an answer'))) window.__attemptShown = true;
        }).observe(document.getElementById('chat-messages'), { subtree: true, childList: true, characterData: true });
      });
      const drawn = () => page.evaluate(() => {
        const texts = Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content')).map((e) => e.textContent);
        return {
          attempts: texts.filter((t) => t.includes('half of an answer')).length,
          retried: texts.filter((t) => t.includes('Retried:')).length,
          errors: texts.filter((t) => t.includes('处理消息时出错')).length,
          marked: document.querySelectorAll('#chat-messages .failed-attempt').length,
          openCards: document.querySelectorAll('#chat-messages .think-block:not(.done)').length,
        };
      });

      // The first attempt breaks off; the retry answers.
      await send(page, 'flaky question');
      await waitAnswer(page, 'came through.');
      assert.ok(await page.evaluate(() => window.__attemptShown), 'the attempt was drawn while it streamed');
      assert.deepEqual(await drawn(), { attempts: 0, retried: 1, errors: 0, marked: 0, openCards: 0 });

      // Both attempts break off: only the error is left, once, and the question's card is closed.
      await page.evaluate(() => { window.__attemptShown = false; });
      await send(page, 'broken question');
      await page.waitForFunction(() => Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
        .some((e) => e.textContent.includes('处理消息时出错')), null, { timeout: 30000 });
      assert.ok(await page.evaluate(() => window.__attemptShown), 'the attempts were drawn while they streamed');
      assert.deepEqual(await drawn(), { attempts: 0, retried: 1, errors: 1, marked: 0, openCards: 0 });
      const order = await page.evaluate(() => {
        const q = Array.from(document.querySelectorAll('#chat-messages .msg.user'))
          .filter((e) => e.querySelector('.msg-content').textContent === 'broken question').pop();
        const card = q.nextElementSibling;
        const answer = card && card.nextElementSibling;
        return [card && card.classList.contains('think-block'), answer && answer.textContent.includes('处理消息时出错')];
      });
      assert.deepEqual(order, [true, true], 'the error sits under its question, after its card');
    });

    test('an answer with nothing that shows ends its turn with the no-answer notice alone, also after a reload', async () => {
      const own = await browser.newContext();
      const p = await openPage(own);
      const made = await p.request.post(base + 'api/contacts', { data: { name: 'Quiet', avatar: '🐢',
        description: 'a chat of its own', system_prompt: '' } });
      assert.ok(made.ok(), 'contact made: ' + made.status());
      const openQuiet = () => openContactChat(p, 'Quiet');
      const NOTICE = '模型没有给出回答';
      // Settled: the notice drawn, no card in progress, nothing streaming.
      const settled = () => p.waitForFunction((n) => {
        const box = document.getElementById('chat-messages');
        const texts = Array.from(box.querySelectorAll('.msg.assistant .msg-content')).map((e) => e.textContent);
        return texts.some((t) => t.includes(n)) && !box.querySelector('.msg.streaming')
          && !box.querySelector('.think-block:not(.done)');
      }, NOTICE, { timeout: 20000 });
      // Bubbles and their buttons: a blank one (only zero-width characters, say) counts.
      const drawn = () => p.evaluate(() => ({
        answers: Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content')).map((e) => e.textContent.trim()),
        buttons: document.querySelectorAll('#chat-messages .msg.assistant .msg-actions').length,
        openCards: document.querySelectorAll('#chat-messages .think-block:not(.done)').length,
        status: Array.from(document.querySelectorAll('#chat-messages .msg.user .msg-status')).map((e) => e.dataset.status || ''),
      }));

      // Only a thinking block, only characters that do not show, only emphasis markup, a thinking
      // block that announces work (no new question to the model for it): the console's "no answer".
      let asked = 0;
      for (const question of ['silent question', 'invisible question', 'markup question', 'announcing question']) {
        asked += 1;
        await p.reload();
        await waitConnected(p);
        await openQuiet();
        await send(p, question);
        await p.waitForFunction((n) => Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
          .filter((e) => e.textContent.includes('模型没有给出回答')).length === n, asked, { timeout: 20000 });
        await settled();
        const live = await drawn();
        assert.equal(live.answers.length, asked, question + ': one notice each, no blank bubble: ' + JSON.stringify(live.answers));
        assert.ok(live.answers.every((a) => a.includes(NOTICE)), JSON.stringify(live.answers));
        assert.equal(live.buttons, asked, question + ': buttons only on the notices');
        assert.equal(live.openCards, 0);
        assert.ok(!live.status.includes('processing'), 'the question is not left processing: ' + live.status);

        // The page reloads only once the history holds this notice too (its store may end after it was drawn).
        const contacts = await (await p.request.get(base + 'api/contacts')).json();
        const quiet = (Array.isArray(contacts) ? contacts : contacts.contacts || []).find((c) => c.name === 'Quiet');
        assert.ok(quiet, 'the contact is listed: ' + JSON.stringify(contacts));
        const stored = async () => {
          const r = await p.request.get(base + 'api/chat/history?chat_id=' + encodeURIComponent('c-' + quiet.id));
          const list = r.ok() ? await r.json() : [];
          return list.filter((m) => m.role === 'assistant' && String(m.content).includes(NOTICE)).length;
        };
        const until = Date.now() + 20000;
        while (await stored() < asked && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
        assert.equal(await stored(), asked, question + ': the history holds each notice');
        await p.reload();
        await waitConnected(p);
        await openQuiet();
        // The chat's own history drawn (not what the page showed before it came): every notice.
        await p.waitForFunction((n) => Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
          .filter((e) => e.textContent.includes('模型没有给出回答')).length >= n, asked, { timeout: 20000 });
        await settled();
        const reloaded = await drawn();
        assert.deepEqual(reloaded.answers, live.answers, question + ': the live page showed what the history holds');
        assert.equal(reloaded.openCards, 0);
      }
      await own.close();
    });

    test('reasoning opened by the template is withdrawn once its closer comes: the answer is drawn alone, also after a reload', async () => {
      const own = await browser.newContext();
      const p = await openPage(own);
      const made = await p.request.post(base + 'api/contacts', { data: { name: 'Ponder', avatar: '🦉',
        description: 'a chat of its own', system_prompt: '' } });
      assert.ok(made.ok(), 'contact made: ' + made.status());
      const ANSWER = 'The answer after the thought.';
      const answers = () => p.evaluate(() => Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
        .map((e) => e.textContent.trim()));
      await waitConnected(p);
      await openContactChat(p, 'Ponder');
      await p.evaluate(() => {
        // Whether the reasoning was drawn while it streamed (it is withdrawn after).
        window.__thoughtShown = false;
        new MutationObserver(() => {
          if (document.getElementById('chat-messages').textContent.includes('I weigh')) window.__thoughtShown = true;
        }).observe(document.getElementById('chat-messages'), { childList: true, subtree: true, characterData: true });
      });
      await send(p, 'pondering question');
      await p.waitForFunction((a) => Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
        .some((e) => e.textContent.includes(a)) && !document.querySelector('#chat-messages .msg.streaming'), ANSWER, { timeout: 20000 });
      const live = await answers();
      assert.equal(live.filter((a) => a.includes(ANSWER)).length, 1, JSON.stringify(live));
      assert.ok(live.every((a) => !a.includes('I weigh')), 'no reasoning is left drawn: ' + JSON.stringify(live));
      assert.ok(await p.evaluate(() => window.__thoughtShown), 'the reasoning was drawn while it streamed, then withdrawn');
      await p.reload();
      await waitConnected(p);
      await openContactChat(p, 'Ponder');
      await p.waitForFunction((a) => Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
        .some((e) => e.textContent.includes(a)), ANSWER, { timeout: 20000 });
      const reloaded = await answers();
      assert.equal(reloaded.filter((a) => a.includes(ANSWER)).length, 1, JSON.stringify(reloaded));
      assert.ok(reloaded.every((a) => !a.includes('I weigh')), JSON.stringify(reloaded));
      await own.close();
    });

    test('an answer stored with nothing that shows draws no bubble, live or after a reload', async () => {
      const own = await browser.newContext();
      const p = await openPage(own);
      const made = await p.request.post(base + 'api/contacts', { data: { name: 'Blank', avatar: '🦔',
        description: 'a chat of its own', system_prompt: '' } });
      assert.ok(made.ok(), 'contact made: ' + made.status());
      const openBlank = async () => {
        await openChat(p);
        const row = p.locator('#contact-items .contact-item', { hasText: 'Blank' });
        await row.waitFor();
        await row.click();
        await p.waitForFunction(() => document.getElementById('chat-header-name').textContent === 'Blank');
      };
      const drawn = () => p.evaluate(() => ({
        questions: document.querySelectorAll('#chat-messages .msg.user').length,
        answers: Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content')).map((e) => e.textContent),
        buttons: document.querySelectorAll('#chat-messages .msg.assistant .msg-actions').length,
      }));
      await p.reload();
      await waitConnected(p);
      await openBlank();
      let asked = 0;
      for (const question of ['blank stars', 'a bare thought']) {
        asked += 1;
        await send(p, question);
        // The turn ends: the question replied, nothing streaming.
        await p.waitForFunction((n) => {
          const status = Array.from(document.querySelectorAll('#chat-messages .msg.user .msg-status')).map((e) => e.dataset.status || '');
          return status.length === n && status.every((s) => s === 'replied') && !document.querySelector('#chat-messages .msg.streaming');
        }, asked, { timeout: 20000 });
        const live = await drawn();
        assert.deepEqual(live.answers, [], question + ': no bubble for an answer that shows nothing');
        assert.equal(live.buttons, 0);
      }
      await p.reload();
      await waitConnected(p);
      await openBlank();
      await p.waitForFunction(() => document.querySelectorAll('#chat-messages .msg.user').length === 2, null, { timeout: 20000 });
      const reloaded = await drawn();
      assert.deepEqual(reloaded.answers, [], 'no bubble after a reload either');
      assert.equal(reloaded.buttons, 0);
      await own.close();
    });

    test('a question sent while its chat\'s history is on its way keeps its bubble, its status and its answer', async () => {
      const own = await browser.newContext();
      const p = await own.newPage();
      p.setDefaultTimeout(15000);
      // The console's frames reach the page through here; while `holding`, they wait (in order).
      // While `refusing`, the page cannot connect.
      let holding = false;
      let refusing = false;
      const held = [];
      let toPage = null;
      let toServer = null;
      await p.routeWebSocket((url) => url.pathname === '/ws', (ws) => {
        if (refusing) return ws.close();
        const server = ws.connectToServer();
        toPage = ws;
        toServer = server;
        server.onMessage((m) => (holding ? held.push(m) : ws.send(m)));
      });
      const letFramesGo = () => {
        holding = false;
        for (const m of held.splice(0)) toPage.send(m);
      };
      await p.goto(base);
      await waitConnected(p);
      await openChat(p);
      const contacts = async () => {
        const list = await (await p.request.get(base + 'api/contacts')).json();
        return Array.isArray(list) ? list : list.contacts || [];
      };
      const history = async (id) => {
        const r = await p.request.get(base + 'api/chat/history?chat_id=' + encodeURIComponent('c-' + id));
        return r.ok() ? r.json() : [];
      };
      const until = async (what, check) => {
        const end = Date.now() + 20000;
        while (!(await check())) {
          assert.ok(Date.now() < end, 'waited in vain: ' + what);
          await new Promise((r) => setTimeout(r, 50));
        }
      };
      const open = async (name) => {
        const row = p.locator('#contact-items .contact-item', { hasText: name });
        await row.waitFor();
        await row.click();
        await p.waitForFunction((n) => document.getElementById('chat-header-name').textContent === n, name);
      };
      const shown = (question) => p.evaluate((q) => {
        const box = document.getElementById('chat-messages');
        const all = Array.from(box.children);
        const asked = all.filter((el) => el.matches('.msg.user') && el.querySelector('.msg-content').textContent === q);
        const next = asked.length ? all.slice(all.indexOf(asked[0]) + 1).find((el) => el.matches('.msg')) : null;
        return {
          questions: asked.length,
          status: asked.map((el) => el.querySelector('.msg-status').dataset.status || ''),
          afterHistory: asked.map((el) => all.indexOf(el) > all.findIndex((e) => e.matches('.history-sep'))),
          answers: Array.from(box.querySelectorAll('.msg.assistant .msg-content')).map((e) => e.textContent)
            .filter((t) => t.includes(q) || t === 'Released.').length,
          next: next && next.matches('.msg.assistant') ? next.querySelector('.msg-content').textContent : null,
        };
      }, question);
      const replied = (question) => p.waitForFunction((q) => Array.from(document.querySelectorAll('#chat-messages .msg.user'))
        .some((el) => el.querySelector('.msg-content').textContent === q
          && el.querySelector('.msg-status').dataset.status === 'replied'), question, { timeout: 20000 });

      // The history request of the chat is read when `read` says, and reaches the page only once
      // the question's answer ended (or, for "between", before its acknowledgement does).
      const cases = [
        { name: 'Racer Early', question: 'early read', read: 'before its storing', after: true,
          answer: 'Echo: early read — done.' },
        { name: 'Racer Late', question: 'late read', read: 'after its answer', after: false,
          answer: 'Echo: late read — done.' },
        { name: 'Racer Between', question: 'hold between', read: 'before its acknowledgement', after: true,
          answer: 'Released.' },
      ];
      for (const c of cases) {
        const made = await p.request.post(base + 'api/contacts', { data: { name: c.name, avatar: '🏁',
          description: 'a chat of its own', system_prompt: '' } });
        assert.ok(made.ok(), 'contact made: ' + made.status());
      }
      await p.reload();
      await waitConnected(p);
      await openChat(p);
      for (const c of cases) {
        const contact = (await contacts()).find((x) => x.name === c.name);
        assert.ok(contact, c.name + ' is listed');
        // A history of one exchange, so that its drawing shows (its separator).
        await open(c.name);
        await send(p, 'seed of ' + c.name);
        await waitAnswer(p, 'Echo: seed of ' + c.name);
        await until('the seed stored', async () => (await history(contact.id)).length === 2);
        await open('Zuvo');

        let historyGo;
        const historyGate = new Promise((r) => { historyGo = r; });
        let historyRead;
        const read = new Promise((r) => { historyRead = r; });
        // Every read of it (the page may ask again while one is on its way) answers alike.
        const itsHistory = (url) => url.pathname === '/api/chat/history' && url.searchParams.get('chat_id') === 'c-' + contact.id;
        let early = null;
        await p.route(itsHistory, async (route) => {
          if (c.read === 'before its storing') {
            early = early || route.fetch().then((r) => r.body().then((body) => ({ status: r.status(), headers: r.headers(), body })));
            const response = await early;
            historyRead();
            await historyGate;
            return route.fulfill(response);
          }
          historyRead();
          await historyGate;
          return route.continue();
        });
        await open(c.name);
        await read;
        if (c.read === 'before its acknowledgement') holding = true;
        await send(p, c.question);
        if (c.read === 'before its acknowledgement') {
          await until('the question stored', async () => (await history(contact.id)).some((m) => m.content === c.question));
          historyGo();
          // The history's copy and the page's own bubble, until the acknowledgement names it.
          await p.waitForFunction((q) => document.querySelector('#chat-messages .history-sep')
            && Array.from(document.querySelectorAll('#chat-messages .msg.user .msg-content'))
              .filter((e) => e.textContent === q).length === 2, c.question);
          letFramesGo();
          await p.waitForFunction((q) => Array.from(document.querySelectorAll('#chat-messages .msg.user .msg-content'))
            .filter((e) => e.textContent === q).length === 1, c.question);
          writeFileSync(join(dataDir, 'release-holds'), '');
          await replied(c.question);
          rmSync(join(dataDir, 'release-holds'), { force: true });
        } else {
          await replied(c.question);
          await waitAnswer(p, c.answer);
          if (c.read === 'after its answer') {
            await until('the answer stored', async () => (await history(contact.id)).length === 4);
          }
          historyGo();
          await p.waitForSelector('#chat-messages .history-sep');
        }
        await waitAnswer(p, c.answer);
        assert.deepEqual(await shown(c.question), { questions: 1, status: ['replied'], afterHistory: [c.after], answers: 1,
          next: c.answer }, c.name + ': a history read ' + c.read);
        await p.unroute(itsHistory);
      }

      // A question deleted elsewhere while the page was away is gone from the history it gets on
      // connecting again (the page missed the word of it): its bubble goes.
      const away = cases[2];
      const id = await p.evaluate((q) => Array.from(document.querySelectorAll('#chat-messages .msg.user'))
        .find((el) => el.querySelector('.msg-content').textContent === q).dataset.messageId, away.question);
      assert.ok(id, 'the question is bound to its stored id');
      refusing = true;
      toServer.close();
      toPage.close();
      await p.waitForFunction(() => !document.getElementById('conn-dot').classList.contains('online'));
      const deleted = await p.evaluate((i) => window.zuvo.api('/api/messages', { method: 'DELETE', query: { id: i } }), id);
      assert.equal(deleted.status, 'deleted');
      refusing = false;
      await waitConnected(p, 30000);
      await p.waitForFunction((q) => document.querySelector('#chat-messages .history-sep')
        && !Array.from(document.querySelectorAll('#chat-messages .msg.user .msg-content')).some((e) => e.textContent === q),
      away.question, { timeout: 20000 });
      await own.close();
    });

    test('coming back to a chat whose answer still streams shows that answer whole and streams on', async () => {
      const own = await browser.newContext();
      const p = await openPage(own);
      // The frames the page receives, from the reload on.
      let received = '';
      p.on('websocket', (ws) => ws.on('framereceived', (f) => { received += String(f.payload); }));
      const made = await p.request.post(base + 'api/contacts', { data: { name: 'Elsewhere', avatar: '🦉',
        description: 'another chat', system_prompt: '' } });
      assert.ok(made.ok(), 'contact made: ' + made.status());
      await p.reload();
      await waitConnected(p);
      await openChat(p);
      const row = (name) => p.locator('#contact-items .contact-item', { hasText: name });
      await row('Elsewhere').waitFor();
      const shown = () => p.evaluate(() => {
        const el = document.querySelector('#chat-messages .msg.streaming .msg-content');
        return el ? el.textContent : null;
      });

      await send(p, 'slow answer while away');
      await p.waitForFunction(() => {
        const el = document.querySelector('#chat-messages .msg.streaming .msg-content');
        return el && el.textContent.includes('part2');
      }, null, { timeout: 20000 });
      const home = await p.textContent('#chat-header-name');
      await row('Elsewhere').click();
      await p.waitForFunction(() => document.getElementById('chat-header-name').textContent === 'Elsewhere');
      assert.equal(await shown(), null, 'the other chat shows none of it');
      // Away while the answer goes on.
      await new Promise((resolve, reject) => {
        const bound = setTimeout(() => {
          clearInterval(poll);
          reject(new Error('no "part4" frame while away'));
        }, 20000);
        const poll = setInterval(() => {
          if (received.includes('part4 ')) {
            clearInterval(poll);
            clearTimeout(bound);
            resolve();
          }
        }, 50);
      });
      await row(home).first().click();
      await p.waitForFunction((h) => document.getElementById('chat-header-name').textContent === h, home);
      await p.waitForFunction(() => {
        const el = document.querySelector('#chat-messages .msg.streaming .msg-content');
        return el && el.textContent.includes('part4');
      }, null, { timeout: 20000 });
      assert.ok((await shown()).startsWith('part1 part2 part3 part4'), 'whole: ' + (await shown()));
      await waitAnswer(p, 'part10');
      // One bubble of it after its question (earlier slow answers of this chat stand above).
      const after = await p.evaluate(() => {
        const qs = Array.from(document.querySelectorAll('#chat-messages .msg.user'))
          .filter((e) => e.querySelector('.msg-content').textContent === 'slow answer while away');
        if (qs.length !== 1) return { questions: qs.length };
        const texts = Array.from(document.querySelectorAll('#chat-messages .msg.assistant'))
          .filter((b) => qs[0].compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING)
          .map((b) => b.querySelector('.msg-content').textContent).filter((t) => t.includes('part'));
        return { questions: 1, texts };
      });
      assert.deepEqual(after, { questions: 1, texts: ['part1 part2 part3 part4 part5 part6 part7 part8 part9 part10 '] });
      await own.close();
    });

    test('a page opened on the overview while an answer or a scheduled run streams draws it once on the chat, and ends it', async () => {
      const cases = [
        // A question's answer, under its question.
        { ask: 'slow answer seen from the overview', mark: 'question' },
        // A scheduled run of the default chat, after its prompt.
        { ask: 'run scheduled task', mark: 'run' },
      ];
      for (const c of cases) {
        const asking = await browser.newContext();
        const a = await openPage(asking);
        await openChat(a);
        await send(a, c.ask);
        await a.waitForFunction(() => {
          const el = document.querySelector('#chat-messages .msg.streaming .msg-content');
          return el && el.textContent.includes('part2');
        }, null, { timeout: 30000 });

        // A first visit (no chat chosen yet) lands on the overview; its contacts come only once
        // the live channel has resumed the answer, and the answer streams on after that.
        const later = await browser.newContext();
        const b = await later.newPage();
        b.setDefaultTimeout(15000);
        // Resolved by the first piece streamed after a resume of the answer under way.
        let resumed = false;
        let streamedOn;
        const more = new Promise((resolve) => { streamedOn = resolve; });
        b.on('websocket', (ws) => ws.on('framereceived', (f) => {
          const frame = JSON.parse(String(f.payload));
          if (frame.type === 'stream_resume') resumed = resumed || (frame.data.answers || []).some((r) => r.streaming === true);
          else if (resumed && frame.type === 'chat_stream') streamedOn();
        }));
        let release;
        const held = new Promise((resolve) => { release = resolve; });
        await b.route('**/api/contacts', async (route) => {
          await held;
          await route.continue();
        });
        await b.goto(base);
        await waitConnected(b);
        assert.equal(await b.evaluate(() => document.querySelector('.page.active').id), 'page-dashboard');
        await more;
        release();
        await b.waitForSelector('#contact-items .contact-item', { state: 'attached' });
        await openChat(b);
        // Once the answer's last piece is drawn and ended: what the page drew after the question (or
        // the run's prompt), the bubbles that hold pieces, and how much is still streaming.
        const ended = await b.waitForFunction(([kind, ask]) => {
          const mark = Array.from(document.querySelectorAll(kind === 'run' ? '#chat-messages .msg.run-prompt' : '#chat-messages .msg.user'))
            .filter((el) => kind === 'run' || el.querySelector('.msg-content').textContent === ask).pop();
          const after = Array.from(document.querySelectorAll('#chat-messages .msg.assistant'))
            .filter((el) => mark && (mark.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING));
          if (!after.some((el) => !el.classList.contains('streaming') && el.textContent.includes('part10'))) return null;
          return {
            texts: after.map((el) => el.querySelector('.msg-content').textContent).filter((t) => t.includes('part')),
            streaming: document.querySelectorAll('#chat-messages .msg.streaming, #chat-messages .think-block:not(.done)').length,
          };
        }, [c.mark, c.ask], { timeout: 30000 });
        assert.deepEqual(await ended.jsonValue(), { texts: ['part1 part2 part3 part4 part5 part6 part7 part8 part9 part10 '], streaming: 0 },
          c.ask);
        await later.close();
        await asking.close();
      }
    });

    test('every open page shows the same chat: a question asked on one and a contact made on one', async () => {
      const own = await browser.newContext();
      const made = await own.request.post(base + 'api/contacts', { data: { name: 'Both', avatar: '👥',
        description: 'two pages', system_prompt: '' } });
      assert.ok(made.ok(), 'contact made: ' + made.status());
      const a = await openPage(own);
      const b = await openPage(own);
      await openContactChat(a, 'Both');
      await openContactChat(b, 'Both');
      await send(a, 'asked on the first page');
      // The other page draws the question as the asking one does, its answer under it.
      await waitAnswer(b, 'Echo: asked on the first page');
      const drawn = (p) => p.evaluate(() => Array.from(document.querySelectorAll('#chat-messages .msg'))
        .map((el) => (el.classList.contains('user') ? 'Q: ' : 'A: ') + el.querySelector('.msg-content').textContent)
        .filter((t) => t.includes('asked on the first page')));
      const both = ['Q: asked on the first page', 'A: Echo: asked on the first page — done.'];
      assert.deepEqual(await drawn(b), both);
      await waitAnswer(a, 'Echo: asked on the first page');
      assert.deepEqual(await drawn(a), both);
      // Its delete button reaches the stored question.
      assert.ok(await b.evaluate(() => Array.from(document.querySelectorAll('#chat-messages .msg.user'))
        .some((el) => el.dataset.messageId && el.querySelector('.msg-content').textContent === 'asked on the first page')));

      await a.evaluate(() => window.zuvo.api('/api/contacts', { method: 'POST',
        body: { name: 'Made on A', avatar: '🌱', description: 'made on one page', system_prompt: '' } }));
      await b.locator('#contact-items .contact-item', { hasText: 'Made on A' }).waitFor();

      // A question to a group: the other page showing the group draws it once, under its stored id.
      await makeGroup(own, 'Both Pages', ['Pair One', 'Pair Two']);
      await openContactChat(a, 'Both Pages');
      await openContactChat(b, 'Both Pages');
      await send(a, 'asked of the group on the first page');
      const groupAsked = (p) => p.locator('#chat-messages .msg.user', { hasText: 'asked of the group on the first page' });
      await groupAsked(b).first().waitFor();
      await a.waitForSelector('#chat-messages .report-card', { timeout: 30000 });
      assert.equal(await groupAsked(b).count(), 1);
      assert.equal(await groupAsked(a).count(), 1);
      assert.equal(await groupAsked(b).getAttribute('data-message-id'), await groupAsked(a).getAttribute('data-message-id'));
      await own.close();
    });

    test('every open page showing a group draws its members\' answers once, live, and the same after a reload', async () => {
      const own = await browser.newContext();
      await makeGroup(own, 'Live Pages', ['Live One', 'Live Two']);
      const asking = await openPage(own);
      const showing = await openPage(own);
      const elsewhere = await openPage(own);
      await openContactChat(asking, 'Live Pages');
      await openContactChat(showing, 'Live Pages');
      await openChat(elsewhere);
      await showing.evaluate(() => { window.zuvoNotReloaded = true; });
      await send(asking, 'asked of the group on one page');
      const drawn = (p) => drawnDiscussion(p, 'asked of the group on one page', ['Live One', 'Live Two']);
      const ended = discussionEnded;
      const live = [['Live One', 'Answer from Live One: ship on Monday.'], ['Live Two', 'Answer from Live Two: ship on Monday.']];
      for (const p of [asking, showing]) {
        await ended(p);
        assert.deepEqual(await memberBubbles(p), live);
        assert.deepEqual(await drawn(p), { question: 1, answers: [1, 1], streaming: 0 });
      }
      assert.ok(await showing.evaluate(() => window.zuvoNotReloaded === true), 'drawn live, without a reload');
      await showing.screenshot({ path: join(outDir, 'group-other-page.png') });
      // A page showing another chat draws none of it; opening the group, it draws the stored discussion.
      assert.deepEqual(await drawn(elsewhere), { question: 0, answers: [0, 0], streaming: 0 });
      await openContactChat(elsewhere, 'Live Pages');
      await elsewhere.waitForFunction(() => document.querySelector('#chat-messages').textContent.includes('Answer from Live Two'));
      assert.deepEqual(await drawn(elsewhere), { question: 1, answers: [1, 1], streaming: 0 });
      for (const p of [asking, showing]) {
        await p.reload();
        await waitConnected(p);
        await p.waitForSelector('#chat-messages .history-sep');
        assert.deepEqual(await drawn(p), { question: 1, answers: [1, 1], streaming: 0 });
      }
      await own.close();
    });

    test('a page that opens, turns to or reloads on a group while its discussion runs draws each member\'s answer once', async () => {
      const own = await browser.newContext();
      await makeGroup(own, 'Held Group', ['First Up', 'Held Second']);
      const turning = await openPage(own);
      await openChat(turning);
      const asking = await openPage(own);
      await openContactChat(asking, 'Held Group');
      const question = 'asked of a group whose second member is held';
      await send(asking, question);
      // The first member answered; the second member's turn waits (its card open).
      await asking.waitForFunction(() => document.querySelector('#chat-messages .msg.assistant.group') &&
        document.querySelector('#chat-messages .think-block:not(.done)'), null, { timeout: 30000 });
      // A page opened now lands on Overview; its chat is the group, the one chosen last.
      const opened = await openPage(own);
      await openChat(opened);
      await opened.waitForFunction(() => document.getElementById('chat-header-name').textContent === 'Held Group');
      await openContactChat(turning, 'Held Group');
      await asking.reload();
      await waitConnected(asking);
      await openChat(asking);
      const members = ['First Up', 'Held Second'];
      // The held member answers once the file is there; a failed check lets it answer too, and the
      // file goes once the discussion ended, before the next test.
      const release = () => writeFileSync(join(dataDir, 'release-holds'), '');
      try {
        const midway = { question: 1, answers: [1, 0], streaming: 1 };
        for (const p of [opened, turning, asking]) {
          await p.waitForFunction(() => document.querySelector('#chat-messages .msg.assistant.group'), null, { timeout: 5000 });
          assert.deepEqual(await drawnDiscussion(p, question, members), midway);
        }
        await opened.screenshot({ path: join(outDir, 'group-opened-midway.png') });
        release();
        for (const p of [opened, turning, asking]) {
          await discussionEnded(p);
          assert.deepEqual(await memberBubbles(p), members.map((n) => [n, 'Answer from ' + n + ': ship on Monday.']));
          assert.deepEqual(await drawnDiscussion(p, question, members), { question: 1, answers: [1, 1], streaming: 0 });
        }
      } finally {
        release();
        await discussionEnded(asking).catch(() => {});
        rmSync(join(dataDir, 'release-holds'), { force: true });
      }
      await opened.screenshot({ path: join(outDir, 'group-opened-ended.png') });
      await own.close();
    });

    test('a page that turns to, opens or reloads on a group between its answers\' store and its end draws each answer once', async () => {
      const own = await browser.newContext();
      await makeGroup(own, 'Verdict Group', ['Verdict One', 'Slow Verdict']);
      const turning = await openPage(own);
      await openChat(turning);
      const asking = await openPage(own);
      await openContactChat(asking, 'Verdict Group');
      const question = 'asked of a group whose verdict is held';
      const members = ['Verdict One', 'Slow Verdict'];
      const release = () => writeFileSync(join(dataDir, 'release-holds'), '');
      try {
        await send(asking, question);
        // Both members answered (the answers are stored); the verdict, and so the end, waits.
        await asking.waitForFunction(() => document.querySelectorAll('#chat-messages .msg.assistant.group').length === 2,
          null, { timeout: 30000 });
        await openContactChat(turning, 'Verdict Group');
        const opened = await openPage(own);
        await openChat(opened);
        await opened.waitForFunction(() => document.getElementById('chat-header-name').textContent === 'Verdict Group');
        await asking.reload();
        await waitConnected(asking);
        await openChat(asking);
        const pages = [turning, opened, asking];
        for (const p of pages) {
          await p.waitForFunction(() => document.querySelector('#chat-messages .history-sep'), null, { timeout: 5000 });
          await p.waitForFunction((q) => document.getElementById('chat-messages').textContent.includes(q), question);
          assert.deepEqual(await drawnDiscussion(p, question, members), { question: 1, answers: [1, 1], streaming: 0 });
        }
        await turning.screenshot({ path: join(outDir, 'group-turned-before-verdict.png') });
        release();
        for (const p of pages) {
          await discussionEnded(p);
          assert.deepEqual(await drawnDiscussion(p, question, members), { question: 1, answers: [1, 1], streaming: 0 });
          // The report follows the answers, as on the page that was open through it.
          assert.ok(await p.evaluate(() => {
            const box = document.getElementById('chat-messages');
            const report = box.querySelector('.report-card');
            const answer = Array.from(box.querySelectorAll('.msg.assistant:not(.report-card)'))
              .find((el) => el.textContent.includes('Answer from Slow Verdict'));
            return !!answer && !!(answer.compareDocumentPosition(report) & Node.DOCUMENT_POSITION_FOLLOWING);
          }), 'the report after the answers');
        }
        await turning.screenshot({ path: join(outDir, 'group-turned-ended.png') });
      } finally {
        release();
        await discussionEnded(asking).catch(() => {});
        rmSync(join(dataDir, 'release-holds'), { force: true });
      }
      await own.close();
    });

    test('a discussion started by an outside scheduler is drawn once on every page, one opened midway too, and ends', async () => {
      const own = await browser.newContext();
      const group = await makeGroup(own, 'Timed Group', ['Timed First', 'Held Timed']);
      const elsewhere = await openPage(own);
      await openChat(elsewhere);
      const showing = await openPage(own);
      await openContactChat(showing, 'Timed Group');
      const question = 'a discussion the scheduler started';
      const members = ['Timed First', 'Held Timed'];
      const release = () => writeFileSync(join(dataDir, 'release-holds'), '');
      try {
        const r = await own.request.post(base + 'api/group/trigger', { data: { group_id: group, message: question } });
        assert.ok(r.ok(), 'trigger: ' + r.status());
        // The first member answered; the second member's turn waits (its card open).
        await showing.waitForFunction(() => document.querySelector('#chat-messages .msg.assistant.group') &&
          document.querySelector('#chat-messages .think-block:not(.done)'), null, { timeout: 30000 });
        // A page opened now lands on Overview; its chat is the group, the one chosen last.
        const opened = await openPage(own);
        await openChat(opened);
        await opened.waitForFunction(() => document.getElementById('chat-header-name').textContent === 'Timed Group');
        const midway = { question: 1, answers: [1, 0], streaming: 1 };
        for (const p of [showing, opened]) {
          await p.waitForFunction(() => document.querySelector('#chat-messages .msg.assistant.group'), null, { timeout: 5000 });
          assert.deepEqual(await drawnDiscussion(p, question, members), midway);
        }
        await opened.screenshot({ path: join(outDir, 'triggered-opened-midway.png') });
        release();
        for (const p of [showing, opened]) {
          await discussionEnded(p);
          assert.deepEqual(await memberBubbles(p), members.map((n) => [n, 'Answer from ' + n + ': ship on Monday.']));
          assert.deepEqual(await drawnDiscussion(p, question, members), { question: 1, answers: [1, 1], streaming: 0 });
        }
        await opened.screenshot({ path: join(outDir, 'triggered-opened-ended.png') });
        // A page showing another chat drew none of it.
        assert.deepEqual(await drawnDiscussion(elsewhere, question, members), { question: 0, answers: [0, 0], streaming: 0 });
      } finally {
        release();
        await discussionEnded(showing).catch(() => {});
        rmSync(join(dataDir, 'release-holds'), { force: true });
      }
      await own.close();
    });

    test('a page that reconnects shows the contacts made while it was away, without a reload', async () => {
      const own = await browser.newContext();
      const p = await openPage(own);
      await openChat(p);
      await p.evaluate(() => { window.zuvoNotReloaded = true; });
      const row = () => p.locator('#contact-items .contact-item', { hasText: 'Made While Away' });
      await host.stop();
      await p.waitForFunction(() => !document.getElementById('conn-dot').classList.contains('online'));
      // Another run of the program on the same data folder makes it, while the page is disconnected.
      const other = new Host(hostBinary, await freePort(), dataDir);
      await other.start();
      try {
        const made = await own.request.post('http://127.0.0.1:' + other.port + '/api/contacts', { data: { name: 'Made While Away',
          avatar: '🌙', description: 'made while the page was disconnected', system_prompt: '' } });
        assert.ok(made.ok(), 'contact made: ' + made.status());
      } finally {
        await other.stop();
      }
      assert.equal(await row().count(), 0);
      await host.start();
      await waitConnected(p, 60000);
      await row().waitFor();
      assert.ok(await p.evaluate(() => window.zuvoNotReloaded === true), 'shown without a reload');
      await p.screenshot({ path: join(outDir, 'contacts-after-reconnect.png') });
      await own.close();
    });

    test('the agent renamed goes by its new name in the chat\'s contact and the growth log, on every open page', async () => {
      const own = await browser.newContext();
      const p = await openPage(own);
      await openChat(p);
      const before = (await (await own.request.get(base + 'api/profile')).json()).name;
      const defaultRow = () => p.evaluate(() => {
        const row = document.querySelector('#contact-items .contact-item[data-id="zuvo-default"] .contact-name');
        return row ? row.textContent : null;
      });
      await p.waitForFunction(() => !!document.querySelector('#contact-items .contact-item[data-id="zuvo-default"]'));
      const rename = (name) => own.request.post(base + 'api/profile', { data: { name } });
      try {
        assert.ok((await rename('Pip')).ok());
        await p.waitForFunction(() => document.querySelector('#contact-items .contact-item[data-id="zuvo-default"] .contact-name')
          .textContent === 'Pip');
        assert.equal(await p.textContent('#chat-header-name'), 'Pip');
        await p.click('.nav-item[data-page="growth"]');
        await p.waitForFunction(() => document.getElementById('growth-records').textContent.includes('will create records'));
        assert.equal(await p.textContent('#growth-records .empty'), 'No growth records yet. Pip will create records during autonomous learning.');
      } finally {
        assert.ok((await rename(before)).ok());
      }
      await p.waitForFunction((n) => document.querySelector('#contact-items .contact-item[data-id="zuvo-default"] .contact-name')
        .textContent === n, before);
      assert.equal(await defaultRow(), before);
      await own.close();
    });

    test('what a page was shown live of a trial run and of a stop is drawn the same after a reload', async () => {
      const own = await browser.newContext();
      for (const name of ['Trials', 'Stops']) {
        const made = await own.request.post(base + 'api/contacts', { data: { name, avatar: '🧪', description: name, system_prompt: '' } });
        assert.ok(made.ok(), 'contact made: ' + made.status());
      }
      const p = await openPage(own);
      const notices = () => p.evaluate(() => Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
        .map((el) => el.textContent.trim()).filter((t) => /^(🔍|⏹|✅|⚠️|❌)/.test(t)));
      const reloadChat = async () => {
        await p.reload();
        await waitConnected(p);
        await p.waitForSelector('#chat-messages .history-sep');
      };

      await openContactChat(p, 'Trials');
      await send(p, 'trial notice please');
      await p.waitForFunction(() => Array.from(document.querySelectorAll('#chat-messages .msg.assistant .msg-content'))
        .some((e) => e.textContent.includes('after4')) && !document.querySelector('#chat-messages .msg.streaming'), null, { timeout: 20000 });
      const live = await notices();
      assert.deepEqual(live, ['🔍 定时任务 [e2e] 开始试运行...']);
      await reloadChat();
      assert.deepEqual(await notices(), live);

      // A stop cuts a scheduled run that streams: its chat hears so, and still does after the restart.
      await openContactChat(p, 'Stops');
      await send(p, 'run scheduled task');
      await p.waitForFunction(() => {
        const el = document.querySelector('#chat-messages .msg.streaming .msg-content');
        return el && el.textContent.includes('part2');
      }, null, { timeout: 30000 });
      const STOPPED = '⏹ 程序正在停止：定时任务 [e2e digest] 的这次执行被中断了，下次启动后会重新执行。';
      await host.stop();
      await p.waitForFunction(() => !document.getElementById('conn-dot').classList.contains('online'));
      assert.deepEqual(await notices(), [STOPPED], 'shown live');
      await host.start();
      await waitConnected(p, 40000);
      await reloadChat();
      assert.deepEqual(await notices(), [STOPPED]);
      await own.close();
    });

    test('the thinking card counts the tool calls an answer made, live and on a page opened while it streams', async () => {
      const own = await browser.newContext();
      const other = await browser.newContext();
      const asking = await openPage(own);
      await openChat(asking);
      const label = (p) => p.evaluate(() => {
        const blocks = document.querySelectorAll('#chat-messages .think-block.done');
        const b = blocks[blocks.length - 1];
        return b ? [b.querySelector('.think-label').textContent, b.querySelector('.think-count').textContent] : null;
      });
      await send(asking, 'many tools please');
      await asking.waitForSelector('#chat-messages .msg.assistant.streaming');
      const late = await openPage(other);
      await openChat(late);
      await late.waitForSelector('#chat-messages .msg.assistant.streaming');
      for (const p of [asking, late]) {
        await waitAnswer(p, 'read5');
        assert.deepEqual(await label(p), ['Thought for 50 steps', '50 steps']);
      }
      await own.close();
      await other.close();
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

  shellSuite('page logic on its own', () => {
    let context;
    let page;
    before(async () => {
      context = await browser.newContext();
      page = await openPage(context);
      await openChat(page);
    });
    after(async () => { await context.close(); });

    test('the Markdown renderer escapes markup and keeps only safe addresses', async () => {
      const cases = [
        ['**bold** and *it*', '<strong>bold</strong> and <em>it</em>'],
        ['<b onclick="x()">hi</b>', '&lt;b onclick="x()"&gt;hi&lt;/b&gt;'],
        ['a & b', 'a &amp; b'],
        ['`<i>` code', '<code>&lt;i&gt;</code> code'],
        ['```js\nlet a = "**x**";\n```', '<pre><code>let a = "**x**";\n</code></pre>'],
        ['line1\nline2', 'line1<br>line2'],
        ['[image:/api/uploads/p.png]', '<span class="msg-image" data-act="lightbox" data-src="/api/uploads/p.png">' +
          '<img src="/api/uploads/p.png" alt="image" loading="lazy"></span>'],
        ['[image:javascript:alert(1)]', '[image:javascript:alert(1)]'],
        ['[image:data:image/png;base64,xx]', '[image:data:image/png;base64,xx]'],
        ['[image://evil.example/a.png]', '[image://evil.example/a.png]'],
        ['[image:/\\evil.example/a.png]', '[image:/\\evil.example/a.png]'],
        ['[file:javascript:x()|a.txt]', '[file:javascript:x()|a.txt]'],
        ['[file:/api/uploads/r.pdf|Report "Q1".pdf]', '<a class="msg-file" href="/api/uploads/r.pdf" target="_blank" ' +
          'rel="noopener noreferrer">📄 Report "Q1".pdf</a>'],
        // Only the program's media are drawn; an outside image is a link the owner may open.
        ['[image:https://x.example/a"onerror="b.png]', '<a class="msg-link" ' +
          'href="https://x.example/a&quot;onerror=&quot;b.png" target="_blank" rel="noopener noreferrer">' +
          '🖼️ https://x.example/a"onerror="b.png</a>'],
        ['[image:/api/member/logout]', '[image:/api/member/logout]'],
        ['[image:/api/uploads/../member/logout]', '[image:/api/uploads/../member/logout]'],
        ['[image:/api/uploads/%2E%2E/member/logout]', '[image:/api/uploads/%2E%2E/member/logout]'],
        ['![](/api/growth/export)', '![](/api/growth/export)'],
        ['[image:/api/uploads/r.png?v=1&w=2]', '<span class="msg-image" data-act="lightbox" ' +
          'data-src="/api/uploads/r.png?v=1&amp;w=2"><img src="/api/uploads/r.png?v=1&amp;w=2" alt="image" loading="lazy"></span>'],
        ['[image:/api/uploads/a b.png]', '[image:/api/uploads/a b.png]'],
        ['![](/api/screenshots/s.png)', '<span class="msg-image" data-act="lightbox" data-src="/api/screenshots/s.png">' +
          '<img src="/api/screenshots/s.png" alt="image" loading="lazy"></span>'],
        ['![x](https://elsewhere.example/s.png)', '![x](https://elsewhere.example/s.png)'],
        ['[link](javascript:alert(1))', '[link](javascript:alert(1))'],
        ['hi @all and @全体成员', 'hi <span class="mention">@all</span> and <span class="mention">@全体成员</span>'],
      ];
      const got = await page.evaluate((c) => c.map(([src]) => window.zuvo.renderMarkdown(src)), cases);
      got.forEach((html, i) => assert.equal(html, cases[i][1], 'case ' + JSON.stringify(cases[i][0])));
    });

    test('text keys and number formats', async () => {
      const r = await page.evaluate(() => ({
        keys: ['ab', '', 'hello', '你好'].map((x) => window.zuvo.textKey(x)),
        counts: [999, 1000, 1234, 1234567, 0].map((n) => window.zuvo.fmt.count(n)),
        tokens: [0, undefined, 1500].map((n) => window.zuvo.fmt.tokens(n)),
        bytes: [0, 512, 1536, 5 * 1048576].map((n) => window.zuvo.fmt.bytes(n)),
        sizes: [512, 2048, 3 * 1048576].map((n) => window.zuvo.fmt.fileSize(n)),
        ns: [0, 5e9, 125e9, 3725e9].map((n) => window.zuvo.fmt.durationNs(n)),
        ms: [0, 5000, 125000, 3725000, 90000000].map((n) => window.zuvo.fmt.durationMs(n)),
        clockBad: window.zuvo.fmt.clock('not a time'),
        dateBad: window.zuvo.fmt.dateTime(''),
      }));
      assert.deepEqual(r, {
        keys: ['3105_2', '', '99162322_5', '652829_2'],
        counts: ['999', '1.0K', '1.2K', '1.2M', '0'],
        tokens: ['0', '0', '1.5K'],
        bytes: ['0 B', '512.0 B', '1.5 KB', '5.0 MB'],
        sizes: ['512B', '2.0KB', '3.0MB'],
        ns: ['-', '5s', '2m 5s', '1h 2m'],
        ms: ['-', '5s', '2m 5s', '1h 2m', '1d 1h'],
        clockBad: '',
        dateBad: '-',
      });
    });

    test('frames of other conversations, empty and repeated answers are not drawn', async () => {
      const drawn = await page.evaluate(() => {
        const z = window.zuvo;
        const box = document.getElementById('chat-messages');
        box.innerHTML = '';
        const answers = () => Array.from(box.querySelectorAll('.msg.assistant .msg-content')).map((e) => e.textContent);
        const out = {};
        z.chatState.recentHashes = [];
        z.dispatch({ type: 'chat_response', text: 'for another contact', contact_id: 'c-other' });
        z.dispatch({ type: 'chat_response', text: 'for a group', group_id: 'zuvo-default' });
        z.dispatch({ type: 'chat_response', text: '' });
        z.dispatch({ type: 'chat_response', text: 'to everyone', contact_id: 'zuvo-default' });
        out.filtered = answers();

        box.innerHTML = '';
        z.dispatch({ type: 'chat_stream_start' });
        z.dispatch({ type: 'chat_stream', text: 'streamed ' });
        z.dispatch({ type: 'chat_stream', text: 'answer' });
        z.dispatch({ type: 'chat_stream_end' });
        z.dispatch({ type: 'chat_response', text: 'streamed answer' });
        out.afterStream = answers();

        box.innerHTML = '';
        for (let i = 0; i < 10; i++) z.dispatch({ type: 'chat_response', text: 'answer ' + i });
        z.dispatch({ type: 'chat_response', text: 'answer 9' });
        z.dispatch({ type: 'chat_response', text: 'streamed answer' });
        out.ringCount = answers().length;
        out.ringLast = answers().pop();

        box.innerHTML = '';
        z.dispatch({ type: 'thinking', text: 'x'.repeat(60) + '\nsecond line' });
        const block = box.querySelector('.think-block');
        out.label = block.querySelector('.think-label').textContent;
        out.count = block.querySelector('.think-count').textContent;
        z.dispatch({ type: 'group_discussion_end' });
        out.closed = block.querySelector('.think-label').textContent;
        z.dispatch({ type: 'group_response', text: 'not json' });
        z.dispatch({ type: 'no_such_frame', text: 'ignored' });
        out.after = box.querySelectorAll('.msg').length;
        return out;
      });
      assert.deepEqual(drawn, {
        filtered: ['to everyone'],
        afterStream: ['streamed answer'],
        ringCount: 11,
        ringLast: 'streamed answer',
        label: 'x'.repeat(50) + '...',
        count: '1 step',
        closed: 'Thought for 1 step',
        after: 0,
      });
    });

    test('the greeting that asks for a model goes once the status names one; answers stay', async () => {
      const r = await page.evaluate(() => {
        const z = window.zuvo;
        const box = document.getElementById('chat-messages');
        box.innerHTML = '';
        z.chatState.activeContact = null;
        z.chatState.recentHashes = [];
        const texts = () => Array.from(box.querySelectorAll('.msg.assistant .msg-content')).map((e) => e.textContent);
        z.dispatch({ type: 'chat_response', text: '👋 no model set up yet', notice: 'no_model' });
        z.dispatch({ type: 'chat_response', text: 'an answer' });
        const out = { greeted: texts() };
        z.dispatch({ type: 'status', data: { LLMProvider: 'not_configured' } });
        out.noModel = texts();
        z.dispatch({ type: 'status', data: { LLMProvider: 'openai', LLMModel: 'gpt-x' } });
        out.model = texts();
        return out;
      });
      assert.deepEqual(r, { greeted: ['👋 no model set up yet', 'an answer'], noModel: ['👋 no model set up yet', 'an answer'],
        model: ['an answer'] });
    });

    test('a group conversation shows only its own group frames', async () => {
      const r = await page.evaluate(() => {
        const z = window.zuvo;
        const box = document.getElementById('chat-messages');
        box.innerHTML = '';
        z.chatState.activeContact = { type: 'group', id: 'g1', name: 'Team', avatar: '👥' };
        z.dispatch({ type: 'chat_response', text: 'plain answer' });
        z.dispatch({ type: 'chat_response', text: 'other group', group_id: 'g2' });
        z.dispatch({ type: 'group_response', group_id: 'g1',
          text: JSON.stringify({ contact_id: 'a', name: '<Ann>', avatar: '🦊', text: '**yes**' }) });
        z.dispatch({ type: 'group_report', group_id: 'g1', text: JSON.stringify({
          topic: '<plan>', participants: ['Ann', 'Bo<b>'], key_points: ['**one**', 'two'], research_used: true }) });
        const out = {
          bubbles: Array.from(box.querySelectorAll('.msg')).map((e) => e.className),
          head: box.querySelector('.group-head b').textContent,
          body: box.querySelector('.msg.group .msg-content').innerHTML,
          report: box.querySelector('.report-card').textContent,
          points: box.querySelector('.report-card ol').innerHTML,
        };
        z.chatState.activeContact = { type: 'contact', id: 'g1', name: 'Same id', avatar: '' };
        box.innerHTML = '';
        z.dispatch({ type: 'chat_response', text: 'group frame to a contact', group_id: 'g1' });
        out.contactSees = box.querySelectorAll('.msg').length;
        z.chatState.activeContact = null;
        return out;
      });
      assert.deepEqual(r.bubbles, ['msg assistant group', 'msg assistant report-card']);
      assert.equal(r.head, '<Ann>');
      assert.equal(r.body, '<strong>yes</strong>');
      assert.ok(r.report.includes('<plan>') && r.report.includes('Ann、Bo<b>') && r.report.includes('Web search was used'),
        r.report);
      assert.equal(r.points, '<li><strong>one</strong></li><li>two</li>');
      assert.equal(r.contactSees, 0);
    });

    test('a resumed finished answer is appended only when the drawn history lacks it', async () => {
      const cases = [
        // last assistant text already drawn (null: none), resumed text, appended?
        [null, 'short', true],
        ['anything else', 'short answer', false],
        ['The weather today is sunny and warm.', 'The weather today is sunny and warm.', false],
        ['Something else entirely', 'The weather today is sunny and warm.', true],
        ['Something else entirely', '', false],
      ];
      const got = await page.evaluate((list) => list.map(([last, text]) => {
        const z = window.zuvo;
        const box = document.getElementById('chat-messages');
        box.innerHTML = '';
        if (last !== null) z.dispatch({ type: 'chat_response', text: last + ' ' + Math.random() });
        if (last !== null) box.querySelector('.msg-content').textContent = last;
        const before = box.querySelectorAll('.msg.assistant').length;
        z.dispatch({ type: 'stream_resume', data: { think_steps: [], stream_text: text, streaming: false } });
        return box.querySelectorAll('.msg.assistant').length > before;
      }), cases);
      assert.deepEqual(got, cases.map((c) => c[2]));
    });

    test('instant-page and notice frames show notices; unsafe page addresses get no link', async () => {
      const r = await page.evaluate(() => {
        const z = window.zuvo;
        const box = document.getElementById('chat-messages');
        box.innerHTML = '';
        z.dispatch({ type: 'ephemeral_created', data: { id: 'p1', title: '<Pick> a day', url: 'javascript:alert(1)' } });
        z.dispatch({ type: 'ephemeral_created', data: { id: 'p2', title: 'Vote', url: 'http://127.0.0.1:9/p2/' } });
        z.dispatch({ type: 'ephemeral_callback', data: { id: 'p2', title: 'Vote', callback_data: { choice: 'B', note: 'ok' } } });
        z.dispatch({ type: 'scheduled_result', text: 'r'.repeat(250) });
        z.dispatch({ type: 'heartbeat_alert', text: '<disk> almost full' });
        z.dispatch({ type: 'scheduled_result', text: '' });
        const toasts = Array.from(document.querySelectorAll('.side-toast'));
        const out = {
          toasts: toasts.length,
          firstTitle: toasts[0].querySelector('.side-toast-title').textContent,
          firstLinks: toasts[0].querySelectorAll('a').length,
          secondLink: toasts[1].querySelector('a').getAttribute('href'),
          scheduled: toasts[2].querySelector('.side-toast-text').textContent.length,
          heartbeat: toasts[3].querySelector('.side-toast-text').textContent,
          bubbles: Array.from(box.querySelectorAll('.msg .msg-content')).map((e) => e.textContent),
        };
        z.dispatch({ type: 'ephemeral_closed', data: { id: 'p2' } });
        out.leaving = toasts[1].classList.contains('leaving');
        toasts.forEach((t) => t.remove());
        return out;
      });
      assert.deepEqual(r, {
        toasts: 4,
        firstTitle: '<Pick> a day',
        firstLinks: 0,
        secondLink: 'http://127.0.0.1:9/p2/',
        scheduled: 200,
        heartbeat: '<disk> almost full',
        bubbles: [
          '⚡ Instant Page Created: [<Pick> a day](javascript:alert(1))Open the link above to interact.',
          '⚡ Instant Page Created: [Vote](http://127.0.0.1:9/p2/)Open the link above to interact.',
          '📋 Response from Instant Page "Vote":choice: B, note: ok',
        ],
        leaving: true,
      });
    });

    test('attachments become lines of the sent text, in the order they were attached', async () => {
      await page.evaluate(() => {
        window.__frames = [];
        const ws = window.zuvo.chatState.ws;
        const send = ws.send.bind(ws);
        ws.send = (data) => { window.__frames.push(JSON.parse(data)); send(data); };
        window.zuvo.chatState.attachments = [
          { url: '/api/uploads/a.png', name: 'a.png', size: 10, type: 'image/png' },
          { url: '/api/uploads/b.jpg', name: 'b.jpg', size: 20, type: 'image/jpeg' },
          { url: '/api/uploads/c.pdf', name: 'c.pdf', size: 30, type: 'application/pdf' },
        ];
      });
      await send(page, 'look');
      const frame = await page.evaluate(() => window.__frames.find((f) => f.type === 'chat'));
      assert.equal(frame.text, 'look\n[image:/api/uploads/a.png]\n[image:/api/uploads/b.jpg]\n[file:/api/uploads/c.pdf|c.pdf]');
      assert.deepEqual(frame.attachments.map((a) => a.name), ['a.png', 'b.jpg', 'c.pdf']);
      assert.equal(frame.contact_id, undefined);
      await waitAnswer(page, 'done.');
      assert.equal(await page.evaluate(() => window.zuvo.chatState.attachments.length), 0);
    });

    test('a quoted reply sends the quote and shows it on the bubble', async () => {
      await page.evaluate(() => {
        const last = Array.from(document.querySelectorAll('#chat-messages .msg.assistant')).pop();
        last.querySelector('[data-act="reply"]').click();
      });
      assert.ok(await page.isVisible('#quote-bar'));
      assert.equal(await page.textContent('#quote-bar-label'), 'Zuvo: ');
      await send(page, 'about that');
      const frame = await page.evaluate(() => window.__frames.filter((f) => f.type === 'chat').pop());
      assert.equal(frame.quote_role, 'assistant');
      assert.ok(frame.quote_text.startsWith('Echo: **look'), frame.quote_text);
      assert.ok(!(await page.isVisible('#quote-bar')));
      await waitAnswer(page, 'about that');
      const quote = await page.evaluate(() =>
        Array.from(document.querySelectorAll('#chat-messages .msg.user .msg-quote')).pop().textContent);
      assert.ok(quote.startsWith('Zuvo: Echo: **look [image:'), quote);
    });
  });

  shellTest('contacts and a group made in the page hold a discussion that stays in the history', async () => {
    const context = await browser.newContext();
    const page = await openPage(context);
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    await openChat(page);
    await page.waitForSelector('#contact-items .contact-item');
    for (const name of ['Alice', 'Bob']) {
      await page.click('#btn-new-contact');
      await page.fill('#ce-name', name);
      await page.fill('#ce-avatar', name === 'Alice' ? '🦊' : '🐻');
      await page.fill('#ce-description', name + ' helps');
      await page.click('#ce-save');
      await page.waitForFunction((n) => Array.from(document.querySelectorAll('#contact-items .contact-name'))
        .some((e) => e.textContent.includes(n)), name, { timeout: 60000 }).catch(async (e) => {
        const shown = await page.$$eval('#contact-items .contact-name', (els) => els.map((x) => x.textContent));
        throw new Error(`${name} not listed (${e.message}); list: ${JSON.stringify(shown)}; dialogs: ${JSON.stringify(dialogs)}`);
      });
    }
    await page.click('#btn-new-group');
    await page.fill('#ge-name', 'Launch team');
    await page.locator('.modal label', { hasText: 'Alice' }).locator('input').check();
    await page.locator('.modal label', { hasText: 'Bob' }).locator('input').check();
    await page.click('#ge-save');
    const groupRow = page.locator('#contact-items .contact-item', { hasText: 'Launch team' });
    await groupRow.waitFor();
    await groupRow.click();
    await page.waitForFunction(() => document.getElementById('chat-header-name').textContent === 'Launch team');
    assert.match(await page.textContent('#chat-header-count'), /^\(2 .+\)$/);

    // The search box filters the list.
    await page.fill('#contact-search', 'ali');
    assert.deepEqual(await page.$$eval('#contact-items .contact-name', (els) => els.map((e) => e.textContent.trim())),
      ['Alice']);
    await page.fill('#contact-search', '');

    // An "@" at the start opens the member list; choosing an entry completes it.
    await page.fill('#chat-input', '');
    await page.type('#chat-input', '@Bo');
    await page.waitForSelector('#mention-list:not(.hidden)');
    await page.dispatchEvent('#mention-list .mention-item[data-name="Bob"]', 'mousedown');
    assert.equal(await page.inputValue('#chat-input'), '@Bob ');
    // "Everyone" inserts a form the server recognises, in any language of the page.
    for (const [lang, typed, form] of [['en', '@Ever', '@all '], ['de', '@Al', '@all '], ['zh', '@全', '@全体成员 ']]) {
      await page.selectOption('#lang-select', lang);
      await page.fill('#chat-input', '');
      await page.type('#chat-input', typed);
      await page.waitForSelector('#mention-list:not(.hidden)');
      await page.dispatchEvent('#mention-list .mention-item:first-child', 'mousedown');
      assert.equal(await page.inputValue('#chat-input'), form, lang);
    }
    await page.selectOption('#lang-select', 'en');
    await page.fill('#chat-input', '');

    await send(page, 'plan the launch');
    await page.waitForFunction(() => document.querySelectorAll('#chat-messages .msg.group').length === 2 &&
      document.querySelector('#chat-messages .report-card'), null, { timeout: 30000 });
    // Members speak in the group's order (the editor lists the newest contact first).
    const answers = await page.$$eval('#chat-messages .msg.group', (els) => els.map((e) => e.textContent));
    assert.ok(answers[0].includes('🐻Bob') && answers[0].includes('Answer from Bob: ship on Monday.'), answers[0]);
    assert.ok(answers[1].includes('🦊Alice') && answers[1].includes('Answer from Alice'), answers[1]);
    const report = await page.textContent('#chat-messages .report-card');
    assert.ok(report.includes('plan the launch') && report.includes('Alice 🦊'), report);

    await page.reload();
    await waitConnected(page);
    await page.waitForSelector('#page-chat.active');
    await page.waitForFunction(() => {
      const text = document.getElementById('chat-messages').textContent;
      return text.includes('plan the launch') && text.includes('[Alice]: Answer from Alice') &&
        text.includes('[Bob]: Answer from Bob');
    }, null, { timeout: 15000 });
    assert.equal(await page.textContent('#chat-header-name'), 'Launch team');
    await context.close();
  });

  shellTest('a contact list answered late does not hide a contact made after it', async () => {
    const context = await browser.newContext();
    const page = await openPage(context);
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    await openChat(page);
    await page.waitForSelector('#contact-items .contact-item');
    // The list load after the first save is answered only once the second save's load has drawn.
    let release;
    const released = new Promise((r) => { release = r; });
    let holdNext = true;
    await page.route('**/api/contacts', async (route) => {
      if (route.request().method() !== 'GET' || !holdNext) return route.continue();
      holdNext = false;
      const answer = await route.fetch();
      await released;
      await route.fulfill({ response: answer });
    });
    const listed = () => page.$$eval('#contact-items .contact-name', (els) => els.map((e) => e.textContent.trim()));
    // A field the owner went to at once keeps the focus (the description is only the first choice).
    await page.click('#btn-new-contact');
    await page.focus('#ce-name');
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ce-name');
    await page.click('.modal [data-modal-close]');
    for (const name of ['Early', 'Later']) {
      await page.click('#btn-new-contact');
      await page.fill('#ce-name', name);
      await page.click('#ce-save');
      // A save writes the contacts file through to the disk, which a busy machine can hold up for a while.
      await page.waitForSelector('#ce-name', { state: 'detached', timeout: 60000 }).catch((e) => {
        throw new Error(`${name}: the editor stayed open (${e.message}); dialogs: ${JSON.stringify(dialogs)}`);
      });
    }
    await page.waitForFunction(() => document.getElementById('contact-items').textContent.includes('Later'), null,
      { timeout: 60000 });
    const groupsAfter = page.waitForResponse((r) => r.url().includes('/api/groups'));
    release();
    await groupsAfter;
    // The late answer must not take the newer contact away.
    const gone = await page.waitForFunction(() => !document.getElementById('contact-items').textContent.includes('Later'),
      null, { timeout: 1500 }).then(() => true, () => false);
    assert.equal(gone, false, JSON.stringify(await listed()));
    assert.ok((await listed()).includes('Early'));
    await context.close();
  });

  shellTest('stored settings decide the page, theme and sidebar at start', async () => {
    const cases = [
      // stored values, expected section, expected active nav, theme attribute, collapsed
      [{ zuvo_active_page: 'portal' }, 'page-dashboard', 'dashboard', null, false],
      [{ zuvo_active_page: 'system', zuvo_theme: 'cyber' }, 'page-dashboard', 'dashboard', 'cyber', false],
      [{ zuvo_active_page: 'profile', zuvo_sidebar_collapsed: '1' }, 'page-profile', null, null, true],
      [{ zuvo_active_page: 'nowhere', zuvo_theme: 'exec' }, 'page-dashboard', 'dashboard', 'exec', false],
      [{ zuvo_active_page: 'chat', zuvo_active_contact: '{broken' }, 'page-chat', 'chat', null, false],
    ];
    for (const [stored, section, nav, theme, collapsed] of cases) {
      const context = await browser.newContext();
      await context.addInitScript((values) => {
        if (sessionStorage.getItem('seeded')) return;
        sessionStorage.setItem('seeded', '1');
        for (const [k, v] of Object.entries(values)) localStorage.setItem(k, v);
      }, stored);
      const page = await openPage(context);
      const got = await page.evaluate(() => ({
        section: document.querySelector('.page.active').id,
        nav: (document.querySelector('.nav-item.active') || { dataset: {} }).dataset.page || null,
        theme: document.documentElement.getAttribute('data-theme'),
        collapsed: document.getElementById('sidebar').classList.contains('collapsed'),
        icon: document.getElementById('collapse-icon').textContent,
      }));
      assert.deepEqual(got, { section, nav, theme, collapsed, icon: collapsed ? '▶' : '◀' }, JSON.stringify(stored));
      await context.close();
    }
  });

  shellTest('reconnection waits 1, 2, 4, 8, 16 s and then 30 s between attempts', async () => {
    const context = await browser.newContext();
    // A socket that can never connect: every attempt closes at once.
    await context.addInitScript(() => {
      window.__attempts = [];
      window.__closes = [];
      window.WebSocket = class {
        constructor() {
          window.__attempts.push(Date.now());
          this.readyState = 3;
          setTimeout(() => {
            window.__closes.push(Date.now());
            if (this.onclose) this.onclose({});
          }, 0);
        }
        send() {}
        close() {}
      };
      window.WebSocket.OPEN = 1;
    });
    const page = await context.newPage();
    await page.clock.install();
    await page.goto(base);
    await page.clock.runFor(200000);
    // Each wait runs from a close to the next attempt: a loaded machine may deliver the close late.
    const { attempts, closes } = await page.evaluate(() => ({ attempts: window.__attempts, closes: window.__closes }));
    const waits = attempts.slice(1, 9).map((t, i) => Math.round((t - closes[i]) / 1000));
    assert.deepEqual(waits, [1, 2, 4, 8, 16, 30, 30, 30]);
    assert.equal(await page.textContent('#conn-label'), 'Disconnected');
    await context.close();
  });

  shellTest('language and theme choices persist across a reload', async () => {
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

shellSuite('interface texts', () => {
  // Loads i18n.js as the page does, with a stored language.
  function loadTexts(stored) {
    const saved = {};
    const window = {
      localStorage: {
        getItem: (k) => (k === 'zuvo_lang' ? stored : null),
        setItem: (k, v) => { saved[k] = v; },
      },
    };
    const document = { querySelectorAll: () => [], getElementById: () => null, dispatchEvent: () => {},
      documentElement: { setAttribute() {} } };
    vm.runInNewContext(readFileSync(join(webDir, 'js', 'i18n.js'), 'utf8'),
      { window, document, CustomEvent: class {} });
    return { i18n: window.i18n, saved };
  }

  test('every dictionary has exactly the English keys, each with a text', () => {
    const { i18n } = loadTexts(null);
    const codes = ['en', 'zh', 'ja', 'de', 'fr', 'es', 'ko', 'pt', 'ru', 'ar', 'it', 'th'];
    assert.deepEqual(Object.keys(i18n.languages), codes);
    assert.deepEqual(Object.keys(i18n.dictionaries).sort(), [...codes].sort());
    const english = Object.keys(i18n.dictionaries.en).sort();
    assert.equal(english.length, 303);
    for (const code of codes) {
      const dict = i18n.dictionaries[code];
      assert.deepEqual(Object.keys(dict).sort(), english, code + ' has English\'s keys');
      for (const key of english) {
        assert.ok(typeof dict[key] === 'string' && dict[key].trim() !== '', code + ' ' + key + ' has a text');
        // A text filled with a value keeps its one place for it.
        assert.equal(dict[key].includes('%s'), i18n.dictionaries.en[key].includes('%s'), code + ' ' + key + ' %s');
      }
      for (const key of ['tasks.no_data', 'growth.no_data', 'projects.no_data', 'cap.all_ready']) {
        assert.ok(dict[key].includes('Zuvo'), code + ' ' + key + ' names Zuvo');
      }
    }
  });

  test('lookups fall back to English, then to the key', () => {
    const cases = [
      // stored language, key, text
      [null, 'nav.chat', 'AI Chat'],
      ['zh', 'nav.chat', '智能对话'],
      ['de', 'channels.title', 'Kanäle'],
      ['de', 'backup_title', 'Sicherung & Wiederherstellung'],
      ['xx', 'nav.chat', 'AI Chat'],
      ['fr', 'no.such.key', 'no.such.key'],
      ['en', 'chat.confirm_remove', 'Remove "%s" from the group?'],
    ];
    for (const [stored, key, text] of cases) {
      const { i18n } = loadTexts(stored);
      assert.equal(i18n.t(key), text, stored + ' ' + key);
    }
    const { i18n, saved } = loadTexts('xx');
    assert.equal(i18n.lang, 'xx');
    i18n.setLang('nope');
    assert.equal(i18n.lang, 'xx');
    assert.deepEqual(saved, {});
    i18n.setLang('ja');
    assert.equal(i18n.lang, 'ja');
    assert.equal(saved.zuvo_lang, 'ja');
    assert.equal(i18n.t('common.connected'), '接続済み');
  });
});

only('limits', describe)('the chat page at the live channel\'s limits', () => liveLimitTests({
  get browser() { return browser; },
  get base() { return base; },
  get dataDir() { return dataDir; },
}));

only('owner', describe)('the console page as the owner meets it', () => ownerPageTests({
  get browser() { return browser; },
  get base() { return base; },
  get dataDir() { return dataDir; },
  get host() { return host; },
  outDir,
}));

shellSuite('other pages', () => otherPageTests({
  get browser() { return browser; },
  get base() { return base; },
  get dataDir() { return dataDir; },
}));

only('previews', describe)('previews of the model\'s projects', () => previewTests({
  get browser() { return browser; },
  get base() { return base; },
}));

if (PART === 'instant') {
  describe('instant pages', () => instantPageTests({
    get browser() { return browser; },
    get base() { return base; },
    get dataDir() { return dataDir; },
  }));
}

for (const name of ['pages', 'tasks', 'onboarding', 'pages2', 'fetches', 'user']) {
  only(name, describe)(name, () => pageTests({
    get browser() { return browser; },
    get base() { return base; },
    get host() { return host; },
    outDir,
  }, name));
}
