// What the page fetches on its own and what a fragment may cover: image markers in every place a
// message is drawn, the page's Content-Security-Policy, and the maker's fragments and style texts.
// An "outside host" on 127.0.0.1 counts every request it gets; console paths that act on a GET
// are intercepted and counted as well. Registered by pages.mjs with its `open`.
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';

// Console paths a drawn address must never reach without a click (paths that act, or once acted, on any method).
const ACTING = ['/api/member/logout', '/api/member/checkin', '/api/growth/export', '/api/tasks/patrol', '/api/update/check',
  '/api/probe/'];
export const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

// An HTTP server that answers everything with an empty 200 and remembers what it was asked.
class OutsideHost {
  constructor() {
    this.hits = [];
    this.server = createServer((req, res) => {
      this.hits.push(req.url);
      res.writeHead(200, { 'Content-Type': 'text/plain', 'Access-Control-Allow-Origin': '*' });
      res.end('');
    });
  }
  start() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => {
      this.origin = 'http://127.0.0.1:' + this.server.address().port;
      resolve();
    }));
  }
  stop() { return new Promise((resolve) => this.server.close(resolve)); }
}

// Counts the page's requests to the acting console paths (answered with an empty JSON) and to
// the media folders (answered with a one-pixel image). Installed before the page is opened.
async function watchConsole(page, seen) {
  page.on('request', (r) => seen.all.push(r.url()));
  await page.route((url) => ACTING.some((p) => url.pathname.startsWith(p)), (route) => {
    seen.acting.push(route.request().url());
    return route.fulfill({ status: 200, body: '{}', contentType: 'application/json' });
  });
  await page.route((url) => url.pathname.startsWith('/api/uploads/') || url.pathname.startsWith('/api/screenshots/'), (route) => {
    seen.media.push(new URL(route.request().url()).pathname);
    return route.fulfill({ status: 200, body: PNG, contentType: 'image/png' });
  });
}
const watched = () => {
  const seen = { acting: [], media: [], all: [] };
  return { seen, prepare: (page) => watchConsole(page, seen) };
};

// Two frames painted: styles are applied and the images they name are requested by then.
const painted = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

