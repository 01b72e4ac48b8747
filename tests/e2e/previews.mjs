// Previews of the model's web projects in real Chromium, through the console's own routes over the
// e2e host's real sandbox manager: the web-static scaffold, and a project as the model writes one
// (a classic and a module script, a style sheet with a font, an image and a JSON file it fetches),
// opened every way the program offers them: the Projects page's "Open UI", the chat's project bar,
// the address `serve` answers and the project's own server. A page of another origin reads and
// frames nothing, the preview's code reads nothing of the console, and its root-relative
// addresses load nothing of the console's (nor anything on its own server). Pages whose comment
// mentions the head, or whose head holds a ">" in an attribute, pages larger than the server holds
// in memory and XHTML pages keep their storage; download links of the project's own files save
// them. Registered by run.mjs, which
// seeds the data folder (seedPreviews) and starts the host with previewHostArgs.
import { copyFileSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { OtherSite } from './other_site.mjs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { PNG } from './fetches.mjs';

const SITE = { id: 'abcdef12', name: 'model site' };
const TODO = { id: 'fedcba98', name: 'todo list' };
// What the console keeps in its own storage; no preview reads it.
const CONSOLE_PROBE = 'zuvo_e2e_probe';
const SCAFFOLD = 'Scaffold Site';
const KEY_PATH = /^\/project\/abcdef12\/[0-9a-f]{32}\/$/;

export const previewHostArgs = ['--web-static', SCAFFOLD];

// A TrueType font of the system's, for the project's @font-face.
function systemFont() {
  const walk = (dir) => {
    let entries = [];
    try { entries = readdirSync(dir, { withFileTypes: true }); } catch { return null; }
    for (const e of entries) {
      const path = join(dir, e.name);
      if (e.isFile() && e.name.endsWith('.ttf')) return path;
      if (e.isDirectory()) {
        const found = walk(path);
        if (found) return found;
      }
    }
    return null;
  };
  const font = walk('/usr/share/fonts');
  assert.ok(font, 'no .ttf font below /usr/share/fonts');
  return font;
}

// The small to-do page a model writes when asked for one: items kept in localStorage (read both
// ways, as methods and as a property), a confirmation before a deletion, a prompt to rename, an
// export as a Blob download, a count of drawings in sessionStorage, and a link to a shop that
// opens in a tab of its own.
const TODO_PAGE = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>To-do</title></head>
<body>
<form id="add"><input id="text" name="text"><button type="submit">Add</button></form>
<ul id="list"></ul>
<button id="export">Export</button>
<a id="shop" href="about:blank" target="_blank">Shop</a>
<script>
const load = () => JSON.parse(localStorage.getItem('todos') || '[]');
const save = (items) => { localStorage.todos = JSON.stringify(items); };
function draw() {
  const list = document.getElementById('list');
  list.textContent = '';
  load().forEach((text, i) => {
    const li = document.createElement('li');
    const label = document.createElement('span');
    label.textContent = text;
    const edit = document.createElement('button');
    edit.textContent = 'Rename';
    edit.className = 'rename';
    edit.onclick = () => {
      const renamed = prompt('New name', text);
      if (renamed === null) return;
      const items = load();
      items[i] = renamed;
      save(items);
      draw();
    };
    const del = document.createElement('button');
    del.textContent = 'Delete';
    del.className = 'delete';
    del.onclick = () => {
      if (!confirm('Delete this item?')) return;
      const items = load();
      items.splice(i, 1);
      save(items);
      draw();
    };
    li.append(label, edit, del);
    list.append(li);
  });
  sessionStorage.setItem('draws', String(Number(sessionStorage.draws || 0) + 1));
  document.body.dataset.draws = sessionStorage.getItem('draws');
}
document.getElementById('add').addEventListener('submit', (e) => {
  e.preventDefault();
  const items = load();
  items.push(document.getElementById('text').value);
  save(items);
  document.getElementById('text').value = '';
  draw();
});
document.getElementById('export').addEventListener('click', () => {
  const blob = new Blob([JSON.stringify(load())], { type: 'application/json' });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = 'todos.json';
  document.body.append(a);
  a.click();
});
draw();
</script>
</body></html>
`;

// A page that keeps a count in localStorage and shows what it stored, laid out as `head` says.
const countingPage = (head) => `<!DOCTYPE html>
${head}<title>Counter</title></head>
<body><p id="out">not run</p>
<script>
localStorage.setItem('n', '1');
document.getElementById('out').textContent = 'stored ' + localStorage.getItem('n');
</script>
</body></html>
`;
// Pages of shapes the storage script must find its way past, by file name, and what the page
// shows once it ran: a comment that mentions the head before the real one, and a head whose
// attribute value holds a ">".
const SHAPED_PAGES = {
  'comment.html': countingPage('<!-- The <head> below holds the title. -->\n<html><head>'),
  'attribute.html': countingPage('<html><head data-note="a>b" class="x">'),
};
// A page of links to the project's own files, two to save (one under a name of its own) and one to
// open; a page larger than the server holds in memory; an XHTML page. The last two keep a count
// in localStorage.
const FILE_LINKS = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Files</title></head><body>
<a id="plain" href="notes.txt" download>notes</a>
<a id="named" href="data/list.csv" download="my list.csv">list</a>
<a id="view" href="notes.txt">view</a>
</body></html>
`;
const BIG_PAGE = countingPage('<html><head>') + '<!-- ' + 'x'.repeat(5 * 1024 * 1024) + ' -->\n';
const XHTML_PAGE = `<?xml version="1.0" encoding="UTF-8"?>
<html xmlns="http://www.w3.org/1999/xhtml"><head><title>XHTML</title></head>
<body><p id="out">not run</p>
<script>//<![CDATA[
localStorage.setItem('n', '2');
document.getElementById('out').textContent = 'stored ' + localStorage.getItem('n') + ' as ' + document.contentType;
//]]></script></body></html>
`;

// A page that links the style sheet and script at root-relative addresses, as if the project's
// folder were the site's root; it tells which of them loaded.
const ROOTED_PAGE = `<!DOCTYPE html>
<html><head><link rel="stylesheet" href="/css/style.css"
onload="document.documentElement.dataset.style = 'loaded'" onerror="document.documentElement.dataset.style = 'none'">
</head><body>
<script src="/js/app.js" onload="document.body.dataset.script = 'loaded'" onerror="document.body.dataset.script = 'none'"></script>
</body></html>
`;

// The project folder as the model leaves it, adopted by the sandbox when the host starts.
export function seedPreviews(dataDir) {
  const todo = join(dataDir, 'projects', TODO.id + '-todo-list');
  mkdirSync(todo, { recursive: true });
  writeFileSync(join(todo, '_sandbox.json'),
    JSON.stringify({ id: TODO.id, name: TODO.name, type: 'web-static', status: 'active' }));
  writeFileSync(join(todo, 'index.html'), TODO_PAGE);
  for (const [name, text] of Object.entries(SHAPED_PAGES)) writeFileSync(join(todo, name), text);
  writeFileSync(join(todo, 'rooted.html'), ROOTED_PAGE);
  writeFileSync(join(todo, 'files.html'), FILE_LINKS);
  writeFileSync(join(todo, 'notes.txt'), 'the notes\n');
  mkdirSync(join(todo, 'data'), { recursive: true });
  writeFileSync(join(todo, 'data', 'list.csv'), 'a,b\n1,2\n');
  writeFileSync(join(todo, 'big.html'), BIG_PAGE);
  writeFileSync(join(todo, 'page.xhtml'), XHTML_PAGE);
  const dir = join(dataDir, 'projects', SITE.id + '-model-site');
  const files = {
    '_sandbox.json': JSON.stringify({ id: SITE.id, name: SITE.name, type: 'web-static', status: 'active' }),
    'index.html': `<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Model site</title>
<link rel="stylesheet" href="css/style.css"></head>
<body>
<div id="box">box</div>
<p id="lettering">Aa</p>
<img id="pixel" src="img/pixel.png" alt="pixel">
<script src="js/app.js"></script>
<script type="module" src="js/main.js"></script>
</body></html>
`,
    'css/style.css': `@font-face { font-family: "ProjectFont"; src: url("../fonts/project.ttf"); }
#box { width: 123px; color: rgb(1, 2, 3); }
#lettering { font-family: "ProjectFont"; }
`,
    'js/app.js': "document.body.dataset.classic = 'ran';\n",
    'js/lib.js': 'export const answer = 42;\n',
    'js/main.js': `import { answer } from './lib.js';
document.body.dataset.module = String(answer);
fetch('data/info.json').then((r) => r.json()).then(
  (d) => { document.body.dataset.fetched = d.message; },
  (e) => { document.body.dataset.fetched = 'failed: ' + e; });
`,
    'data/info.json': JSON.stringify({ message: 'hello from the project' }),
  };
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(join(dir, rel, '..'), { recursive: true });
    writeFileSync(join(dir, rel), text);
  }
  mkdirSync(join(dir, 'img'), { recursive: true });
  writeFileSync(join(dir, 'img', 'pixel.png'), PNG);
  mkdirSync(join(dir, 'fonts'), { recursive: true });
  copyFileSync(systemFont(), join(dir, 'fonts', 'project.ttf'));
}

