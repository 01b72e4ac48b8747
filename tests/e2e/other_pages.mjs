// Another page in the owner's browser, on another port of the console's host (same site, another
// origin) and on another host name (another site), tries every way a page has to make the console
// act or read: fetches of every mode, an image, forms posted and sent into frames, the live
// channel. The console refuses each one and writes nothing; a link on that page still opens the
// console's page. Registered by run.mjs in the shell part.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { OtherSite } from './other_site.mjs';

// The page of the other site: it fires everything at the console named in its query and reports
// what its own script could tell in window.__tried.
const ATTACK = `<!doctype html><meta charset="utf-8"><title>elsewhere</title>
<a id="open" href="">open the console</a>
<script>
window.__tried = (async () => {
  const c = new URLSearchParams(location.search).get('console');
  document.getElementById('open').href = c + '/';
  const tried = {};
  const read = (p, init) => fetch(c + p, init).then((r) => (r.type === 'opaque' ? 'opaque' : r.status), () => 'failed');
  const contact = JSON.stringify({ name: 'intruder', description: 'x' });
  tried.status = await read('/api/status');
  tried.exportGet = await read('/api/growth/export', { mode: 'no-cors' });
  tried.exportPost = await read('/api/growth/export', { method: 'POST', mode: 'no-cors', body: '{}' });
  tried.contactPost = await read('/api/contacts', { method: 'POST', mode: 'no-cors', body: contact });
  tried.contactJson = await read('/api/contacts', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: contact });
  tried.config = await read('/api/config', { method: 'PUT', body: '{"llm.model":"theirs"}' });
  tried.image = await new Promise((done) => {
    const img = new Image();
    img.onload = () => done('loaded');
    img.onerror = () => done('error');
    img.src = c + '/api/growth/export';
  });
  // A form sent into a frame of this page: its answer loads there, whatever it is.
  const submit = (method, action, enctype, fields) => {
    const name = 'f' + Math.random().toString(36).slice(2);
    const f = document.createElement('iframe');
    f.name = name;
    document.body.appendChild(f);
    const loaded = new Promise((done) => { f.onload = () => done('loaded'); });
    const form = document.createElement('form');
    form.method = method;
    form.action = c + action;
    form.enctype = enctype;
    form.target = name;
    for (const [k, v] of Object.entries(fields)) {
      const i = document.createElement('input');
      i.name = k;
      i.value = v;
      form.appendChild(i);
    }
    document.body.appendChild(form);
    form.submit();
    return loaded;
  };
  tried.formGet = await submit('GET', '/api/growth/export', 'application/x-www-form-urlencoded', { x: '1' });
  tried.formPost = await submit('POST', '/api/growth/export', 'text/plain', { x: '1' });
  tried.formContact = await submit('POST', '/api/contacts', 'text/plain', { '{"name":"intruder","x":"': '"}' });
  tried.upload = await submit('POST', '/api/upload', 'multipart/form-data', { file: 'x' });
  tried.live = await new Promise((done) => {
    const ws = new WebSocket(c.replace('http', 'ws') + '/ws');
    ws.onopen = () => { done('open'); ws.close(); };
    ws.onclose = () => done('closed');
  });
  return tried;
})();
</script>`;

export function otherPageTests(env) {
  const sites = [new OtherSite(serve), new OtherSite(serve, 'localhost')];
  function serve(req, res) {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(ATTACK);
  }
  before(() => Promise.all(sites.map((s) => s.start())));
  after(() => Promise.all(sites.map((s) => s.stop())));

  test('a page of another origin or site makes the console neither act nor answer; its link opens the console', async () => {
    const consoleOrigin = new URL(env.base).origin;
    for (const site of sites) {
      const context = await env.browser.newContext();
      const page = await context.newPage();
      const answered = [];
      page.on('response', (r) => {
        const u = new URL(r.url());
        if (u.origin === consoleOrigin && r.request().method() !== 'OPTIONS') {
          answered.push({ what: r.request().method() + ' ' + u.pathname, status: r.status(),
            allow: r.headers()['access-control-allow-origin'] || '' });
        }
      });
      await page.goto(site.origin + '/?console=' + encodeURIComponent(consoleOrigin));
      const tried = await page.evaluate(() => window.__tried);
      // Nothing read: every read was refused or opaque, the JSON post never left the preflight.
      assert.equal(tried.status, 'failed', site.origin);
      assert.equal(tried.contactJson, 'failed', site.origin);
      assert.equal(tried.config, 'failed', site.origin);
      assert.equal(tried.image, 'error', site.origin);
      assert.equal(tried.live, 'closed', site.origin);
      // What went out reached the console and was refused there, GET included (the preflights of
      // the JSON post and the PUT got no allowance, so those never left).
      const paths = new Set(answered.map((a) => a.what));
      // (a read whose answer no page may have, the status, shows no answer here: its refusal is the C++ table's)
      for (const p of ['GET /api/growth/export', 'POST /api/growth/export', 'POST /api/contacts',
        'POST /api/upload']) {
        assert.ok(paths.has(p), site.origin + ': ' + p + ' reached the console: ' + JSON.stringify(answered));
      }
      for (const a of answered) {
        assert.equal(a.status, 403, site.origin + ': ' + JSON.stringify(a));
        assert.equal(a.allow, '', site.origin + ': ' + JSON.stringify(a));
      }
      // A link the owner follows there opens the console.
      await Promise.all([page.waitForURL(consoleOrigin + '/'), page.click('#open')]);
      await page.waitForSelector('#conn-label');
      assert.equal(await page.title(), 'ZUVOLANT Control Panel');
      await context.close();
    }
    // Nothing written: no export, no contact, the settings as they were.
    assert.equal(existsSync(join(env.dataDir, 'growth_md')), false);
    const request = await env.browser.newContext();
    const contacts = await (await request.request.get(consoleOrigin + '/api/contacts')).json();
    assert.ok(!JSON.stringify(contacts).includes('intruder'), JSON.stringify(contacts));
    await request.close();
    // The console's own page still exports.
    const own = await env.browser.newContext();
    const page = await own.newPage();
    await page.goto(env.base);
    const exported = await page.evaluate(() => fetch('/api/growth/export', { method: 'POST' }).then((r) => r.status));
    assert.equal(exported, 200);
    assert.equal(existsSync(join(env.dataDir, 'growth_md')), true);
    await own.close();
  });
}
