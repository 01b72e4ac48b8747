// Instant pages in real Chromium, made by the e2e host's real sandbox manager beside a console that
// listens off loopback and so needs its access token: a page of another origin reads nothing of an
// instant page while the owner's own tab shows it, keeps its storage and sends its answer; no page
// on another port of the same host name frames it; a page that extends Storage.prototype works
// with the page's storage; a page the model wrote that tosses a cookie of the console's name, and
// a shadowing cookie from anywhere else, lock the owner out of nothing. Registered by run.mjs for the part "instant", which seeds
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
  // A page with the common storage helpers on Storage.prototype and a hook on setItem.
  helpers: `<p id="helpers">not run</p>
<script>
const hooked = [];
Storage.prototype.setObject = function (key, value) { this.setItem(key, JSON.stringify(value)); };
Storage.prototype.getObject = function (key) { const v = this.getItem(key); return v === null ? null : JSON.parse(v); };
const setItem = Storage.prototype.setItem;
Storage.prototype.setItem = function (key, value) { hooked.push(key); return setItem.apply(this, arguments); };
let shown;
try {
  localStorage.setObject('prefs', { theme: 'dark' });
  sessionStorage.setItem('visits', '1');
  shown = {
    prefs: localStorage.getObject('prefs'),
    storage: localStorage instanceof Storage && sessionStorage instanceof Storage,
    type: Object.prototype.toString.call(localStorage),
    hooked,
    keys: Object.keys(localStorage),
    length: localStorage.length,
    property: localStorage.prefs,
    separate: sessionStorage.getItem('prefs'),
  };
} catch (e) {
  shown = 'failed: ' + e;
}
document.getElementById('helpers').textContent = JSON.stringify(shown);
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

// A page on another port of the same host name that lays the page in a frame under its own
// bait, as a page that wants the owner's click would.
function framingSite(target, hostName) {
  return new OtherSite((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!DOCTYPE html><body><button>Win a prize</button>
<iframe id="framed" src="${target}" style="opacity: 0.01"></iframe>
<script>
window.framed = new Promise((resolve) => document.getElementById('framed').addEventListener('load', () => resolve()));
</script></body>`);
  }, hostName);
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

    test('no page on another port of localhost or 127.0.0.1 frames an instant page', async () => {
      const page = await pageOf('private');
      for (const hostName of ['localhost', '127.0.0.1']) {
        const target = page.url.replace('//localhost:', '//' + hostName + ':') + '/';
        const other = framingSite(target, hostName);
        await other.start();
        try {
          const tab = await openTab(other.origin + '/');
          await tab.evaluate(() => window.framed);
          const frame = tab.frames().find((f) => f !== tab.mainFrame());
          assert.ok(frame, 'the frame was made');
          const framed = await frame.content();
          assert.ok(!framed.includes(MARKER) && !framed.includes('id="pick"'), hostName + ': ' + framed);
          await tab.close();
        } finally {
          await other.stop();
        }
      }
    });

    test('a page that extends Storage.prototype and hooks setItem works with the page\'s storage', async () => {
      const tab = await openTab((await pageOf('helpers')).url);
      await tab.waitForFunction(() => document.getElementById('helpers').textContent !== 'not run');
      assert.deepEqual(JSON.parse(await tab.textContent('#helpers')), {
        prefs: { theme: 'dark' },
        storage: true,
        type: '[object Storage]',
        hooked: ['prefs', 'visits'],
        keys: ['prefs'],
        length: 1,
        property: '{"theme":"dark"}',
        separate: null,
      });
      await tab.close();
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