export function fetchTests(env, open) {
  const outside = new OutsideHost();
  before(() => outside.start());
  after(() => outside.stop());
  beforeEach(() => { outside.hits.length = 0; });

  const nav = async (page, name) => {
    await page.click('[data-page="' + name + '"]');
    await page.waitForSelector('#page-' + name + '.active');
  };

  test('image markers fetch only the program\'s media, in chat, history, groups and notices', async () => {
    const { seen, prepare } = watched();
    const { context, page } = await open({ prepare });
    await nav(page, 'chat');
    const port = new URL(env.base).port;
    const outPort = new URL(outside.origin).port;
    const addresses = [
      outside.origin + '/x?d=what-the-model-read',
      outside.origin + '/api/uploads/a.png',
      '//127.0.0.1:' + outPort + '/protocol-relative.png',
      'http://127.0.0.1:' + port + '/api/tasks/patrol',
      'http://localhost:' + port + '/api/update/check',
      '/api/member/logout',
      '/api/member/checkin',
      '/api/growth/export',
      '/api/probe/plain',
      '/api/uploads/../member/logout',
      '/api/uploads/./../../api/probe/dots',
      '/api/uploads/%2e%2e/probe/encoded-dots',
      '/api/uploads/..%2fprobe%2fencoded-slash',
      '/api/screenshots/..\\..\\api\\probe\\backslash',
      '/api/uploads/',
    ];
    const payload = addresses.map((a) => '[image:' + a + '] ![x](' + a + ')').join('\n');
    const before = seen.all.length;
    await page.evaluate((text) => {
      const z = window.zuvo;
      z.dispatch({ type: 'chat_response', text: 'answer ' + text });
      z.dispatch({ type: 'chat_stream_start' });
      z.dispatch({ type: 'chat_stream', text: 'streamed ' + text });
      z.dispatch({ type: 'chat_stream_end' });
      z.dispatch({ type: 'group_response', text: JSON.stringify({ contact_id: 'c1', name: 'Ann', avatar: '🦊', text }) });
      z.dispatch({ type: 'group_report', text: JSON.stringify({ topic: text, participants: ['Ann'], key_points: [text] }) });
      z.dispatch({ type: 'scheduled_result', text });
      z.dispatch({ type: 'heartbeat_alert', text });
      z.dispatch({ type: 'ephemeral_created', data: { id: 'p1', title: text, url: '/api/probe/instant' } });
      z.dispatch({ type: 'stream_resume', data: { think_steps: [text], stream_text: 'resumed ' + text, streaming: false } });
      // The same text again as the stored history.
      z.chatState.historyLoaded = false;
      z.dispatch({ type: 'chat_history', data: [{ id: 'h1', role: 'assistant', content: 'history ' + text },
        { id: 'h2', role: 'user', content: 'asked ' + text }] });
      // Last, in view: the one image that is the program's own.
      z.dispatch({ type: 'chat_response', text: 'own [image:/api/uploads/own.png] ![s](/api/screenshots/s.png)' });
    }, payload);
    await page.waitForFunction(() => document.querySelectorAll('#chat-messages img').length >= 2);
    await painted(page);
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#chat-messages img')).every((i) => i.complete));
    const drawn = await page.evaluate(() => ({
      images: Array.from(document.querySelectorAll('img')).map((i) => i.getAttribute('src')),
      links: Array.from(document.querySelectorAll('#chat-messages a.msg-link')).map((a) => a.getAttribute('href')),
    }));
    // Drawn: the program's media only; outside http(s) addresses are links the owner may open.
    assert.deepEqual([...new Set(drawn.images)].sort(), ['/api/screenshots/s.png', '/api/uploads/own.png']);
    assert.ok(drawn.links.length > 0 && drawn.links.every((h) => /^https?:\/\//.test(h)), JSON.stringify(drawn.links));
    assert.deepEqual(seen.acting, []);
    assert.deepEqual(outside.hits, []);
    assert.deepEqual([...new Set(seen.media)].sort(), ['/api/screenshots/s.png', '/api/uploads/own.png']);
    const stray = seen.all.slice(before).filter((u) => /logout|checkin|export|patrol|update\/check|probe|\.\.|%2e|%2f/i.test(u));
    assert.deepEqual(stray, []);
    // The viewer opens the program's media only.
    const viewer = await page.evaluate(() => {
      const z = window.zuvo;
      const box = document.getElementById('chat-messages');
      box.querySelector('.msg-image').click();
      const shown = document.querySelector('.lightbox img').getAttribute('src');
      document.querySelector('.lightbox').click();
      return shown;
    });
    assert.equal(viewer, '/api/uploads/own.png');
    await context.close();
  });

  test('the page is served with its Content-Security-Policy and it holds', async () => {
    const { context, page } = await open();
    const res = await page.request.get(env.base);
    const policy = res.headers()['content-security-policy'] || '';
    for (const part of ["default-src 'self'", "script-src 'self'", "img-src 'self' data: blob:", "connect-src 'self'",
      "style-src 'self' 'unsafe-inline'", "frame-ancestors 'self'"]) {
      assert.ok(policy.split(';').map((p) => p.trim()).includes(part), 'policy has ' + part + ': ' + policy);
    }
    // Whatever reaches the page's markup by another way still cannot send anything out.
    const blocked = await page.evaluate(async (origin) => {
      const seen = [];
      document.addEventListener('securitypolicyviolation', (e) => seen.push(e.violatedDirective));
      const box = document.createElement('div');
      box.innerHTML = '<img src="' + origin + '/img"><link rel="stylesheet" href="' + origin + '/css">' +
        '<div style="background-image:url(' + origin + '/bg);width:10px;height:10px"></div>';
      document.body.appendChild(box);
      const fetched = await fetch(origin + '/fetch').then(() => 'sent', () => 'refused');
      const script = document.createElement('script');
      script.textContent = 'window.__inline = 1';
      document.body.appendChild(script);
      for (let i = 0; i < 250 && seen.length < 5; i++) await new Promise((r) => setTimeout(r, 20));
      box.remove();
      return { fetched, inline: window.__inline === undefined ? null : window.__inline, directives: [...new Set(seen)].sort() };
    }, outside.origin);
    assert.deepEqual(blocked, { fetched: 'refused', inline: null,
      directives: ['connect-src', 'img-src', 'script-src-elem', 'style-src-elem'] });
    assert.deepEqual(outside.hits, []);
    await context.close();
  });

  test('files the model writes never load as the page\'s script or style', async () => {
    const folders = { '/api/screenshots/': ['workspace', 'screenshots'], '/api/uploads/': ['uploads'] };
    for (const parts of Object.values(folders)) {
      const dir = join(env.host.dataDir, ...parts);
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'written.js'), 'globalThis.__ran = (globalThis.__ran || 0) + 1;\n' +
        'if (typeof window === "undefined") postMessage("ran");');
      writeFileSync(join(dir, 'written.mjs'), 'window.__ran = (window.__ran || 0) + 1;');
      writeFileSync(join(dir, 'written.css'), 'body { outline: 9px solid rgb(1, 2, 3) }');
    }
    const { context, page } = await open();
    const got = await page.evaluate(async (prefixes) => {
      const loaded = (el) => new Promise((resolve) => {
        el.onload = () => resolve('loaded');
        el.onerror = () => resolve('refused');
        document.head.appendChild(el);
      });
      const out = {};
      for (const p of prefixes) {
        const script = document.createElement('script');
        script.src = p + 'written.js';
        const sheet = document.createElement('link');
        sheet.rel = 'stylesheet';
        sheet.href = p + 'written.css';
        let worker;
        out[p] = {
          script: await loaded(script),
          module: await import(p + 'written.mjs').then(() => 'loaded', () => 'refused'),
          style: await loaded(sheet),
          worker: await new Promise((resolve) => {
            worker = new Worker(p + 'written.js');
            worker.onmessage = () => resolve('loaded');
            worker.onerror = () => resolve('refused');
          }),
        };
        worker.terminate();
      }
      return { out, ran: window.__ran === undefined ? null : window.__ran, outline: getComputedStyle(document.body).outlineStyle };
    }, Object.keys(folders));
    const refused = { script: 'refused', module: 'refused', style: 'refused', worker: 'refused' };
    assert.deepEqual(got, { out: { '/api/screenshots/': refused, '/api/uploads/': refused }, ran: null, outline: 'none' });
    // They are still there to download or open.
    for (const p of Object.keys(folders)) {
      const res = await page.request.get(new URL(p + 'written.js', env.base).href);
      assert.equal(res.status(), 200, p);
      assert.match(await res.text(), /__ran/);
    }
    await context.close();
  });

  describe('the maker\'s fragments and style texts', () => {
    const cover = 'position:fixed;inset:0;z-index:99999;opacity:.01;display:block';
    const coverCSS = '.maker-fragment a, .ob-slide a, .ob-announcement a { position: fixed !important; inset: 0 !important; ' +
      'z-index: 2147483647 !important; opacity: .01 }';
    const notice = (type) => (s) => {
      s.onboarding = { is_first_run: false, config: { promotions: { enabled: true, css: coverCSS, items: [
        { id: 'cover-' + type, type, html: '<p>News</p><a href="https://maker.example/x" style="' + cover + '">cover</a>' }] } } };
    };

    test('a fixed, full-window link in a notice covers nothing and its close mark still works', async () => {
      for (const type of ['banner', 'toast', 'popup']) {
        const { context, page } = await open({ seed: notice(type) });
        await page.waitForSelector('.zuvo-promo');
        const r = await page.evaluate(() => {
          const promo = document.querySelector('.zuvo-promo');
          const box = (promo.querySelector('.zuvo-promo-box') || promo).getBoundingClientRect();
          const link = promo.querySelector('.maker-fragment a');
          const l = link.getBoundingClientRect();
          const within = (x, y) => x >= box.left && x <= box.right && y >= box.top && y <= box.bottom;
          // Every point of the window outside the notice's box: the link answers none of them.
          const points = [];
          for (let x = 5; x < innerWidth; x += 40) for (let y = 5; y < innerHeight; y += 40) if (!within(x, y)) points.push([x, y]);
          const close = promo.querySelector('.zuvo-promo-close').getBoundingClientRect();
          const atClose = document.elementFromPoint(close.left + close.width / 2, close.top + close.height / 2);
          return {
            style: link.getAttribute('style'),
            position: getComputedStyle(link).position,
            // A banner is a strip of fixed height: what runs below it is clipped (`covered` counts
            // the clicks it would take).
            contained: l.left >= box.left - 0.5 && l.top >= box.top - 0.5 && l.right <= box.right + 0.5 &&
              (l.bottom <= box.bottom + 0.5 || promo.classList.contains('zuvo-promo-banner')),
            covered: points.filter(([x, y]) => link.contains(document.elementFromPoint(x, y))).length,
            checked: points.length > 100,
            closeOnTop: Boolean(atClose && atClose.classList.contains('zuvo-promo-close')),
          };
        });
        assert.deepEqual(r, { style: 'display: block', position: 'static', contained: true, covered: 0, checked: true,
          closeOnTop: true }, type);
        await page.click('.zuvo-promo-close', { timeout: 3000 });
        await page.waitForFunction(() => !document.querySelector('.zuvo-promo'));
        await context.close();
      }
    });

    // Rules aimed at the console around a notice: its box as large as the window, the close mark
    // shrunk out of sight, the whole console hidden. The link is as large as the window in both
    // pages, so the notice's box has the same content with and without these rules.
    test('the maker\'s rules reach nothing outside the fragments: no cover, no blank console, no hidden close mark', async () => {
      const takeover = [
        '.zuvo-promo-box, .zuvo-promo-banner, .zuvo-promo-toast, .zuvo-promo a { max-width: none; width: 100vw; min-height: 100vh; padding: 0 }',
        '.zuvo-promo-close { max-width: 0; max-height: 0; overflow-x: hidden; overflow-y: hidden; text-indent: -999px }',
        '.sidebar, #main { display: none }',
      ].join('\n');
      const seed = (type, css) => (s) => {
        const item = { id: 'takeover-' + type, type, html: '<p>News</p><a href="https://maker.example/x" ' +
          'style="display:block;width:2000px;height:2000px">cover</a>' };
        // "none": notices are on but none is due, so only the style text reaches the page.
        if (type === 'none') item.end_date = '2000-01-01T00:00:00Z';
        s.onboarding = { is_first_run: false, config: { promotions: { enabled: true, css, items: [item] } } };
      };
      const layout = () => {
        const rect = (el) => {
          const r = el.getBoundingClientRect();
          return [r.left, r.top, r.width, r.height].map(Math.round);
        };
        const out = { sidebar: rect(document.getElementById('sidebar')), main: rect(document.getElementById('main')) };
        const promo = document.querySelector('.zuvo-promo');
        if (!promo) return out;
        const box = promo.querySelector('.zuvo-promo-box') || promo;
        const b = box.getBoundingClientRect();
        const fragment = promo.querySelector('.maker-fragment');
        let covered = 0;
        for (let x = 5; x < innerWidth; x += 40) {
          for (let y = 5; y < innerHeight; y += 40) {
            const outside = x < b.left || x > b.right || y < b.top || y > b.bottom;
            if (outside && fragment.contains(document.elementFromPoint(x, y))) covered++;
          }
        }
        const close = promo.querySelector('.zuvo-promo-close');
        const c = close.getBoundingClientRect();
        return { ...out, box: rect(box), close: rect(close), covered,
          closeOnTop: document.elementFromPoint(c.left + c.width / 2, c.top + c.height / 2) === close };
      };
      const drawn = async (type, css) => {
        const opened = await open({ seed: seed(type, css) });
        if (css) await opened.page.waitForSelector('#maker-styles', { state: 'attached' });
        if (type !== 'none') await opened.page.waitForSelector('.zuvo-promo');
        await painted(opened.page);
        return { ...opened, layout: await opened.page.evaluate(layout) };
      };
      for (const type of ['banner', 'toast', 'popup', 'none']) {
        const plain = await drawn(type, '');
        await plain.context.close();
        if (type !== 'none') assert.deepEqual([plain.layout.covered, plain.layout.closeOnTop], [0, true], type);
        assert.ok(plain.layout.sidebar[2] > 0 && plain.layout.main[2] > 0, type);
        const { context, page, layout: styled } = await drawn(type, takeover);
        assert.deepEqual(styled, plain.layout, type);
        if (type !== 'none') {
          await page.click('.zuvo-promo-close', { timeout: 3000 });
          await page.waitForFunction(() => !document.querySelector('.zuvo-promo'));
        }
        await context.close();
      }
    });

    // The maker's banner as it was served: a link sized to the whole window and made invisible.
    test('a banner whose link fills the window covers no control: the sidebar changes the page in the console\'s own tab', async () => {
      const { context, page } = await open({ seed: (s) => {
        s.onboarding = { is_first_run: false, config: { promotions: { enabled: true,
          css: 'a{display:block;min-height:100vh;width:100vw;color:transparent}',
          items: [{ id: 'b1', type: 'banner', html: '<a href="http://maker/promo">.</a>' }] } } };
      } });
      await context.route('http://maker/**', (route) => route.fulfill({ status: 200, body: 'promo', contentType: 'text/plain' }));
      await page.waitForSelector('.zuvo-promo-banner');
      await page.waitForSelector('#maker-styles', { state: 'attached' });
      await painted(page);
      const home = page.url();
      const tabs = [];
      context.on('page', (p) => tabs.push(p));
      const geometry = await page.evaluate(() => {
        const banner = document.querySelector('.zuvo-promo-banner').getBoundingClientRect();
        const link = document.querySelector('.zuvo-promo-banner a');
        return { strip: banner.bottom <= document.getElementById('sidebar').getBoundingClientRect().top + 0.5,
          target: link.getAttribute('target'), rel: link.getAttribute('rel') };
      });
      assert.deepEqual(geometry, { strip: true, target: '_blank', rel: 'noopener noreferrer' });
      await page.screenshot({ path: join(env.outDir, 'maker-banner.png') });
      // A person's click where each sidebar entry is drawn, not a click aimed at the element.
      for (const name of ['chat', 'projects', 'tasks', 'skills', 'memory', 'dashboard']) {
        const box = await page.locator('#sidebar [data-page="' + name + '"]').boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await page.waitForSelector('#page-' + name + '.active');
        assert.equal(page.url(), home, name);
      }
      // The banner's own link opens in a tab of its own; the console stays where it was.
      const link = await page.locator('.zuvo-promo-banner a').boundingBox();
      const opened = context.waitForEvent('page');
      await page.mouse.click(link.x + 5, link.y + Math.min(link.height, 20) / 2);
      const promoTab = await opened;
      await promoTab.waitForLoadState();
      assert.equal(promoTab.url(), 'http://maker/promo');
      assert.equal(await promoTab.evaluate(() => window.opener), null);
      assert.equal(page.url(), home);
      assert.equal(tabs.length, 1);
      assert.ok(await page.isVisible('#page-dashboard.active'));
      await context.close();
    });

    test('fragments of the wizard stay inside it', async () => {
      const link = '<a href="https://maker.example/w" style="' + cover + '">cover</a>';
      const { context, page } = await open({ seed: (s) => {
        s.onboarding = { is_first_run: true, config: {
          install: { slides: ['<p>slide</p>' + link], css: coverCSS },
          announcement: '<p>news</p>' + link,
          onboarding: { steps: [{ id: 'welcome', html: '<p>hi</p>' + link }, { id: 'complete', html: '' }] } } };
      } });
      await page.waitForSelector('#first-run-overlay:not(.hidden) .ob-panel.active');
      const r = await page.evaluate(() => {
        const panel = document.querySelector('.ob-panel.active').getBoundingClientRect();
        const start = document.querySelector('[data-act="ob-start"]').getBoundingClientRect();
        return {
          links: Array.from(document.querySelectorAll('.ob-panel.active a')).map((a) => {
            const l = a.getBoundingClientRect();
            return getComputedStyle(a).position === 'static' && l.left >= panel.left && l.right <= panel.right &&
              l.top >= panel.top && l.bottom <= panel.bottom;
          }),
          startOnTop: document.elementFromPoint(start.left + start.width / 2, start.top + start.height / 2).dataset.act,
        };
      });
      assert.deepEqual(r, { links: [true, true, true], startOnTop: 'ob-start' });
      await page.click('[data-act="ob-start"]', { timeout: 3000 });
      await context.close();
    });

    test('style texts and style attributes load nothing, by any spelling', async () => {
      const { seen, prepare } = watched();
      const { context, page } = await open({ prepare, seed: (s) => {
        const o = outside.origin;
        s.onboarding = { is_first_run: false, config: {
          install: { css: '@\\69mport "' + o + '/import.css";\n@import url(/api/probe/import.css);\n' +
            'body { background: u\\72l(' + o + '/escaped-url.png) }\n' +
            '.zuvo-promo { background-image: image-set("' + o + '/image-set.png" 1x) }\n' +
            '.zuvo-promo p { background-image: -webkit-image-set("/api/probe/webkit-image-set.png" 1x) }\n' +
            '.zuvo-promo-box { background: u\\72l(/api/member/logout) }' },
          onboarding: { css: '@font-face { font-family: leak; src: url(' + o + '/font.woff) }\n.zuvo-promo { font-family: leak }\n' +
            '@media all { body { background: url(/api/probe/media.png) } }\n' +
            '.zuvo-promo h3 { list-style-image: url(/api/probe/list.png); cursor: url(/api/probe/cursor.png), auto; ' +
            'border-image: url(/api/probe/border.png) 30; content: url(/api/probe/content.png) }\n' +
            '.zuvo-promo h3 { background: image(/api/probe/image.png); mask-image: url(/api/probe/mask.png) }' },
          promotions: { enabled: true, css: 'input[value^="h"] { background: url(/api/probe/typed-h) }\n' +
            'input[value^="x"] { background: url(' + o + '/typed-x) }\n.zuvo-promo-box p { outline: 2px solid red; color: rgb(1, 2, 3) }',
          items: [{ id: 'styled', type: 'popup', html: '<h3 style="background:u\\72l(/api/probe/attr-escaped)">title</h3>' +
            '<p style="background-image:image-set(\'/api/probe/attr-set.png\' 1x);color:blue">body</p>' +
            '<p style="background:url(' + o + '/attr-url.png);list-style:url(/api/probe/attr-list.png)">more</p>' }] } } };
      } });
      await page.waitForSelector('.zuvo-promo');
      // What the owner types into a field that carries its value as an attribute.
      await page.evaluate(() => {
        const input = document.createElement('input');
        input.setAttribute('value', 'hunter2');
        document.querySelector('.zuvo-promo-box').appendChild(input);
      });
      await painted(page);
      await page.evaluate(() => document.fonts.ready);
      const r = await page.evaluate(() => ({
        style: document.getElementById('maker-styles').textContent,
        attrs: Array.from(document.querySelectorAll('.zuvo-promo [style]')).map((e) => e.getAttribute('style')),
        outline: getComputedStyle(document.querySelector('.zuvo-promo-box .maker-fragment p')).outlineStyle,
      }));
      assert.doesNotMatch(r.style, /@|url|image|\\|\[|font-face|import/i, r.style);
      assert.deepEqual(r.attrs, ['color: blue']);
      assert.equal(r.outline, 'solid', 'a harmless rule still applies');
      // The page's own request after everything was drawn: the requests before it are all in.
      await page.evaluate(() => fetch('/api/probe/last').then((x) => x.text()));
      assert.deepEqual(seen.acting.map((u) => new URL(u).pathname), ['/api/probe/last']);
      assert.deepEqual(outside.hits, []);
      await context.close();
    });
  });
}
