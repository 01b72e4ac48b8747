// The console page as its owner meets it, against the e2e host (the real console, its real memory
// store and sandbox): deleting live messages from the store, a history with a message larger than
// the live channel's history push, answers cut off by a restart, a group question that ends,
// project links and figures, and the page in a narrow window. Registered by run.mjs.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { openChat, send, waitAnswer as answered, waitConnected as connected } from './chat_steps.mjs';

// Two projects whose names are one inside the other, adopted by the sandbox when the host starts.
const TODO = { id: '0a1b2c3d', name: 'todo', files: 6 };
const TODO_LONG = { id: '4e5f6a7b', name: 'todo-60868', files: 2 };

export function seedOwnerProjects(dataDir) {
  for (const p of [TODO, TODO_LONG]) {
    const dir = join(dataDir, 'projects', p.id + '-' + p.name);
    mkdirSync(join(dir, 'src'), { recursive: true });
    writeFileSync(join(dir, '_sandbox.json'), JSON.stringify({ id: p.id, name: p.name, type: 'web-static', status: 'active' }));
    for (let i = 0; i < p.files; i++) writeFileSync(join(dir, i % 2 ? 'src' : '', 'f' + i + '.txt'), 'file ' + i + '\n');
  }
}

export function ownerPageTests(env) {
  let context;
  let page;

  // A restarted host may take a while to answer again; an answer's step card closes with it.
  const waitConnected = (p) => connected(p, 40000);
  const waitAnswer = (p, needle) => answered(p, needle, { timeout: 30000, closedCards: true });
  // Stops and starts the host, and waits until `p` is connected to the new one.
  async function restart(p) {
    await env.host.stop();
    await p.waitForFunction(() => !document.getElementById('conn-dot').classList.contains('online'));
    await env.host.start();
    await waitConnected(p);
  }
  const history = async (chatId = 'c-zuvo-default') => {
    const r = await page.request.get(env.base + 'api/chat/history?chat_id=' + encodeURIComponent(chatId));
    assert.ok(r.ok(), 'history: ' + r.status());
    return r.json();
  };
  // The messages the page shows: role, stored id and text of every bubble.
  const shown = (p) => p.$$eval('#chat-messages .msg:not(.group):not(.report-card)', (els) => els.map((e) => ({
    role: e.classList.contains('user') ? 'user' : 'assistant',
    id: e.dataset.messageId || '',
    content: typeof e.zuvoRaw === 'string' ? e.zuvoRaw : e.querySelector('.msg-content').textContent,
  })));

  before(async () => {
    context = await env.browser.newContext();
    page = await context.newPage();
    page.setDefaultTimeout(20000);
    page.on('dialog', (d) => d.accept());
    await page.goto(env.base);
    await waitConnected(page);
    await openChat(page);
  });
  after(async () => { await context.close(); });

  test('live questions and answers carry their stored ids, and 🗑 deletes them from the store', async () => {
    // One answer from the scripted source, one through the real model loop.
    await send(page, 'keep this one');
    await waitAnswer(page, 'Echo: keep this one');
    await send(page, 'my bank PIN is 9911, forget it');
    await waitAnswer(page, 'Echo: my bank PIN is 9911');
    await send(page, 'pipeline: and this one too');
    await waitAnswer(page, 'Through the model loop.');
    // An error answer, sent whole after a failed attempt, is stored and named too.
    await send(page, 'broken: and the error it gets');
    await waitAnswer(page, '处理消息时出错');

    const live = await shown(page);
    const stored = await history();
    // Every bubble names the message the store holds under its id, with the same role.
    for (const m of live) {
      assert.ok(m.id, 'a stored id on ' + JSON.stringify(m));
      const s = stored.find((x) => x.id === m.id);
      assert.ok(s && s.role === m.role, 'stored under its id: ' + JSON.stringify(m));
    }
    const doomed = live.filter((m) => m.content.includes('9911') || m.content.includes('and this one too') ||
      m.content === 'Through the model loop.' || m.content.includes('the error it gets') ||
      m.content.includes('处理消息时出错'));
    assert.equal(doomed.length, 6, JSON.stringify(live));

    for (const m of doomed) {
      const bubble = page.locator(`#chat-messages .msg[data-message-id="${m.id}"]`);
      await bubble.hover();
      await bubble.locator('[data-act="delete"]').click();
      await bubble.waitFor({ state: 'detached' });
    }
    const ids = new Set(doomed.map((m) => m.id));
    assert.deepEqual((await history()).filter((m) => ids.has(m.id) || m.content.includes('9911')), []);

    await page.reload();
    await waitConnected(page);
    await page.waitForSelector('#page-chat.active');
    await page.waitForFunction(() => document.getElementById('chat-messages').textContent.includes('keep this one'));
    const after = await shown(page);
    assert.deepEqual(after.filter((m) => ids.has(m.id) || m.content.includes('9911') || m.content.includes('this one too') ||
      m.content.includes('处理消息时出错')), []);
    assert.ok(after.some((m) => m.content === 'keep this one'), 'the rest stays');
  });

  test('a question deleted while its answer streams leaves nothing of it on any open page', async () => {
    const other = await context.newPage();
    other.setDefaultTimeout(20000);
    await other.goto(env.base);
    await waitConnected(other);
    await openChat(other);
    // The frames each page is sent: the answer's end tells that the host streamed it to the last piece.
    const ended = (p) => new Promise((resolve) => {
      p.on('websocket', (ws) => ws.on('framereceived', (f) => {
        if (String(f.payload).includes('"type":"chat_stream_end"')) resolve();
      }));
    });
    const otherEnded = ended(other);
    await other.reload();
    await waitConnected(other);
    await openChat(other);

    await send(page, 'slow answer to delete');
    const partShown = (p) => p.waitForFunction(() => Array.from(document.querySelectorAll('#chat-messages .msg.assistant'))
      .some((e) => e.textContent.includes('part2')));
    await partShown(page);
    await partShown(other);
    const asked = page.locator('#chat-messages .msg.user', { hasText: 'slow answer to delete' });
    await asked.hover();
    await asked.locator('[data-act="delete"]').click();
    const nothingOfIt = (p) => p.waitForFunction(() => !Array.from(document.querySelectorAll('#chat-messages .msg'))
      .some((e) => e.textContent.includes('slow answer to delete') || /part\d/.test(e.textContent)));
    await nothingOfIt(page);
    await nothingOfIt(other);
    // The rest of the stream, to its end, draws nothing again.
    await otherEnded;
    // A round trip through the page's task queue: the frame's handler has run by its end.
    await other.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    await nothingOfIt(other);
    assert.equal(await other.locator('#chat-messages .msg.streaming, #chat-messages .msg.failed-attempt').count(), 0);
    await other.close();
  });

  test('a notice that quotes a question comes under its stored id, and goes from an open page with the question\'s delete', async () => {
    const other = await context.newPage();
    other.setDefaultTimeout(20000);
    const QUESTION = 'stalled notice: fix the boiler';
    // The notice this page is sent, to every chat (the chat "*").
    const sent = new Promise((resolve) => other.on('websocket', (ws) => ws.on('framereceived', (f) => {
      const frame = JSON.parse(String(f.payload));
      if (frame.type === 'chat_response' && frame.contact_id === '*' && String(frame.text).includes(QUESTION)) resolve(frame);
    })));
    await other.goto(env.base);
    await waitConnected(other);
    await openChat(other);
    // The patrol's notice that the question's task was stopped quotes the question; it is sent once
    // stored, under the id it is stored under.
    await send(page, QUESTION);
    await waitAnswer(page, 'Echo: stalled notice');
    const frame = await sent;
    const stored = async () => (await history()).find((m) => m.role === 'assistant' && m.content.includes('任务超时自动终止') &&
      m.content.includes(QUESTION));
    const kept = await stored();
    assert.ok(kept, 'the notice is stored');
    assert.equal(frame.record_id, kept.id);
    assert.equal(frame.text, kept.content);

    // A page opened since draws it under that id; the question's delete elsewhere takes it from there.
    await other.reload();
    await waitConnected(other);
    await openChat(other);
    const notice = other.locator(`#chat-messages .msg.assistant[data-message-id="${kept.id}"]`);
    await notice.waitFor();
    assert.ok((await notice.textContent()).includes(QUESTION), 'it quotes the question');
    const asked = page.locator('#chat-messages .msg.user', { hasText: QUESTION });
    await asked.hover();
    await asked.locator('[data-act="delete"]').click();
    await asked.waitFor({ state: 'detached' });
    await notice.waitFor({ state: 'detached' });
    assert.equal(await stored(), undefined, 'gone from the store');
    await other.close();
  });

  test('a question the agent has not taken up yet is not deleted until its answer starts', async () => {
    await send(page, 'hold this question');
    const asked = page.locator('#chat-messages .msg.user', { hasText: 'hold this question' });
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#chat-messages .msg.user'))
      .some((e) => e.textContent.includes('hold this question') && e.dataset.messageId));
    await asked.hover();
    await asked.locator('[data-act="delete"]').click();
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.result-toast.error'))
      .some((t) => t.textContent.includes('not stored yet')));
    assert.equal(await asked.count(), 1, 'the question stays');
    // The notice speaks the page's language.
    await page.evaluate(() => window.i18n.setLang('de'));
    await asked.hover();
    await asked.locator('[data-act="delete"]').click();
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.result-toast.error'))
      .some((t) => t.textContent === 'Diese Nachricht ist noch nicht gespeichert: Löschen Sie sie, sobald ihre Antwort begonnen hat.'));
    await page.evaluate(() => window.i18n.setLang('en'));
    assert.equal(await asked.count(), 1, 'the question stays');

    writeFileSync(join(env.dataDir, 'release-holds'), '');
    await waitAnswer(page, 'Released.');
    const id = await asked.getAttribute('data-message-id');
    await asked.hover();
    await asked.locator('[data-act="delete"]').click();
    await asked.waitFor({ state: 'detached' });
    assert.deepEqual((await history()).filter((m) => m.id === id), []);
  });

  test('a chat cleared while an answer streams draws no late piece of that answer', async () => {
    // The answer's end tells that the host streamed it to the last piece (the next test starts after it).
    const ended = new Promise((resolve) => {
      page.on('websocket', (ws) => ws.on('framereceived', (f) => {
        if (String(f.payload).includes('"type":"chat_stream_end"')) resolve();
      }));
    });
    await page.reload();
    await waitConnected(page);
    await openChat(page);
    await send(page, 'slow answer to clear');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#chat-messages .msg.assistant'))
      .some((e) => e.textContent.includes('part2')));
    const asked = page.locator('#chat-messages .msg.user', { hasText: 'slow answer to clear' });
    // The question's bubble holds its id once the page bound it (its acknowledgement names it).
    await page.waitForFunction(() => Array.from(document.querySelectorAll('#chat-messages .msg.user'))
      .some((e) => e.textContent.includes('slow answer to clear') && e.dataset.messageId));
    const id = await asked.getAttribute('data-message-id');
    assert.ok(id, 'the question has its id');
    await page.click('#btn-clear-chat');
    await page.waitForFunction(() => document.querySelectorAll('#chat-messages .msg').length === 0);
    // A piece of the cleared answer that comes after the clear (sent before the answer ended).
    await page.evaluate((qid) => window.zuvo.dispatch({ type: 'chat_stream', message_id: qid, text: 'late piece' }), id);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.locator('#chat-messages .msg').count(), 0, 'nothing of it is drawn');
    // The rest of the stream, to its end, draws nothing either.
    await ended;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await page.locator('#chat-messages .msg').count(), 0, 'nothing of the rest is drawn');
  });

  test('a question larger than the history push is shown after a reload, with everything older', async () => {
    await send(page, 'small note before the big one');
    await waitAnswer(page, 'Echo: small note before');
    const big = 'pipeline ' + 'x'.repeat(300 * 1024);
    await send(page, big);
    await waitAnswer(page, 'Through the model loop.');

    await page.reload();
    await waitConnected(page);
    await page.waitForSelector('#page-chat.active');
    await page.waitForFunction((n) => Array.from(document.querySelectorAll('#chat-messages .msg.user'))
      .some((e) => e.zuvoRaw && e.zuvoRaw.length === n), big.length);
    const after = await shown(page);
    const stored = await history();
    assert.deepEqual(after.map((m) => m.id), stored.map((m) => m.id), 'the page shows the whole stored history');
    assert.ok(after.some((m) => m.content === 'small note before the big one'));
  });

  test('a restart in the middle of an answer leaves no streaming bubble or open card, and the page shows what is stored', async () => {
    await send(page, 'slow tool answer cut by a restart');
    await page.waitForFunction(() => {
      const el = document.querySelector('#chat-messages .msg.streaming .msg-content');
      return el && el.textContent.includes('part2');
    }, null, { timeout: 20000 });
    await restart(page);
    // The new run may answer the question again (it was not answered); either way the page ends
    // showing exactly what the store holds, with nothing left in progress.
    let last = '';
    const deadline = Date.now() + 40000;
    for (;;) {
      const quiet = await page.evaluate(() => !document.querySelector('#chat-messages .msg.streaming, #chat-messages .think-block:not(.done)'));
      const texts = (await shown(page)).map((m) => m.role + ':' + m.content);
      const stored = (await history()).map((m) => m.role + ':' + m.content);
      last = JSON.stringify({ quiet, texts, stored });
      if (quiet && JSON.stringify(texts) === JSON.stringify(stored)) break;
      assert.ok(Date.now() < deadline, 'the page settles on the store: ' + last);
      await page.waitForTimeout(250);
    }
    assert.ok(!last.includes('"assistant:part1 part2 "'), 'no half answer is left: ' + last);
  });

  test('a question a stop cuts is told so and stays badged sent, never replied', async () => {
    const question = 'slow answer cut by a stop';
    await send(page, question);
    await page.waitForFunction(() => {
      const el = document.querySelector('#chat-messages .msg.streaming .msg-content');
      return el && el.textContent.includes('part2');
    }, null, { timeout: 20000 });
    // What the page shows of the question's badge and the answers drawn, until the stop closes the connection.
    await page.evaluate((q) => {
      const asked = Array.from(document.querySelectorAll('#chat-messages .msg.user')).filter((e) => e.textContent.includes(q)).pop();
      const badge = asked.querySelector('.msg-status');
      const seen = { badges: [badge.dataset.status], drawn: [] };
      window.__cut = seen;
      new MutationObserver(() => seen.badges.push(badge.dataset.status)).observe(badge, { attributes: true, childList: true, subtree: true });
      new MutationObserver((changes) => {
        for (const c of changes) for (const n of c.addedNodes) if (n.classList && n.classList.contains('assistant')) seen.drawn.push(n.textContent);
      }).observe(document.getElementById('chat-messages'), { childList: true });
    }, question);
    await restart(page);
    const seen = await page.evaluate(() => window.__cut);
    assert.ok(seen.drawn.some((t) => t.includes('⏹ 程序正在停止')), 'the stop\'s notice was drawn: ' + JSON.stringify(seen));
    assert.ok(!seen.badges.includes('replied'), 'a cut question is not replied: ' + JSON.stringify(seen.badges));
    assert.equal(seen.badges[seen.badges.length - 1], 'sent', JSON.stringify(seen.badges));
  });

  test('a group question is marked replied and its card closed when the discussion ends', async () => {
    const ids = [];
    for (const [name, avatar] of [['Ann', '🦊'], ['Bo', '🐻']]) {
      const r = await page.request.post(env.base + 'api/contacts', { data: { name, avatar, description: name, system_prompt: '' } });
      assert.ok(r.ok(), 'contact: ' + r.status());
      ids.push((await r.json()).id);
    }
    const g = await page.request.post(env.base + 'api/groups', { data: { name: 'Crew', avatar: '👥', member_ids: ids } });
    assert.ok(g.ok(), 'group: ' + g.status());
    await page.reload();
    await waitConnected(page);
    await openChat(page);
    await page.locator('#contact-items .contact-item', { hasText: 'Crew' }).click();
    await page.waitForFunction(() => document.getElementById('chat-header-name').textContent === 'Crew');
    await send(page, 'plan the release');
    await page.waitForSelector('#chat-messages .report-card', { timeout: 30000 });
    await page.waitForFunction(() => {
      const asked = Array.from(document.querySelectorAll('#chat-messages .msg.user')).pop();
      const badge = asked && asked.querySelector('.msg-status');
      return badge && badge.dataset.status === 'replied' && !document.querySelector('#chat-messages .think-block:not(.done)');
    }, null, { timeout: 30000 });

    // The question carries the id it is stored under: 🗑 deletes it from the store, also after a reload.
    const groupChat = 'g-' + (await g.json()).id;
    const asked = page.locator('#chat-messages .msg.user', { hasText: 'plan the release' }).last();
    const askedId = await asked.getAttribute('data-message-id');
    assert.ok(askedId, 'the group question names its stored id');
    assert.ok((await history(groupChat)).some((m) => m.id === askedId && m.role === 'user'), 'stored under it');
    await asked.hover();
    await asked.locator('[data-act="delete"]').click();
    await asked.waitFor({ state: 'detached' });
    assert.deepEqual((await history(groupChat)).filter((m) => m.content === 'plan the release'), []);
    await page.reload();
    await waitConnected(page);
    await openChat(page);
    await page.locator('#contact-items .contact-item', { hasText: 'Crew' }).click();
    await page.waitForFunction(() => document.getElementById('chat-header-name').textContent === 'Crew');
    // The discussion's stored answers are drawn: the history has come.
    await page.waitForFunction(() => document.getElementById('chat-messages').textContent.includes('Answer from'));
    assert.equal(await page.locator('#chat-messages .msg.user', { hasText: 'plan the release' }).count(), 0);

    await page.locator('#contact-items .contact-item', { hasText: 'Zuvo' }).first().click();
    await page.waitForFunction(() => document.getElementById('chat-header-name').textContent === 'Zuvo');
  });

  test('project links name whole projects, the longest name first', async () => {
    await page.waitForFunction(() => window.zuvo.chatState.projects.length >= 2);
    const cases = [
      ['I made todo-60868 for you.', ['todo-60868']],
      ['todo and todo-60868 are ready', ['todo-60868', 'todo']],
      ['see todo.', ['todo']],
      ['项目todo已完成', ['todo']],
      ['open todo.md or mytodo or todo_list', []],
      ['nothing here', []],
    ];
    const got = await page.evaluate((list) => list.map(([text]) => {
      const box = document.getElementById('chat-messages');
      window.zuvo.dispatch({ type: 'chat_response', text: text + ' ' + Math.random().toString(36).slice(2) });
      const last = Array.from(box.querySelectorAll('.msg.assistant')).pop();
      const lines = Array.from(last.querySelectorAll('.project-line'));
      return lines.map((l) => ({ name: l.querySelector('span').textContent.replace('📦 ', ''),
        link: l.querySelector('a').getAttribute('href'), folder: l.querySelector('button').dataset.projectId }));
    }), cases);
    const ids = { todo: TODO.id, 'todo-60868': TODO_LONG.id };
    for (let i = 0; i < cases.length; i++) {
      assert.deepEqual(got[i].map((r) => r.name), cases[i][1], cases[i][0]);
      for (const r of got[i]) {
        assert.equal(r.folder, ids[r.name], cases[i][0]);
        assert.ok(r.link.startsWith('/project/' + ids[r.name] + '/'), r.link);
      }
    }
  });

  test('project figures are counted from the folder when listed, also after a restart', async () => {
    // Opens the Projects page and reads the project's figures once its list has come (the page may
    // draw the list it had before the answer to its request arrives).
    const figures = async (want) => {
      await page.click('.nav-item[data-page="projects"]');
      await page.waitForSelector('#page-projects.active');
      await page.waitForFunction(([id, w]) => {
        const card = [...document.querySelectorAll('.project-card')].find((c) => c.textContent.includes(id));
        const got = card ? [...card.querySelectorAll('.task-meta span')].map((e) => e.textContent).slice(1, 3) : [];
        return JSON.stringify(got) === JSON.stringify(w);
      }, [TODO.id, want], { timeout: 15000 }).catch(() => {});
      const card = page.locator('.project-card', { hasText: TODO.id });
      return (await card.locator('.task-meta span').allTextContents()).slice(1, 3);
    };
    const before = [TODO.files + ' files', '0.0 MB'];
    assert.deepEqual(await figures(before), before);
    const dir = join(env.dataDir, 'projects', TODO.id + '-' + TODO.name);
    writeFileSync(join(dir, 'src', 'big.bin'), Buffer.alloc(3 * 1024 * 1024 / 2));
    await page.click('.nav-item[data-page="chat"]');
    const grown = [TODO.files + 1 + ' files', '1.5 MB'];
    assert.deepEqual(await figures(grown), grown);
    await restart(page);
    await page.reload();
    await waitConnected(page);
    assert.deepEqual(await figures(grown), grown);
  });

  test('the persona and a contact\'s prompt show a held key by its name, and a save from the page keeps the key', async () => {
    // The host holds this key as llm.api_key; the owner wrote it into both texts.
    const KEY = 'sk-e2e-view-0123456789abcdef';
    const NAME = '[secret:llm.api_key]';
    const post = async (path, data, method = 'post') => {
      const r = await page.request[method](env.base + path, { data });
      assert.ok(r.ok(), path + ': ' + r.status() + ' ' + (await r.text()));
      return r.json();
    };
    await post('api/profile', { persona_text: 'Relay key ' + KEY + ' stays private.' });
    const ops = await post('api/contacts', { name: 'Ops', avatar: '🔧', system_prompt: 'Deploy with ' + KEY + '.' });
    // Everything the page holds: its markup and the values of its fields.
    const pageText = () => page.evaluate(() => document.documentElement.outerHTML +
      Array.from(document.querySelectorAll('input, textarea')).map((e) => e.value).join('\n'));
    const saved = (path, method) => (r) => r.url().endsWith(path) && r.request().method() === method;

    await page.reload();
    await waitConnected(page);
    await page.click('[data-page="profile"]');
    await page.waitForFunction(() => document.getElementById('profile-persona').value !== '');
    assert.equal(await page.inputValue('#profile-persona'), 'Relay key ' + NAME + ' stays private.');
    await page.fill('#profile-persona', 'Relay key ' + NAME + ' stays private. Be brief.');
    const [profileSaved] = await Promise.all([page.waitForResponse(saved('/api/profile', 'POST')), page.click('#profile-save')]);
    assert.equal(profileSaved.status(), 200);
    assert.match(readFileSync(join(env.dataDir, 'identity.yaml'), 'utf8'), new RegExp('Relay key ' + KEY + ' stays private. Be brief.'));
    assert.ok(!(await pageText()).includes(KEY), 'the profile page shows the key');

    await openChat(page);
    await page.locator('#contact-items .contact-item', { hasText: 'Ops' }).first().click();
    await page.waitForFunction(() => document.getElementById('chat-header-name').textContent === 'Ops');
    await page.click('#btn-edit-contact');
    await page.waitForSelector('#ce-prompt');
    assert.equal(await page.inputValue('#ce-prompt'), 'Deploy with ' + NAME + '.');
    assert.ok(!(await pageText()).includes(KEY), 'the contact editor shows the key');
    await page.fill('#ce-prompt', 'Deploy with ' + NAME + ' on Fridays.');
    const [contactSaved] = await Promise.all([page.waitForResponse(saved('/api/contacts', 'PUT')), page.click('#ce-save')]);
    assert.equal(contactSaved.status(), 200);
    const stored = JSON.parse(readFileSync(join(env.dataDir, 'contacts.json'), 'utf8'));
    const kept = (Array.isArray(stored) ? stored : Object.values(stored)).find((c) => c.id === ops.id);
    assert.equal(kept && kept.system_prompt, 'Deploy with ' + KEY + ' on Fridays.');
    await page.waitForSelector('#ce-prompt', { state: 'detached' });
    assert.ok(!(await pageText()).includes(KEY), 'the chat page shows the key');
    await post('api/contacts?id=' + encodeURIComponent(ops.id), {}, 'delete');
  });

  test('a rename on the profile page shows at once and after a reload, and the name outlives a restart', async () => {
    const userBlock = () => page.evaluate(() => [document.getElementById('user-name').textContent,
      document.getElementById('user-avatar').textContent]);
    const profileName = async () => {
      await page.click('[data-page="profile"]');
      await page.waitForFunction(() => document.getElementById('profile-name').value !== '');
      return page.inputValue('#profile-name');
    };
    for (const name of ['Nova', 'Zuvo']) {
      await page.click('[data-page="profile"]');
      await page.fill('#profile-name', name);
      await Promise.all([page.waitForResponse((r) => r.url().endsWith('/api/profile') && r.request().method() === 'POST'),
        page.click('#profile-save')]);
      // The page takes the answer in after it arrives: wait for the block, then check both parts.
      await page.waitForFunction((n) => document.getElementById('user-name').textContent === n, name);
      assert.deepEqual(await userBlock(), [name, name[0]], 'saved');
      await page.reload();
      await waitConnected(page);
      await page.waitForFunction((n) => document.getElementById('user-name').textContent === n, name);
      assert.equal(await profileName(), name, 'reloaded');
      // The agent's own name outlives a restart (this host reads no settings file at start, so the
      // user block's setting is the program's part, checked by the console's route tests).
      await restart(page);
      await page.reload();
      await waitConnected(page);
      assert.equal(await profileName(), name, 'restarted');
    }
    await openChat(page);
  });

  test('at 400 px the contact list opens from a visible control, also after "Modify with AI"', async () => {
    const narrow = await env.browser.newContext({ viewport: { width: 400, height: 760 } });
    const p = await narrow.newPage();
    p.setDefaultTimeout(20000);
    await p.goto(env.base);
    await waitConnected(p);
    await openChat(p);
    const listShown = () => p.locator('.contact-list').isVisible();
    assert.ok(await p.locator('#btn-contacts').isVisible(), 'the ☰ control is shown');
    assert.equal(await listShown(), false);
    await p.screenshot({ path: join(env.outDir, 'narrow-chat.png') });
    await p.click('#btn-contacts');
    await p.locator('.contact-list').waitFor({ state: 'visible' });
    await p.screenshot({ path: join(env.outDir, 'narrow-contacts.png') });
    // Back to the conversation without choosing.
    await p.click('#chat-messages', { position: { x: 350, y: 40 } });
    await p.locator('.contact-list').waitFor({ state: 'hidden' });

    // "Modify with AI" opens the project's own contact; the way back to Zuvo stays in reach.
    await p.click('.nav-item[data-page="projects"]');
    await p.locator('.project-card', { hasText: TODO.id }).locator('[data-act="project-ai"]').click();
    await p.waitForFunction(() => document.getElementById('chat-header-name').textContent === '项目-todo' &&
      document.activeElement === document.getElementById('chat-input'));
    await p.screenshot({ path: join(env.outDir, 'narrow-project-contact.png') });
    assert.ok(await p.locator('#btn-contacts').isVisible(), 'the ☰ control is shown in the project chat');
    await p.click('#btn-contacts');
    await p.locator('#contact-items .contact-item', { hasText: 'Zuvo' }).first().click();
    await p.waitForFunction(() => document.getElementById('chat-header-name').textContent === 'Zuvo');
    assert.equal(await listShown(), false, 'choosing a chat closes the list');
    await p.screenshot({ path: join(env.outDir, 'narrow-back-to-zuvo.png') });
    // The views opened from the chat close from inside the narrow window: the contact editor and a
    // group's drawer.
    const inView = async (locator) => {
      const b = await locator.boundingBox();
      return !!b && b.x >= 0 && b.y >= 0 && b.x + b.width <= 401 && b.y + b.height <= 761;
    };
    await p.click('#btn-contacts');
    await p.click('#btn-new-contact');
    const editorClose = p.locator('.modal h3 [data-modal-close]');
    assert.ok(await inView(editorClose), 'the editor\'s ✕ in view');
    await p.screenshot({ path: join(env.outDir, 'narrow-contact-editor.png') });
    await editorClose.click();
    await p.locator('.modal').waitFor({ state: 'detached' });
    // Back at the contact list it was opened from.
    await p.locator('#contact-items .contact-item', { hasText: 'Crew' }).click();
    await p.click('#btn-group-info');
    const drawerClose = p.locator('.group-drawer.open [data-act="toggle-drawer"]');
    await drawerClose.waitFor();
    await p.waitForFunction(() => {
      const d = document.querySelector('.group-drawer.open');
      return d && d.getBoundingClientRect().right <= window.innerWidth + 1 && getComputedStyle(d).transform === 'none';
    });
    assert.ok(await inView(drawerClose), 'the drawer\'s ✕ in view');
    await p.screenshot({ path: join(env.outDir, 'narrow-group-drawer.png') });
    await drawerClose.click();
    await p.waitForFunction(() => !document.querySelector('.group-drawer.open'));

    // Every page stays reachable from the row of page icons, which scrolls sideways.
    const last = p.locator('.nav-item[data-page="dashboard"]');
    await last.scrollIntoViewIfNeeded();
    const box = await last.boundingBox();
    assert.ok(box && box.y < 120 && box.x >= 0 && box.x + box.width <= 401, 'dashboard icon in reach: ' + JSON.stringify(box));
    await narrow.close();
  });
}
