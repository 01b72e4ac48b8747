// The chat page at the limits of the live channel, against the e2e host: questions sent while the
// agent's inbound queue is held full (every worker answering a "hold" message that waits for the
// release file), and a message too large for the channel. Registered by run.mjs.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

// The host answers three messages at once and its queue holds 32: more "hold" messages than both
// take keep it full for as long as they are held (the last few are refused busy themselves).
const HOLDS = 40;
const BUSY = '⚠️ 系统繁忙，请稍后再试。';

// Waits until the newest answer on the page is the whole answer to `question`.
function waitAnswered(page, question) {
  return page.waitForFunction((q) => {
    const all = document.querySelectorAll('#chat-messages .msg.assistant .msg-content');
    return all.length && all[all.length - 1].textContent.includes(q)
      && !document.querySelector('#chat-messages .msg.streaming');
  }, question, { timeout: 60000 });
}

export function liveLimitTests(env) {
  let context;
  let page;
  const release = () => writeFileSync(join(env.dataDir, 'release-holds'), '');

  before(async () => {
    context = await env.browser.newContext();
    page = await context.newPage();
    page.setDefaultTimeout(30000);
    await page.goto(env.base);
    await page.waitForFunction(() => document.getElementById('conn-dot').classList.contains('online'));
    await page.click('.nav-item[data-page="chat"]');
    await page.waitForSelector('#page-chat.active');
  });
  after(async () => {
    release();
    await context.close();
  });

  test('questions sent while the queue is full are each refused under themselves, and no card stays open', async () => {
    // Another page fills the queue with held messages for another contact; each is acknowledged.
    const filler = await context.newPage();
    await filler.goto(env.base);
    await filler.evaluate((n) => new Promise((resolve, reject) => {
      const ws = new WebSocket('ws://' + location.host + '/ws?chat_id=c-holder');
      let acks = 0;
      ws.onopen = () => {
        for (let i = 0; i < n; i++) ws.send(JSON.stringify({ type: 'chat', text: 'hold ' + i, contact_id: 'holder' }));
      };
      ws.onmessage = (ev) => {
        const f = JSON.parse(ev.data);
        if (f.type === 'thinking' && ++acks === n) resolve();
      };
      ws.onclose = () => reject(new Error('the filling page was cut off'));
      window.__holder = ws;
    }), HOLDS);

    // The order in which the page draws: each question's acknowledgement and refusal.
    await page.evaluate(() => {
      window.__events = [];
      const box = document.getElementById('chat-messages');
      new MutationObserver((records) => {
        for (const r of records) {
          for (const el of r.addedNodes) {
            if (!(el instanceof HTMLElement)) continue;
            if (el.classList.contains('think-block')) window.__events.push('card');
            else if (el.classList.contains('msg') && el.classList.contains('assistant')) window.__events.push('busy');
          }
        }
      }).observe(box, { childList: true });
    });
    for (const q of ['first while full', 'second while full']) {
      await page.fill('#chat-input', q);
      await page.press('#chat-input', 'Enter');
    }
    // Both are acknowledged before either is refused: the second frame is read while the first waits.
    await page.waitForFunction(() => window.__events.filter((e) => e === 'card').length === 2);
    await page.waitForFunction(() => window.__events.filter((e) => e === 'busy').length === 2, null,
      { timeout: 60000 });
    const drawn = await page.evaluate(() => {
      const box = document.getElementById('chat-messages');
      const shown = Array.from(box.children).filter((el) => el.matches('.msg, .think-block')).slice(-6);
      return {
        events: window.__events,
        order: shown.map((el) => (el.classList.contains('think-block') ? 'card'
          : (el.classList.contains('user') ? 'Q:' : 'A:') + el.querySelector('.msg-content').textContent.trim())),
        open: box.querySelectorAll('.think-block:not(.done)').length,
        spinning: box.querySelectorAll('.think-block:not(.done) .think-spinner').length,
        processing: Array.from(box.querySelectorAll('.msg.user .msg-status'))
          .filter((b) => b.dataset.status === 'processing' || b.dataset.status === 'sent').length,
      };
    });
    assert.deepEqual(drawn, {
      events: ['card', 'card', 'busy', 'busy'],
      order: ['Q:first while full', 'card', 'A:' + BUSY, 'Q:second while full', 'card', 'A:' + BUSY],
      open: 0,
      spinning: 0,
      processing: 0,
    });

    // Once the held answers end, a question is answered again, on the same connection.
    release();
    await page.fill('#chat-input', 'after the crowd');
    await page.press('#chat-input', 'Enter');
    await waitAnswered(page, 'after the crowd');
    await filler.close();
  });

  test('a message too large for the channel is refused with the limit named, and nothing else is lost', async () => {
    const before = await page.evaluate(() => ({
      ws: (window.__socket = window.zuvo.chatState.ws) !== null,
      bubbles: document.querySelectorAll('#chat-messages .msg.user').length,
    }));
    assert.ok(before.ws);
    const big = 'paste '.repeat(256 * 1024);  // 1.5 MB
    await page.fill('#chat-input', big);
    await page.press('#chat-input', 'Enter');
    const notice = await page.waitForSelector('.result-toast.error');
    assert.match(await notice.textContent(), /too long.*1 MB/);
    assert.equal(await page.inputValue('#chat-input'), big, 'the text stays in the box');

    // A frame that still gets through (sent past the page's check) is answered, not cut off: the
    // console says why, naming the limit, and the same connection goes on.
    await page.evaluate(() => document.querySelectorAll('.result-toast').forEach((el) => el.remove()));
    await page.evaluate((text) => window.zuvo.sendFrame({ type: 'chat', text }), big);
    const refused = await page.waitForSelector('.result-toast.error');
    assert.match(await refused.textContent(), /1 MB/);
    await page.fill('#chat-input', 'small again');
    await page.press('#chat-input', 'Enter');
    await waitAnswered(page, 'small again');
    const after = await page.evaluate(() => ({
      same: window.zuvo.chatState.ws === window.__socket,
      bubbles: Array.from(document.querySelectorAll('#chat-messages .msg.user .msg-content')).map((e) => e.textContent),
    }));
    assert.ok(after.same, 'the page kept its connection');
    assert.equal(after.bubbles.length, before.bubbles + 1, 'only the small message was drawn');
    assert.equal(after.bubbles.pop(), 'small again');
  });

  test('a message the console cannot read (half an emoji) is refused with a reason shown, and its text comes back', async () => {
    const UNREADABLE = '⚠️ 消息含有无法识别的字符或格式，没有被接收。请删除异常字符后重发。';
    await page.evaluate(() => document.querySelectorAll('.result-toast').forEach((el) => el.remove()));
    const before = await page.evaluate(() => ({
      ws: (window.__socket = window.zuvo.chatState.ws) !== null,
      bubbles: document.querySelectorAll('#chat-messages .msg.user').length,
    }));
    assert.ok(before.ws);
    // A text with the first half of a surrogate pair only, as a cut or a paste can leave it (made
    // in the page: the test's own channel to the browser would mend it on the way).
    await page.evaluate(() => {
      window.__broken = 'half an emoji ' + String.fromCharCode(0xd83d) + ' here';
      const input = document.getElementById('chat-input');
      input.value = window.__broken;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.press('#chat-input', 'Enter');
    const refused = await page.waitForSelector('.result-toast.error');
    assert.equal((await refused.textContent()).trim(), UNREADABLE);
    await page.waitForFunction((n) => document.querySelectorAll('#chat-messages .msg.user').length === n, before.bubbles);
    assert.ok(await page.evaluate(() => document.getElementById('chat-input').value === window.__broken),
      'the text is back in the box');

    // Mended, the same text is taken and answered on the same connection.
    await page.fill('#chat-input', 'half an emoji mended');
    await page.press('#chat-input', 'Enter');
    await waitAnswered(page, 'half an emoji mended');
    assert.ok(await page.evaluate(() => window.zuvo.chatState.ws === window.__socket), 'the page kept its connection');
  });
}
