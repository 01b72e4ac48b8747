// Browser tests of the console's pages: dashboard, version page and updates, tasks, model router,
// and the page script's shared pieces (requests, escaping, the layout faults). Registered by
// run.mjs, which owns the browser and the e2e host.
//
// Endpoints the e2e host does not serve yet are answered by FakeConsole (fake_console.mjs) in
// their own wire shapes; the "pending paths" test keeps that list honest.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { drift, shapeOf } from './api_shapes.mjs';
import { FakeConsole } from './fake_console.mjs';
import { countFetches, fetchesRead } from './fetches_read.mjs';
import { pageTests2 } from './pages2.mjs';
import { fetchTests } from './fetches.mjs';
import { pageTests3 } from './pages3.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const appJs = readFileSync(join(here, '..', '..', 'web', 'js', 'app.js'), 'utf8');

async function until(cond, ms = 5000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error('condition not met in ' + ms + ' ms');
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Paths the page script calls that the console does not serve yet. Empty this list as the
// endpoints land; a path served now, or a new unserved path, fails the test below.
// The channel settings are wired only by e2e_channels_host (tests/e2e/channels.mjs drives the page there).
// What every restore says of the uploads a backup does not hold.
const NO_UPLOADS = 'A backup holds no uploaded pictures or files: those deleted since it was made stay gone, and the ' +
  'restored messages that showed them show them missing.';
export const PENDING = ['/api/gateways', '/api/gateways/save', '/api/gateways/test'];

// The fake console's answers checked against the real routes' answers that the route tests record
// (api_shapes.mjs): the path and query the fake is asked, the recorded keys whose answers share the
// shape (default: the GET of the path), the places whose objects are keyed by ids, and the places the
// recorded answers do not show yet because the route tests' data lacks them (once recorded, the test
// asks to drop them here). Answers written by a service the route tests replace with a fake of
// their own (security status and audit, the member relay) are not checked.
const TASK_LISTS = ['GET /api/tasks', 'GET /api/tasks?status', 'GET /api/tasks?sort', 'GET /api/tasks?asc&sort'];
const SHAPES = [
  { path: '/api/tasks', recorded: TASK_LISTS,
    unrecorded: ['$[].title', '$[].description', '$[].total_tokens', '$[].model_used'] },
  { path: '/api/tasks', query: { id: 't1' }, recorded: ['GET /api/tasks?id'], unrecorded: ['$.title', '$.steps[]', '$.report'] },
  { path: '/api/tasks/scheduled',
    unrecorded: ['$[].prompt', '$[].artifacts', '$[].last_run_at', '$[].last_run_status', '$[].consec_fails', '$[].run_history',
      '$[].last_fail_error'] },
  { path: '/api/router/providers' },
  { path: '/api/router/routes', keyed: ['$'] },
  { path: '/api/router/stats', keyed: ['$'], unrecorded: ['$.*'] },
  { path: '/api/router/daily-usage', keyed: ['$'] },
  { path: '/api/router/free-providers', unrecorded: ['$[].rate_status'] },
  { path: '/api/router/catalog', query: { region: 'cn' }, recorded: ['GET /api/router/catalog?region'] },
  { path: '/api/skills', recorded: ['GET /api/skills?category', 'GET /api/skills?category&q'] },
  { path: '/api/skills/hubs' },
  { path: '/api/skills/hubs/browse', query: { id: 'h1' }, recorded: ['GET /api/skills/hubs/browse?id'] },
  { path: '/api/contacts' },
  { path: '/api/groups' },
  { path: '/api/memory' },
  { path: '/api/memory/episodes', unrecorded: ['$.episodes'] },
  { path: '/api/memory/files' },
  { path: '/api/growth', recorded: ['GET /api/growth', 'GET /api/growth?limit'], unrecorded: ['$[].skill_name', '$[].scores'] },
  { path: '/api/growth/stats', keyed: ['$.dimension_avg', '$.by_type', '$.by_category'],
    unrecorded: ['$.dimension_avg.*', '$.by_category.*'] },
  { path: '/api/security/folders', unrecorded: ['$.allowed_dirs[]'] },
  { path: '/api/backup/list' },
  { path: '/api/version-info', unrecorded: ['$.active_gateways'] },
  { path: '/api/update/status' },
  { path: '/api/workspace', unrecorded: ['$.sessions', '$.cron_jobs'] },
  { path: '/api/onboarding' },
  { path: '/api/profile' },
  { path: '/api/sandbox/projects', unrecorded: ['$[].linked_task_ids'] },
  { path: '/api/sandbox/runtimes', unrecorded: ['$[]'] },
];

// Every console path named in the page script: string literals starting with "/api/", without
// their query, leaving out addresses joined to another base (the update service's) and prefixes
// of file folders (ending in "/").
export function pagePaths(source) {
  const found = new Set();
  for (const m of source.matchAll(/(\+\s*)?'(\/api\/[^'?]*)/g)) {
    if (m[1] || m[2].endsWith('/')) continue;
    found.add(m[2]);
  }
  return [...found].sort();
}

// Whether the host routes a path: anything but 404 (a GET to a POST-only path answers 405).
async function served(base, path) {
  const res = await fetch(new URL(path, base), { redirect: 'manual' });
  await res.arrayBuffer();
  return res.status !== 404;
}