// What the model's project shows once its module has fetched its data.
async function siteState(page) {
  await page.waitForFunction(() => document.body && document.body.dataset.fetched);
  return page.evaluate(async (probe) => {
    const face = [...document.fonts].find((f) => f.family.replace(/"/g, '') === 'ProjectFont');
    if (face) await face.load().catch(() => {});
    const box = getComputedStyle(document.getElementById('box'));
    let storage;
    try { storage = localStorage.getItem(probe); } catch (e) { storage = 'refused: ' + e.name; }
    const api = await fetch('/api/sandbox/projects').then((r) => r.text()).then(() => 'read', () => 'refused');
    return {
      classic: document.body.dataset.classic,
      module: document.body.dataset.module,
      fetched: document.body.dataset.fetched,
      width: box.width,
      color: box.color,
      image: document.getElementById('pixel').naturalWidth,
      font: face ? face.status : 'no font face',
      storage,
      api,
      origin: self.origin,
    };
  }, CONSOLE_PROBE);
}
const SITE_SHOWN = {
  classic: 'ran',
  module: '42',
  fetched: 'hello from the project',
  width: '123px',
  color: 'rgb(1, 2, 3)',
  image: 1,
  font: 'loaded',
  storage: null, // storage of its own, none of the console's
  api: 'refused', // nor its API
  origin: 'null',
};

// What the web-static scaffold shows: its style sheet laid the header out, and its script took
// over the navigation links (a click scrolls instead of changing the address).
async function scaffoldState(page) {
  await page.waitForSelector('nav a[href="#about"]');
  await page.waitForFunction(() => document.readyState === 'complete');
  await page.click('nav a[href="#about"]');
  return page.evaluate(() => ({
    header: getComputedStyle(document.querySelector('header')).display,
    hash: location.hash,
    title: document.querySelector('h1').textContent,
  }));
}
const SCAFFOLD_SHOWN = { header: 'flex', hash: '', title: SCAFFOLD };

// A page of another origin that tries to read and frame the project.
function readingSite(consoleBase) {
  return new OtherSite((req, res) => {
    if (req.url === '/shop') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!DOCTYPE html><title>Shop</title><p id="shop">shop</p>');
      return;
    }
    const keyed = new URL(req.url, 'http://x').searchParams.get('keyed') || '';
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!DOCTYPE html><body><iframe id="framed" src="${consoleBase}project/${SITE.id}/"></iframe><script>
const tryRead = (u) => fetch(u).then((r) => r.text()).then((t) => 'read ' + t.length, () => 'refused');
window.results = Promise.all([
tryRead('${consoleBase}project/${SITE.id}/data/info.json'),
tryRead(${JSON.stringify(keyed)} + 'data/info.json'),
tryRead('${consoleBase}api/sandbox/projects'),
]).then(([unkeyed, keyed, api]) => ({ unkeyed, keyed, api }));
</script></body>`);
  });
}

export function previewTests(env) {
  let context;
  let console_;
  const origin = () => new URL(env.base).origin;

  before(async () => {
    context = await env.browser.newContext({ viewport: { width: 1280, height: 860 } });
    console_ = await context.newPage();
    console_.setDefaultTimeout(15000);
    await console_.goto(env.base);
    await console_.waitForFunction(() => document.getElementById('conn-dot').classList.contains('online'));
    await console_.evaluate((probe) => localStorage.setItem(probe, 'the console\'s'), CONSOLE_PROBE);
  });
  after(async () => {
    if (context) await context.close();
  });

  // Clicks a link that opens a tab and hands back the tab once its page has loaded.
  async function openedBy(link) {
    const [tab] = await Promise.all([context.waitForEvent('page'), link.click()]);
    tab.setDefaultTimeout(15000);
    await tab.waitForLoadState('load');
    return tab;
  }
  async function projectsPage() {
    await console_.click('[data-page="projects"]');
    await console_.waitForSelector('#page-projects.active');
    await console_.waitForFunction((n) => Array.from(document.querySelectorAll('.project-card')).length >= n, 3);
  }
  const cardLink = (name) => console_.locator(`.project-card:has(b:text-is("${name}")) .task-foot a`).first();
  const api = (path, body) => console_.evaluate(async ([p, b]) => {
    const r = await fetch(p, b ? { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) } : {});
    return r.json();
  }, [path, body]);

  describe('previews', () => {
    test('the Projects page opens the model\'s project and the scaffold with their scripts, styles, images, fonts and data', async () => {
      await projectsPage();
      const href = await cardLink(SITE.name).getAttribute('href');
      assert.match(href, KEY_PATH);
      const site = await openedBy(cardLink(SITE.name));
      assert.equal(new URL(site.url()).origin, origin());
      assert.deepEqual(await siteState(site), SITE_SHOWN);
      await site.close();

      const scaffold = await openedBy(cardLink(SCAFFOLD));
      assert.deepEqual(await scaffoldState(scaffold), SCAFFOLD_SHOWN);
      await scaffold.close();
    });

    test('the chat\'s project bar opens the project a message names', async () => {
      await console_.click('.nav-item[data-page="chat"]');
      await console_.waitForSelector('#page-chat.active');
      await console_.fill('#chat-input', `see /project/${SITE.id}/ for the site`);
      await console_.press('#chat-input', 'Enter');
      const bar = console_.locator('#chat-messages .msg.assistant .project-bar a').last();
      await bar.waitFor();
      assert.match(await bar.getAttribute('href'), KEY_PATH);
      const site = await openedBy(bar);
      assert.deepEqual(await siteState(site), SITE_SHOWN);
      await site.close();
    });

    test('the address serve answers and the project\'s own server show the project; older addresses lead there', async () => {
      const served = await api('/api/sandbox/serve', { project_id: SITE.id });
      assert.equal(served.status, 'serving');
      const url = new URL(served.url);
      assert.equal(url.origin, origin()); // the host the console was opened at
      assert.match(url.pathname, KEY_PATH);
      const projects = await api('/api/sandbox/projects');
      const project = projects.find((p) => p.id === SITE.id);
      assert.ok(project && project.port > 0, JSON.stringify(projects));
      const key = project.preview_key;

      const addresses = [
        served.url,
        // The project's own server, with its key and as the owner types its address.
        `http://127.0.0.1:${project.port}/${key}/`,
        `http://127.0.0.1:${project.port}/`,
        // An address from before the key, typed: the console sends it on.
        env.base + `project/${SITE.id}/`,
      ];
      for (const address of addresses) {
        const tab = await context.newPage();
        tab.setDefaultTimeout(15000);
        await tab.goto(address);
        assert.deepEqual(await siteState(tab), SITE_SHOWN, address);
        await tab.close();
      }
      assert.equal((await api('/api/sandbox/serve', { project_id: SITE.id, action: 'stop' })).status, 'stopped');
    });

    test('a page of another origin neither reads nor frames the project, nor reads the console', async () => {
      const other = readingSite(env.base);
      await other.start();
      try {
        const projects = await api('/api/sandbox/projects');
        const keyed = env.base + `project/${SITE.id}/${projects.find((p) => p.id === SITE.id).preview_key}/`;
        const tab = await context.newPage();
        tab.setDefaultTimeout(15000);
        await tab.goto(other.origin + '/?keyed=' + encodeURIComponent(keyed));
        const results = await tab.evaluate(() => window.results);
        // Without the key nothing is answered; with it, no allowance for this origin.
        assert.deepEqual(results, { unkeyed: 'refused', keyed: 'refused', api: 'refused' });
        const frame = tab.frames().find((f) => f.url().includes('/project/'));
        assert.ok(frame, 'the frame was made');
        await frame.waitForLoadState('load');
        const framed = await frame.content();
        assert.ok(!framed.includes('id="box"'), framed);
        await tab.close();
      } finally {
        await other.stop();
      }
    });

    test('the storage works in pages whose comment mentions the head or whose head holds a ">" in an attribute', async () => {
      const key = (await api('/api/sandbox/projects')).find((p) => p.id === TODO.id).preview_key;
      for (const name of Object.keys(SHAPED_PAGES)) {
        const tab = await context.newPage();
        tab.setDefaultTimeout(15000);
        await tab.goto(env.base + `project/${TODO.id}/${key}/${name}`);
        await tab.waitForLoadState('load');
        // Only the page's own text is drawn, and its script ran with storage.
        assert.equal(await tab.evaluate(() => document.body.innerText.trim()), 'stored 1', name);
        assert.equal(await tab.evaluate(() => document.title), 'Counter', name);
        await tab.close();
      }
    });

    test('download links of the project\'s own files save them; a large page and an XHTML page keep their storage', async () => {
      const key = (await api('/api/sandbox/projects')).find((p) => p.id === TODO.id).preview_key;
      const root = env.base + `project/${TODO.id}/${key}/`;
      const tab = await context.newPage();
      tab.setDefaultTimeout(15000);
      await tab.goto(root + 'files.html');
      for (const [link, name, text] of [['#plain', 'notes.txt', 'the notes\n'], ['#named', 'my list.csv', 'a,b\n1,2\n']]) {
        const [download] = await Promise.all([tab.waitForEvent('download'), tab.click(link)]);
        assert.equal(download.suggestedFilename(), name);
        assert.equal(readFileSync(await download.path(), 'utf8'), text);
        assert.equal(tab.url(), root + 'files.html', 'the page stays');
      }
      // A link without the attribute opens the file as before.
      await Promise.all([tab.waitForURL(root + 'notes.txt'), tab.click('#view')]);
      assert.equal(await tab.evaluate(() => document.body.innerText.trim()), 'the notes');

      const big = await tab.goto(root + 'big.html');
      assert.ok(Number(big.headers()['content-length']) > 5 * 1024 * 1024);
      assert.equal(await tab.evaluate(() => document.getElementById('out').textContent), 'stored 1');

      const xhtml = await tab.goto(root + 'page.xhtml');
      assert.equal(xhtml.headers()['content-type'], 'application/xhtml+xml');
      await tab.waitForFunction(() => document.getElementById('out').textContent !== 'not run');
      assert.equal(await tab.evaluate(() => document.getElementById('out').textContent), 'stored 2 as application/xhtml+xml');
      await tab.close();
    });

    test('root-relative addresses of a preview load nothing, neither on the console nor on the project\'s server', async () => {
      const project = (await api('/api/sandbox/projects')).find((p) => p.id === TODO.id);
      const served = await api('/api/sandbox/serve', { project_id: TODO.id });
      assert.equal(served.status, 'serving');
      const port = (await api('/api/sandbox/projects')).find((p) => p.id === TODO.id).port;
      const addresses = [
        env.base + `project/${TODO.id}/${project.preview_key}/rooted.html`,
        `http://127.0.0.1:${port}/${project.preview_key}/rooted.html`,
      ];
      try {
        for (const address of addresses) {
          const tab = await context.newPage();
          tab.setDefaultTimeout(15000);
          const answers = [];
          tab.on('response', (r) => answers.push(new URL(r.url()).pathname + ' ' + r.status()));
          await tab.goto(address);
          await tab.waitForFunction(() => document.documentElement.dataset.style && document.body.dataset.script);
          assert.deepEqual(await tab.evaluate(() => [document.documentElement.dataset.style, document.body.dataset.script]),
            ['none', 'none'], address + ': ' + answers.join(', '));
          await tab.close();
        }
      } finally {
        await api('/api/sandbox/serve', { project_id: TODO.id, action: 'stop' });
      }
    });

    test('a to-do page opened from the Projects page stores items, asks before a deletion, downloads its export and opens its shop outside the sandbox', async () => {
      await projectsPage();
      const todo = await openedBy(cardLink(TODO.name));
      const dialogs = [];
      const answers = [];  // what to do with the next dialogs: a text to accept with, or false to dismiss
      todo.on('dialog', async (d) => {
        dialogs.push(d.type() + ': ' + d.message());
        const answer = answers.shift();
        if (answer === false) await d.dismiss(); else await d.accept(answer);
      });
      const items = () => todo.$$eval('#list li span', (spans) => spans.map((s) => s.textContent));
      const draws = (n) => todo.waitForFunction((k) => Number(document.body.dataset.draws) >= k, n);
      for (const text of ['buy milk', 'call mum']) {
        await todo.fill('#text', text);
        await todo.click('#add button');
      }
      await draws(3);
      assert.deepEqual(await items(), ['buy milk', 'call mum']);
      assert.deepEqual(await todo.evaluate(() => [Object.keys(localStorage), localStorage.length, self.origin]),
        [['todos'], 1, 'null']);

      answers.push(false);  // "Cancel" keeps the item
      await todo.click('#list li:first-child .delete');
      assert.deepEqual(await items(), ['buy milk', 'call mum']);
      answers.push(undefined);  // "OK" deletes it
      await todo.click('#list li:first-child .delete');
      await draws(4);
      answers.push('buy bread');
      await todo.click('#list li:first-child .rename');
      await draws(5);
      assert.deepEqual(await items(), ['buy bread']);
      assert.deepEqual(dialogs, ['confirm: Delete this item?', 'confirm: Delete this item?', 'prompt: New name']);

      const [download] = await Promise.all([todo.waitForEvent('download'), todo.click('#export')]);
      assert.equal(download.suggestedFilename(), 'todos.json');
      assert.deepEqual(JSON.parse(readFileSync(await download.path(), 'utf8')), ['buy bread']);

      const other = readingSite(env.base);
      await other.start();
      try {
        await todo.evaluate((u) => { document.getElementById('shop').href = u; }, other.origin + '/shop');
        const shop = await openedBy(todo.locator('#shop'));
        await shop.waitForSelector('#shop');
        // The shop runs as itself: its own origin and its own storage.
        assert.deepEqual(await shop.evaluate(() => {
          localStorage.setItem('cart', '1');
          return [self.origin, localStorage.getItem('cart')];
        }), [other.origin, '1']);
        await shop.close();
      } finally {
        await other.stop();
      }
      // Nothing of the console's storage reached the preview, nor the preview's the console.
      assert.equal(await todo.evaluate((p) => localStorage.getItem(p), CONSOLE_PROBE), null);
      assert.equal(await console_.evaluate(() => localStorage.getItem('todos')), null);
      await todo.close();
    });
  });
}
