// Browser tests of the console as a new user meets it: the version block, the maker's addresses
// read from the server, the router's daily-use cards and context sizes, a resumed answer's
// thinking block, a generated contact the model did not give as JSON, the "@" everyone entry, and
// the smaller faults (workspace errors, update answers, list settings, task durations, the
// security cards' rows). Registered by pages.mjs.
import { join } from 'node:path';
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { countFetches, fetchesRead } from './fetches_read.mjs';

const NOT_CONFIGURED = '服务未配置：请先设置 ';

// Data at its longest: names, addresses and models as one long word each, as an owner's own can be.
const LONG = 'x'.repeat(90);
function longNames(st) {
  st.tasks[0].description = 'https://example.com/' + 'a'.repeat(120);
  st.tasks[1].user_message = 'x'.repeat(200);
  st.scheduled[0].name = 'Morning-brief-' + LONG;
  st.providers.push({ id: 'p-' + LONG, name: 'Provider-' + LONG, api_type: 'openai', base_url: 'https://' + LONG + '.example/v1',
    model: 'model-' + LONG, max_tokens: 8192, temperature: 0.7, enabled: true });
  st.routes = { brain: 'p-' + LONG, coding: 'p-' + LONG, default: 'openai' };
  st.files.push({ name: 'growth-export-2026-12-01-' + LONG + '.md', size: 123456789 });
  st.episodes.push({ summary: 'Episode-' + LONG, topics: ['topic-' + LONG], created_at: '2026-12-01T10:00:00Z' });
  st.backups.push({ name: 'zuvo-backup-' + LONG + '.zip', created: '2026-12-01T11:00:00Z', size: 3250585 });
  st.version.directories.push({ label: '数据目录', path: '/home/owner/' + LONG + '/.zuvolant' });
  st.projects[0].name = 'Project-' + LONG;
  st.projects[0].path = '/ws/' + LONG;
  st.skills[2].name = 'Skill-' + LONG;
  st.skills[2].source = 'github:' + LONG + '/repo';
  st.hubs[1].name = 'Hub-' + LONG;
  st.growth[0].title = 'Learned-' + LONG;
  st.growth[0].skill_name = 'skill-' + LONG;
  st.gateways[0].description = 'Bot-' + LONG;
  st.free[1].active_model = 'model-' + LONG;
}