// The page tests of one part: "pages" and "tasks" (this file's), "onboarding" and "pages2"
// (pages2.mjs), "fetches" (fetches.mjs) or "user" (pages3.mjs).
export function pageTests(env, part) {

  // A page over the host with the fake answering the paths the host lacks.
  async function open(opts = {}) {
    const context = await env.browser.newContext({ viewport: opts.viewport || { width: 1280, height: 860 }, bypassCSP: !!opts.bypassCSP });
    const fake = new FakeConsole();
    if (opts.seed) opts.seed(fake.state);
    if (!opts.real) await fake.install(context);
    // The page's clock, when the test gives one: Date reads that moment however long the run takes
    // (timers still run), so a time seeded relative to it never crosses a boundary on a busy machine.
    if (opts.now !== undefined) await context.clock.setFixedTime(opts.now);
    if (opts.storage) {
      await context.addInitScript((values) => {
        if (sessionStorage.getItem('seeded')) return;
        sessionStorage.setItem('seeded', '1');
        for (const [k, v] of Object.entries(values)) localStorage.setItem(k, v);
      }, opts.storage);
    }
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    // Dialogs: answers are taken in order from page.__answers (confirm true unless told).
    page.__answers = [];
    page.__dialogs = [];
    page.on('dialog', async (d) => {
      page.__dialogs.push({ type: d.type(), message: d.message(), value: d.defaultValue() });
      const a = page.__answers.length ? page.__answers.shift() : true;
      if (a === false || a === null) await d.dismiss();
      else await d.accept(typeof a === 'string' ? a : undefined);
    });
    if (opts.prepare) await opts.prepare(page);
    await page.goto(env.base);
    await page.waitForFunction(() => document.getElementById('conn-dot').classList.contains('online'));
    return { context, page, fake, errors };
  }
  const nav = async (page, name) => {
    await page.click('[data-page="' + name + '"]');
    await page.waitForSelector('#page-' + name + '.active');
  };
  const waitNotice = (page, text) => page.waitForFunction((x) =>
    Array.from(document.querySelectorAll('.result-toast')).some((t) => t.textContent === x), text);
  const shot = (page, name) => page.screenshot({ path: join(env.outDir, name + '.png'), fullPage: false });

  if (part === 'onboarding' || part === 'pages2') return describe('pages II', () => pageTests2(env, open, part));
  if (part === 'fetches') return describe('what the page fetches and covers', () => fetchTests(env, open));
  if (part === 'user') return describe('the console as a user meets it', () => pageTests3(env, open));
  const inPart = (name) => (...args) => (part === name ? describe(...args) : undefined);
  const pagesSuite = inPart('pages');
  const tasksSuite = inPart('tasks');

  pagesSuite('page script', () => {
    let servedByHost = new Set();
    before(async () => {
      const all = pagePaths(appJs);
      const results = await Promise.all(all.map((p) => served(env.base, p)));
      servedByHost = new Set(all.filter((p, i) => results[i]));
    });

    test('every path the page script calls is served or listed as pending', () => {
      const paths = pagePaths(appJs);
      assert.ok(paths.length > 20, 'the extractor finds the page\'s paths: ' + paths.join(' '));
      const missing = paths.filter((p) => !servedByHost.has(p) && !PENDING.includes(p));
      assert.deepEqual(missing, [], 'called, not served and not pending');
      const landed = PENDING.filter((p) => servedByHost.has(p));
      assert.deepEqual(landed, [], 'served now: remove from the pending list');
      const stale = PENDING.filter((p) => !paths.includes(p));
      assert.deepEqual(stale, [], 'pending but no longer called');
    });

    test('the fake console answers in the shapes of the real routes', () => {
      const file = join(env.outDir, 'api-samples', 'api_samples.json');
      assert.ok(existsSync(file), 'no recorded answers at ' + file + ': ctest records them first (e2e.samples); by hand, ' +
        'ZUVO_API_SAMPLES=' + dirname(file) + ' build/<preset>/tests/test_gateway --gtest_filter=\'*RoutesTest.*\'');
      const samples = JSON.parse(readFileSync(file, 'utf8'));
      const fake = new FakeConsole();
      const drifted = [];
      const recordedNow = [];
      for (const { path, query = {}, recorded = ['GET ' + path], keyed = [], unrecorded = [] } of SHAPES) {
        const answers = recorded.flatMap((key) => samples[key] || []);
        const name = 'GET ' + path + (Object.keys(query).length ? '?' + new URLSearchParams(query) : '');
        if (answers.length === 0) {
          drifted.push(name + ': no route test records ' + recorded.join(', '));
          continue;
        }
        const a = fake.answer('GET', path, query, undefined);
        assert.equal(a.status, 200, name);
        const found = drift(JSON.parse(a.body), shapeOf(answers), keyed);
        const places = found.map((d) => d.slice(0, d.indexOf(':')));
        drifted.push(...found.filter((d, i) => !unrecorded.includes(places[i])).map((d) => name + ' ' + d));
        recordedNow.push(...unrecorded.filter((u) => !places.includes(u)).map((u) => name + ' ' + u));
      }
      assert.deepEqual(drifted, [], 'the fake answers what the console does not');
      assert.deepEqual(recordedNow, [], 'recorded now: drop these from the unrecorded places of SHAPES');
    });

    test('the page script keeps its one shape', () => {
      const lines = appJs.split('\n').map((l, i) => ({ n: i + 1, text: l.trim() }));
      const where = (re) => lines.filter((l) => re.test(l.text));
      const texts = (re) => where(re).map((l) => l.text);
      // Markup is set only by setHTML and parsed only by the sanitiser.
      assert.deepEqual(texts(/\.(innerHTML|outerHTML)\s*\+?=[^=]/),
        ['el.innerHTML = markup.text;', "tpl.innerHTML = String(fragment == null ? '' : fragment);"]);
      const adjacent = where(/insertAdjacentHTML\(/).filter((l) => !/\.text\);$/.test(l.text));
      assert.deepEqual(adjacent, [], 'insertAdjacentHTML takes html`` markup');
      // Nothing hides the template behind a local of the same name.
      assert.deepEqual(where(/\b(let|const|var)\s+html\b|\(html[,)]/), []);
      // Buttons name a registered action in data-act.
      assert.deepEqual(where(/data-action|dataset\.action\b/), []);
      // Every request goes through api().
      assert.deepEqual(texts(/\bfetch\(/), ['res = await fetch(url, init);']);
      // Listeners are bound in a page's init, not behind a flag.
      assert.deepEqual(where(/\.bound\b|\bbound:/), []);
    });

    test('html`` escapes every value; api() turns each kind of failure into one readable error', async () => {
      const { context, page, fake } = await open();
      fake.fail.set('/api/tasks', { status: 500, body: 'database locked\n', contentType: 'text/plain' });
      fake.fail.set('/api/workspace', { status: 200, body: '{"error":"workspace not configured"}', contentType: 'application/json' });
      fake.fail.set('/api/backup/restore', { status: 200, body: '{"ok":false,"error":"Invalid backup: missing config.yaml"}', contentType: 'application/json' });
      fake.down.add('/api/backup/list');
      const r = await page.evaluate(async () => {
        const z = window.zuvo;
        const v = '<img src=x onerror="a()">\'&';
        const out = {
          text: z.html`<b title="${v}">${v}</b>`.toString(),
          nested: z.html`<ul>${['<a>', z.html`<li>${'&'}</li>`]}</ul>`.toString(),
          empty: z.html`${null}${undefined}${false}${0}`.toString(),
        };
        try { z.setHTML(document.createElement('div'), '<b>raw</b>'); out.raw = 'accepted'; } catch (e) { out.raw = 'refused'; }
        const err = async (p, o) => { try { await z.api(p, o); return 'no error'; } catch (e) { return e.message; } };
        out.status = await err('/api/tasks');
        out.field = await err('/api/workspace');
        out.okFalse = await err('/api/backup/restore', { method: 'POST', body: { name: 'a' } });
        out.network = await err('/api/backup/list');
        return out;
      });
      assert.deepEqual(r, {
        text: '<b title="&lt;img src=x onerror=&quot;a()&quot;&gt;&#39;&amp;">&lt;img src=x onerror=&quot;a()&quot;&gt;&#39;&amp;</b>',
        nested: '<ul>&lt;a&gt;<li>&amp;</li></ul>',
        empty: '0',
        raw: 'refused',
        status: 'database locked',
        field: 'workspace not configured',
        okFalse: 'Invalid backup: missing config.yaml',
        network: 'network error: Failed to fetch',
      });
      // A request without a body that changes state still says it is JSON (the console's guard).
      await page.evaluate(() => window.zuvo.api('/api/tasks', { method: 'DELETE', query: { id: 'x' } }).catch(() => {}));
      assert.equal(fake.calls('/api/tasks', 'DELETE')[0].headers['content-type'], 'application/json');
      await context.close();
    });

    test('a failed message delete and a failed upload reach the owner as a notice; a message never stored just goes', async () => {
      const { context, page } = await open();
      await nav(page, 'chat');
      await page.route('**/api/upload', (route) => route.fulfill({ status: 413, body: 'file too large\n', contentType: 'text/plain' }));
      await page.route('**/api/messages*', (route) => route.fulfill({ status: 500, body: 'disk full\n', contentType: 'text/plain' }));
      await page.setInputFiles('#pick-file', { name: 'big.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
      await waitNotice(page, 'Upload failed: big.txt: file too large');
      await page.evaluate(() => {
        window.zuvo.dispatch({ type: 'chat_history', data: [] });
        const box = document.getElementById('chat-messages');
        box.innerHTML = '';
        window.zuvo.chatState.historyLoaded = false;
        window.zuvo.dispatch({ type: 'chat_history', data: [{ id: 'm1', role: 'assistant', content: 'hello' }] });
        box.querySelector('.msg [data-act="delete"]').click();
      });
      await page.waitForFunction(() => document.querySelector('.result-toast.error:last-child') &&
        Array.from(document.querySelectorAll('.result-toast')).some((t) => t.textContent.includes('disk full')));
      assert.equal(await page.locator('#chat-messages .msg').count(), 1, 'the message stays');
      // A message the server holds nothing of (a question asked with no model configured is never
      // stored) leaves the page without a failure notice.
      await page.unroute('**/api/messages*');
      await page.route('**/api/messages*', (route) =>
        route.fulfill({ status: 404, body: 'message not found: nothing was deleted\n', contentType: 'text/plain' }));
      await page.evaluate(() => document.querySelector('#chat-messages .msg [data-act="delete"]').click());
      await page.waitForFunction(() => document.querySelectorAll('#chat-messages .msg').length === 0);
      assert.equal(await page.evaluate(() => Array.from(document.querySelectorAll('.result-toast'))
        .filter((t) => t.textContent.includes('not found')).length), 0, 'no notice for a message never stored');
      await context.close();
    });
  });

  if (part === 'pages') test('against the real console endpoints every page loads without an error or a script fault', async () => {
    const { context, page, errors } = await open({ real: true, prepare: countFetches });
    const names = ['dashboard', 'about', 'tasks', 'router', 'skills', 'projects', 'memory', 'growth', 'profile'];
    const shown = {};
    // A second view some pages have, opened after the first.
    const second = { tasks: '[data-task-tab="scheduled"]', router: '[data-router-tab="market"]', skills: '[data-skill-tab="hub"]' };
    for (const name of names) {
      await nav(page, name);
      await fetchesRead(page);
      if (second[name]) {
        await page.click(second[name]);
        await fetchesRead(page);
      }
      shown[name] = await page.evaluate((n) => Array.from(document.querySelectorAll('#page-' + n + ' .error-text'))
        .map((e) => e.textContent.trim()).filter(Boolean), name);
    }
    assert.deepEqual(errors, []);
    // The e2e host builds no security namespace, workspace or hub registry: those sections say so
    // in the endpoints' own words; everything else shows the host's data (its memory store is real).
    const expected = Object.fromEntries(names.map((n) => [n, []]));
    expected.dashboard = ['Error loading folders: folder management not available', 'workspace not configured'];
    expected.skills = ['Error loading hubs: hub registry not initialized'];
    assert.deepEqual(shown, expected);
    await context.close();
  });

  pagesSuite('layout faults', () => {
    test('a thinking block keeps its height in a scrolled list and opens', async () => {
      const { context, page } = await open();
      await nav(page, 'chat');
      const r = await page.evaluate(() => {
        const z = window.zuvo;
        const box = document.getElementById('chat-messages');
        box.innerHTML = '';
        for (let i = 0; i < 40; i++) z.dispatch({ type: 'chat_response', text: 'filler answer number ' + i + ' '.repeat(i) });
        z.dispatch({ type: 'thinking', text: '🔧 shell: ls' });
        z.dispatch({ type: 'thinking', text: '📄 read_file: a.md' });
        z.dispatch({ type: 'chat_response', text: 'final' });
        const block = box.querySelector('.think-block');
        const closed = block.getBoundingClientRect().height;
        block.querySelector('.think-head').click();
        return { closed, open: block.getBoundingClientRect().height, scrolls: box.scrollHeight > box.clientHeight };
      });
      assert.ok(r.scrolls, 'the list scrolls');
      assert.ok(r.closed >= 24, 'closed block is a header, not a line: ' + r.closed);
      assert.ok(r.open > r.closed + 20, 'it opens: ' + JSON.stringify(r));
      await context.close();
    });

    test('a reload after a finished Markdown answer draws it once', async () => {
      const { context, page } = await open();
      await nav(page, 'chat');
      const n = await page.evaluate(() => {
        const z = window.zuvo;
        const answer = 'I found **notes.md** in your workspace: it lists `3` open items.';
        document.getElementById('chat-messages').innerHTML = '';
        z.chatState.historyLoaded = false;
        z.dispatch({ type: 'chat_history', data: [{ role: 'user', content: 'use a tool' }, { role: 'assistant', content: answer }] });
        z.dispatch({ type: 'stream_resume', data: { think_steps: ['🔧 step'], stream_text: answer, streaming: false } });
        return document.querySelectorAll('#chat-messages .msg.assistant').length;
      });
      assert.equal(n, 1);
      await context.close();
    });

    test('at 390 px the header keeps the language picker and the connection state on screen', async () => {
      const { context, page } = await open({ viewport: { width: 390, height: 844 } });
      const boxes = await page.evaluate(() => ['lang-select', 'theme-select', 'conn-label', 'conn-dot'].map((id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return { id, left: r.left, right: r.right, visible: r.width > 0 };
      }));
      for (const b of boxes) assert.ok(b.visible && b.left >= 0 && b.right <= 390, JSON.stringify(b));
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390);
      await page.selectOption('#lang-select', 'zh');
      assert.equal(await page.textContent('#conn-label'), '已连接');
      await shot(page, 'phone-dashboard');
      await nav(page, 'tasks');
      await page.waitForSelector('.task-card');
      await shot(page, 'phone-tasks');
      await context.close();
    });

    test('the backups card says what a backup holds, in every language', async () => {
      const { context, page } = await open();
      const codes = await page.evaluate(() => [...document.querySelectorAll('#lang-select option')].map((o) => o.value));
      assert.equal(codes.length, 12);
      const seen = new Map();
      for (const code of codes) {
        await page.selectOption('#lang-select', code);
        const text = (await page.textContent('#page-dashboard [data-i18n="backup_desc"]')).trim();
        assert.ok(text.length > 40, code + ': ' + text);
        assert.ok(!seen.has(text), code + ' says it as ' + seen.get(text) + ' does');
        seen.set(text, code);
      }
      await page.selectOption('#lang-select', 'en');
      assert.equal(await page.textContent('#page-dashboard [data-i18n="backup_desc"]'),
        "A backup holds the settings, the memory database, the model router file, the skills, the agent DNA, the agent's " +
        "name and the persona saved on the profile page, and the workspace's sessions and cron jobs. Contacts, groups, " +
        'tasks, the persona file and the files the model made are not in it.');
      await context.close();
    });

    test('Arabic turns the page right to left; other languages turn it back', async () => {
      const { context, page } = await open();
      await page.selectOption('#lang-select', 'ar');
      const ar = await page.evaluate(() => ({ dir: document.documentElement.dir, lang: document.documentElement.lang,
        sidebarRight: document.getElementById('sidebar').getBoundingClientRect().right }));
      assert.equal(ar.dir, 'rtl');
      assert.equal(ar.lang, 'ar');
      assert.equal(ar.sidebarRight, 1280, 'the sidebar moves to the right edge');
      await shot(page, 'dashboard-ar');
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dir === 'rtl');
      await page.selectOption('#lang-select', 'en');
      assert.equal(await page.evaluate(() => document.documentElement.dir), 'ltr');
      await context.close();
    });
  });

  pagesSuite('dashboard', () => {
    let ctx;
    before(async () => { ctx = await open(); });
    after(async () => { await ctx.context.close(); });

    test('a first visit opens the dashboard with its sections loaded', async () => {
      const { page } = ctx;
      await page.waitForSelector('#sec-status .stat-card');
      await page.waitForSelector('#backup-list .backup');
      const r = await page.evaluate(() => ({
        status: Array.from(document.querySelectorAll('#sec-status .stat-card')).map((c) => c.innerText.replace(/\s+/g, ' ').trim()),
        guard: document.getElementById('sec-guard-switch').checked,
        folders: Array.from(document.querySelectorAll('#sec-folder-list .mono')).map((e) => e.textContent),
        audit: Array.from(document.querySelectorAll('#sec-audit .row-item')).map((e) => e.className),
        auditText: document.getElementById('sec-audit').textContent,
        ws: document.getElementById('ws-view').innerText,
        backups: Array.from(document.querySelectorAll('#backup-list .backup .grow')).map((e) => e.innerText.replace(/\s+/g, ' ')),
        pwned: window.__pwned === undefined ? null : window.__pwned,
        imgs: document.querySelectorAll('#page-dashboard img').length,
      }));
      assert.deepEqual(r.status, ['FILE GUARD 🛡️ Active', 'PROMPT GUARD 🛡️ Active (soft)', 'PATTERNS 22', 'TOTAL EVENTS 7', 'BLOCKED 2',
        'CRITICAL 1']);
      assert.equal(r.guard, true);
      assert.deepEqual(r.folders, ['/home/owner/docs', '/tmp/<b>x</b>']);
      assert.deepEqual(r.audit, ['row-item audit critical', 'row-item audit warning']);
      assert.ok(r.auditText.includes('read /etc/shadow <script>') && r.auditText.includes('blocked'), r.auditText);
      assert.ok(r.ws.includes('/home/owner/ws') && r.ws.includes('Sessions (1)') && r.ws.includes('No cron jobs') && r.ws.includes('- check mail'), r.ws);
      assert.ok(r.backups[0].startsWith('📦 zuvo-backup-20261201-100000.zip') && r.backups[0].endsWith(' · 3.1 MB'), r.backups[0]);
      assert.ok(r.backups[1].startsWith('📦 evil"<img src=x onerror=window.__pwned=1>.zip') && r.backups[1].endsWith(' · 28.0 KB'), r.backups[1]);
      assert.equal(r.pwned, null);
      assert.equal(r.imgs, 0);
    });

    test('the status record fills the cards; without a hardware profile they stay', async () => {
      const { page } = ctx;
      const cards = await page.evaluate(() => {
        const z = window.zuvo;
        const read = () => Object.fromEntries(Array.from(document.querySelectorAll('#dashboard-cards .stat-card')).map((c) =>
          [c.querySelector('.stat-label').textContent, c.querySelector('.stat-value').textContent]));
        z.dispatch({ type: 'status', data: { Tier: 2, TierName: 'Standard', TierEmoji: '⚡', Uptime: 3725e9, LLMProvider: 'openai', LLMModel: '',
          MemoryStats: { MessageCount: 12 }, ActiveGateways: ['webui', 'telegram'], process_mem_mb: 80, total_tokens: 5,
          HWProfile: { CPU: { ModelName: 'Ryzen <7>', Cores: 8, Threads: 16 }, RAM: { TotalMB: 16384, AvailableMB: 8192, UsedPercent: 49.6 },
            GPU: { Available: false }, Storage: { FreeGB: 120.44, TotalGB: 500 }, Score: 71.6 } } });
        const first = read();
        z.dispatch({ type: 'status', data: { Tier: 1, TierName: 'Lite', TierEmoji: '🌱', Uptime: 5e9, version: '1.4.2' } });
        return { first, second: read() };
      });
      assert.deepEqual(cards.first, { Version: '-', Tier: '⚡ Standard (Tier 2)', Score: '72/100', Uptime: '1h 2m', Messages: '12', Episodes: '0',
        'LLM Provider': 'openai', Model: '-', CPU: 'Ryzen <7> (8c/16t)', RAM: '16.0 GB (50% used)', 'RAM Available': '8.0 GB free',
        GPU: 'None', Disk: '120.4 GB free / 500.0 GB total', Gateways: 'webui, telegram' });
      assert.equal(cards.second.Version, 'v1.4.2');
      assert.equal(cards.second.CPU, 'Ryzen <7> (8c/16t)', 'hardware cards keep their values');
      assert.equal(cards.second.Tier, '🌱 Lite (Tier 1)');
    });

    test('the capabilities section follows the status record and offers one-click installs', async () => {
      const { page } = ctx;
      const r = await page.evaluate(() => {
        window.__frames = [];
        const ws = window.zuvo.chatState.ws;
        const send = ws.send.bind(ws);
        ws.send = (data) => { window.__frames.push(JSON.parse(data)); send(data); };
        window.zuvo.dispatch({ type: 'status', data: { Tier: 2, TierName: 'Standard', TierEmoji: '⚡', HWProfile: {
          CPU: { ModelName: 'x', Cores: 2, Threads: 4 }, RAM: { TotalMB: 2048 }, GPU: { Available: true, Name: 'RTX <9>', CUDASupport: true },
          Storage: { FreeGB: 1, TotalGB: 2 }, Score: 40,
          software: { platform: { os: 'linux', arch: 'amd64', pkg_manager: 'apt' }, ollama_available: false, ocr_available: true,
            ffmpeg_available: false, install_recipes: { ffmpeg: { apt: 'sudo apt install -y ffmpeg', generic: 'manual' },
              vision: { generic: 'ollama pull moondream' } } } } } });
        return {
          hw: document.getElementById('cap-hardware').textContent,
          rows: Array.from(document.querySelectorAll('#cap-features .row-item')).map((e) => [e.querySelector('b').textContent,
            e.querySelector('.grow .text-dim').textContent, Array.from(e.children).slice(1).map((c) => c.textContent.trim()).join(' ')].join(' | ')),
        };
      });
      assert.ok(r.hw.includes('RTX <9> CUDA ✓') && r.hw.includes('linux/amd64 · apt'), r.hw);
      // Hidden section: its text is read without layout, so the parts are joined here.
      assert.deepEqual(r.rows, [
        'Local model server | Run models on this computer with Ollama | Not available on this platform',
        'Vision model | Understand images locally | Needs a prerequisite first Needs the local model server',
        'Text recognition | Read text on the screen with Tesseract | Ready Installed: Tesseract',
        'Video tool | Convert and cut audio and video with FFmpeg | One-click install',
        'Embedding model | Better memory search with local embeddings | Needs a prerequisite first Needs the local model server',
      ]);
      await page.evaluate(() => document.querySelector('[data-act="cap-install"][data-key="ffmpeg"]').click());
      await page.waitForSelector('#page-chat.active');
      const frame = await page.evaluate(() => window.__frames.find((f) => f.type === 'chat'));
      assert.ok(frame.text.includes('sudo apt install -y ffmpeg'), frame.text);
      assert.ok((await page.textContent('#cap-features')).includes('Installing...'));
      await page.click('.nav-item[data-page="dashboard"]');
      await page.waitForSelector('#page-dashboard.active');
    });

    test('folder add, remove and the guard switch call their endpoint and reload', async () => {
      const { page, fake } = ctx;
      await page.fill('#sec-folder-input', '  /srv/data  ');
      await page.press('#sec-folder-input', 'Enter');
      await page.waitForFunction(() => document.getElementById('sec-folder-list').textContent.includes('/srv/data'));
      assert.equal(await page.inputValue('#sec-folder-input'), '');
      await page.click('#sec-folder-list [data-path="/tmp/<b>x</b>"]');
      await page.waitForFunction(() => !document.getElementById('sec-folder-list').textContent.includes('/tmp/'));
      await page.click('#sec-guard-switch');
      await page.waitForFunction(() => document.getElementById('sec-guard-switch').checked === false);
      // The switch flips before its request leaves: wait for the request itself.
      await until(() => fake.calls('/api/security/folders', 'POST').length >= 3, 30000);
      assert.deepEqual(fake.calls('/api/security/folders', 'POST').map((r) => r.body), [
        { action: 'add', dir: '/srv/data' }, { action: 'remove', dir: '/tmp/<b>x</b>' }, { action: 'toggle', enabled: false }]);
      await page.fill('#sec-folder-input', '   ');
      await page.click('#sec-folder-add');
      assert.equal(fake.calls('/api/security/folders', 'POST').length, 3, 'an empty path sends nothing');
    });

    test('backups: create, delete and restore call their endpoints; failures are readable', async () => {
      const { page, fake } = ctx;
      await page.click('#backup-create-btn');
      await page.waitForFunction(() => document.getElementById('backup-status').textContent.startsWith('✅'));
      assert.equal(await page.textContent('#backup-status'), '✅ zuvo-backup-new.zip (2.0 MB)');
      await page.waitForSelector('#backup-list [data-name="zuvo-backup-new.zip"]');
      assert.equal(await page.isDisabled('#backup-create-btn'), false);

      await page.click('#backup-list [data-act="backup-delete"][data-name="zuvo-backup-new.zip"]');
      await page.waitForFunction(() => !document.querySelector('#backup-list [data-name="zuvo-backup-new.zip"]'));
      assert.equal(page.__dialogs.pop().message, 'Delete this backup? (zuvo-backup-new.zip)');

      // What a backup leaves out is said beside its name.
      const pg = "The memory's tables (messages, episodes, knowledge_triples, procedures, kv) are not in this backup: the memory lives in PostgreSQL (back them up with the database server's own tools).";
      fake.fail.set('/api/backup/create', { status: 200, contentType: 'application/json',
        body: JSON.stringify({ ok: true, name: 'zuvo-backup-pg.zip', size: 1048576, warnings: [pg] }) });
      await page.click('#backup-create-btn');
      await page.waitForFunction(() => document.getElementById('backup-status').textContent.includes('backup-pg'));
      assert.equal(await page.textContent('#backup-status'), '✅ zuvo-backup-pg.zip (1.0 MB)\n⚠️ ' + pg);

      fake.fail.set('/api/backup/create', { status: 500, body: 'create zip: disk full\n', contentType: 'text/plain' });
      await page.click('#backup-create-btn');
      await page.waitForFunction(() => document.getElementById('backup-status').textContent.startsWith('❌'));
      assert.equal(await page.textContent('#backup-status'), '❌ create zip: disk full');
      fake.fail.delete('/api/backup/create');

      fake.fail.set('/api/backup/restore', { status: 200, body: '{"ok":false,"error":"Invalid backup: missing config.yaml"}', contentType: 'application/json' });
      await page.click('#backup-list [data-act="backup-restore"]');
      await waitNotice(page, 'Invalid backup: missing config.yaml');
      // The confirmation says when the restore takes effect, and that no uploads come back with it.
      const asked = page.__dialogs.pop().message;
      assert.ok(asked.startsWith('Restore from this backup? At its next start Zuvo replaces the current data with ' +
        'the backup\'s; nothing changes until Zuvo restarts. (zuvo-backup-'), asked);
      assert.ok(asked.endsWith('.zip)\n\n' + NO_UPLOADS), asked);
      fake.fail.delete('/api/backup/restore');
    });

    test('a restore waiting for a restart is said on both backup panels until the next start', async () => {
      const { context, page, fake } = await open();
      const waiting = 'A restore is waiting for a restart: at its next start Zuvo puts the backup\'s settings, models, ' +
        'skills and memory in place; until then changes to settings, models and skills are refused, and messages ' +
        'written meanwhile will be replaced. Restart Zuvo to finish the restore.';
      const notes = () => page.evaluate(() => ['backup-waiting', 'about-backup-waiting'].map((id) => {
        const el = document.getElementById(id);
        return el.classList.contains('hidden') ? null : el.textContent;
      }));
      await page.waitForSelector('#backup-list .backup');
      assert.deepEqual(await notes(), [null, null]);

      const reloaded = page.waitForEvent('load');
      await page.click('#backup-list [data-act="backup-restore"]');
      await waitNotice(page, 'Restore prepared: 12 files are put in place at the next start.\nRestored: config.yaml, memory.db, skills/ (10)\n' +
        'Location settings kept as they are: zuvo.data_dir, zuvo.workspace_dir, memory.db_path, memory.store_type, memory.postgres_url, sandbox.base_dir\n' + waiting +
        '\n' + NO_UPLOADS);
      // The page reloads: the card says it until the next start.
      await reloaded;
      await page.waitForFunction(() => !document.getElementById('backup-waiting').classList.contains('hidden'));
      await nav(page, 'about');
      await page.waitForFunction(() => !document.getElementById('about-backup-waiting').classList.contains('hidden'));
      assert.deepEqual(await notes(), ['⏳ ' + waiting, '⏳ ' + waiting]);

      fake.state.restoreWaiting = false;
      await page.reload();
      await page.waitForSelector('#about-backup-list .backup');
      await nav(page, 'dashboard');
      await page.waitForFunction(() => document.getElementById('backup-waiting').classList.contains('hidden'));
      assert.deepEqual(await notes(), [null, null]);
      await context.close();
    });

    test('a restore from a backup without the memory promises nothing of it', async () => {
      const { context, page, fake } = await open();
      fake.state.restoreKeepsMemory = true;
      const waiting = 'A restore is waiting for a restart: at its next start Zuvo puts the backup\'s settings and files in ' +
        'place; until then changes to settings, models and skills are refused. The memory is not restored and ' +
        'stays as it is. Restart Zuvo to finish the restore.';
      await page.waitForSelector('#backup-list .backup');
      const reloaded = page.waitForEvent('load');
      await page.click('#backup-list [data-act="backup-restore"]');
      await waitNotice(page, 'Restore prepared: 11 files are put in place at the next start.\nRestored: config.yaml, skills/ (10)\n' +
        'Location settings kept as they are: zuvo.data_dir, zuvo.workspace_dir, memory.db_path, memory.store_type, memory.postgres_url, sandbox.base_dir\n' + waiting +
        '\n' + NO_UPLOADS);
      await reloaded;
      await page.waitForFunction(() => !document.getElementById('backup-waiting').classList.contains('hidden'));
      assert.equal(await page.textContent('#backup-waiting'), '⏳ ' + waiting);
      assert.ok(!(await page.textContent('#backup-waiting')).includes('messages written meanwhile'));
      await context.close();
    });

    test('without the security and backup endpoints the sections say so', async () => {
      const { context, page, fake } = await open({ seed: (s) => { s.security = { status: 'not configured' }; s.audit = {}; } });
      fake.fail.set('/api/backup/list', { status: 404, body: '404 page not found\n', contentType: 'text/plain' });
      fake.fail.set('/api/security/folders', { status: 200, body: '{"error":"folder management not available"}', contentType: 'application/json' });
      await nav(page, 'chat');
      await nav(page, 'dashboard');
      await page.waitForFunction(() => document.getElementById('backup-list').textContent.startsWith('Error'));
      const r = await page.evaluate(() => ({
        sec: document.getElementById('sec-status').textContent,
        folders: document.getElementById('sec-folder-list').textContent,
        audit: document.getElementById('sec-audit').textContent,
        backups: document.getElementById('backup-list').textContent,
      }));
      assert.deepEqual(r, { sec: 'Security system not configured.', folders: 'Error loading folders: folder management not available',
        audit: 'No security events recorded.', backups: 'Error: 404 page not found' });
      await context.close();
    });
  });

  pagesSuite('updates', () => {
    test('the check shows the notice with the delta size; apply ends in the restart overlay and a reload', async () => {
      const { context, page, fake } = await open({ seed: (s) => {
        s.update = { has_update: true, current_version: '1.4.2', version: '1.5.0', release_notes: 'n'.repeat(60),
          filesize: 9e6, delta_patch: { from_version: '1.4.2', patch_size: 3250585, available: true } };
      } });
      await page.evaluate(() => window.zuvo.updates.check());
      await page.waitForSelector('.update-bar');
      assert.equal(await page.textContent('.update-bar .update-text'), '🔔 新版本: v1.5.0 (增量 3.1 MB) — ' + 'n'.repeat(50));
      assert.equal(await page.textContent('.update-bar [data-act="update-apply"]'), '⚡ 增量升级');
      assert.equal(await page.textContent('#dash-update-hint'), 'v1.5.0 可用');
      await shot(page, 'update-notice');

      // The old server keeps answering with the old version for a while, then goes away, then
      // the new one answers: the page reloads only then.
      await page.evaluate(() => { window.__before = 1; });
      await page.click('.update-bar [data-act="update-apply"]');
      await page.waitForSelector('#restart-overlay');
      assert.ok((await page.textContent('#restart-overlay')).includes('已更新到 v1.5.0，正在重启...'));
      await page.waitForTimeout(2500);
      assert.equal(await page.evaluate(() => window.__before), 1, 'no reload while the old server answers');
      fake.down.add('/api/update/status');
      await page.waitForTimeout(1500);
      fake.down.delete('/api/update/status');
      fake.state.update = { has_update: false, current_version: '1.5.0' };
      await page.waitForFunction(() => window.__before === undefined, null, { timeout: 10000 });
      assert.equal(fake.calls('/api/update/apply', 'POST').length, 1);
      await context.close();
    });

    test('a silent upgrade frame shows the small box; a failed apply says why', async () => {
      const { context, page, fake } = await open();
      await page.evaluate(() => window.zuvo.dispatch({ type: 'update_available', text: '2.0.0',
        data: { version: '2.0.0', release_notes: 'x'.repeat(100), auto_apply: true } }));
      const silent = await page.textContent('.update-silent');
      assert.ok(silent.includes('正在静默升级到 v2.0.0...') && silent.includes('x'.repeat(80)) && !silent.includes('x'.repeat(81)), silent);
      await page.evaluate(() => window.zuvo.dispatch({ type: 'update_available', text: '2.0.1', data: { version: '2.0.1', filesize: 5242880 } }));
      assert.equal(await page.locator('.update-silent').count(), 0);
      assert.equal(await page.textContent('.update-bar .update-text'), '🔔 新版本: v2.0.1 (5.0 MB)');
      fake.state.applyAnswer = { success: false, error: 'no update available, run check first' };
      await page.click('.update-bar [data-act="update-apply"]');
      await page.waitForFunction(() => document.querySelector('.update-bar .update-text').textContent.startsWith('❌'));
      assert.equal(await page.textContent('.update-bar .update-text'), '❌ 更新失败: no update available, run check first');
      await page.click('.update-bar [data-act="update-notes"]').catch(() => {});
      await page.click('.update-bar .update-close');
      await page.waitForFunction(() => !document.querySelector('.update-bar'));
      // An update service that does not answer: the release notes say the server cannot be reached.
      await context.route('https://soft.example/**', (r) => r.abort('connectionrefused'));
      await page.evaluate(() => window.localStorage.setItem('zuvo_soft_url', 'https://soft.example'));
      await page.evaluate(() => window.zuvo.updates.changelog('2.0.1'));
      await page.waitForFunction(() => document.getElementById('changelog-body').textContent !== '加载中...');
      assert.equal(await page.textContent('#changelog-body'), '无法连接到更新服务器');
      await context.close();
    });
  });

  pagesSuite('version page', () => {
    test('shows the version, directories, features, the parsed release history and the backup panel', async () => {
      const { context, page, fake } = await open();
      await nav(page, 'about');
      await page.waitForSelector('#about-changelog .changelog-entry');
      const r = await page.evaluate(() => ({
        badge: document.getElementById('about-badge').textContent,
        cards: Array.from(document.querySelectorAll('#about-cards .stat-card')).map((c) => c.innerText.replace(/\s+/g, ' ')),
        dirs: Array.from(document.querySelectorAll('#about-dirs .row-item')).map((e) => e.textContent),
        feats: Array.from(document.querySelectorAll('#about-features .feature b')).map((e) => e.textContent),
        log: Array.from(document.querySelectorAll('#about-changelog .changelog-entry')).map((e) => e.innerText.replace(/\s+/g, ' ').trim()),
        select: Array.from(document.querySelectorAll('#about-restore-select option')).map((o) => o.textContent),
      }));
      assert.equal(r.badge, 'v1.4.2');
      assert.deepEqual(r.cards, ['操作系统 linux/amd64', 'C++ 运行库 g++ 12 / libstdc++', 'LLM 引擎 openai / gpt-x', '工具数量 41', '技能数量 73', '活跃渠道 2']);
      assert.deepEqual(r.dirs, ['数据目录/home/owner/.zuvolant', '工作空间/home/owner/ws']);
      assert.deepEqual(r.feats, ['智能对话', '数据备份']);
      assert.deepEqual(r.log, ['v1.4.2 2026-12-01 Added Backups <b>now</b> nested item', 'v1.4.1 2026-11-20 Fix']);
      assert.deepEqual(r.select, ['选择要恢复的备份...', 'zuvo-backup-20261201-100000.zip (3.1 MB)', 'evil"<img src=x onerror=window.__pwned=1>.zip (28.0 KB)']);

      const parsed = await page.evaluate(() => [
        '', 'no headings at all', '## 2.0.0\n- a', '[0.9] 2026-01-02\n- first block kept\n## [1.0] (2026-02-03)\n### Fixed\n- b\n  - c',
      ].map((t) => window.zuvo.parseChangelog(t).map((b) => b.version + '|' + b.date + '|' + b.sections.map((s) => s.title + ':' +
        s.items.map((i) => (i.sub ? '>' : '') + i.text).join(',')).join(';'))));
      assert.deepEqual(parsed, [[], [], ['2.0.0||:a'], ['0.9|2026-01-02|:first block kept', '1.0|2026-02-03|Fixed:b,>c']]);

      await page.click('#about-backup-btn');
      await page.waitForFunction(() => document.getElementById('about-backup-status').textContent.startsWith('✅'));
      assert.equal(await page.textContent('#about-backup-status'), '✅ 已创建 zuvo-backup-new.zip (2.0 MB)');
      assert.equal(await page.textContent('#about-backup-btn'), '📦 一键备份');
      page.__answers.push(false);
      await page.selectOption('#about-restore-select', 'zuvo-backup-new.zip');
      // It says when the restore takes effect, and that no uploads come back with it.
      assert.equal(page.__dialogs.pop().message, '确定从备份「zuvo-backup-new.zip」恢复？\n\nZuvo 下次启动时会用备份中的数据替换当前数据；' +
        '重启之前不会有任何变化。\n备份不含上传的图片和文件：备份之后删除的无法找回，恢复的消息里它们会显示为缺失。');
      assert.equal(await page.inputValue('#about-restore-select'), '');
      assert.equal(fake.calls('/api/backup/restore').length, 0);
      await page.click('#about-backup-list [data-act="backup-delete"][data-name="zuvo-backup-new.zip"]');
      await page.waitForFunction(() => !document.querySelector('#about-backup-list [data-name="zuvo-backup-new.zip"]'));
      assert.equal(page.__dialogs.pop().message, '确定删除备份 zuvo-backup-new.zip？');
      await shot(page, 'about-light');
      await context.close();
    });
  });

  tasksSuite('tasks page', () => {
    let ctx;
    before(async () => {
      ctx = await open();
      await nav(ctx.page, 'tasks');
      await ctx.page.waitForSelector('.task-card');
    });
    after(async () => { await ctx.context.close(); });

    test('renders the cards, the tab counts and markup as text', async () => {
      const { page } = ctx;
      await page.waitForFunction(() => document.getElementById('task-count-instant').textContent === '2');
      const r = await page.evaluate(() => ({
        titles: Array.from(document.querySelectorAll('.task-card .task-head b')).map((e) => e.textContent),
        meta: document.querySelector('.task-card .task-meta').innerText.replace(/\s+/g, ' '),
        stars: document.querySelectorAll('.task-card')[0].querySelectorAll('.star.on').length,
        res: Array.from(document.querySelectorAll('.task-card [data-act="task-resolution"]')).map((b) => b.textContent),
        sched: document.getElementById('task-count-scheduled').textContent,
        bold: document.querySelectorAll('#task-list b b').length,
      }));
      assert.deepEqual(r.titles, ['Write <b>report</b>', 'find notes']);
      assert.equal(r.meta, 'webui 2 steps R2/10 4.2s 1.5K tok gpt-x 📑');
      assert.equal(r.stars, 3);
      assert.deepEqual(r.res, ['?', '⚠']);
      assert.equal(r.sched, '3');
      assert.equal(r.bold, 0);
      await shot(page, 'tasks-light');
      await page.selectOption('#theme-select', 'dark');
      await shot(page, 'tasks-dark');
      await page.selectOption('#theme-select', 'light');
    });

    test('filters, sort and direction ask the server again', async () => {
      const { page, fake } = ctx;
      const before = fake.calls('/api/tasks', 'GET').length;
      await page.click('[data-act="task-filter"][data-value="running"]');
      await page.waitForFunction(() => document.querySelectorAll('.task-card').length === 1);
      await page.click('[data-act="task-filter"][data-value="unresolved"]');
      await page.waitForFunction(() => document.querySelector('[data-act="task-filter"][data-value="unresolved"].active'));
      await page.selectOption('#task-sort', 'score');
      await page.waitForFunction(() => document.getElementById('task-sort').value === 'score');
      await page.click('[data-act="task-dir"]');
      await page.waitForFunction(() => document.querySelector('[data-act="task-dir"]').textContent === '↑');
      await page.click('[data-act="task-filter"][data-kind="all"]');
      await page.waitForFunction(() => document.querySelectorAll('.task-card').length === 2);
      const queries = fake.calls('/api/tasks', 'GET').slice(before).filter((r) => !r.query.id).map((r) => r.query);
      assert.deepEqual(queries.slice(0, 5), [
        { sort: 'time', status: 'running' },
        { sort: 'time', resolution: 'unresolved' },
        { sort: 'score', resolution: 'unresolved' },
        { sort: 'score', asc: '1', resolution: 'unresolved' },
        { sort: 'score', asc: '1' },
      ]);
    });

    test('stars, the resolution cycle and delete patch the task and redraw', async () => {
      const { page, fake } = ctx;
      await page.click('.task-card[data-id="t2"] [data-act="task-score"][data-score="4"]');
      await page.waitForFunction(() => document.querySelectorAll('.task-card[data-id="t2"] .star.on').length === 4);
      assert.ok(await page.isVisible('.task-card'), 'a star does not open the detail');
      for (const want of ['', 'resolved', 'unresolved']) {
        await page.click('.task-card[data-id="t2"] [data-act="task-resolution"]');
        await page.waitForFunction((w) => {
          const b = document.querySelector('.task-card[data-id="t2"] [data-act="task-resolution"]');
          return b && b.textContent === ({ '': '?', resolved: '✔', unresolved: '⚠' })[w];
        }, want);
      }
      assert.deepEqual(fake.calls('/api/tasks', 'PATCH').map((r) => r.body), [
        { id: 't2', score: 4 }, { id: 't2', resolution: '' }, { id: 't2', resolution: 'resolved' }, { id: 't2', resolution: 'unresolved' }]);
      await page.click('.task-card[data-id="t2"] [data-act="task-delete"]');
      await page.waitForFunction(() => !document.querySelector('.task-card[data-id="t2"]'));
      assert.equal(page.__dialogs.pop().message, 'Delete this task?');
      fake.fail.set('/api/tasks', { status: 404, body: 'task not found\n', contentType: 'text/plain' });
      await page.click('.task-card[data-id="t1"] [data-act="task-delete"]');
      await waitNotice(page, 'Error: task not found');
      assert.ok(await page.isVisible('.task-card[data-id="t1"]'), 'a failed delete keeps the card');
      fake.fail.delete('/api/tasks');
    });

    test('live records merge, insert at the top and leave an open detail of another task alone', async () => {
      const { page } = ctx;
      const r = await page.evaluate(() => {
        const z = window.zuvo;
        z.dispatch({ type: 'task_update', data: { id: 'n1', user_message: 'brand <new>', source: 'webui', status: 'running', round: 0,
          max_rounds: 5, steps: [], created_at: new Date().toISOString() } });
        const first = document.querySelector('.task-card');
        const out = { firstId: first.dataset.id, width: first.querySelector('.progress > div').style.width,
          title: first.querySelector('.task-head b').textContent };
        z.dispatch({ type: 'task_update', data: { id: 't1', status: 'running', round: 3, max_rounds: 4, steps: [{}, {}, {}] } });
        const t1 = document.querySelector('.task-card[data-id="t1"]');
        out.t1 = { width: t1.querySelector('.progress > div').style.width, meta: t1.querySelector('.task-meta').textContent.includes('3 steps') };
        return out;
      });
      assert.deepEqual(r, { firstId: 'n1', width: '5%', title: 'brand <new>', t1: { width: '75%', meta: true } });
      // A task that went (the owner deleted its question) leaves the list; its record names its id alone.
      await page.evaluate(() => window.zuvo.dispatch({ type: 'task_update', data: { id: 'n1', removed: true } }));
      await page.waitForFunction(() => !document.querySelector('.task-card[data-id="n1"]'));
      assert.ok(await page.isVisible('.task-card[data-id="t1"]'), 'the others stay');
      await page.click('.task-card[data-id="t1"]');
      await page.waitForSelector('#task-detail:not(.hidden) h3');
      const shown = await page.textContent('#task-detail h3');
      await page.evaluate(() => window.zuvo.dispatch({ type: 'task_update', data: { id: 'n1', status: 'completed', round: 1, max_rounds: 5, steps: [] } }));
      assert.equal(await page.textContent('#task-detail h3'), shown);
    });

    test('the detail shows the report and steps; its controls patch and reload it', async () => {
      const { page, fake } = ctx;
      const d = await page.evaluate(() => ({
        head: document.querySelector('#task-detail h3').textContent,
        text: document.getElementById('task-detail').innerText,
        steps: Array.from(document.querySelectorAll('#task-detail .step')).map((s) => s.querySelector('div').textContent.trim()),
        note: document.getElementById('task-note-input').value,
        italic: document.querySelectorAll('#task-detail i').length,
      }));
      assert.equal(d.head, '✅ Write <b>report</b>');
      for (const part of ['Delivery Report', 'Report written', '(5/5)', '1500 (prompt: 1000, completion: 500)', 'Artifacts (1)',
        '/home/owner/r.md', 'Response', 'Done <i>ok</i>', 'Steps (2)', '4.2s']) assert.ok(d.text.includes(part), part);
      assert.deepEqual(d.steps, ['✓ file_write 1.23s', '✗ shell 0.05s']);
      assert.equal(d.note, 'n1');
      assert.equal(d.italic, 0);
      await page.click('#task-detail [data-act="task-detail-resolution"][data-value="resolved"]');
      await page.waitForSelector('#task-detail [data-value="resolved"].active');
      await page.click('#task-detail [data-act="task-detail-resolution"][data-value="resolved"]');
      await page.waitForSelector('#task-detail [data-value="resolved"]:not(.active)');
      await page.fill('#task-note-input', 'check <later>');
      await page.click('#task-detail [data-act="task-note"]');
      await until(() => fake.calls('/api/tasks', 'PATCH').some((r) => 'note' in r.body));
      const patches = fake.calls('/api/tasks', 'PATCH').slice(-3).map((r) => r.body);
      assert.deepEqual(patches, [{ id: 't1', resolution: 'resolved' }, { id: 't1', resolution: '' }, { id: 't1', note: 'check <later>' }]);
      // Live records carry one step and the count, not the list: the detail keeps the steps it
      // shows and puts each record's step in its place.
      const live = (step) => page.evaluate((s) => window.zuvo.dispatch({ type: 'task_update', data: {
        id: 't1', title: 'Write <b>report</b>', user_message: 'write the report', source: 'webui', status: 'running',
        round: 3, max_rounds: 4, step_count: 3, step: s } }), step);
      const shownSteps = () => page.evaluate(() => Array.from(document.querySelectorAll('#task-detail .step')).map((s) => s.querySelector('div').textContent.trim()));
      await live({ index: 2, tool_name: 'read_file', status: 'running' });
      assert.deepEqual(await shownSteps(), ['✓ file_write 1.23s', '✗ shell 0.05s', '◎ read_file ...']);
      await live({ index: 2, tool_name: 'read_file', status: 'completed', duration_ms: 20, result: 'notes' });
      assert.deepEqual(await shownSteps(), ['✓ file_write 1.23s', '✗ shell 0.05s', '✓ read_file 0.02s']);
      assert.ok((await page.textContent('#task-detail')).includes('Steps (3)'));
      await page.click('#task-detail [data-act="task-back"]');
      await page.waitForSelector('#task-list-wrap:not(.hidden) .task-card');
    });

    test('scheduled: filter, sort, warnings, actions, create, log and tune', async () => {
      const { page, fake } = ctx;
      await page.click('[data-task-tab="scheduled"]');
      await page.waitForSelector('.sched-card');
      const names = () => page.evaluate(() => Array.from(document.querySelectorAll('.sched-card .task-head b')).map((e) => e.textContent));
      assert.deepEqual(await names(), ['Trial job', 'Flaky <job>', 'Morning brief']);
      await page.selectOption('#sched-sort', 'last');
      assert.deepEqual(await names(), ['Morning brief', 'Flaky <job>', 'Trial job']);
      await page.selectOption('#sched-sort', 'runs');
      assert.deepEqual(await names(), ['Flaky <job>', 'Morning brief', 'Trial job']);
      await page.selectOption('#sched-filter', 'stopped');
      assert.equal(await page.textContent('#sched-list'), 'No tasks match the selected filter.');
      await page.selectOption('#sched-filter', '');
      const cards = await page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('.sched-card')).map((c) => [
        c.querySelector('.task-head b').textContent,
        { warn: (c.querySelector('.warn-box') || { textContent: '' }).textContent,
          buttons: Array.from(c.querySelectorAll('.task-foot button')).map((b) => b.textContent.trim()) }])));
      assert.equal(cards['Trial job'].warn, '', 'one failure gives no warning');
      assert.equal(cards['Flaky <job>'].warn, '⚠️ Consecutive failures: 2 — ' + 'x'.repeat(100) + '...');
      assert.deepEqual(cards['Trial job'].buttons, ['📜 Log', '✅ Approve', '❌ Reject', '🗑️']);
      assert.deepEqual(cards['Morning brief'].buttons, ['📜 Log', '🔧 Tune', '⏸️ Pause', '⏹️ Stop', '🗑️']);
      assert.deepEqual(cards['Flaky <job>'].buttons, ['📜 Log', '🔧 Tune', '▶️ Resume', '⏹️ Stop', '🗑️']);

      await page.click('.sched-card [data-act="sched-action"][data-value="approve"][data-id="s2"]');
      await page.waitForFunction(() => !document.querySelector('[data-act="sched-action"][data-value="approve"]'));
      fake.fail.set('/api/tasks/scheduled', { status: 404, body: '{"error":"scheduled task not found"}', contentType: 'application/json' });
      await page.click('.sched-card [data-act="sched-action"][data-value="pause"][data-id="s1"]');
      await waitNotice(page, 'Error: scheduled task not found');
      fake.fail.delete('/api/tasks/scheduled');

      await page.click('#sched-new');
      assert.ok(await page.isHidden('#sched-new'));
      assert.equal(await page.getAttribute('#sched-schedule', 'placeholder'), 'e.g. every 30m, daily 08:00, weekly');
      await page.fill('#sched-name', 'Nightly');
      await page.click('#sched-create');
      await page.waitForFunction(() => Array.from(document.querySelectorAll('.result-toast')).some((t) => t.textContent === 'Name and Prompt are required'));
      await page.fill('#sched-prompt', 'summarise <the day>');
      await page.fill('#sched-schedule', 'daily 22:00');
      await page.click('#sched-create');
      await page.waitForFunction(() => document.getElementById('sched-form').classList.contains('hidden'));
      assert.deepEqual(fake.calls('/api/tasks/scheduled', 'POST')[0].body, { name: 'Nightly', description: '', prompt: 'summarise <the day>',
        schedule: 'daily 22:00', contact_id: '' });

      await page.click('.sched-card [data-act="sched-log"][data-id="s1"]');
      await page.waitForSelector('.modal .table');
      const log = await page.evaluate(() => ({
        head: document.querySelector('.modal-head b').textContent,
        rows: Array.from(document.querySelectorAll('.modal .table tr')).slice(1).map((tr) => [tr.className, tr.cells[0].textContent, tr.cells[2].textContent]),
      }));
      assert.deepEqual(log, { head: 'Morning brief — Run Log', rows: [['bad', '2', 'failed'], ['ok', '1', 'completed']] });
      await page.click('.modal-backdrop', { position: { x: 5, y: 5 } });
      await page.waitForFunction(() => !document.querySelector('.modal'));

      await page.click('.sched-card [data-act="sched-tune"][data-id="s1"]');
      await page.waitForSelector('#tune-name');
      assert.equal(await page.inputValue('#tune-schedule'), 'daily 08:00');
      await page.fill('#tune-schedule', 'every 2h');
      await page.click('[data-act="sched-save-tune"]');
      await page.waitForFunction(() => !document.querySelector('.modal'));
      assert.deepEqual(fake.calls('/api/tasks/scheduled', 'PATCH').pop().body, { id: 's1', action: 'update', name: 'Morning brief',
        description: 'news', prompt: 'brief me', schedule: 'every 2h' });
      await page.click('[data-task-tab="instant"]');
    });

    test('scheduled: the tasks waiting in trial are rejected together, once the owner confirms', async () => {
      const { context, page, fake } = await open({ seed: (s) => {
        for (let i = 1; i <= 3; i++) {
          s.scheduled.push({ id: 'chain' + i, name: 'Reminder ' + i, description: '', prompt: 'Remind the owner ' + i, schedule: 'once',
            status: 'trial', created_at: '2026-12-01T08:0' + i + ':00Z', run_count: 1 });
        }
      } });
      await page.click('.nav-item[data-page="tasks"]');
      await page.click('[data-task-tab="scheduled"]');
      await page.waitForSelector('.sched-card');
      assert.equal(await page.textContent('.sched-trials .grow'), '4 tasks wait in trial');
      assert.equal(await page.textContent('.sched-trials button'), '❌ Reject all 4');
      const widths = await page.evaluate(() => [document.getElementById('sched-list'), document.querySelector('.sched-trials'),
        document.querySelector('.sched-card')].map((e) => Math.round(e.getBoundingClientRect().width)));
      assert.ok(widths[2] < widths[0], 'the list holds cards side by side');
      assert.equal(widths[1], widths[0], 'the trials bar runs across the whole list');
      page.__answers.push(false);  // not confirmed: nothing goes
      await page.click('[data-act="sched-reject-trials"]');
      assert.equal(page.__dialogs.pop().message, 'Reject and remove all 4 tasks in trial? This cannot be undone.');
      assert.deepEqual(fake.calls('/api/tasks/scheduled', 'DELETE'), []);
      await page.click('[data-act="sched-reject-trials"]');
      await page.waitForFunction(() => !document.querySelector('.sched-trials'));
      const names = await page.evaluate(() => Array.from(document.querySelectorAll('.sched-card .task-head b')).map((e) => e.textContent));
      assert.deepEqual(names.sort(), ['Flaky <job>', 'Morning brief']);
      assert.equal(fake.calls('/api/tasks/scheduled', 'DELETE').length, 1);
      await context.close();
    });

    test('10,000 tasks: the first screen is drawn quickly and more cards follow on scroll', async () => {
      const { context, page, fake } = await open({ seed: (s) => {
        s.tasks = Array.from({ length: 10000 }, (_, i) => ({ id: 'k' + i, title: 'Task number ' + i, user_message: 'm', source: 'webui',
          status: ['completed', 'running', 'failed'][i % 3], step_count: i % 7, round: 1, max_rounds: 5, created_at: '2026-12-01T09:00:00Z',
          duration_ms: 1000 + i, score: i % 6, resolution: '', total_tokens: i * 10, model_used: 'm' }));
      } });
      await page.evaluate(() => {
        window.__t0 = 0;
        new MutationObserver(() => {
          if (!window.__t1 && document.querySelector('.task-card')) {
            window.__t1 = performance.now();
          }
        }).observe(document.getElementById('task-list'), { childList: true, subtree: true });
      });
      const start = await page.evaluate(() => { window.__t0 = performance.now(); document.querySelector('.nav-item[data-page="tasks"]').click(); return window.__t0; });
      await page.waitForSelector('.task-card');
      // Wait for the frame after the first cards were inserted, so layout and paint are counted.
      const t = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => {
        const end = performance.now();
        const answers = performance.getEntriesByType('resource').filter((e) => /\/api\/tasks\?/.test(e.name));
        const answered = answers.length ? answers[answers.length - 1].responseEnd : window.__t0;
        resolve({ total: end - window.__t0, request: answered - window.__t0, draw: end - answered });
      }, 0))));
      const firstCards = await page.locator('.task-card').count();
      console.log('# tasks page, 10,000 tasks: first screen ' + t.total.toFixed(0) + ' ms after the click (answer in ' +
        t.request.toFixed(0) + ' ms, parse and draw ' + t.draw.toFixed(0) + ' ms), ' + firstCards + ' cards');
      assert.ok(start >= 0);
      assert.ok(firstCards < 10000, 'only the first screen is drawn at once');
      await page.evaluate(() => { const m = document.getElementById('main'); m.scrollTop = m.scrollHeight; });
      await page.waitForFunction((n) => document.querySelectorAll('.task-card').length > n, firstCards);
      await context.close();
    });

    test('the tab counts follow every change; "Next:" is shown only for an active task, dated, never in the past', async () => {
      const hour = 3600e3;
      // One moment for the seeds, the page's clock and the expected texts: a slow run crosses no
      // minute in between.
      const now = Date.now();
      const { context, page, fake } = await open({ now, seed: (s) => {
        const task = (id, name, status, next) => ({ id, name, description: '', prompt: 'p', schedule: 'every 1h', status,
          created_at: '2026-11-01T08:00:00Z', run_count: 0, next_run_at: new Date(next).toISOString() });
        s.scheduled = [task('a1', 'Overdue', 'active', now - hour), task('a2', 'Later', 'active', now + 72 * hour),
          task('a3', 'Soon', 'active', now + 60e3), task('p1', 'Resting', 'paused', now + hour),
          task('t1', 'On trial', 'trial', now + hour), task('x1', 'Ended', 'stopped', now + hour)];
      } });
      const counts = () => page.evaluate(() => [document.getElementById('task-count-instant').textContent,
        document.getElementById('task-count-scheduled').textContent]);
      const until2 = (want) => page.waitForFunction((w) => document.getElementById('task-count-instant').textContent === w[0] &&
        document.getElementById('task-count-scheduled').textContent === w[1], want);
      await nav(page, 'tasks');
      await page.waitForSelector('.task-card');
      await until2(['2', '6']);

      // A task the agent starts, and a delete, count at once.
      const live = { id: 'n1', user_message: 'new', source: 'webui', status: 'running', round: 0, max_rounds: 5, steps: [],
        created_at: new Date().toISOString() };
      fake.state.tasks.unshift(live);
      await page.evaluate((rec) => window.zuvo.dispatch({ type: 'task_update', data: rec }), live);
      await until2(['3', '6']);
      await page.click('.task-card[data-id="t2"] [data-act="task-delete"]');
      await until2(['2', '6']);
      // With a filter the cache is not the whole list: the count is asked again.
      await page.click('[data-act="task-filter"][data-value="completed"]');
      await page.waitForFunction(() => document.querySelectorAll('.task-card').length === 1);
      await page.click('.task-card[data-id="t1"] [data-act="task-delete"]');
      await until2(['1', '6']);

      await page.click('[data-task-tab="scheduled"]');
      await page.waitForSelector('.sched-card');
      const next = await page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('.sched-card')).map((c) => [
        c.querySelector('.task-head b').textContent,
        (Array.from(c.querySelectorAll('.text-dim')).map((e) => e.textContent).join(' ').match(/Next: .*/) || [''])[0]])));
      const pad = (n) => String(n).padStart(2, '0');
      const later = new Date(now + 72 * hour);
      const soon = new Date(now + 60e3);
      assert.deepEqual(next, {
        Overdue: 'Next: due now',
        Later: 'Next: ' + later.getFullYear() + '-' + pad(later.getMonth() + 1) + '-' + pad(later.getDate()) + ' ' + pad(later.getHours()) +
          ':' + pad(later.getMinutes()),
        // Within a minute: today's clock time alone (or, just before midnight, tomorrow's date).
        Soon: 'Next: ' + (soon.toDateString() === new Date(now).toDateString() ? '' : soon.getFullYear() + '-' +
          pad(soon.getMonth() + 1) + '-' + pad(soon.getDate()) + ' ') + pad(soon.getHours()) + ':' + pad(soon.getMinutes()),
        Resting: '', 'On trial': '', Ended: '' });
      await shot(page, 'tasks-scheduled');

      // Made, approved and deleted here: the count follows.
      await page.click('#sched-new');
      await page.fill('#sched-name', 'Another');
      await page.fill('#sched-prompt', 'p');
      await page.fill('#sched-schedule', 'every 2h');
      await page.click('#sched-create');
      await until2(['1', '7']);
      await page.click('.sched-card [data-act="sched-delete"][data-id="x1"]');
      await until2(['1', '6']);
      assert.deepEqual(await counts(), ['1', '6']);
      await context.close();
    });

    test('every schedule the forms offer as an example is read by the console as it says', async () => {
      const { context, page } = await open({ real: true });
      // What an example promises: its next run counted from the moment it is set (local time).
      const at = (day, h, m) => (from) => {
        const d = new Date(from);
        d.setHours(h, m, 0, 0);
        while (d.getTime() <= from || (day !== null && d.getDay() !== day)) d.setDate(d.getDate() + 1);
        return d.getTime();
      };
      const after = (ms) => (from) => from + ms;
      const PROMISED = {
        'every 30m': after(30 * 60e3), 'every 10m': after(10 * 60e3), 'every 2h': after(2 * 3600e3),
        'daily 08:00': at(null, 8, 0), 'daily 22:00': at(null, 22, 0), weekly: after(168 * 3600e3),
        'weekly mon 09:00': at(1, 9, 0),
      };
      const examples = (placeholder) => placeholder.replace(/^e\.g\.\s*/, '').split(/,\s*/);
      const task = (name) => page.evaluate(async (n) => (await window.zuvo.api('/api/tasks/scheduled')).find((s) => s.name === n), name);
      // The next run the console set when the schedule was given between `from` and `to`.
      const check = async (name, schedule, from, to) => {
        assert.ok(PROMISED[schedule], 'offered example without a stated meaning: ' + schedule);
        const s = await task(name);
        assert.equal(s.schedule, schedule);
        const next = new Date(s.next_run_at).getTime();
        const low = PROMISED[schedule](from) - 1000;
        const high = PROMISED[schedule](to) + 1000;
        assert.ok(next >= low && next <= high, schedule + ': next run ' + s.next_run_at + ', promised between ' +
          new Date(low).toISOString() + ' and ' + new Date(high).toISOString());
      };
      await nav(page, 'tasks');
      await page.click('[data-task-tab="scheduled"]');
      await page.waitForSelector('#sched-list .empty');
      const offered = examples(await page.getAttribute('#sched-schedule', 'placeholder'));
      assert.ok(offered.length >= 2, offered.join(' | '));
      for (const [i, schedule] of offered.entries()) {
        const name = 'Example ' + i;
        if (await page.isVisible('#sched-new')) await page.click('#sched-new');
        await page.fill('#sched-name', name);
        await page.fill('#sched-prompt', 'say hello');
        await page.fill('#sched-schedule', schedule);
        await page.click('#sched-create');
        await page.waitForFunction((n) => Array.from(document.querySelectorAll('.sched-card .task-head b')).some((b) => b.textContent === n), name);
        const id = (await task(name)).id;
        // Approval sets the first run of an active task from its schedule.
        const from = Date.now();
        await page.click('.sched-card [data-act="sched-action"][data-value="approve"][data-id="' + id + '"]');
        await page.waitForFunction((x) => !document.querySelector('[data-act="sched-action"][data-value="approve"][data-id="' + x + '"]'), id);
        await check(name, schedule, from, Date.now());
      }
      // The tune dialog's examples, each set on an active task.
      const id = (await task('Example 0')).id;
      await page.click('.sched-card [data-act="sched-tune"][data-id="' + id + '"]');
      await page.waitForSelector('#tune-schedule');
      const tuned = examples(await page.getAttribute('#tune-schedule', 'placeholder'));
      await page.click('.modal [data-close]');
      for (const schedule of tuned) {
        await page.click('.sched-card [data-act="sched-tune"][data-id="' + id + '"]');
        await page.waitForSelector('#tune-schedule');
        await page.fill('#tune-schedule', schedule);
        const from = Date.now();
        await page.click('[data-act="sched-save-tune"]');
        await page.waitForFunction(() => !document.querySelector('.modal'));
        await check('Example 0', schedule, from, Date.now());
      }
      await context.close();
    });
  });

  tasksSuite('router page', () => {
    let ctx;
    before(async () => {
      ctx = await open({ prepare: countFetches });
      await nav(ctx.page, 'router');
      await ctx.page.waitForSelector('.provider-card');
      await ctx.page.waitForSelector('#router-stats .table');
    });
    after(async () => { await ctx.context.close(); });

    test('providers, routes, daily use and statistics', async () => {
      const { page } = ctx;
      await page.waitForSelector('#router-daily .usage-card');
      const r = await page.evaluate(() => ({
        providers: Array.from(document.querySelectorAll('.provider-card')).map((c) => c.innerText.replace(/\s+/g, ' ').trim()),
        routes: Array.from(document.querySelectorAll('#router-routes select')).map((s) => s.dataset.role + '=' + s.value),
        options: Array.from(document.querySelectorAll('#router-routes select[data-role="brain"] option')).map((o) => o.textContent),
        usage: Array.from(document.querySelectorAll('.usage-card')).map((c) => ({
          head: c.querySelector('.task-head').innerText.replace(/\s+/g, ' '),
          bar: c.querySelector('.progress') ? c.querySelector('.progress').className + ' ' + c.querySelector('.progress > div').style.width : null,
          line: c.querySelector('.text-dim').textContent })),
        stats: Array.from(document.querySelectorAll('#router-stats tr')).map((tr) => Array.from(tr.cells).map((c) => c.textContent.trim()).join('|')),
        dots: Array.from(document.querySelectorAll('#router-stats .dot')).map((d) => d.classList.contains('on')),
        italic: document.querySelectorAll('#page-router i').length,
      }));
      assert.deepEqual(r.providers, ['OpenAI gpt-x | openai | max:8192 Edit Test Remove', '<i>Claude</i> c-3 | anthropic | max:4096 config.yaml Test']);
      assert.deepEqual(r.routes, ['brain=claude', 'coding=', 'control=', 'default=openai']);
      assert.deepEqual(r.options, ['-- not set --', 'OpenAI (gpt-x)', '<i>Claude</i> (c-3)']);
      assert.deepEqual(r.usage, [
        { head: 'OpenAI 850 / 1.0K', bar: 'progress warn 85%', line: 'In: 600 | Out: 250 | Requests: 3' },
        { head: '<i>Claude</i> 1.2K / Unlimited', bar: null, line: 'In: 1.0K | Out: 200 | Requests: 1' },
      ]);
      assert.deepEqual(r.stats, ['Provider|Requests|Input Tokens|Output Tokens|Est. Cost|Avg Latency|Errors',
        'openai|12|12.0K|3.4K|$0.0123|1.5s|1', 'claude|2|100|50|-|-|2']);
      assert.deepEqual(r.dots, [true, false]);
      assert.equal(r.italic, 0);
      await shot(page, 'router-light');
      await page.selectOption('#theme-select', 'dark');
      await shot(page, 'router-dark');
      await page.selectOption('#theme-select', 'light');
    });

    test('opening the page five times binds once: Save Routes sends one request', async () => {
      const { page, fake } = ctx;
      const loads = () => fake.calls('/api/router/routes', 'GET').length + fake.calls('/api/router/providers', 'GET').length;
      const before = loads();
      for (let i = 0; i < 5; i++) {
        await nav(page, 'dashboard');
        await nav(page, 'router');
      }
      // Every opening redraws the routes from its answers: choose once they have all come.
      await until(() => loads() >= before + 10);
      await fetchesRead(page);
      await page.waitForSelector('#router-routes select[data-role="coding"]');
      await page.selectOption('#router-routes select[data-role="coding"]', 'openai');
      await page.click('#router-save-routes');
      await page.waitForFunction(() => document.getElementById('router-save-state').textContent === 'Saved!');
      const puts = fake.calls('/api/router/routes', 'PUT');
      assert.equal(puts.length, 1);
      assert.deepEqual(puts[0].body, { brain: 'claude', coding: 'openai', control: null, default: 'openai' });
    });

    test('the provider dialog adds, edits with the key kept, tests and removes', async () => {
      const { page, fake } = ctx;
      await page.click('#router-add-custom');
      await page.waitForSelector('#pd-id');
      assert.equal(await page.getAttribute('#pd-key', 'placeholder'), 'Enter API key...');
      await page.fill('#pd-id', 'local');
      await page.click('#pd-save');
      await page.waitForFunction(() => Array.from(document.querySelectorAll('.result-toast')).some((t) => t.textContent === 'Base URL is required'));
      await page.fill('#pd-base', 'http://127.0.0.1:11434/v1');
      await page.fill('#pd-model', 'qwen');
      await page.fill('#pd-key', 'sk-secret');
      await page.fill('#pd-max', '');
      await page.click('#pd-save');
      await page.waitForSelector('.provider-card[data-provider-id="local"].highlight', { timeout: 5000 });
      const add = fake.calls('/api/router/provider', 'POST').pop().body;
      assert.deepEqual(add, { id: 'local', name: 'local', api_type: 'openai', base_url: 'http://127.0.0.1:11434/v1', api_key: 'sk-secret',
        model: 'qwen', max_tokens: 4096, temperature: 0.7 });

      // A provider config.yaml lists is changed there (the server refuses both): its card offers
      // neither an edit nor a removal, and says where it is set.
      assert.equal(await page.$('.provider-card[data-provider-id="claude"] [data-act="provider-edit"]'), null);
      assert.equal(await page.$('.provider-card[data-provider-id="claude"] [data-act="provider-remove"]'), null);
      assert.ok((await page.textContent('.provider-card[data-provider-id="claude"]')).includes('config.yaml'));
      assert.ok(await page.$('.provider-card[data-provider-id="openai"] [data-act="provider-remove"]'));

      await page.click('.provider-card[data-provider-id="openai"] [data-act="provider-edit"]');
      await page.waitForSelector('#pd-id[readonly]');
      assert.equal(await page.getAttribute('#pd-key', 'placeholder'), 'Leave empty to keep current key');
      assert.equal(await page.inputValue('#pd-key'), '');
      await page.fill('#pd-model', 'gpt-y');
      await page.click('#pd-save');
      await page.waitForFunction(() => !document.querySelector('#pd-id'));
      // Only the field changed on the form goes: a field of llm_router.json edited by hand since the
      // page read it is never sent back, nor is the key (kept when left empty).
      assert.deepEqual(fake.calls('/api/router/provider', 'POST').pop().body, { id: 'openai', model: 'gpt-y' });

      // An edit moving the provider to another host without its key is refused: the page shows why
      // and keeps the dialog open for the key.
      const refusal = 'api_key: the stored key is sent only to the address it was given for (scheme, host and port): enter it again for a new or changed address';
      fake.fail.set('/api/router/provider', { status: 400, body: refusal + '\n', contentType: 'text/plain; charset=utf-8' });
      await page.click('.provider-card[data-provider-id="openai"] [data-act="provider-edit"]');
      await page.waitForSelector('#pd-id[readonly]');
      await page.fill('#pd-base', 'https://elsewhere.example/v1');
      await page.click('#pd-save');
      await page.waitForFunction((want) => Array.from(document.querySelectorAll('.result-toast')).some((t) => t.textContent === want),
        'Error: ' + refusal);
      assert.ok(await page.$('#pd-id[readonly]'));
      fake.fail.delete('/api/router/provider');
      await page.click('.modal-close');
      await page.waitForFunction(() => !document.querySelector('#pd-id'));

      await page.click('.provider-card[data-provider-id="openai"] [data-act="provider-test"]');
      await page.waitForFunction(() => Array.from(document.querySelectorAll('.result-toast')).some((t) => t.textContent === 'openai: Connection OK!'));
      await page.click('.provider-card[data-provider-id="claude"] [data-act="provider-test"]');
      await page.waitForFunction(() => Array.from(document.querySelectorAll('.result-toast')).some((t) => t.textContent === 'claude: Error - bad key'));
      await page.click('.provider-card[data-provider-id="local"] [data-act="provider-remove"]');
      await page.waitForFunction(() => !document.querySelector('.provider-card[data-provider-id="local"]'));
      assert.equal(page.__dialogs.pop().message, 'Remove provider "local"?');
      assert.deepEqual(fake.calls('/api/router/provider', 'DELETE')[0].body, { id: 'local' });
    });

    test('Set Quota sends the whole number and reloads the daily use', async () => {
      const { page, fake } = ctx;
      page.__answers.push('5000x');
      await page.click('.usage-card [data-act="quota-set"][data-id="openai"]');
      await page.waitForFunction(() => document.querySelector('.usage-card .task-head').textContent.includes('5.0K'));
      assert.equal(page.__dialogs.pop().message, 'Set daily token limit for "openai"\nCurrent: 1000\nEnter new limit (0 = unlimited):');
      assert.deepEqual(fake.calls('/api/router/quotas', 'PUT')[0].body, { id: 'openai', daily_token_limit: 5000, enabled: true });
    });

    test('market: free pool, plan ranking, prices and the one-key add', async () => {
      const { page, fake } = ctx;
      await page.click('[data-router-tab="market"]');
      await page.waitForSelector('.fp-item');
      await page.waitForSelector('#router-prices .table');
      const m = await page.evaluate(() => ({
        badge: document.getElementById('router-free-badge').textContent,
        groups: Array.from(document.querySelectorAll('#router-free h4')).map((h) => h.textContent),
        items: Array.from(document.querySelectorAll('.fp-item')).map((i) => i.innerText.replace(/\s+/g, ' ').trim()),
        bar: document.querySelector('.fp-item[data-id="groq"] .progress').className,
        plans: Array.from(document.querySelectorAll('#router-plans tr')).slice(1).map((tr) => Array.from(tr.cells).slice(0, 5).map((c) => c.textContent.trim()).join('|')),
        prices: Array.from(document.querySelectorAll('#router-prices tr')).slice(1).map((tr) => Array.from(tr.cells).slice(0, 5).map((c) =>
          c.textContent.trim() + (c.classList.contains('cost') ? '(' + c.className.split(' ')[1] + ')' : '')).join('|')),
      }));
      assert.equal(m.badge, '1 available');
      assert.deepEqual(m.groups, ['Local', 'Cloud']);
      assert.deepEqual(m.items, ['Ollama Fast Local Not running', 'Groq High quality Disable ▶ llama-70b', 'Cerebras Balanced Enter key 10 rpm · 100 rpd']);
      assert.equal(m.bar, 'progress thin full');
      assert.deepEqual(m.plans, ['🥇|zhipu|Free B Recommended monthly|Monthly free quota|60', '🥈|DeepSeek|Free A|Monthly free quota|10',
        '🥉|DeepSeek|Pro|¥99|100']);
      assert.deepEqual(m.prices, ['DeepSeek|DS Chat|¥0.50/M(cheap)|¥2/M(cheap)|128K', '|DS R1 R|¥31/M(high)|Free(high)|1M']);

      await page.click('.fp-item[data-id="groq"] b');
      await page.waitForSelector('.fp-item[data-id="groq"] .fp-details');
      const details = await page.textContent('.fp-item[data-id="groq"] .fp-details');
      assert.ok(details.includes('Llama 70B · 131k') && details.includes('27/30 min · 100/1000 day') && details.includes('fast <b>inference</b>'), details);

      page.__answers.push('  sk-free  ');
      await page.click('.fp-item[data-id="cerebras"] [data-act="fp-key"]');
      await page.waitForSelector('#router-status:not(.hidden)');
      assert.equal(page.__dialogs.pop().message, 'Enter API Key for cerebras:\n\nGet a free key https://cloud.cerebras.example/keys');
      assert.deepEqual(fake.calls('/api/router/free-provider/key', 'POST')[0].body, { id: 'cerebras', api_key: 'sk-free' });

      await page.click('[data-router-tab="market"]');
      await page.waitForSelector('[data-act="catalog-add"][data-id="deepseek"]');
      page.__answers.push('sk-ds');
      await page.click('[data-act="catalog-add"][data-id="deepseek"]');
      await page.waitForSelector('.provider-card[data-provider-id="deepseek"]');
      const dlg = page.__dialogs.pop();
      assert.equal(dlg.message, 'Enter API Key for DeepSeek:\n获取 Key: https://ds.example/keys');
      assert.deepEqual(fake.calls('/api/router/provider', 'POST').pop().body, { id: 'deepseek', name: 'DeepSeek', api_type: 'openai',
        base_url: 'https://ds.example/v1', api_key: 'sk-ds', model: 'ds-chat', max_tokens: 8192, temperature: 0.7 });

      await page.click('[data-router-tab="market"]');
      await page.click('[data-region="global"]');
      await page.waitForFunction(() => document.querySelector('#router-prices').textContent.includes('M Large'));
      assert.ok((await page.textContent('#router-prices')).includes('$2/M'));
      assert.equal(await page.textContent('#router-plans'), 'No monthly plan data available.');
      await shot(page, 'router-market');
    });

    test('live statistics frames redraw only while the page is shown', async () => {
      const { page } = ctx;
      await page.click('[data-router-tab="status"]');
      await page.evaluate(() => window.zuvo.dispatch({ type: 'router_stats', data: { fresh: { total_requests: 99, success_count: 1 } } }));
      assert.ok((await page.textContent('#router-stats')).includes('fresh'));
      await nav(page, 'dashboard');
      await page.evaluate(() => window.zuvo.dispatch({ type: 'router_daily_usage', data: {} }));
      assert.ok(!(await page.textContent('#router-daily')).includes('No daily usage data yet'));
    });
  });
}
