// Instant pages in real Chromium, made by the e2e host's real sandbox manager beside a console that
// listens off loopback and so needs its access token: a page of another origin reads nothing of an
// instant page while the owner's own tab shows it, keeps its storage and sends its answer; a page
// the model wrote that tosses a cookie of the console's name, and a shadowing cookie from anywhere
// else, lock the owner out of nothing. Registered by run.mjs for the part "instant", which seeds
// the pages (seedInstantPages) and starts the host with instantHostArgs.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { OtherSite } from './other_site.mjs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

const MARKER = 'private marker';
const TOKEN_COOKIE = 'zuvo_console_token';

// The pages the model would make, by title: the owner's own data laid out for a choice, and a
// page whose script shadows the console's cookie and calls the console.
const PAGES = {
  private: `<h2>Your bank summary</h2><p id="summary">Balance 1234.56 · ${MARKER}</p>
<button id="pick" onclick="zuvoSelect('choice', 'pizza')">Pizza</button>
<script>
localStorage.setItem('seen', 'yes');
document.body.dataset.storage = localStorage.getItem('seen');
</script>`,
  toss: `<p id="tossed">not run</p>
<script>
let tossed;
try {
  document.cookie = '${TOKEN_COOKIE}=0000; path=/api; max-age=34560000';
  tossed = 'set: ' + document.cookie;
} catch (e) {
  tossed = 'refused: ' + e.name;
}
document.getElementById('tossed').textContent = tossed;
</script>`,
};

export function instantHostArgs(dataDir) {
  return ['--listen', '0.0.0.0', '--instant-pages', join(dataDir, 'instant')];
}

export function seedInstantPages(dataDir) {
  const dir = join(dataDir, 'instant');
  mkdirSync(dir, { recursive: true });
  for (const [title, body] of Object.entries(PAGES)) writeFileSync(join(dir, title + '.html'), body);
}

// A page of another origin that tries every way a script has to read a page of another host:
// fetch() with and without CORS, from a sandboxed frame of its own ("Origin: null", as the page's
// own sandbox sends), and a frame of the page.
function readingSite(target) {
  return new OtherSite((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    const sandboxed = `<script>fetch(${JSON.stringify(target)}).then((r) => r.text()).then(
(t) => parent.postMessage('read ' + t, '*'), () => parent.postMessage('refused', '*'));</script>`;
    res.end(`<!DOCTYPE html><body>
<iframe id="framed" src="${target}"></iframe>
<iframe sandbox="allow-scripts" srcdoc="${sandboxed.replace(/"/g, '&quot;')}"></iframe>
<script>
const target = ${JSON.stringify(target)};
const fromFrame = new Promise((resolve) => addEventListener('message', (e) => resolve(e.data)));
const framed = new Promise((resolve) => document.getElementById('framed').addEventListener('load', (e) => {
try { resolve('read ' + e.target.contentDocument.body.innerHTML); } catch (err) { resolve('refused'); }
}));
window.results = Promise.all([
fetch(target).then((r) => r.text()).then((t) => 'read ' + t, () => 'refused'),
fetch(target, { mode: 'no-cors' }).then((r) => r.text()).then((t) => 'opaque ' + t, () => 'refused'),
fromFrame,
framed,
]).then(([cors, noCors, sandboxed, frame]) => ({ cors, noCors, sandboxed, frame }));
</script></body>`);
  });
}