export function pageTests3(env, open) {
  const nav = async (page, name) => {
    await page.click('[data-page="' + name + '"]');
    await page.waitForSelector('#page-' + name + '.active');
  };
  const notices = (page) => page.evaluate(() => Array.from(document.querySelectorAll('.result-toast')).map((t) => t.textContent));
  const shot = (page, name) => page.screenshot({ path: join(env.outDir, name + '.png') });
  const memberIn = (s) => { s.memberStatus = { logged_in: true, email: 'owner@example.com', tier: 'free' }; };

  test('a blocked version dims the console; the overlay stays clear and its update button opens the address', async () => {
    const { context, page } = await open({ seed: (s) => {
      s.onboarding = { force_kill: true, force_kill_action: 'block', force_kill_message: 'Too old', force_kill_update_url: 'https://get.example/new' };
    } });
    await context.route('https://get.example/**', (r) => r.fulfill({ status: 200, body: 'new version', contentType: 'text/plain' }));
    await page.waitForSelector('#version-blocked-overlay:not(.hidden)');
    const look = await page.evaluate(() => {
      const seen = (el) => { let o = 1; for (let e = el; e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity); return o; };
      const btn = document.querySelector('.blocked-box a');
      const r = btn.getBoundingClientRect();
      const dash = document.getElementById('page-dashboard');
      return { button: seen(btn), onTop: document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === btn,
        console: seen(dash), consoleClicks: getComputedStyle(dash).pointerEvents };
    });
    assert.deepEqual(look, { button: 1, onTop: true, console: 0.3, consoleClicks: 'none' });
    await shot(page, 'version-blocked-usable');
    const [tab] = await Promise.all([context.waitForEvent('page'), page.click('.blocked-box a')]);
    await tab.waitForLoadState();
    assert.equal(tab.url(), 'https://get.example/new');
    await context.close();
  });

  describe("the maker's addresses", () => {
    test('not set on the server: each feature says plainly that it is not configured', async () => {
      const { context, page } = await open({ seed: memberIn });
      await nav(page, 'router');
      await page.click('[data-router-tab="market"]');
      await page.waitForFunction(() => document.getElementById('router-relay-state').textContent !== '');
      assert.equal(await page.textContent('#router-relay-state'), NOT_CONFIGURED + 'onboarding.api_base');
      assert.ok(await page.locator('#router-relay-signup').isHidden());
      await page.click('#router-relay-add');
      await page.waitForFunction((x) => Array.from(document.querySelectorAll('.result-toast')).some((t) => t.textContent === x),
        NOT_CONFIGURED + 'onboarding.api_base');
      assert.deepEqual(page.__dialogs, [], 'no key is asked for');

      await nav(page, 'profile');
      await page.waitForFunction(() => document.getElementById('member-upgrade-state').textContent !== '');
      assert.equal(await page.textContent('#member-upgrade-state'), NOT_CONFIGURED + 'onboarding.api_base');
      assert.ok(await page.locator('#member-upgrade').isHidden());

      await nav(page, 'about');
      await page.click('[data-about-tab="blog"]');
      await page.waitForFunction((x) => document.getElementById('about-blog').textContent === x, NOT_CONFIGURED + 'update.soft_url');
      await page.evaluate(() => window.zuvo.updates.changelog('2.0.1'));
      await page.waitForFunction(() => document.getElementById('changelog-body').textContent !== '加载中...');
      assert.equal(await page.textContent('#changelog-body'), NOT_CONFIGURED + 'update.soft_url');
      await context.close();
    });

    test('set on the server: sign-up, quick-add, upgrade, blog and release notes use them', async () => {
      // The host names no update service, so its page policy allows none; the policy for a
      // configured one is the account route test's.
      const { context, page, fake } = await open({ bypassCSP: true, seed: (s) => {
        memberIn(s);
        s.onboarding = { is_first_run: false, config: {}, api_base_url: 'https://relay.example/', soft_url: 'https://soft.example' };
      } });
      const outside = [];
      await context.route(/^https:\/\/(relay|soft)\.example\//, (r) => {
        const url = new URL(r.request().url());
        outside.push(url.pathname);
        if (url.pathname === '/api/v1/changelog/2.0.1') {
          return r.fulfill({ status: 200, contentType: 'application/json',
            body: JSON.stringify({ success: true, data: { version: '2.0.1', published_at: '2026-12-01', release_notes: 'Faster starts' } }) });
        }
        return r.fulfill({ status: 200, contentType: 'text/html', body: '<p>blog</p>' });
      });
      await nav(page, 'router');
      await page.click('[data-router-tab="market"]');
      await page.waitForSelector('#router-relay-signup:not(.hidden)');
      assert.equal(await page.getAttribute('#router-relay-signup', 'href'), 'https://relay.example/register');
      assert.equal(await page.textContent('#router-relay-state'), '');
      page.__answers.push('sk-relay');
      await page.click('#router-relay-add');
      await page.waitForSelector('#pd-base');
      assert.equal(await page.inputValue('#pd-base'), 'https://relay.example/v1');
      assert.equal(await page.inputValue('#pd-id'), 'zuvolant-official');
      await page.click('.modal [data-close]');

      await nav(page, 'profile');
      await page.waitForSelector('#member-upgrade:not(.hidden)');
      assert.equal(await page.getAttribute('#member-upgrade', 'href'), 'https://relay.example');

      await nav(page, 'about');
      await page.click('[data-about-tab="blog"]');
      await page.waitForSelector('#about-blog iframe');
      assert.equal(await page.getAttribute('#about-blog iframe', 'src'), 'https://soft.example/blog');
      await page.evaluate(() => window.zuvo.updates.changelog('2.0.1'));
      await page.waitForSelector('#changelog-body .changelog-entry');
      assert.match(await page.textContent('#changelog-body'), /v2\.0\.1[\s\S]*Faster starts/);
      assert.ok(outside.includes('/api/v1/changelog/2.0.1'), outside.join(' '));
      // One onboarding answer serves every feature.
      assert.equal(fake.calls('/api/onboarding', 'GET').length, 1);
      await context.close();
    });
  });

  test('a resumed answer already drawn gets no card of its own', async () => {
    const { context, page } = await open();
    await nav(page, 'chat');
    const r = await page.evaluate(() => {
      const z = window.zuvo;
      const answer = 'I found **notes.md** in your workspace: it lists `3` open items.';
      const box = document.getElementById('chat-messages');
      box.innerHTML = '';
      z.chatState.historyLoaded = false;
      z.dispatch({ type: 'chat_history', data: [{ role: 'user', content: 'use a tool' }, { role: 'assistant', content: answer }] });
      z.dispatch({ type: 'stream_resume', data: { think_steps: ['🔧 shell: ls', '📄 read_file: notes.md'], stream_text: answer, streaming: false } });
      return { answers: box.querySelectorAll('.msg.assistant').length, cards: box.querySelectorAll('.think-block').length };
    });
    assert.deepEqual(r, { answers: 1, cards: 0 });
    await context.close();
  });

  test('a generated contact the model did not give as JSON fills the editor and shows the error', async () => {
    const { context, page } = await open();
    // The server's answer for a reply that is not JSON: a usable contact plus `error`.
    await page.route('**/api/contacts/generate', (r) => r.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ error: 'Failed to parse AI response', raw: 'You are a patient cat.', name: 'a cat helper', avatar: '🤖',
        description: 'a cat helper', system_prompt: 'You are a patient cat.' }) }));
    await nav(page, 'chat');
    await page.click('#btn-new-contact');
    await page.fill('#ce-gen-desc', 'a cat helper');
    await page.click('#ce-gen');
    await page.waitForFunction(() => document.getElementById('ce-name').value !== '');
    const r = await page.evaluate(() => ({ name: document.getElementById('ce-name').value, avatar: document.getElementById('ce-avatar').value,
      prompt: document.getElementById('ce-prompt').value, failed: window.i18n.t('chat.generate_failed') }));
    assert.deepEqual({ ...r, failed: undefined }, { name: 'a cat helper', avatar: '🤖', prompt: 'You are a patient cat.', failed: undefined });
    assert.ok((await notices(page)).includes(r.failed + 'Failed to parse AI response'), JSON.stringify(await notices(page)));
    await context.close();
  });

  describe('smaller faults', () => {
    test('workspace: an error answer shows the error, a failure "Error: " and the message', async () => {
      const { context, page, fake } = await open();
      fake.fail.set('/api/workspace', { status: 200, body: '{"error":"workspace not configured"}', contentType: 'application/json' });
      await nav(page, 'chat');
      await nav(page, 'dashboard');
      await page.waitForFunction(() => document.getElementById('ws-view').textContent === 'workspace not configured');
      fake.fail.delete('/api/workspace');
      fake.down.add('/api/workspace');
      await nav(page, 'chat');
      await nav(page, 'dashboard');
      await page.waitForFunction(() => document.getElementById('ws-view').textContent.startsWith('Error: network error'));
      await context.close();
    });

    test('a hub that is not configured says so once', async () => {
      const { context, page, fake } = await open();
      fake.state.hubErrors = { h3: 'skill hub service not configured' };
      await nav(page, 'skills');
      await page.click('[data-skill-tab="hub"]');
      await page.waitForSelector('#hub-bar [data-id="h3"]');
      await page.click('#hub-bar [data-id="h3"]');
      await page.waitForFunction(() => document.getElementById('hub-list').textContent.includes('not configured'));
      assert.equal(await page.textContent('#hub-list'), 'skill hub service not configured');
      await context.close();
    });

    test('update apply: only an answer with success true restarts', async () => {
      const { context, page, fake } = await open();
      fake.state.applyAnswer = { version: '2.0.1' };
      await page.evaluate(() => window.zuvo.dispatch({ type: 'update_available', text: '2.0.1', data: { version: '2.0.1' } }));
      await page.click('.update-bar [data-act="update-apply"]');
      await page.waitForFunction(() => document.querySelector('.update-bar .update-text').textContent.startsWith('❌'));
      assert.equal(await page.textContent('.update-bar .update-text'), '❌ 更新失败: unknown error');
      assert.equal(await page.locator('#restart-overlay').count(), 0);
      await context.close();
    });

    test('a list setting shows its items, not the bracketed text', async () => {
      const { context, page } = await open({ seed: (s) => {
        s.gateways[1].fields = [{ key: 'allow_from', label: 'Allowed User IDs', type: 'text', required: false, value: '[]' },
          { key: 'guild_id', label: 'Guild', type: 'text', required: false, value: '[x' }];
        s.gateways[2].fields = [{ key: 'allow_from', label: 'Allowed User IDs', type: 'text', required: false, value: '[U1 U2]' }];
      } });
      await nav(page, 'channels');
      const shown = [];
      for (const id of ['discord', 'slack']) {
        await page.click('.channel-card[data-channel-id="' + id + '"] [data-act="channel-edit"]');
        await page.waitForSelector('#channel-save');
        shown.push(await page.evaluate(() => Array.from(document.querySelectorAll('.modal [data-field]')).map((i) => i.value)));
        await page.click('.modal [data-close]');
      }
      assert.deepEqual(shown, [['', '[x'], ['U1 U2']]);
      await context.close();
    });

    test('a finished task without a duration shows "-", a running one "..."', async () => {
      const { context, page } = await open({ seed: (s) => {
        s.tasks = [{ id: 'tr', title: 'Trial run', user_message: 'try', source: 'scheduled', status: 'completed', step_count: 0, round: 1,
          max_rounds: 1, progress: 100, created_at: '2026-12-01T09:30:00Z', score: 0, resolution: '', note: '' },
        { id: 'tg', title: 'Going', user_message: 'go', source: 'webui', status: 'running', step_count: 0, round: 0, max_rounds: 3,
          progress: 10, created_at: '2026-12-01T09:31:00Z', score: 0, resolution: '', note: '' }];
      } });
      await nav(page, 'tasks');
      await page.waitForSelector('.task-card');
      const metas = await page.evaluate(() => Object.fromEntries(Array.from(document.querySelectorAll('.task-card')).map((c) =>
        [c.dataset.id, Array.from(c.querySelectorAll('.task-meta span')).map((s) => s.textContent)[3]])));
      assert.deepEqual(metas, { tr: '-', tg: '...' });
      await context.close();
    });

    test('at 360 px every view fits the screen: no sideways scrolling, no button wrapped a letter a line', async () => {
      const { context, page } = await open({ viewport: { width: 360, height: 780 }, seed: longNames, prepare: countFetches });
      // Every view: each page the console links to (the sidebar, the owner's block), and each tab of a page.
      const views = await page.evaluate(() => [...new Set(Array.from(document.querySelectorAll('[data-page]'), (e) => e.dataset.page))].flatMap((name) => {
        const tabs = Array.from(document.querySelectorAll('#page-' + name + ' .tabs > .tab')).map((tab) => {
          const attr = tab.getAttributeNames().find((a) => /^data-[a-z]+-tab$/.test(a));
          return attr ? '[' + attr + '="' + tab.getAttribute(attr) + '"]' : null;
        }).filter(Boolean);
        return tabs.length ? tabs.map((tab) => [name, tab]) : [[name, null]];
      }));
      const faults = [];
      for (const [name, tab] of views) {
        await nav(page, name);
        if (tab) await page.click('#page-' + name + ' ' + tab);
        await fetchesRead(page);  // the view's answers drawn
        const seen = await page.evaluate(() => {
          const width = document.documentElement.clientWidth;
          const out = { scroll: document.documentElement.scrollWidth, width, wide: [], wrapped: [] };
          // The whole content area: the view and what is shown beside it.
          const main = document.querySelector('.main');
          // Inside a box that scrolls on purpose (a table, a code block) sideways is fine, and so is
          // what a box on screen clips (a closed drawer beside the conversation).
          const held = (from) => {
            for (let up = from; up && up !== main; up = up.parentElement) {
              const overflow = getComputedStyle(up).overflowX;
              if (/auto|scroll/.test(overflow) || (/hidden|clip/.test(overflow) && up.getBoundingClientRect().right <= width + 0.5)) return true;
            }
            return false;
          };
          const name = (el) => el.tagName.toLowerCase() + '.' + el.className;
          const span = (r) => ' ' + Math.round(r.left) + '..' + Math.round(r.right);
          for (const el of main.querySelectorAll('*')) {
            const r = el.getBoundingClientRect();
            if (r.width === 0 || r.height === 0 || getComputedStyle(el).position === 'fixed') continue;
            if (r.right > width + 0.5 && !held(el.parentElement)) out.wide.push(name(el) + span(r));
          }
          // Text that runs out of its box.
          const range = document.createRange();
          for (const walk = document.createTreeWalker(main, NodeFilter.SHOW_TEXT); walk.nextNode();) {
            range.selectNodeContents(walk.currentNode);
            const r = range.getBoundingClientRect();
            const box = walk.currentNode.parentElement;
            if (r.width > 0 && r.right > width + 0.5 && !held(box)) out.wide.push('text in ' + name(box) + span(r));
          }
          if (main.scrollWidth > main.clientWidth) out.wide.push('the page scrolls sideways: ' + main.scrollWidth);
          for (const b of main.querySelectorAll('button, .btn, .btn-sm')) {
            const text = b.textContent.trim();
            if (b.getBoundingClientRect().width === 0 || text.length < 3) continue;
            range.selectNodeContents(b);
            const lines = new Set(Array.from(range.getClientRects()).filter((x) => x.width > 0).map((x) => Math.round(x.top)));
            if (lines.size > 2) out.wrapped.push(text + ' (' + lines.size + ' lines)');
          }
          return out;
        });
        const view = name + (tab ? ' ' + tab : '');
        await shot(page, 'w360-' + name + (tab ? '-' + tab.replace(/[^a-z]+/g, '-').replace(/^-|-$/g, '') : ''));
        if (seen.scroll > seen.width) faults.push(view + ': document ' + seen.scroll + ' px wide');
        for (const w of seen.wide.slice(0, 5)) faults.push(view + ': ' + w);
        for (const w of seen.wrapped) faults.push(view + ': wrapped ' + w);
      }
      // The walk saw the views the sidebar and the tabs offer, the router's routes and the memory's files among them.
      for (const v of ['dashboard', 'chat', 'memory', 'profile [data-member-tab="register"]', 'router [data-router-tab="status"]', 'router [data-router-tab="market"]',
        'tasks [data-task-tab="scheduled"]', 'skills [data-skill-tab="hub"]', 'about [data-about-tab="blog"]']) {
        assert.ok(views.some(([name, tab]) => name + (tab ? ' ' + tab : '') === v), 'not visited: ' + v);
      }
      assert.deepEqual(faults, []);
      await context.close();
    });

    test('the six security cards fill their rows evenly at every width', async () => {
      for (const width of [1440, 1200, 1024, 390]) {
        const { context, page } = await open({ viewport: { width, height: 900 } });
        await page.waitForFunction(() => document.querySelectorAll('#sec-status .stat-card').length === 6);
        const rows = await page.evaluate(() => {
          const tops = new Map();
          for (const c of document.querySelectorAll('#sec-status .stat-card')) {
            const y = Math.round(c.getBoundingClientRect().top);
            tops.set(y, (tops.get(y) || 0) + 1);
          }
          return [...tops.values()];
        });
        assert.ok(rows.every((n) => n === rows[0]) && rows[0] > 1, width + ' px: cards per row ' + JSON.stringify(rows));
        await context.close();
      }
    });
  });
}
