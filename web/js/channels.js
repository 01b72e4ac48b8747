// The channel page: every channel with its settings (secrets stay hidden: the server sends
// "***REDACTED***" and a field left alone sends that mark back, which keeps the stored value),
// its state, a test of a running channel and saving, which starts a chat platform at once.
// Built with DOM nodes and textContent only: nothing from the server is read as HTML.
(function () {
  'use strict';

  const REDACTED = '***REDACTED***';

  function el(tag, attrs, children) {
    const node = document.createElement(tag);
    Object.entries(attrs || {}).forEach(([k, v]) => {
      if (k === 'text') node.textContent = v;
      else if (k === 'class') node.className = v;
      else node.setAttribute(k, v);
    });
    (children || []).forEach((c) => node.appendChild(c));
    return node;
  }

  async function post(url, body) {
    const res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error(res.status + ' ' + (await res.text()).trim());
    return res.json();
  }

  function fieldInput(f) {
    const id = 'channel-' + f.key;
    let input;
    if (f.type === 'bool') {
      input = el('input', { type: 'checkbox', 'data-key': f.key, 'data-type': f.type });
      input.checked = f.value === true;
    } else {
      input = el('input', {
        type: f.type === 'secret' ? 'password' : f.type === 'number' ? 'number' : 'text',
        'data-key': f.key,
        'data-type': f.type,
        autocomplete: 'off',
      });
      input.value = f.value == null ? '' : String(f.value);
    }
    input.id = id;
    const label = el('label', { class: 'channel-field', for: id }, [
      el('span', { text: f.label + (f.required ? ' *' : '') }),
      input,
    ]);
    return label;
  }

  function formValues(card) {
    const config = {};
    card.querySelectorAll('input[data-key]').forEach((input) => {
      const type = input.dataset.type;
      if (type === 'bool') config[input.dataset.key] = input.checked;
      else if (type === 'number') config[input.dataset.key] = input.value === '' ? 0 : Number(input.value);
      else config[input.dataset.key] = input.value;
    });
    return config;
  }

  function channelCard(row) {
    const state = row.active ? (row.health === 'ok' ? 'ok' : 'bad') : 'idle';
    const status = el('div', { class: 'health-row ' + (state === 'bad' ? 'bad' : 'ok'), 'data-role': 'status' }, [
      el('span', { text: row.configured ? 'configured' : 'not configured' }),
      el('span', { text: row.active ? 'active · ' + row.health : row.health }),
    ]);
    const message = el('div', { class: 'text-dim', 'data-role': 'message' });
    const save = el('button', { type: 'button', class: 'btn', 'data-action': 'save', text: 'Save' });
    const test = el('button', { type: 'button', class: 'btn', 'data-action': 'test', text: 'Test' });
    const card = el('div', { class: 'card channel-card', 'data-channel': row.id }, [
      el('b', { text: row.icon + ' ' + row.name }),
      el('p', { class: 'text-dim', text: row.description }),
      status,
      ...row.fields.map(fieldInput),
      el('div', { class: 'channel-actions' }, [save, test]),
      message,
    ]);
    save.addEventListener('click', async () => {
      message.textContent = '…';
      try {
        const r = await post('/api/gateways/save', { id: row.id, config: formValues(card) });
        await load();
        const fresh = document.querySelector('.channel-card[data-channel="' + CSS.escape(row.id) + '"] [data-role="message"]');
        if (fresh) fresh.textContent = r.message || r.status;
      } catch (e) {
        message.textContent = 'Error: ' + e.message;
      }
    });
    test.addEventListener('click', async () => {
      message.textContent = '…';
      try {
        const r = await post('/api/gateways/test', { id: row.id });
        message.textContent = r.status === 'ok' ? 'ok' : r.message || r.status;
      } catch (e) {
        message.textContent = 'Error: ' + e.message;
      }
    });
    return card;
  }

  async function load() {
    const box = document.getElementById('channels-list');
    if (!box) return;
    try {
      const res = await fetch('/api/gateways');
      if (!res.ok) throw new Error(res.status + ' ' + (await res.text()).trim());
      const data = await res.json();
      const rows = (data && Array.isArray(data.gateways)) ? data.gateways : [];
      box.replaceChildren(el('div', { class: 'card-grid' }, rows.map(channelCard)));
    } catch (e) {
      box.textContent = 'Error: ' + e.message;
    }
  }

  document.addEventListener('DOMContentLoaded', () => {
    document.querySelectorAll('[data-page="channels"]').forEach((nav) => nav.addEventListener('click', load));
    const page = document.getElementById('page-channels');
    if (page && page.classList.contains('active')) load();
  });
  window.zuvoChannels = { load, REDACTED };
})();