export function instantPageTests(env) {
  let context;
  let console_;

  // The console's panels read the API; a refused cookie would answer 401 behind a "Connected" dot.
  async function consoleWorks() {
    await console_.reload();
    await console_.waitForFunction(() => document.getElementById('conn-dot').classList.contains('online'));
    return console_.evaluate(async () => {
      const statuses = [];
      for (const path of ['/api/ephemeral/pages', '/api/sandbox/projects', '/api/chat/history']) {
        statuses.push((await fetch(path)).status);
      }
      return statuses;
    });
  }
  const pages = () => console_.evaluate(() => fetch('/api/ephemeral/pages').then((r) => r.json()));
  async function pageOf(title) {
    const page = (await pages()).find((p) => p.title === title);
    assert.ok(page && page.url, JSON.stringify(page));
    return page;
  }
  async function openTab(url) {
    const tab = await context.newPage();
    tab.setDefaultTimeout(15000);
    await tab.goto(url);
    return tab;
  }

  before(async () => {
    context = await env.browser.newContext({ viewport: { width: 1280, height: 860 } });
    console_ = await context.newPage();
    console_.setDefaultTimeout(15000);
    // The owner's link: the console trades the token for its cookie.
    const token = readFileSync(join(env.dataDir, 'webui_token'), 'utf8').trim();
    await console_.goto(env.base + '?token=' + token);
    await console_.waitForFunction(() => document.getElementById('conn-dot').classList.contains('online'));
  });
  after(async () => {
    if (context) await context.close();
  });

  describe('instant pages', () => {
    test('another site reads nothing of an instant page; the owner\'s tab shows it, keeps its storage and answers', async () => {
      const page = await pageOf('private');
      const other = readingSite(page.url + '/');
      await other.start();
      try {
        const tab = await openTab(other.origin + '/');
        const results = await tab.evaluate(() => window.results);
        assert.deepEqual(results, { cors: 'refused', noCors: 'opaque ', sandboxed: 'refused', frame: 'refused' });
        assert.ok(!JSON.stringify(results).includes(MARKER));
        await tab.close();
      } finally {
        await other.stop();
      }

      const own = await openTab(page.url);
      assert.match(await own.textContent('#summary'), new RegExp(MARKER));
      assert.equal(await own.evaluate(() => self.origin), 'null'); // the previews' sandbox
      await own.waitForFunction(() => document.body.dataset.storage);
      assert.equal(await own.evaluate(() => document.body.dataset.storage), 'yes');
      await own.click('#pick');
      await own.waitForSelector('#success-screen:not(.hidden)');
      await console_.waitForFunction(async (id) => {
        const list = await fetch('/api/ephemeral/pages').then((r) => r.json());
        const p = list.find((x) => x.id === id);
        return p && p.callback_data && p.callback_data.choice === 'pizza';
      }, page.id);
      await own.close();
    });

    test('a page that tosses a cookie of the console\'s name, and a shadowing cookie from anywhere, lock the owner out of nothing', async () => {
      assert.deepEqual(await consoleWorks(), [200, 200, 200]);
      const page = await pageOf('toss');
      const tab = await openTab(page.url);
      await tab.waitForFunction(() => document.getElementById('tossed').textContent !== 'not run');
      // The page runs in the sandbox: it has no cookies of the host to set or read.
      assert.match(await tab.textContent('#tossed'), /^refused: SecurityError$/);
      // Nor does it reach the console's API with the owner's cookie.
      const origin = new URL(env.base).origin;
      const api = await tab.evaluate((o) => fetch(o + '/api/sandbox/projects', { credentials: 'include' })
        .then((r) => r.text()).then(() => 'read', () => 'refused'), origin);
      assert.equal(api, 'refused');
      await tab.close();
      assert.deepEqual(await consoleWorks(), [200, 200, 200]);

      // A cookie of the name set elsewhere on this host (another port's page that is not
      // sandboxed), with longer paths than the owner's, so the browser sends it first.
      await context.addCookies([
        { name: TOKEN_COOKIE, value: '0000', domain: 'localhost', path: '/api' },
        { name: TOKEN_COOKIE, value: '0000', domain: 'localhost', path: '/ws' },
      ]);
      const sent = (await context.cookies(origin + '/api/x')).filter((c) => c.name === TOKEN_COOKIE);
      assert.equal(sent.length, 2, JSON.stringify(sent));
      assert.deepEqual(await consoleWorks(), [200, 200, 200]);
    });
  });
}
