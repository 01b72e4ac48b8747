// ZUVOLANT console page logic: the shell (navigation, stored settings, themes, header figures,
// notices, formatters), the chat client over the live channel (/ws) and one object per page.
//
// Shape: every page is `pages.<name> = { init, mount, onFrame }`: `init` binds its listeners once,
// before the first `mount`, `mount` runs each time the page is opened, `onFrame` sees every live
// frame the chat client does not consume. Every request goes
// through `api()`, whose one error path turns any failure (network, HTTP status, an answer carrying
// `error` or `success: false`) into an ApiError with a readable message; actions hand that to
// `showError`. HTML is built only with the `html` tagged template, which escapes every value
// (element text and attribute values alike) unless it is itself built by `html`. Buttons inside
// built HTML carry `data-act` and their ids in data-* attributes; one delegated listener runs the
// registered action. No handler code is ever built from data.
(function () {
  'use strict';

  // ---------------------------------------------------------------- basics

  const $ = (id) => document.getElementById(id);
  function setText(id, text) {
    const el = $(id);
    if (el) el.textContent = text;
  }
  const t = (key) => (window.i18n ? window.i18n.t(key) : key);
  // A text with "%s" filled with the value.
  const tf = (key, value) => t(key).replace('%s', String(value));

  function esc(value) {
    return String(value == null ? '' : value)
      .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  }
  function escAttr(value) {
    return esc(value).replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }
  // For text that is already escaped for element text (the Markdown renderer's first step).
  function quoteAttr(escaped) {
    return escaped.replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }

  // Markup that is already safe: made by `html`, or by the Markdown renderer and the sanitiser.
  class SafeHTML {
    constructor(text) { this.text = text; }
    toString() { return this.text; }
  }
  const trusted = (text) => new SafeHTML(String(text));
  function htmlValue(v) {
    if (v instanceof SafeHTML) return v.text;
    if (Array.isArray(v)) return v.map(htmlValue).join('');
    if (v == null || v === false) return '';
    return escAttr(v);
  }
  // html`<b title="${x}">${y}</b>`: every value is escaped for text and attributes; lists join.
  function html(strings, ...values) {
    let out = strings[0];
    for (let i = 0; i < values.length; i++) out += htmlValue(values[i]) + strings[i + 1];
    return new SafeHTML(out);
  }
  function setHTML(target, markup) {
    const el = typeof target === 'string' ? $(target) : target;
    if (!el) return;
    if (!(markup instanceof SafeHTML)) throw new Error('setHTML takes markup built by html``');
    el.innerHTML = markup.text;
  }

  // ---------------------------------------------------------------- requests

  class ApiError extends Error {}
  // The readable part of a failed answer: its `error` or `message`, else a short prefix of its text.
  function answerMessage(data, text, status) {
    if (data && typeof data === 'object' && !Array.isArray(data)) {
      if (typeof data.error === 'string' && data.error) return data.error;
      if (typeof data.message === 'string' && data.message) return data.message;
    }
    const body = String(text || '').trim();
    if (body) return body.length > 200 ? body.slice(0, 200) + '...' : body;
    return status ? 'HTTP ' + status : 'request failed';
  }
  // One request to the console (or, with an absolute address, to an outside service). Options:
  // method, query (object; empty values are left out), body (object → JSON, FormData as it is),
  // timeout (ms). Gives the decoded answer (text when it is not JSON); throws ApiError otherwise.
  async function api(path, options) {
    const o = options || {};
    let url = path;
    if (o.query) {
      const q = new URLSearchParams();
      for (const [k, v] of Object.entries(o.query)) if (v !== undefined && v !== null && v !== '') q.set(k, v);
      const qs = q.toString();
      if (qs) url += (url.includes('?') ? '&' : '?') + qs;
    }
    const init = { method: o.method || 'GET', headers: {} };
    if (o.body instanceof FormData) init.body = o.body;
    else if (o.body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(o.body);
    } else if (init.method !== 'GET') {
      init.headers['Content-Type'] = 'application/json';
    }
    let timer = null;
    if (o.timeout) {
      const ctl = new AbortController();
      init.signal = ctl.signal;
      timer = setTimeout(() => ctl.abort(), o.timeout);
    }
    let res;
    let text;
    try {
      res = await fetch(url, init);
      text = await res.text();
    } catch (e) {
      throw new ApiError(e && e.name === 'AbortError' ? 'timed out' : 'network error: ' + (e && e.message));
    } finally {
      if (timer) clearTimeout(timer);
    }
    let data = text;
    try { data = text === '' ? null : JSON.parse(text); } catch (e) { /* a text answer */ }
    // `usableError`: a success status whose answer is usable despite its `error` (a partial result).
    const failed = !res.ok || (data && typeof data === 'object' && !Array.isArray(data) &&
      ((!o.usableError && typeof data.error === 'string' && data.error !== '') || data.success === false || data.ok === false));
    if (failed) {
      const err = new ApiError(answerMessage(data, text, res.status));
      err.status = res.status;
      err.data = data;
      throw err;
    }
    return data;
  }
  const errText = (e) => (e && e.message) || String(e);
  // The one place an action's failure reaches the owner.
  function showError(e, prefix) {
    showResult((prefix === undefined ? 'Error: ' : prefix) + errText(e), false);
  }
  // Runs an action's request; on failure shows the error and gives null.
  async function act(path, options, prefix) {
    try {
      const data = await api(path, options);
      return data === null ? {} : data;
    } catch (e) {
      showError(e, prefix);
      return null;
    }
  }

  // Delegated actions: an element with data-act="name" runs actions[name](el, event).
  const actions = {};
  // The pages by name, and the one shown.
  const pages = {};
  let activePage = 'dashboard';

  function storeGet(key) {
    try { return window.localStorage.getItem(key); } catch (e) { return null; }
  }
  function storeSet(key, value) {
    try { window.localStorage.setItem(key, value); } catch (e) { /* storage unavailable */ }
  }
  function storeRemove(key) {
    try { window.localStorage.removeItem(key); } catch (e) { /* storage unavailable */ }
  }
  function parseJSON(text) {
    if (text == null) return null;
    try { return JSON.parse(text); } catch (e) { return null; }
  }
  function pad2(n) { return String(n).padStart(2, '0'); }

  // ---------------------------------------------------------------- formatters

  const fmt = {
    durationNs(ns) {
      if (!ns) return '-';
      const s = Math.floor(ns / 1e9);
      if (s >= 3600) return Math.floor(s / 3600) + 'h ' + Math.floor((s % 3600) / 60) + 'm';
      if (s >= 60) return Math.floor(s / 60) + 'm ' + (s % 60) + 's';
      return s + 's';
    },
    clock(value) {
      const d = value instanceof Date ? value : fmt.instant(value);
      if (!d || isNaN(d.getTime())) return '';
      return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
    },
    relative(value) {
      const d = fmt.instant(value);
      if (!d) return '';
      const s = Math.floor((Date.now() - d.getTime()) / 1000);
      if (s < 60) return t('time.just_now');
      if (s < 3600) return Math.floor(s / 60) + t('time.min_ago');
      if (s < 86400) return Math.floor(s / 3600) + t('time.hour_ago');
      if (s < 604800) return Math.floor(s / 86400) + t('time.day_ago');
      return d.toLocaleDateString();
    },
    bytes(n) {
      if (!n) return '0 B';
      const units = ['B', 'KB', 'MB', 'GB'];
      let i = 0;
      let v = n;
      while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
      return v.toFixed(1) + ' ' + units[i];
    },
    // A row count of the memory: null when the server could not read it, shown as unknown (never 0).
    rowCount(n) { return n === null ? t('common.unknown') : String(n || 0); },
    count(n) {
      n = Number(n) || 0;
      if (n >= 1e6) return (n / 1e6).toFixed(1) + 'M';
      if (n >= 1e3) return (n / 1e3).toFixed(1) + 'K';
      return String(n);
    },
    tokens(n) {
      if (!n) return '0';
      return fmt.count(n);
    },
    durationMs(ms) {
      if (!ms) return '-';
      const s = Math.floor(ms / 1000);
      if (s < 60) return s + 's';
      if (s < 3600) return Math.floor(s / 60) + 'm ' + (s % 60) + 's';
      if (s < 86400) return Math.floor(s / 3600) + 'h ' + Math.floor((s % 3600) / 60) + 'm';
      return Math.floor(s / 86400) + 'd ' + Math.floor((s % 86400) / 3600) + 'h';
    },
    // A time the server sent, or null for none: missing, unreadable, or the zero time
    // ("0001-01-01T00:00:00Z") a record writes for "never".
    instant(value) {
      if (!value) return null;
      const d = new Date(value);
      return isNaN(d.getTime()) || d.getUTCFullYear() <= 1 ? null : d;
    },
    dateTime(value) {
      const d = fmt.instant(value);
      if (!d) return '-';
      return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate()) + ' ' +
        pad2(d.getHours()) + ':' + pad2(d.getMinutes());
    },
    // Attachment sizes in the composer.
    fileSize(n) {
      if (n < 1024) return n + 'B';
      if (n < 1048576) return (n / 1024).toFixed(1) + 'KB';
      return (n / 1048576).toFixed(1) + 'MB';
    },
  };

  // ---------------------------------------------------------------- notices

  // Success notices go after 2.5 s; errors stay 5 s so that they can be read.
  function showResult(message, ok) {
    const box = document.createElement('div');
    box.className = 'result-toast ' + (ok === false ? 'error' : 'success');
    box.setAttribute('role', ok === false ? 'alert' : 'status');
    box.textContent = message;
    let stack = $('result-stack');
    if (!stack) {
      stack = document.createElement('div');
      stack.id = 'result-stack';
      stack.className = 'result-stack';
      document.body.appendChild(stack);
    }
    stack.appendChild(box);
    setTimeout(() => box.remove(), ok === false ? 5000 : 2500);
  }

  let bottomNotice = null;
  function showNotice(message) {
    if (bottomNotice) bottomNotice.remove();
    const box = document.createElement('div');
    box.className = 'bottom-notice';
    box.textContent = message;
    document.body.appendChild(box);
    bottomNotice = box;
    requestAnimationFrame(() => box.classList.add('show'));
    setTimeout(() => {
      box.classList.remove('show');
      setTimeout(() => {
        box.remove();
        if (bottomNotice === box) bottomNotice = null;
      }, 300);
    }, 2500);
  }

  function toastStack() {
    let stack = $('toast-stack');
    if (!stack) {
      stack = document.createElement('div');
      stack.id = 'toast-stack';
      stack.className = 'toast-stack';
      document.body.appendChild(stack);
    }
    return stack;
  }
  function slideOut(el) {
    if (!el || !el.isConnected) return;
    el.classList.add('leaving');
    setTimeout(() => el.remove(), 300);
  }
  // A notice at the right edge: icon, title and text (markup built by `html`) and a close button.
  function sideToast(body, lifetimeMs, id) {
    const box = document.createElement('div');
    box.className = 'side-toast';
    if (id) box.dataset.toastId = id;
    setHTML(box, html`${body}<button type="button" class="side-toast-close" data-act="close-toast">✕</button>`);
    toastStack().appendChild(box);
    if (lifetimeMs) setTimeout(() => slideOut(box), lifetimeMs);
    return box;
  }

  // ---------------------------------------------------------------- themes and languages

  const THEMES = ['light', 'dark', 'cyber', 'space', 'exec'];
  function setTheme(name) {
    if (!THEMES.includes(name)) name = 'light';
    if (name === 'light') document.documentElement.removeAttribute('data-theme');
    else document.documentElement.setAttribute('data-theme', name);
    storeSet('zuvo_theme', name);
    const sel = $('theme-select');
    if (sel) sel.value = name;
  }

  function initLanguages() {
    const sel = $('lang-select');
    if (sel && window.i18n) {
      sel.value = window.i18n.lang;
      sel.addEventListener('change', () => window.i18n.setLang(sel.value));
    }
    if (window.i18n) window.i18n.applyAll();
  }
  // After every application of the texts the connection label shows the live state again.
  document.addEventListener('zuvo:i18n-applied', () => showConnection(connected));

  // ---------------------------------------------------------------- navigation

  function navigate(el) {
    const page = el.dataset.page;
    storeSet('zuvo_active_page', page);
    document.querySelectorAll('.page').forEach((p) => p.classList.remove('active'));
    const section = $('page-' + page);
    if (section) section.classList.add('active');
    document.querySelectorAll('.nav-item').forEach((n) => n.classList.toggle('active', n === el));
    activePage = page;
    mountPage(page);
  }
  // A page's `init` (its listeners) runs once, before its first `mount`.
  const initialised = new Set();
  function mountPage(name) {
    const p = pages[name];
    if (!p) return;
    if (p.init && !initialised.has(name)) {
      initialised.add(name);
      p.init();
    }
    if (p.mount) p.mount();
  }
  // Opens a page the way a click on its navigation element does.
  function goToPage(name) {
    const el = document.querySelector('[data-page="' + CSS.escape(name) + '"]');
    if (el) el.click();
  }

  function bindNavigation() {
    document.querySelectorAll('[data-page]').forEach((el) => {
      el.addEventListener('click', () => navigate(el));
    });
  }

  function applySidebarState(collapsed) {
    $('sidebar').classList.toggle('collapsed', collapsed);
    setText('collapse-icon', collapsed ? '▶' : '◀');
  }
  function bindSidebar() {
    applySidebarState(storeGet('zuvo_sidebar_collapsed') === '1');
    $('collapse-btn').addEventListener('click', () => {
      const collapsed = !$('sidebar').classList.contains('collapsed');
      applySidebarState(collapsed);
      storeSet('zuvo_sidebar_collapsed', collapsed ? '1' : '0');
    });
  }

  // The user block: the configured name, overridden by a stored profile.
  async function loadUserBlock() {
    let cfg;
    try { cfg = await api('/api/config'); } catch (e) { return; }
    let name = '';
    let tier = 'FREE';
    const llm = (cfg && cfg.llm) || {};
    const zuvo = (cfg && cfg.zuvo) || {};
    if (llm.api_key) name = zuvo.Name || 'User';
    if (zuvo.Name) name = zuvo.Name;
    const profile = parseJSON(storeGet('zuvo_user_profile'));
    if (profile && typeof profile === 'object') {
      if (profile.username) name = profile.username;
      if (profile.display_name) name = profile.display_name;
      if (profile.tier) tier = String(profile.tier);
      if (profile.group === 'pro') tier = 'PRO';
      if (profile.group === 'enterprise') tier = 'ENTERPRISE';
    }
    if (!name) name = 'ZUVOLANT';
    name = String(name);
    setText('user-name', name);
    setText('user-avatar', Array.from(name)[0].toUpperCase());
    const badge = $('member-badge');
    badge.textContent = tier;
    badge.classList.toggle('pro', tier === 'PRO');
    badge.classList.toggle('enterprise', tier === 'ENTERPRISE');
  }

  // ---------------------------------------------------------------- header and status

  let lastStatus = null;
  function onStatus(data) {
    if (!data || typeof data !== 'object') return;
    lastStatus = data;
    // The greeting that asks for a model goes once there is one.
    if (data.LLMProvider && data.LLMProvider !== 'not_configured') {
      document.querySelectorAll('#chat-messages .msg[data-notice="no_model"]').forEach((el) => el.remove());
    }
    setText('tier-badge', (data.TierEmoji || '') + ' ' + (data.TierName || 'Unknown') + ' (T' +
      (data.Tier != null ? data.Tier : 0) + ')');
    if (data.process_mem_mb != null) setText('hdr-ram', Math.round(Number(data.process_mem_mb)) + 'MB');
    if (data.total_tokens != null) setText('hdr-tok', fmt.count(data.total_tokens));
    if ($('page-profile').classList.contains('active')) showProfileFigures();
  }

  let connected = false;
  function showConnection(isOpen) {
    connected = isOpen;
    const dot = $('conn-dot');
    if (dot) dot.classList.toggle('online', isOpen);
    setText('conn-label', t(isOpen ? 'common.connected' : 'common.disconnected'));
  }

  // ---------------------------------------------------------------- hidden sections

  async function loadConfigSection() {
    try {
      setText('config-view', JSON.stringify(await api('/api/config'), null, 2));
    } catch (e) {
      setText('config-view', 'Error: ' + e.message);
    }
  }
  async function loadHealthSection() {
    const box = $('health-view');
    try {
      const data = await api('/api/health');
      setHTML(box, html`${Object.keys(data || {}).map((k) => {
        const v = data[k];
        return html`<div class="health-row ${v === 'ok' ? 'ok' : 'bad'}"><span>${k}</span><span>${
          typeof v === 'string' ? v : JSON.stringify(v)}</span></div>`;
      })}`);
    } catch (e) {
      box.textContent = 'Error: ' + e.message;
    }
  }
  function marketCard(s) {
    const rating = Math.max(0, Math.min(5, Math.round(Number(s.rating) || 0)));
    const price = Number(s.price) > 0 ? '$' + s.price : 'Free';
    return html`<div class="card"><b>${s.name}</b> <span class="text-dim">v${s.version || '1.0'}</span><p>${
      s.description}</p><div>${s.category}</div><div>${'★'.repeat(rating) + '☆'.repeat(5 - rating)} · ${
      s.installs || 0} · ${price}</div></div>`;
  }
  async function loadMarket(query) {
    const url = query ? '/api/market/search?q=' + encodeURIComponent(query) : '/api/market/catalog';
    try {
      let list = await api(url);
      if (!Array.isArray(list)) list = [];
      if (!query && list.length === 0) {
        setText('market-count', 'Marketplace catalog is empty.');
      } else {
        setText('market-count', list.length + (query ? ' results' : ' entries'));
      }
      setHTML('market-cards', html`${list.map(marketCard)}`);
    } catch (e) {
      setText('market-count', 'Error: ' + e.message);
    }
  }
  async function loadReach() {
    try {
      const data = await api('/api/reach/channels');
      const list = Array.isArray(data) ? data : (data && data.channels) || [];
      setHTML('reach-channels', html`${list.map((c) =>
        html`<div class="health-row ok"><span>${c}</span><span>active</span></div>`)}`);
    } catch (e) {
      setText('reach-channels', 'Error: ' + e.message);
    }
  }
  pages.config = { mount: loadConfigSection };
  pages.health = { mount: loadHealthSection };
  pages.market = { mount: () => loadMarket('') };
  pages.reach = { mount: loadReach };

  function bindHiddenSections() {
    $('market-search-btn').addEventListener('click', () => loadMarket($('market-query').value.trim()));
    $('reach-search-btn').addEventListener('click', () => {
      setText('reach-hint', 'Use the Chat to ask Zuvo to search: "search for ' + $('reach-query').value.trim() + '"');
    });
  }

  const setCount = (id, list) => setText(id, Array.isArray(list) && list.length ? String(list.length) : '');
  // The tab counts; `skipInstant` when the unfiltered instant list is being loaded anyway (it sets
  // its count itself, and a large list is not fetched twice).
  async function loadTaskCounts(skipInstant) {
    const count = async (url, id) => {
      try { setCount(id, await api(url)); } catch (e) { /* the tab keeps its count */ }
    };
    if (!skipInstant) count('/api/tasks', 'task-count-instant');
    count('/api/tasks/scheduled', 'task-count-scheduled');
  }

  // ================================================================ chat client

  const DEFAULT_CHAT = 'c-zuvo-default';
  const MAX_RECONNECT = 30000;

  const chat = {
    ws: null,
    clientID: '',
    reconnectDelay: 1000,
    wasConnected: false,
    historyLoaded: false,
    historyLoads: 0,
    connections: 0,  // the live channels opened so far: what was drawn on the open one is marked with its number
    historyPending: false,
    activeContact: null,
    recentHashes: [],
    answers: new Map(),  // answers drawn, by message id (see answerFor)
    unacked: [],  // bubbles of the messages sent whose acknowledgement has not come yet
    groupAsked: [],  // bubbles of the group questions sent whose discussion has not started yet
    deleted: new Set(),  // ids of messages the owner deleted: frames about them draw nothing
    quote: { active: false, text: '', role: '' },
    attachments: [],
    pending: null,
    projects: [],
  };

  function chatId() {
    const c = chat.activeContact;
    if (!c) return DEFAULT_CHAT;
    return (c.type === 'group' ? 'g-' : 'c-') + c.id;
  }
  function setActiveContact(contact) {
    const before = chatId();
    chat.activeContact = contact || null;
    // The same conversation named anew (a page with none chosen shows the default contact's) keeps
    // the answers it draws live: their next frames go on in the same bubbles.
    if (chatId() !== before) resetLiveState();
    if (contact) storeSet('zuvo_active_contact', JSON.stringify(contact));
    else storeRemove('zuvo_active_contact');
  }
  function restoreActiveContact() {
    const c = parseJSON(storeGet('zuvo_active_contact'));
    chat.activeContact = c && typeof c === 'object' && c.id ? c : null;
  }

  // The key of a text for the duplicate guard: Java-style 32-bit hash, "_", UTF-16 length.
  function textKey(text) {
    if (!text) return '';
    let h = 0;
    for (let i = 0; i < text.length; i++) h = ((h << 5) - h + text.charCodeAt(i)) | 0;
    return h + '_' + text.length;
  }
  function rememberKey(key) {
    if (!key) return;
    chat.recentHashes.push(key);
    while (chat.recentHashes.length > 10) chat.recentHashes.shift();
  }
  // The guard's key of a text drawn for the message `id` names: answers to two messages may say
  // the same (two questions refused as busy), each drawn under its own question.
  function answerKey(text, id) { return (id ? String(id) + ':' : '') + textKey(text); }
  // True when the text was drawn recently for the same message; otherwise remembers it.
  function isDuplicate(text, id) {
    const key = answerKey(text, id);
    if (chat.recentHashes.includes(key)) return true;
    rememberKey(key);
    return false;
  }

  function messagesBox() { return $('chat-messages'); }
  function scrollToEnd() {
    const box = messagesBox();
    if (box) box.scrollTop = box.scrollHeight;
  }
  function appendToMessages(el) {
    messagesBox().appendChild(el);
    scrollToEnd();
  }

  // ---------------------------------------------------------------- Markdown

  // A marker address is used only when it is http(s) or a path on this server ("/x", never "//"
  // or "/\", which browsers take as another host).
  function safeAddress(escapedAddr) {
    const a = escapedAddr.trim();
    if (/^https?:\/\//i.test(a)) return a;
    if (/^\/(?![\/\\])/.test(a)) return a;
    return null;
  }
  // The program's own media (uploaded files and screenshots) are the only addresses a message may
  // have the page fetch by itself. The address is resolved as the browser would resolve it, so
  // "..", escapes of "." and "/" and backslashes cannot lead from there to another console path.
  const MEDIA_PREFIXES = ['/api/uploads/', '/api/screenshots/'];
  function mediaPath(address) {
    const a = String(address == null ? '' : address).trim();
    if (!a.startsWith('/') || a.startsWith('//') || /[\\\s]|%(2e|2f|5c)/i.test(a)) return null;
    let u;
    try { u = new URL(a, location.origin); } catch (e) { return null; }
    if (u.origin !== location.origin || u.hash) return null;
    if (!MEDIA_PREFIXES.some((p) => u.pathname.startsWith(p) && u.pathname.length > p.length)) return null;
    return u.pathname + u.search;
  }
  const unesc = (escaped) => escaped.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
  // An image marker: drawn when it names the program's media; an outside http(s) address becomes a
  // link the owner may open; anything else stays as written.
  function markerImageHTML(escapedAddr, escapedAlt) {
    const media = mediaPath(unesc(escapedAddr));
    if (media) return imageHTML(esc(media), escapedAlt);
    const a = safeAddress(escapedAddr);
    if (!a || !/^https?:\/\//i.test(a)) return null;
    return '<a class="msg-link" href="' + quoteAttr(a) + '" target="_blank" rel="noopener noreferrer">🖼️ ' + a + '</a>';
  }
  function imageHTML(addr, alt) {
    const a = quoteAttr(addr);
    return '<span class="msg-image" data-act="lightbox" data-src="' + a + '"><img src="' + a + '" alt="' +
      quoteAttr(alt) + '" loading="lazy"></span>';
  }

  function memberNames() {
    const c = chat.activeContact;
    if (!c || c.type !== 'group') return [];
    const names = Array.isArray(window.zuvoGroupMembers) ? window.zuvoGroupMembers : [];
    return names.filter((n) => typeof n === 'string' && n);
  }

  // The Markdown renderer escapes the text first and adds only its own markup: its result is trusted.
  const markdown = (text) => trusted(renderMarkdown(text));
  function renderMarkdown(text) {
    let s = esc(String(text == null ? '' : text).replace(/\u0000/g, ''));
    const blocks = [];
    const keep = (markup) => '\u0000' + (blocks.push(markup) - 1) + '\u0000';
    s = s.replace(/```(\w*)\n?([\s\S]*?)```/g, (m, lang, code) => keep('<pre><code>' + code + '</code></pre>'));
    s = s.replace(/`([^`]+)`/g, (m, code) => keep('<code>' + code + '</code>'));
    s = s.replace(/\*\*([^*]+?)\*\*/g, '<strong>$1</strong>');
    s = s.replace(/\*([^*\n]+?)\*/g, '<em>$1</em>');
    s = s.replace(/\[image:([^\]]+)\]/g, (m, addr) => {
      const drawn = markerImageHTML(addr, 'image');
      return drawn ? keep(drawn) : m;
    });
    s = s.replace(/\[file:([^\]|]+)\|([^\]]+)\]/g, (m, addr, name) => {
      const a = safeAddress(addr);
      if (!a) return m;
      return keep('<a class="msg-file" href="' + quoteAttr(a) + '" target="_blank" rel="noopener noreferrer">📄 ' +
        name + '</a>');
    });
    s = s.replace(/!\[([^\]]*)\]\((\/api\/[^)\s]*)\)/g, (m, alt, addr) => {
      const media = mediaPath(unesc(addr));
      return media ? keep(imageHTML(esc(media), alt || 'image')) : m;
    });
    s = s.replace(/@(全体成员|all)(?![\w])/g, '<span class="mention">@$1</span>');
    for (const name of memberNames()) {
      const escaped = esc(name);
      s = s.split('@' + escaped).join('<span class="mention">@' + escaped + '</span>');
    }
    s = s.replace(/\n/g, '<br>');
    s = s.replace(/\u0000(\d+)\u0000/g, (m, i) => blocks[Number(i)]);
    return s;
  }

  // ---------------------------------------------------------------- bubbles

  function cut(text, n) {
    const flat = String(text).replace(/\n/g, ' ');
    return flat.length > n ? flat.slice(0, n) + '...' : flat;
  }

  // A project's preview address: below its preview key when the page knows it; else the bare
  // address, which the console sends on to the keyed one when the owner opens it from this page.
  function previewLink(id, key) {
    const base = '/project/' + encodeURIComponent(id) + '/';
    return /^[0-9a-f]{32}$/.test(key || '') ? base + key + '/' : base;
  }
  function projectRefs(text) {
    const found = [];
    const seen = new Set();
    const byId = new Map(chat.projects.map((p) => [String(p.id), p]));
    const add = (id, name, key) => {
      if (seen.has(id)) return;
      seen.add(id);
      const p = byId.get(id);
      found.push({ id, name, link: previewLink(id, (p && p.preview_key) || key) });
    };
    for (const m of text.matchAll(/\/project\/([0-9a-fA-F-]+)\/(?:([0-9a-f]{32})\/)?/g)) {
      const p = byId.get(m[1]);
      add(m[1], p && p.name ? p.name : m[1], m[2]);
    }
    for (const m of text.matchAll(/project_id[:\s]*["']?([0-9a-fA-F-]{6,})/g)) {
      const p = byId.get(m[1]);
      if (p) add(m[1], p.name || m[1]);
    }
    for (const p of namedIn(text)) add(String(p.id), p.name);
    return found;
  }
  // The cached projects whose names occur in the text as whole names, longest first: a name is
  // found only where no letter, digit, "_", "-" or "." joins it to more of a word, and never
  // inside the place of a longer name found before it ("todo" is not found in "todo-60868").
  // Chinese, Japanese and Korean script has no spaces between words: it joins nothing.
  const NAME_CHAR = /[\p{L}\p{N}_.-]/u;
  const CJK_CHAR = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;
  function namedIn(text) {
    const named = chat.projects.filter((p) => p && typeof p.name === 'string' && p.name)
      .sort((x, y) => y.name.length - x.name.length);
    const taken = [];
    const found = [];
    const wordChar = (c) => !!c && NAME_CHAR.test(c) && !CJK_CHAR.test(c);
    // A "." joins only when a word goes on after it ("todo.md"), not at the end of a sentence.
    const joined = (at) => wordChar(text[at]) && !(text[at] === '.' && !wordChar(text[at + 1]));
    for (const p of named) {
      const places = [];
      for (let at = text.indexOf(p.name); at >= 0; at = text.indexOf(p.name, at + 1)) {
        const end = at + p.name.length;
        if (joined(at - 1) || joined(end) || taken.some(([s, e]) => at < e && end > s)) continue;
        places.push([at, end]);
      }
      if (!places.length) continue;
      taken.push(...places);
      found.push(p);
    }
    return found;
  }
  function projectBar(text) {
    const refs = projectRefs(text);
    if (!refs.length) return '';
    return html`<div class="project-bar">${refs.map((r) => html`<div class="project-line"><span>📦 ${r.name}</span><a href="${r.link
      }" target="_blank" rel="noopener noreferrer">🌐 ${t('projects.open_ui')
    }</a><button type="button" data-act="open-folder" data-project-id="${r.id}">📁 ${t('projects.open_folder')}</button></div>`)}</div>`;
  }

  const msgActions = () => html`<div class="msg-actions"><button type="button" class="msg-action" data-act="reply" title="Reply">↩</button><button type="button" class="msg-action" data-act="delete" title="${
    t('msg.delete_title')}">🗑️</button></div>`;

  // A stored question holds its files as the agent read them (a file's whole text, a picture's
  // description), each in place of the marker it was sent with: it is drawn as it was sent, the
  // marker back in the block's place. The blocks name a file by the name it was sent by only; the
  // history names the address of each (`files`, as sent), matched by that name in turn. A file the
  // console knows no address of (a question from before it kept them) is drawn as a chip that links
  // nowhere.
  const OFFICE_LABEL = / \((?:Word文档|Word文档\(旧格式\)|PDF文档|Excel表格|Excel表格\(旧格式\)|PowerPoint演示文稿)\)$/;
  const STORED_FILE_BLOCKS = [
    [/\n\n--- 📄 附件内容: ([^\n]*) ---\n[\s\S]*?\n--- 附件结束 ---/g, (name) => ({ file: name.replace(OFFICE_LABEL, '') })],
    [/\n\n📄 附件: ([^\n]*?) \((?:文件未找到|二进制文件, \d+ bytes|\d+ bytes, 读取失败|[^\n]*?, \d+ bytes(?:, 提取文本失败: [^\n]*)?)\)(?:\n⚠️ 旧格式\.ppt不支持直接解析，请转换为\.pptx)?/g,
      (name) => ({ file: name })],
    [/\n\n--- 🎬 用户上传的视频: ([^\n]*) \([\d.]+ MB\) ---\n[\s\S]*?\n--- 视频信息结束 ---/g, (name) => ({ file: name })],
    [/\n\n--- 🖼️ 用户上传的图片: ([^\n]*) ---\n[\s\S]*?\n--- 图片识别结束 ---/g, (stored) => ({ image: stored })],
    [/\n\n\[系统提示: 用户上传了图片 ([^，\n]*)，但视觉识别暂时不可用。[^\]\n]*\]/g, (stored) => ({ image: stored })],
  ];
  function questionAsSent(content, sentFiles) {
    let text = String(content == null ? '' : content);
    const addressed = (Array.isArray(sentFiles) ? sentFiles : [])
      .filter((f) => f && typeof f.url === 'string' && typeof f.name === 'string');
    const files = [];
    // A block replaced its marker, and the line break before the marker stays before the block.
    for (const [pattern, made] of STORED_FILE_BLOCKS) {
      text = text.replace(pattern, (whole, name) => {
        const f = made(name);
        if (f.image) return '[image:/api/uploads/' + f.image + ']';
        const at = addressed.findIndex((a) => a.name === f.file);
        if (at >= 0) return '[file:' + addressed.splice(at, 1)[0].url + '|' + f.file + ']';
        files.push(f.file);
        return '';
      });
    }
    return { text, files };
  }
  const fileChip = (name) => html`<span class="msg-file">📄 ${name}</span>`;

  // A message bubble; `m` has role, content, and optionally id, timestamp, quote_text, quote_role,
  // source ("scheduled": a scheduled run's prompt, drawn as the run's, not as the owner's) and files
  // (a stored question's files as sent, from the history).
  function buildBubble(m) {
    const run = m.role === 'user' && m.source === 'scheduled';
    const role = m.role === 'user' && !run ? 'user' : 'assistant';
    const sent = role === 'user' ? questionAsSent(m.content, m.files) : { text: run ? '⏰ ' + m.content : m.content, files: [] };
    const el = document.createElement('div');
    el.className = 'msg ' + role + (run ? ' run-prompt' : '');
    el.zuvoRaw = role === 'user' ? sent.text + sent.files.map((f) => '\n📄 ' + f).join('') : m.content;
    el.zuvoRole = role;
    if (m.id) el.dataset.messageId = String(m.id);
    const quote = m.quote_text
      ? html`<div class="msg-quote"><b>${m.quote_role === 'user' ? 'You' : agentName()}</b>: ${cut(m.quote_text, 100)}</div>` : '';
    const bar = role === 'assistant' && !run && m.content ? projectBar(m.content) : '';
    const chips = sent.files.length ? html`<div class="msg-files">${sent.files.map(fileChip)}</div>` : '';
    setHTML(el, html`${msgActions()}${quote}<div class="msg-bubble"><div class="msg-content">${markdown(sent.text)}${chips}</div>${bar
    }</div><div class="msg-meta"><span class="msg-time">${fmt.clock(m.timestamp || new Date())}</span><span class="msg-status"></span></div>`);
    return el;
  }
  function appendBubble(m) {
    const el = buildBubble(m);
    appendToMessages(el);
    return el;
  }

  function removeBubble(el) {
    el.classList.add('fading');
    setTimeout(() => el.remove(), 300);
  }
  // A question sent from this page is stored only once the agent takes it up: until its answer
  // starts (or it is refused), a delete could not reach it, so none is attempted. One the server
  // holds nothing of (404: never stored, as a question asked with no model configured, or deleted
  // already) leaves the page too: the bubble was all there was of it.
  async function deleteMessage(id, el) {
    if (el.zuvoWaiting) {
      showResult(t('chat.not_stored_yet'), false);
      return;
    }
    if (!id) {
      removeBubble(el);
      return;
    }
    try {
      await api('/api/messages', { method: 'DELETE', query: { id } });
      removeBubble(el);
    } catch (e) {
      if (e.status === 404) removeBubble(el);
      else showError(e, t('chat.delete_failed'));
    }
  }

  // The questions this page sent that are stored or on their way: bound to their stored id, or
  // still waiting for their acknowledgement on this connection.
  function sentQuestions(box) {
    const waiting = new Set([...chat.unacked, ...chat.groupAsked]);
    return Array.from(box.querySelectorAll('.msg.user'))
      .filter((el) => el.zuvoSent && (el.dataset.messageId || waiting.has(el)));
  }
  // A history read may be older than what this page drew meanwhile (its request raced the live
  // channel, or its question is not stored yet): it does not cut that off. The questions this page
  // sent keep their own bubble (its status, its answer's binding), in the stored copy's place or,
  // not in it, after the history. An answer the history lacks (its question follows the history, or
  // its stored text is not in it) keeps all it drew; of the others, the turn still under way stays,
  // under its question. Only what was drawn on the live channel open now is kept so: over it the
  // page hears every delete, while what it drew before may have been deleted while it was away.
  function drawHistory(list) {
    const connected = socketOpen();
    const current = (el) => connected && el.zuvoConnection === chat.connections;
    const box = messagesBox();
    const messages = (Array.isArray(list) ? list : []).filter((m) => m && m.content);
    const held = new Set(messages.filter((m) => m.id != null).map((m) => String(m.id)));
    const sent = sentQuestions(box);
    const sentById = new Map(sent.filter((el) => el.dataset.messageId).map((el) => [el.dataset.messageId, el]));
    const shown = Array.from(chat.answers.values()).map((a) => [a, a.drawn.filter((el) => el.isConnected)]);
    box.replaceChildren();
    let drawn = 0;
    for (const m of messages) {
      // A stored answer with nothing that shows is no answer: no empty bubble with buttons.
      if (m.role !== 'user' && !answerShows(m.content)) continue;
      try {
        const own = m.role === 'user' && m.id != null ? sentById.get(String(m.id)) : null;
        box.appendChild(own || buildBubble(m));
        drawn++;
      } catch (e) {
        console.warn('skipped a history message:', e);
      }
    }
    if (drawn) {
      const sep = document.createElement('div');
      sep.className = 'history-sep';
      sep.textContent = '— Previous Messages —';
      box.appendChild(sep);
    }
    const after = new Set(sent.filter((el) => !el.isConnected && current(el)));
    for (const el of after) box.appendChild(el);
    for (const [a, shownEls] of shown) {
      // A discussion's answers are stored before its report and end: once the history holds them,
      // its members' bubbles give way to it, and what follows them (its card, its report) follows it.
      const storedAnswer = a.firstMember ? storedDiscussion(a, a.firstMember) : null;
      const els = storedAnswer ? shownEls.filter((el) => !el.classList.contains('group')) : shownEls;
      const stored = els.filter(current).map((el) => el.dataset.messageId).filter(Boolean);
      const lacked = (a.question && after.has(a.question)) || (stored.length && !stored.some((id) => held.has(id)));
      const turn = a.turn.filter((el) => els.includes(el));
      a.turn = [];
      a.last = storedAnswer;
      a.drawn = [];
      for (const el of lacked ? els : turn) placeInAnswer(a, el);
      a.turn = turn;
    }
    scrollToEnd();
  }
  // Another conversation starts without the live elements of the last one.
  function resetLiveState() {
    chat.answers = new Map();
    chat.unacked = [];
    chat.groupAsked = [];
  }

  // ---------------------------------------------------------------- pending message status

  // The badge of the question `a` answers when this page sent it, else of the last message sent.
  function setPendingStatus(status, a) {
    const p = chat.pending;
    // The question the page sent last stands in for an answer's own only while its acknowledgement
    // bound it to no other answer: a scheduled run streaming meanwhile answers none of its questions.
    const boundElsewhere = p && a && a.id && p.bubble.zuvoAnswer && p.bubble.zuvoAnswer !== a.id;
    const bubble = a && a.question && a.question.isConnected ? a.question : (p && !boundElsewhere ? p.bubble : null);
    if (!bubble) return;
    const badge = bubble.querySelector('.msg-status');
    const key = { sent: 'msg.sent', processing: 'msg.processing', replied: 'msg.replied' }[status];
    if (badge && key) {
      badge.textContent = t(key);
      badge.dataset.status = status;
      badge.classList.remove('hidden');
    }
    if (status === 'replied') {
      if (p && p.bubble === bubble) chat.pending = null;
      setTimeout(() => { if (badge) badge.classList.add('hidden'); }, 5000);
    }
  }

  // ---------------------------------------------------------------- answers

  // Answers of one chat may be under way side by side: each is drawn apart, by the id of the
  // message it answers (frames that name none share the entry of the empty id, drawn at the end).
  // An answer keeps its elements (steps cards and bubbles) together, under its question when the
  // page shows it, and remembers those of its current turn: `card` and `bubble` are the open ones.
  const MAX_ANSWERS = 64;
  function answerFor(id) {
    const key = id ? String(id) : '';
    let a = chat.answers.get(key);
    if (!a) {
      a = { id: key, question: null, last: null, turn: [], drawn: [], card: null, steps: [], bubble: null, text: '', failed: null,
        firstMember: null };
      chat.answers.set(key, a);
      // Finished answers are forgotten oldest first once many were seen.
      for (const [k, old] of chat.answers) {
        if (chat.answers.size <= MAX_ANSWERS) break;
        if (old !== a && !old.card && !old.bubble) chat.answers.delete(k);
      }
    }
    return a;
  }
  // The bubble of the answer's question: the one this page sent (bound by its acknowledgement), or
  // the one of the drawn history (stored under the answer's id).
  function questionOf(a) {
    if (!a.id) return null;
    if (a.question && a.question.isConnected) return a.question;
    return Array.from(messagesBox().querySelectorAll('.msg.user, .msg.run-prompt'))
      .find((el) => el.dataset.messageId === a.id) || null;
  }
  // The console acknowledges this page's chat frames in the order they were sent, each with the id
  // of its message; a refusal (a plain answer naming no message) takes its frame's place.
  const ACK_TEXT = 'Received, processing...';
  function bindQuestion(msg) {
    if (!chat.unacked.length) return;
    if (msg.type === 'chat_response' && !msg.message_id && msg.notice !== 'task') {
      const refused = chat.unacked.shift();
      if (refused) refused.zuvoWaiting = false;  // not taken: nothing of it is stored
      return;
    }
    if (msg.type !== 'thinking' || msg.text !== ACK_TEXT || !msg.message_id) return;
    const a = answerFor(msg.message_id);
    if (a.last) return;
    // The question is stored under the id its acknowledgement names: 🗑 deletes it there.
    a.question = chat.unacked.shift();
    if (a.question) {
      a.question.dataset.messageId = String(msg.message_id);
      a.question.zuvoAnswer = a.id;
      // A history read between its storing and this acknowledgement drew a copy of it.
      messagesBox().querySelectorAll('.msg.user').forEach((el) => {
        if (el !== a.question && el.dataset.messageId === a.question.dataset.messageId) el.remove();
      });
    }
  }
  // A group question is stored as its discussion starts, whose first step names the stored id.
  // Questions to one group are told apart only while one waits: with more, none is bound (their 🗑
  // waits for the history, which names them). A refusal (a plain answer) means it was never stored.
  function bindGroupQuestion(msg) {
    // Only questions to the group on screen wait here (another conversation starts without them).
    if (!chat.groupAsked.length) return;
    const started = msg.type === 'thinking' && msg.group_id && msg.record_id;
    if (!started && msg.type !== 'chat_response') return;
    const waiting = chat.groupAsked;
    chat.groupAsked = [];
    if (!started) {
      for (const b of waiting) b.zuvoWaiting = false;
    } else if (waiting.length === 1) {
      waiting[0].dataset.messageId = String(msg.record_id);
      waiting[0].zuvoWaiting = false;
    }
  }
  // A question asked on another page (or put by a scheduler: `source`): drawn at the end as it was
  // sent, stored under its id, its answer's frames placed under it. Drawn once (a history read
  // since may hold it already).
  function drawOthersQuestion(msg) {
    if (!msg.message_id || questionOf(answerFor(msg.message_id))) return;
    const el = buildBubble({ role: 'user', content: msg.text || '', id: msg.message_id, timestamp: msg.timestamp,
      quote_text: msg.quote_text, quote_role: msg.quote_role, source: msg.source });
    el.zuvoConnection = chat.connections;
    appendToMessages(el);
  }
  // The answer started or the question was refused: the question is stored, or never will be.
  function questionSettled(a) {
    const q = questionOf(a);
    if (q) q.zuvoWaiting = false;
  }
  // A new element of the answer goes after its last one, else under its question, else at the end.
  function placeInAnswer(a, el) {
    const box = messagesBox();
    const after = !a.id ? null : (a.last && a.last.parentNode === box ? a.last : questionOf(a));
    if (after) after.after(el);
    else box.appendChild(el);
    a.last = el;
    a.turn.push(el);
    a.drawn.push(el);
    if (el.zuvoConnection === undefined) el.zuvoConnection = chat.connections;
    scrollToEnd();
  }

  // The console's own test of a text with nothing to show: a character that is not white space, a
  // control, a format character, default-ignorable (zero-width characters, joiners, selectors) or
  // the blank Braille cell (drawn as empty space).
  const VISIBLE_CHAR = /[^\p{White_Space}\p{Cc}\p{Cf}\p{Default_Ignorable_Code_Point}\u2800]/u;
  const hasVisibleChar = (text) => VISIBLE_CHAR.test(String(text || ''));
  // What a model's answer shows: its text without thinking blocks (an unclosed one runs to the
  // end) and without the markup of emphasis, code, headings and quotes. An answer of nothing else
  // ("** **", a lone thinking block, invisible characters) draws no bubble.
  const THINKING_BLOCK = /<(think|thinking|reasoning)>[\s\S]*?(<\/\1>|$)/gi;
  const MARKUP_ONLY = /[*_~`#>]/g;
  const answerShows = (text) => hasVisibleChar(String(text || '').replace(THINKING_BLOCK, '').replace(MARKUP_ONLY, ''));

  function openBubble(a) {
    dropFailed(a);
    if (a.bubble) a.bubble.classList.remove('streaming');
    const el = document.createElement('div');
    el.className = 'msg assistant streaming';
    setHTML(el, html`<div class="msg-bubble"><div class="msg-content"></div></div><div class="msg-meta"><span class="msg-time">${
      fmt.clock(new Date())}</span></div>`);
    a.bubble = el;
    a.text = '';
    placeInAnswer(a, el);
  }
  function appendToBubble(a, text) {
    if (!a.bubble) openBubble(a);
    a.text += text || '';
    setHTML(a.bubble.querySelector('.msg-content'), markdown(a.text));
    scrollToEnd();
  }
  function closeBubble(a) {
    const el = a.bubble;
    if (!el) return;
    // A live answer that ended with nothing that shows (all of it markup, blanks or invisible
    // characters) leaves no empty bubble behind.
    if (!answerShows(a.text)) {
      a.bubble = null;
      removeFromAnswer(a, el);
      return;
    }
    el.classList.remove('streaming');
    rememberKey(answerKey(a.text, a.id));
    el.zuvoRaw = a.text;
    el.zuvoRole = 'assistant';
    el.insertAdjacentHTML('afterbegin', msgActions().text);
    const bar = projectBar(a.text);
    if (bar) el.querySelector('.msg-bubble').insertAdjacentHTML('beforeend', bar.text);
    a.bubble = null;
    a.text = '';
  }

  // A failed attempt withdrew its live text: the bubble stays, marked, until the retry or the error
  // is drawn in its place.
  function discardBubble(a) {
    const el = a.bubble;
    if (!el) return;
    dropFailed(a);
    el.classList.remove('streaming');
    el.classList.add('failed-attempt');
    a.failed = el;
    a.bubble = null;
    a.text = '';
  }
  // The owner deleted messages, here or on another page: their bubbles go, with everything an
  // answer under way to one of them drew (its cut text included); a cleared chat on screen empties.
  function dropDeleted(data) {
    if (!data || typeof data !== 'object') return;
    const ids = new Set((Array.isArray(data.ids) ? data.ids : []).map(String));
    if (data.chat_id) {
      // A clear names the chat's questions: a late frame of one of their answers draws nothing.
      for (const id of ids) chat.deleted.add(id);
      if (String(data.chat_id) !== chatId()) return;
      for (const id of chat.answers.keys()) if (id) chat.deleted.add(String(id));
      messagesBox().replaceChildren();
      chat.answers = new Map();
      return;
    }
    for (const id of ids) {
      chat.deleted.add(id);
      const a = chat.answers.get(id);
      if (!a) continue;
      for (const el of [...a.turn, a.card, a.bubble, a.failed]) if (el) el.remove();
      chat.answers.delete(id);
    }
    for (const el of messagesBox().querySelectorAll('.msg')) {
      if (ids.has(el.dataset.messageId || '')) el.remove();
    }
  }
  function dropFailed(a) {
    const el = a.failed;
    if (!el) return;
    a.failed = null;
    removeFromAnswer(a, el);
  }
  function removeFromAnswer(a, el) {
    if (a.last === el) a.last = el.previousElementSibling;
    a.turn = a.turn.filter((x) => x !== el);
    a.drawn = a.drawn.filter((x) => x !== el);
    el.remove();
  }

  function stepCount(n) { return n + (n === 1 ? ' step' : ' steps'); }
  // How the server begins the notice of a tool call that failed.
  const FAILED_STEP_MARK = '✗ ';
  // `at` is when the step came (a resumed card's steps keep their own times); now when not given.
  function addStep(a, text, at) {
    text = String(text == null ? '' : text);
    if (!a.card) {
      const el = document.createElement('div');
      el.className = 'think-block';
      setHTML(el, html`<div class="think-head" data-act="toggle-think"><span class="think-chevron">▶</span><span class="think-spinner"></span><span class="think-label">Thinking...</span><span class="think-count"></span></div><div class="think-body"></div>`);
      a.card = el;
      a.steps = [];
      placeInAnswer(a, el);
    }
    const given = at ? new Date(at) : null;
    const d = given && !Number.isNaN(given.getTime()) ? given : new Date();
    a.steps.push({ text, failed: text.startsWith(FAILED_STEP_MARK),
      time: pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds()) });
    const b = a.card;
    b.querySelector('.think-count').textContent = stepCount(a.steps.length);
    const first = text.split('\n')[0];
    b.querySelector('.think-label').textContent = first.length > 50 ? first.slice(0, 50) + '...' : first;
    setHTML(b.querySelector('.think-body'), html`${a.steps.map((s) =>
      html`<div class="think-step${s.failed ? ' failed' : ''}"><span class="think-time">${s.time}</span><span>${s.text}</span></div>`)}`);
    scrollToEnd();
  }
  // `steps`: the tool calls the answer made, when the console names them (the card shows progress
  // lines, which come at most every few seconds, not one per call).
  function closeCard(a, steps) {
    const b = a.card;
    if (!b) return;
    b.classList.remove('open');
    b.classList.add('done');
    const made = Number.isInteger(steps) && steps > 0 ? steps : a.steps.length;
    b.querySelector('.think-count').textContent = stepCount(made);
    b.querySelector('.think-label').textContent = 'Thought for ' + stepCount(made);
    a.card = null;
    a.steps = [];
  }
  // The answer's turn is over: nothing of it is still in progress.
  function endTurn(a) {
    closeCard(a);
    closeBubble(a);
    a.turn = [];
  }

  // Closes the card of the frames that name no message (group discussions, older producers).
  function closeSharedCard() {
    const a = answerFor('');
    closeCard(a);
    if (!a.bubble) a.turn = [];
  }

  // True when the drawn history already holds the finished answer: a bubble after its question
  // with the same text or its first 20 characters, or (question not shown) the last assistant
  // bubble holding them, or any at all for a text of at most 20 characters.
  function answerDrawn(a, text) {
    const resumed = text.trim();
    const q = questionOf(a);
    const raw = (el) => {
      const content = el.querySelector('.msg-content');
      return String(typeof el.zuvoRaw === 'string' ? el.zuvoRaw : (content ? content.textContent : '')).trim();
    };
    const all = Array.from(messagesBox().querySelectorAll('.msg.assistant:not(.run-prompt)'));
    if (q) {
      return all.filter((b) => q.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING)
        .some((b) => raw(b) === resumed || (resumed.length > 20 && raw(b).includes(resumed.slice(0, 20))));
    }
    if (!all.length) return false;
    return resumed.length <= 20 || raw(all[all.length - 1]).includes(resumed.slice(0, 20));
  }

  // A page that connects while answers are under way draws each as the live page shows it: steps
  // card and text under its question; the card closed once text follows it, open while a tool round
  // runs. A finished answer is drawn (without its card) only when the history lacks it; one that
  // ended with no text of its own (a scheduled run's that showed only its progress) draws nothing.
  function resumeAnswer(a, r) {
    const steps = Array.isArray(r.think_steps) ? r.think_steps : [];
    const times = Array.isArray(r.step_times) ? r.step_times : [];
    const drawSteps = () => steps.forEach((step, i) => addStep(a, step, times[i]));
    const text = typeof r.stream_text === 'string' ? r.stream_text : '';
    // What this page drew of the turn before (a reconnect) gives way to the console's record.
    for (const el of a.turn) el.remove();
    a.turn = [];
    a.last = null;
    a.card = null;
    a.bubble = null;
    a.failed = null;
    a.firstMember = null;
    a.steps = [];
    a.text = '';
    if (Array.isArray(r.group_responses)) return resumeDiscussion(a, r, drawSteps);
    if (r.streaming === true) {
      drawSteps();
      closeCard(a, r.steps);
      if (text) appendToBubble(a, text);
      return;
    }
    if (!text) {
      if (r.ended !== true) drawSteps();
      return;
    }
    if (!answerDrawn(a, text)) placeInAnswer(a, buildBubble({ role: 'assistant', content: text, id: r.record_id }));
    a.turn = [];
  }
  // The data holds every answer of the chat under way ("answers"), or in its older form one answer.
  function resumeStream(data) {
    if (!data || typeof data !== 'object') return;
    if (!Array.isArray(data.answers)) return resumeAnswer(answerFor(''), data);
    for (const r of data.answers) {
      if (r && typeof r === 'object') resumeAnswer(answerFor(r.message_id), r);
    }
  }

  // ---------------------------------------------------------------- group answers

  function groupBubble(r) {
    const el = document.createElement('div');
    el.className = 'msg assistant group';
    setHTML(el, html`<div class="group-head"><span>${r.avatar || '🤖'}</span><b>${r.name}</b><span>${fmt.clock(new Date())
    }</span></div><div class="msg-bubble"><div class="msg-content">${markdown(r.text || '')}</div></div>`);
    return el;
  }
  function reportCard(r) {
    const people = Array.isArray(r.participants) && r.participants.length ? r.participants : null;
    const points = Array.isArray(r.key_points) && r.key_points.length ? r.key_points : null;
    const el = document.createElement('div');
    el.className = 'msg assistant report-card';
    setHTML(el, html`<div class="msg-bubble"><div>📋 <b>${t('chat.report_title')}</b></div>${
      r.topic ? html`<div><b>${t('chat.report_topic')}</b> ${r.topic}</div>` : ''}${
      people ? html`<div><b>${t('chat.report_participants')}</b> ${people.join('、')}</div>` : ''}${
      r.research_used ? html`<div>📊 ${t('chat.web_search_used')}</div>` : ''}${
      points ? html`<div><b>${t('chat.key_points')}</b></div><ol>${points.map((p) => html`<li>${markdown(String(p))}</li>`)}</ol>` : ''
    }<div class="msg-meta">${fmt.clock(new Date())}</div></div>`);
    return el;
  }
  // A member's answer or the report ("group_response", "group_report": JSON texts), or null.
  function groupPart(type, text) {
    try {
      const r = JSON.parse(text);
      return r && typeof r === 'object' ? r : {};
    } catch (e) {
      console.warn(type + ' is not JSON:', e.message);
      return null;
    }
  }
  // A discussion's elements stay in its turn until it ends: a page that resumes it draws them anew.
  function addToDiscussion(a, el) {
    closeCard(a);
    placeInAnswer(a, el);
  }
  // A member's answer: its bubble; the first one tells the stored answer in the history apart.
  function addMemberAnswer(a, r) {
    if (!a.firstMember) a.firstMember = r;
    addToDiscussion(a, groupBubble(r));
  }
  // The drawn history's bubble of a discussion's stored answer, or null (it is stored once its
  // last member answered, one "[name]: text" line per member): after its question, with the line
  // of `first`.
  function storedDiscussion(a, first) {
    const q = questionOf(a);
    if (!q || !first) return null;
    const line = '[' + first.name + ']: ' + String(first.text || '').trim();
    return Array.from(messagesBox().querySelectorAll('.msg.assistant:not(.group):not(.report-card)'))
      .find((b) => (q.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) && String(b.zuvoRaw || '').includes(line)) ||
      null;
  }
  // A group discussion under way, as its live page shows it: its question (when the page lacks it),
  // each member's answer so far (unless the history holds them already), its report, and the steps
  // of its open card.
  function resumeDiscussion(a, r, drawSteps) {
    if (r.question) {
      drawOthersQuestion({ message_id: a.id, text: r.question, timestamp: r.question_time, source: r.question_source });
    }
    const answers = (Array.isArray(r.group_responses) ? r.group_responses : [])
      .map((x) => groupPart('group_response', x)).filter(Boolean);
    // The first member's answer tells the stored answer apart, in this history or one drawn later.
    a.firstMember = answers[0] || null;
    const storedAnswer = storedDiscussion(a, a.firstMember);
    if (storedAnswer) a.last = storedAnswer;
    else answers.forEach((x) => addMemberAnswer(a, x));
    const report = r.group_report ? groupPart('group_report', r.group_report) : null;
    if (report) addToDiscussion(a, reportCard(report));
    drawSteps();
  }

  // ---------------------------------------------------------------- notices from frames

  const toastBody = (icon, title, text) => html`<span>${icon}</span><div class="side-toast-body"><div class="side-toast-title">${
    title}</div><div class="side-toast-text">${text}</div></div>`;
  function showScheduledResult(text) {
    sideToast(toastBody('⏰', t('toast.scheduled_done'), String(text).slice(0, 200)), 10000);
  }
  function showHeartbeat(text) {
    sideToast(toastBody('💓', t('toast.heartbeat_warn'), String(text).slice(0, 300)), 15000);
  }
  function findEphToast(id) {
    return Array.from(document.querySelectorAll('.side-toast')).find((el) => el.dataset.toastId === 'eph-' + id);
  }
  function dismissEphToast(id) { slideOut(findEphToast(id)); }
  function safeLink(url) {
    const u = String(url || '').trim();
    return /^https?:\/\//i.test(u) || /^\/(?![\/\\])/.test(u) ? u : '';
  }
  function onEphemeral(type, page) {
    const id = String(page.id || '');
    if (type === 'ephemeral_created') {
      const old = findEphToast(id);
      if (old) old.remove();
      const link = safeLink(page.url);
      sideToast(toastBody('⚡', page.title, html`Instant page ready${
        link ? html` · <a href="${link}" target="_blank" rel="noopener noreferrer">Open</a>` : ''}`), 30000, 'eph-' + id);
      appendBubble({ role: 'assistant', content: '⚡ **Instant Page Created**: [' + (page.title || '') + '](' +
        (page.url || '') + ')\n\nOpen the link above to interact.' });
    } else if (type === 'ephemeral_callback') {
      const data = page.callback_data && typeof page.callback_data === 'object' ? page.callback_data : {};
      const pairs = Object.keys(data).map((k) => k + ': ' + data[k]).join(', ');
      appendBubble({ role: 'user', content: '📋 **Response from Instant Page** "' + (page.title || '') + '":\n' + pairs });
    } else if (type === 'ephemeral_closed') {
      dismissEphToast(id);
    }
  }

  // ---------------------------------------------------------------- frame dispatch

  const CONVERSATION_FRAMES = new Set(['chat_question', 'chat_response', 'chat_stream_start', 'chat_stream', 'chat_stream_end',
    'chat_stream_discard', 'thinking', 'group_response', 'group_report', 'group_discussion_end']);

  function belongsToActive(msg) {
    const c = chat.activeContact;
    if (msg.group_id) return !!c && c.type === 'group' && String(c.id) === String(msg.group_id);
    const frameContact = msg.contact_id || 'zuvo-default';
    const active = c ? String(c.id) : 'zuvo-default';
    return frameContact === active;
  }

  // Frames the chat client does not consume go to every page's onFrame.
  function notifyPages(msg) {
    for (const p of Object.values(pages)) {
      if (!p.onFrame) continue;
      try { p.onFrame(msg); } catch (e) { console.warn('a page failed on a "' + msg.type + '" frame:', e); }
    }
  }

  function dispatch(msg) {
    if (!msg || typeof msg !== 'object') return;
    if (CONVERSATION_FRAMES.has(msg.type) && !belongsToActive(msg)) return;
    if (CONVERSATION_FRAMES.has(msg.type) && msg.message_id && chat.deleted.has(String(msg.message_id))) return;
    bindQuestion(msg);
    bindGroupQuestion(msg);
    switch (msg.type) {
      case 'connected':
        chat.clientID = msg.text || '';
        break;
      case 'chat_history':
        if (chat.historyLoaded) break;
        removeBanners();
        // A new connection: what it resumes follows this frame, and an answer it does not resume
        // is over (the console may have restarted); the history shows what was stored of it.
        chat.answers = new Map();
        drawHistory(msg.data || []);
        chat.historyPending = false;
        // Only the newest messages came (the push has a size limit): the whole history follows.
        if (msg.partial) loadHistory();
        else chat.historyLoaded = true;
        break;
      case 'chat_response': {
        // A scheduled task's own word (its trial run's start or result) answers no question: it is
        // drawn at the end, and no question's badge or turn changes.
        if (msg.notice === 'task') {
          if (msg.text && !isDuplicate(msg.text, msg.message_id)) {
            const el = buildBubble({ role: 'assistant', content: msg.text, timestamp: msg.timestamp, id: msg.record_id });
            el.dataset.notice = 'task';
            messagesBox().appendChild(el);
            scrollToEnd();
          }
          break;
        }
        // An answer or a refusal ends its message's turn, also when its text is drawn already.
        const a = answerFor(msg.message_id);
        questionSettled(a);
        closeCard(a);
        dropFailed(a);
        if (answerShows(msg.text) && !isDuplicate(msg.text, msg.message_id)) {
          const el = buildBubble({ role: 'assistant', content: msg.text, timestamp: msg.timestamp, id: msg.record_id });
          if (msg.notice) el.dataset.notice = String(msg.notice);
          placeInAnswer(a, el);
        }
        a.turn = [];
        // A stop's word on the question it cut is no reply: the question stays sent (kept for the
        // next start, or to be sent again, as the word says).
        setPendingStatus(msg.notice === 'stopped' ? 'sent' : 'replied', a);
        break;
      }
      case 'chat_question':
        drawOthersQuestion(msg);
        break;
      case 'contacts_changed':
        loadContacts(false);
        break;
      case 'error':
        refuseSent(msg.text);
        break;
      case 'chat_stream_start': {
        const a = answerFor(msg.message_id);
        questionSettled(a);
        closeCard(a, msg.steps);
        setPendingStatus('processing', a);
        openBubble(a);
        break;
      }
      case 'chat_stream':
        appendToBubble(answerFor(msg.message_id), msg.text || '');
        break;
      case 'chat_stream_end': {
        const a = answerFor(msg.message_id);
        questionSettled(a);
        if (a.bubble && msg.record_id) a.bubble.dataset.messageId = String(msg.record_id);
        endTurn(a);
        setPendingStatus('replied', a);
        break;
      }
      case 'chat_stream_discard':
        discardBubble(answerFor(msg.message_id));
        break;
      case 'stream_resume':
        resumeStream(msg.data);
        break;
      case 'messages_deleted':
        dropDeleted(msg.data);
        break;
      case 'thinking': {
        const a = answerFor(msg.message_id);
        setPendingStatus('processing', a);
        addStep(a, msg.text || '');
        break;
      }
      case 'status':
        onStatus(msg.data);
        notifyPages(msg);
        break;
      case 'scheduled_result':
        if (msg.text) showScheduledResult(msg.text);
        break;
      case 'heartbeat_alert':
        if (msg.text) showHeartbeat(msg.text);
        break;
      case 'ephemeral_created':
      case 'ephemeral_callback':
      case 'ephemeral_closed':
        if (msg.data && typeof msg.data === 'object') onEphemeral(msg.type, msg.data);
        break;
      case 'group_response': {
        const r = groupPart(msg.type, msg.text);
        if (r) addMemberAnswer(answerFor(msg.message_id), r);
        break;
      }
      case 'group_report': {
        const r = groupPart(msg.type, msg.text);
        if (r) addToDiscussion(answerFor(msg.message_id), reportCard(r));
        break;
      }
      case 'group_discussion_end': {
        const a = answerFor(msg.message_id);
        closeCard(a);
        a.turn = [];
        setPendingStatus('replied');
        break;
      }
      default:
        notifyPages(msg);
    }
  }

  // ---------------------------------------------------------------- connection

  function removeBanners() {
    messagesBox().querySelectorAll('.net-banner').forEach((b) => b.remove());
  }
  function showBanner(restored) {
    removeBanners();
    const el = document.createElement('div');
    el.className = 'net-banner' + (restored ? ' restored' : '');
    el.textContent = t(restored ? 'conn.restored' : 'conn.reconnecting');
    appendToMessages(el);
    if (restored) setTimeout(() => el.remove(), 5000);
  }

  function socketURL() {
    const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
    return scheme + '//' + window.location.host + '/ws?chat_id=' + encodeURIComponent(chatId());
  }

  function connect() {
    let ws;
    try {
      ws = new WebSocket(socketURL());
    } catch (e) {
      scheduleReconnect();
      return;
    }
    chat.ws = ws;
    ws.onopen = () => {
      chat.connections++;
      chat.reconnectDelay = 1000;
      showConnection(true);
      if (chat.wasConnected) {
        showBanner(true);
        // Contacts made or changed while the connection was down are read again.
        loadContacts(false);
      }
      chat.wasConnected = true;
      setTimeout(() => { if (!chat.historyLoaded) loadHistory(); }, 2000);
    };
    ws.onmessage = (ev) => {
      let msg;
      try { msg = JSON.parse(ev.data); } catch (e) {
        console.warn('dropped a frame that is not JSON');
        return;
      }
      dispatch(msg);
    };
    ws.onerror = () => { try { ws.close(); } catch (e) { /* already closed */ } };
    ws.onclose = () => {
      if (chat.ws !== ws) return;
      chat.ws = null;
      showConnection(false);
      chat.historyLoaded = false;
      chat.historyPending = false;
      chat.unacked = [];  // their acknowledgements are lost with the connection
      chat.groupAsked = [];
      showBanner(false);
      scheduleReconnect();
    };
  }
  // The chat just opened gets the answers still under way in it, whole, as after a reload: the page
  // drew no frame of them while that chat was hidden. Without an open socket the next connection
  // (made for the chat shown) brings them.
  function askResume() {
    sendFrame(toActiveChat({ type: 'resume' }));
  }
  // `frame` addressed to the chat shown: its group or its contact.
  function toActiveChat(frame) {
    const c = chat.activeContact;
    if (c && c.type === 'group') frame.group_id = c.id;
    else if (c) frame.contact_id = c.id;
    return frame;
  }
  function scheduleReconnect() {
    const wait = chat.reconnectDelay;
    chat.reconnectDelay = Math.min(chat.reconnectDelay * 2, MAX_RECONNECT);
    setTimeout(connect, wait);
  }
  function socketOpen() { return chat.ws && chat.ws.readyState === WebSocket.OPEN; }
  function sendFrame(frame) {
    if (!socketOpen()) return false;
    chat.ws.send(JSON.stringify(frame));
    return true;
  }

  // Only the latest load draws, and only when the live connection has not drawn the history
  // meanwhile: an answer arriving late would wipe the messages that came after it, or draw
  // another contact's chat after a switch.
  async function loadHistory() {
    const load = ++chat.historyLoads;
    chat.historyPending = true;
    const url = '/api/chat/history?chat_id=' + encodeURIComponent(chatId());
    try {
      const list = await api(url);
      if (load !== chat.historyLoads) return;
      chat.historyPending = false;
      if (chat.historyLoaded) return;
      drawHistory(Array.isArray(list) ? list : []);
      chat.historyLoaded = true;
    } catch (e) {
      if (load !== chat.historyLoads) return;
      chat.historyPending = false;
      setTimeout(async () => {
        if (chat.historyLoaded || load !== chat.historyLoads) return;
        try {
          const list = await api(url);
          if (!chat.historyLoaded && load === chat.historyLoads && Array.isArray(list) && list.length) {
            drawHistory(list);
            chat.historyLoaded = true;
          }
        } catch (e2) { /* the next reconnect tries again */ }
      }, 3000);
    }
  }

  // ---------------------------------------------------------------- sending, quoting, attachments

  function setQuote(text, role) {
    chat.quote = { active: true, text: String(text || ''), role: role === 'user' ? 'user' : 'assistant' };
    setText('quote-bar-label', chat.quote.role === 'user' ? 'You: ' : agentName() + ': ');
    setText('quote-bar-preview', cut(chat.quote.text, 120));
    $('quote-bar').classList.remove('hidden');
    $('chat-input').focus();
  }
  function clearQuote() {
    chat.quote = { active: false, text: '', role: '' };
    $('quote-bar').classList.add('hidden');
  }

  function autoGrow() {
    const input = $('chat-input');
    input.style.height = 'auto';
    input.style.height = Math.min(input.scrollHeight, 150) + 'px';
  }

  // The largest frame the live channel takes (the console refuses a larger one with an "error"
  // frame); a message that would be larger stays in the box with a notice naming the limit.
  const FRAME_LIMIT = 1 << 20;
  const FRAME_LIMIT_TEXT = '1 MB';
  function sendMessage() {
    const input = $('chat-input');
    const text = input.value.trim();
    if (!text && chat.attachments.length === 0) return;
    if (!socketOpen()) return;  // the text waits in the box for the connection
    let full = text;
    for (const a of chat.attachments) {
      full += String(a.type || '').startsWith('image/') ? '\n[image:' + a.url + ']' : '\n[file:' + a.url + '|' + a.name + ']';
    }
    const frame = { type: 'chat', text: full };
    const quote = chat.quote.active ? { text: chat.quote.text, role: chat.quote.role } : null;
    if (quote) {
      frame.quote_text = quote.text;
      frame.quote_role = quote.role;
    }
    if (chat.attachments.length) {
      frame.attachments = chat.attachments.map((a) => ({ url: a.url, name: a.name, type: a.type, size: a.size }));
    }
    toActiveChat(frame);
    const c = chat.activeContact;
    if (new TextEncoder().encode(JSON.stringify(frame)).length > FRAME_LIMIT) {
      showResult(tf('chat.too_long', FRAME_LIMIT_TEXT), false);
      return;
    }
    input.value = '';
    autoGrow();
    if (quote) clearQuote();
    sendFrame(frame);
    const bubble = appendBubble({ role: 'user', content: full, quote_text: quote && quote.text,
      quote_role: quote && quote.role });
    bubble.zuvoSent = true;
    bubble.zuvoConnection = chat.connections;
    chat.pending = { bubble, text: full, sentAt: Date.now() };
    if (c && c.type === 'group') {
      chat.groupAsked.push(bubble);
    } else {
      chat.unacked.push(bubble);
    }
    bubble.zuvoWaiting = true;
    setPendingStatus('sent');
    closeSharedCard();
    chat.recentHashes = [];
    chat.attachments = [];
    drawAttachments();
  }

  // The console refused the oldest unacknowledged message this page sent (too large for the
  // channel, blank, or not readable): its bubble goes, its text comes back to an empty box, and
  // the reason is shown.
  function refuseSent(reason) {
    showResult(String(reason || ''), false);
    const bubble = chat.unacked.shift();
    if (!bubble) return;
    if (chat.pending && chat.pending.bubble === bubble) chat.pending = null;
    const input = $('chat-input');
    if (!input.value && typeof bubble.zuvoRaw === 'string') {
      input.value = bubble.zuvoRaw;
      autoGrow();
    }
    bubble.remove();
  }

  function drawAttachments() {
    const list = $('attachment-list');
    list.classList.toggle('hidden', chat.attachments.length === 0);
    setHTML(list, html`${chat.attachments.map((a, i) => {
      const media = String(a.type || '').startsWith('image/') ? mediaPath(a.url) : null;
      const icon = media ? html`<img src="${media}" alt="" data-act="lightbox" data-src="${media}">` : html`<span>📄</span>`;
      return html`<div class="attachment">${icon}<span class="attachment-name" title="${a.name}">${a.name
      }</span><span class="attachment-size">${fmt.fileSize(a.size || 0)}</span><button type="button" class="attachment-remove" data-act="remove-attachment" data-index="${
        i}">✕</button></div>`;
    })}`);
  }
  function removeAttachment(index) {
    chat.attachments.splice(Number(index), 1);
    drawAttachments();
  }

  async function uploadFile(file) {
    const form = new FormData();
    form.append('file', file);
    try {
      const answer = (await api('/api/upload', { method: 'POST', body: form })) || {};
      chat.attachments.push({
        file,
        url: answer.url || '/api/uploads/' + answer.filename,
        name: answer.filename || file.name,
        size: file.size,
        type: file.type,
      });
      drawAttachments();
    } catch (e) {
      showError(e, t('chat.upload_failed') + file.name + ': ');
    }
  }
  async function uploadAll(files) {
    for (const f of Array.from(files || [])) await uploadFile(f);
  }

  function openLightbox(src) {
    const a = mediaPath(src);
    if (!a) return;
    const box = document.createElement('div');
    box.className = 'lightbox';
    setHTML(box, html`<img src="${a}" alt="">`);
    box.addEventListener('click', () => box.remove());
    document.body.appendChild(box);
  }

  async function openFolder(projectId) {
    try {
      await api('/api/sandbox/open-folder', { method: 'POST', body: { project_id: projectId } });
    } catch (e) {
      showError(e);
    }
  }

  // Chat actions of the buttons built into bubbles, notices and the composer.
  const inBubble = (fn) => (el) => { const b = el.closest('.msg'); if (b) fn(b); };
  actions.reply = inBubble((b) => setQuote(b.zuvoRaw || '', b.zuvoRole));
  actions.delete = inBubble((b) => deleteMessage(b.dataset.messageId || '', b));
  actions.lightbox = (el) => openLightbox(el.dataset.src);
  actions['remove-attachment'] = (el) => removeAttachment(el.dataset.index);
  actions['open-folder'] = (el) => openFolder(el.dataset.projectId);
  actions['toggle-think'] = (el) => el.closest('.think-block').classList.toggle('open');
  actions['close-toast'] = (el) => slideOut(el.closest('.side-toast'));

  // The one delegated listener: the innermost element naming an action runs it.
  function onAction(ev) {
    const el = ev.target.closest('[data-act]');
    if (!el) return;
    const fn = actions[el.dataset.act];
    if (fn) fn(el, ev);
  }

  function bindComposer() {
    const input = $('chat-input');
    $('send-btn').addEventListener('click', sendMessage);
    input.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
        if (window.zuvoMentionOpen && window.zuvoMentionOpen()) return;
        ev.preventDefault();
        sendMessage();
      } else if (ev.key === 'Escape' && chat.quote.active && !(window.zuvoMentionOpen && window.zuvoMentionOpen())) {
        clearQuote();
      }
    });
    input.addEventListener('input', autoGrow);
    input.addEventListener('paste', (ev) => {
      const items = Array.from((ev.clipboardData && ev.clipboardData.items) || []);
      const images = items.filter((i) => i.kind === 'file' && i.type.startsWith('image/')).map((i) => i.getAsFile());
      if (images.length) {
        ev.preventDefault();
        uploadAll(images);
      }
    });
    $('quote-bar-close').addEventListener('click', clearQuote);
    for (const kind of ['image', 'video', 'file']) {
      const picker = $('pick-' + kind);
      $('btn-pick-' + kind).addEventListener('click', () => picker.click());
      picker.addEventListener('change', () => {
        uploadAll(picker.files);
        picker.value = '';
      });
    }
    const box = $('chat-box');
    box.addEventListener('dragover', (ev) => {
      ev.preventDefault();
      box.classList.add('drag-over');
    });
    box.addEventListener('dragleave', () => box.classList.remove('drag-over'));
    box.addEventListener('drop', (ev) => {
      ev.preventDefault();
      box.classList.remove('drag-over');
      uploadAll(ev.dataTransfer && ev.dataTransfer.files);
    });
  }

  // ================================================================ pages

  pages.chat = {
    mount() {
      const box = $('chat-messages');
      if (!chat.historyLoaded || !box || box.children.length === 0) {
        chat.historyLoaded = false;
        chat.historyPending = false;
        loadHistory();
      }
      setTimeout(scrollToEnd, 100);
    },
  };

  const mb1 = (bytes) => ((Number(bytes) || 0) / 1048576).toFixed(1);
  // A modal dialog over a dimmed backdrop; a click on the backdrop or on [data-close] removes it.
  function openModal(markup, extraClass) {
    const back = document.createElement('div');
    back.className = 'modal-backdrop';
    setHTML(back, html`<div class="modal ${extraClass || ''}" role="dialog">${markup}</div>`);
    back.addEventListener('click', (ev) => {
      if (ev.target === back || ev.target.closest('[data-close]')) back.remove();
    });
    document.body.appendChild(back);
    return back;
  }
  const stars = (score, act, id) => html`<span class="stars">${[1, 2, 3, 4, 5].map((i) => html`<span class="star ${
    i <= (Number(score) || 0) ? 'on' : ''}" ${act ? html`data-act="${act}" data-id="${id}" data-score="${i}"` : ''}>${
    i <= (Number(score) || 0) ? '★' : '☆'}</span>`)}</span>`;

  // ---------------------------------------------------------------- dashboard (cards, security,
  // workspace, backups) and the update notice

  const DASH_CARDS = [['version', 'Version'], ['tier', 'Tier'], ['score', 'Score'], ['uptime', 'Uptime'],
    ['messages', 'Messages'], ['episodes', 'Episodes'], ['provider', 'LLM Provider'], ['model', 'Model'],
    ['cpu', 'CPU'], ['ram', 'RAM'], ['ramfree', 'RAM Available'], ['gpu', 'GPU'], ['disk', 'Disk'],
    ['gateways', 'Gateways']];

  function drawDashCards() {
    setHTML('dashboard-cards', html`${DASH_CARDS.map(([key, label]) => html`<div class="card stat-card">
      <div class="stat-label">${label}</div><div class="stat-value" id="dash-${key}">-</div>${
      key === 'version' ? html`<div class="stat-hint" id="dash-update-hint"></div>` : ''}</div>`)}`);
  }

  function drawStatus(d) {
    if (d.version) setText('dash-version', 'v' + d.version);
    setText('dash-tier', (d.TierEmoji || '') + ' ' + (d.TierName || '') + ' (Tier ' + (d.Tier != null ? d.Tier : 0) + ')');
    setText('dash-uptime', fmt.durationNs(d.Uptime));
    setText('dash-provider', d.LLMProvider || '-');
    setText('dash-model', d.LLMModel || '-');
    const ms = d.MemoryStats || {};
    setText('dash-messages', fmt.rowCount(ms.MessageCount));
    setText('dash-episodes', fmt.rowCount(ms.EpisodeCount));
    const hw = d.HWProfile;
    if (hw && typeof hw === 'object') {
      const cpu = hw.CPU || {};
      const ram = hw.RAM || {};
      const gpu = hw.GPU || {};
      const disk = hw.Storage || {};
      setText('dash-cpu', (cpu.ModelName || '') + ' (' + (cpu.Cores || 0) + 'c/' + (cpu.Threads || 0) + 't)');
      setText('dash-ram', ((ram.TotalMB || 0) / 1024).toFixed(1) + ' GB (' + Math.round(ram.UsedPercent || 0) + '% used)');
      setText('dash-ramfree', ((ram.AvailableMB || 0) / 1024).toFixed(1) + ' GB free');
      setText('dash-gpu', gpu.Available ? (gpu.Name || gpu.Vendor || 'GPU') : 'None');
      setText('dash-disk', (Number(disk.FreeGB) || 0).toFixed(1) + ' GB free / ' + (Number(disk.TotalGB) || 0).toFixed(1) +
        ' GB total');
      setText('dash-score', Math.round(Number(hw.Score) || 0) + '/100');
    }
    setText('dash-gateways', Array.isArray(d.ActiveGateways) && d.ActiveGateways.length ? d.ActiveGateways.join(', ') : '-');
  }

  function bindSecurity() {
    const input = $('sec-folder-input');
    $('sec-folder-add').addEventListener('click', async () => {
      const dir = input.value.trim();
      if (!dir) return;
      if (await act('/api/security/folders', { method: 'POST', body: { action: 'add', dir } })) {
        input.value = '';
        loadSecurityFolders();
      }
    });
    input.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') $('sec-folder-add').click(); });
    $('sec-guard-switch').addEventListener('change', async (ev) => {
      await act('/api/security/folders', { method: 'POST', body: { action: 'toggle', enabled: ev.target.checked } });
      loadSecurity();
    });
  }
  async function loadSecurity() {
    loadSecurityStatus();
    loadSecurityFolders();
    loadAudit();
  }
  async function loadSecurityStatus() {
    try {
      const s = (await api('/api/security/status')) || {};
      const card = (label, value, cls) => html`<div class="card stat-card"><div class="stat-label">${label}</div>
        <div class="stat-value ${cls || ''}">${value}</div></div>`;
      const cards = [];
      const fg = s.file_guard;
      const pg = s.prompt_guard;
      const audit = s.audit;
      if (fg && typeof fg === 'object') {
        cards.push(card('File Guard', fg.enabled ? '🛡️ Active' : '⚠️ Disabled'));
        $('sec-guard-switch').checked = !!fg.enabled;
      }
      if (pg && typeof pg === 'object') {
        cards.push(card('Prompt Guard', (pg.enabled ? '🛡️ Active' : '⚠️ Disabled') + (pg.soft_mode ? ' (soft)' : '')));
        cards.push(card('Patterns', String(pg.patterns || 0)));
      }
      if (audit && typeof audit === 'object') {
        cards.push(card('Total Events', String(audit.total || 0)));
        cards.push(card('Blocked', String(audit.blocked || 0), 'danger'));
        cards.push(card('Critical', String(audit.critical || 0), 'danger'));
      }
      setHTML('sec-status', cards.length ? html`${cards}` : html`<div class="empty">Security system not configured.</div>`);
    } catch (e) {
      setHTML('sec-status', html`<div class="card error-text">Error: ${errText(e)}</div>`);
    }
  }
  async function loadSecurityFolders() {
    try {
      const a = (await api('/api/security/folders')) || {};
      const dirs = Array.isArray(a.allowed_dirs) ? a.allowed_dirs : [];
      if (typeof a.enabled === 'boolean') $('sec-guard-switch').checked = a.enabled;
      setHTML('sec-folder-list', dirs.length ? html`${dirs.map((d) => html`<div class="row-item"><span class="mono grow">${d}</span>
        <button type="button" class="btn-sm danger" data-act="folder-remove" data-path="${d}">Remove</button></div>`)}`
        : html`<div class="empty">No folders whitelisted. All directories accessible.</div>`);
    } catch (e) {
      setHTML('sec-folder-list', html`<div class="error-text">Error loading folders: ${errText(e)}</div>`);
    }
  }
  actions['folder-remove'] = async (el) => {
    if (await act('/api/security/folders', { method: 'POST', body: { action: 'remove', dir: el.dataset.path } })) loadSecurityFolders();
  };
  async function loadAudit() {
    let list = [];
    try { list = await api('/api/security/audit'); } catch (e) { list = []; }
    if (!Array.isArray(list) || list.length === 0) {
      setHTML('sec-audit', html`<div class="empty">No security events recorded.</div>`);
      return;
    }
    setHTML('sec-audit', html`${list.map((ev) => html`<div class="row-item audit ${ev.severity === 'critical' ? 'critical'
      : ev.severity === 'warning' ? 'warning' : ''}"><b>${ev.type}</b><span class="sev">${ev.severity}</span>
      <span class="grow">${ev.detail}</span>${ev.blocked ? html`<span class="tag danger">blocked</span>` : ''}
      <span class="text-dim">${fmt.dateTime(ev.timestamp)}</span></div>`)}`);
  }

  async function loadWorkspace() {
    try {
      const w = (await api('/api/workspace')) || {};
      const sessions = Array.isArray(w.sessions) ? w.sessions : [];
      const jobs = Array.isArray(w.cron_jobs) ? w.cron_jobs : [];
      const nameOf = (x) => (x && typeof x === 'object' ? x.name || x.Name || x.id || '' : x);
      setHTML('ws-view', html`<div class="card ws-card"><div><b>Base Directory</b> <span class="mono">${w.base_dir || '-'}</span></div>
        <div><b>Sessions (${w.session_count != null ? w.session_count : sessions.length})</b> ${sessions.length
          ? sessions.map(nameOf).join(', ') : 'No sessions yet'}</div>
        <div><b>Cron (${w.cron_count != null ? w.cron_count : jobs.length})</b> ${jobs.length ? jobs.map(nameOf).join(', ')
          : 'No cron jobs'}</div>
        <div><b>Heartbeat</b> ${w.heartbeat ? html`<pre>${w.heartbeat}</pre>` : 'No heartbeat'}</div></div>`);
    } catch (e) {
      const answered = e.status >= 200 && e.status < 300;
      setHTML('ws-view', html`<div class="card error-text">${answered ? '' : 'Error: '}${errText(e)}</div>`);
    }
  }

  // Backups: the dashboard list (interface texts) and the version page's panel (fixed Chinese texts).
  // A restored memory waits for the next start: until then both say so above their lists, since what
  // is written meanwhile will be replaced.
  // A restore that leaves the memory as it is says so, and promises nothing of it.
  const restoreWaitingText = (a) => t(a.restore_replaces_memory === false ? 'backup_restore_waiting_files' : 'backup_restore_waiting');
  async function backupList(waitingNote) {
    const a = await api('/api/backup/list');
    const waiting = !!(a && a.restore_waiting);
    setText(waitingNote, waiting ? '⏳ ' + restoreWaitingText(a) : '');
    $(waitingNote).classList.toggle('hidden', !waiting);
    return a && Array.isArray(a.backups) ? a.backups : [];
  }
  // The restore's notice: what was restored, what could not be, the location settings that kept
  // their current values, and the wait for a restart when the answer reports one. `words` are the
  // panel's labels for the three lists.
  const listOf = (x) => (Array.isArray(x) ? x : []);
  const restoredNotice = (a, text, words) => {
    const parts = [text];
    if (listOf(a.restored_items).length) parts.push(words.restored + listOf(a.restored_items).join(', '));
    if (listOf(a.not_restored).length) parts.push('⚠️ ' + words.notRestored + listOf(a.not_restored).join('; '));
    if (listOf(a.kept_settings).length) parts.push(words.kept + listOf(a.kept_settings).join(', '));
    if (a.restore_waiting) parts.push(restoreWaitingText(a));
    parts.push(words.noUploads);
    return parts.join('\n');
  };
  // A restore that left files out keeps its notice on the page (no reload) so that it can be read.
  const restoreComplete = (a) => listOf(a.not_restored).length === 0;
  const restoreWordsEn = () => ({ restored: 'Restored: ', notRestored: 'Not restored: ', kept: 'Location settings kept as they are: ',
    noUploads: t('backup_no_uploads') });
  // A backup holds no uploads: the version page's panel says so in the confirmation and the notice.
  const NO_UPLOADS_ZH = '备份不含上传的图片和文件：备份之后删除的无法找回，恢复的消息里它们会显示为缺失。';
  const restoreWordsZh = { restored: '已恢复：', notRestored: '未恢复：', kept: '位置设置保持当前值：', noUploads: NO_UPLOADS_ZH };
  async function loadBackups() {
    try {
      const list = await backupList('backup-waiting');
      setHTML('backup-list', list.length ? html`${list.map((b) => html`<div class="row-item backup">
        <span class="grow">📦 ${b.name}<br><span class="text-dim">${fmt.dateTime(b.created)} · ${fmt.bytes(b.size)}</span></span>
        <button type="button" class="btn-sm" data-act="backup-restore" data-name="${b.name}">🔄 ${t('backup_restore_btn')}</button>
        <button type="button" class="btn-sm" data-act="backup-download" data-name="${b.name}">⬇️</button>
        <button type="button" class="btn-sm danger" data-act="backup-delete" data-name="${b.name}">🗑️</button></div>`)}`
        : html`<div class="empty">${t('backup_empty')}</div>`);
    } catch (e) {
      setHTML('backup-list', html`<div class="error-text">Error: ${errText(e)}</div>`);
    }
  }
  async function createBackup(button, status, done) {
    button.disabled = true;
    const label = button.textContent;
    status.textContent = done.working;
    if (done.buttonText) button.textContent = done.buttonText;
    try {
      const a = await api('/api/backup/create', { method: 'POST', body: {} });
      // What the backup leaves out (the history, when PostgreSQL keeps it) is said beside its name.
      status.textContent = [done.ok(a)].concat(listOf(a.warnings).map((w) => '⚠️ ' + w)).join('\n');
      done.reload();
    } catch (e) {
      status.textContent = '❌ ' + (errText(e) || 'Failed');
    } finally {
      button.disabled = false;
      if (done.buttonText) button.textContent = label;
    }
  }
  function bindBackups() {
    $('backup-create-btn').addEventListener('click', (ev) => createBackup(ev.currentTarget, $('backup-status'), {
      working: t('backup_creating'),
      ok: (a) => '✅ ' + a.name + ' (' + fmt.bytes(a.size) + ')',
      reload: loadBackups,
    }));
    $('about-backup-btn').addEventListener('click', (ev) => createBackup(ev.currentTarget, $('about-backup-status'), {
      working: '',
      buttonText: '⏳ 备份中...',
      ok: (a) => '✅ 已创建 ' + a.name + ' (' + fmt.bytes(a.size) + ')',
      reload: loadAboutBackups,
    }));
    $('about-restore-select').addEventListener('change', async (ev) => {
      const sel = ev.target;
      const name = sel.value;
      if (!name) return;
      if (!window.confirm('确定从备份「' + name + '」恢复？\n\nZuvo 下次启动时会用备份中的数据替换当前数据；重启之前不会有任何变化。\n' + NO_UPLOADS_ZH)) {
        sel.value = '';
        return;
      }
      setText('about-backup-status', '⏳ 恢复中...');
      const a = await act('/api/backup/restore', { method: 'POST', body: { name } }, '');
      if (a) {
        const notice = restoredNotice(a, '恢复已准备好：' + (a.restored || 0) + ' 个文件将在下次启动时换上。', restoreWordsZh);
        setText('about-backup-status', notice);
        showResult(notice, restoreComplete(a));
        if (restoreComplete(a)) setTimeout(() => window.location.reload(), 2000);
      } else {
        setText('about-backup-status', '');
        sel.value = '';
      }
    });
  }
  actions['backup-restore'] = async (el) => {
    const name = el.dataset.name;
    if (!window.confirm(t('backup_restore_confirm') + ' (' + name + ')\n\n' + t('backup_no_uploads'))) return;
    try {
      const a = await api('/api/backup/restore', { method: 'POST', body: { name } });
      const notice = restoredNotice(a, tf('backup_restored', a.restored || 0), restoreWordsEn());
      setText('backup-status', notice);
      showResult(notice, restoreComplete(a));
      if (restoreComplete(a)) setTimeout(() => window.location.reload(), 2000);
    } catch (e) {
      showError(e, '');
    }
  };
  actions['backup-download'] = (el) => {
    window.open('/api/backup/download?name=' + encodeURIComponent(el.dataset.name), '_blank', 'noopener');
  };
  actions['backup-delete'] = async (el) => {
    const name = el.dataset.name;
    const about = el.dataset.panel === 'about';
    if (!window.confirm(about ? '确定删除备份 ' + name + '？' : t('backup_delete_confirm') + ' (' + name + ')')) return;
    const a = await act('/api/backup/delete', { method: 'POST', body: { name } }, about ? '' : '❌ ');
    if (!a) return;
    if (about) {
      showResult('备份已删除', true);
      loadAboutBackups();
    } else {
      loadBackups();
    }
  };

  // The status record at once (the live channel repeats it, without the build version).
  async function loadStatus() {
    try {
      const d = await api('/api/status');
      if (d && typeof d === 'object') drawStatus(d);
    } catch (e) { /* the live channel's frames fill the cards */ }
  }

  pages.dashboard = {
    init: bindSecurity,
    mount() {
      loadStatus();
      loadSecurity();
      loadWorkspace();
      loadBackups();
    },
    onFrame(msg) {
      if (msg.type === 'status' && msg.data && typeof msg.data === 'object') drawStatus(msg.data);
      else if (msg.type === 'update_available') updates.showNotice(msg.data && typeof msg.data === 'object' ? msg.data
        : { version: msg.text });
      else if (msg.type === 'update_restarting') updates.restartOverlay(msg.text);
    },
  };

  // Update notice, apply and the restart overlay.
  const updates = {
    restarting: false,
    notice: null,
    async check() {
      let a;
      try { a = await api('/api/update/status'); } catch (e) { return; }
      if (a && a.current_version) updates.currentVersion = String(a.current_version);
      if (!a || a.has_update !== true || updates.restarting) return;
      updates.showNotice(a);
      setText('dash-update-hint', 'v' + (a.version || '?') + ' 可用');
    },
    sizeHint(a) {
      const delta = a.delta_patch && a.delta_patch.available === true;
      if (delta) return ' (增量 ' + mb1(a.delta_patch.patch_size) + ' MB)';
      if (a.filesize) return ' (' + mb1(a.filesize) + ' MB)';
      return '';
    },
    removeNotice() {
      if (updates.notice) updates.notice.remove();
      updates.notice = null;
    },
    showNotice(a) {
      if (updates.restarting) return;
      updates.removeNotice();
      const version = String(a.version || '');
      const notes = String(a.release_notes || '');
      const delta = !!(a.delta_patch && a.delta_patch.available === true);
      const box = document.createElement('div');
      if (a.auto_apply === true) {
        box.className = 'update-silent';
        setHTML(box, html`<span class="spinner"></span><div><div>正在静默升级到 v${version}${delta ? ' ⚡增量' : ''}...</div>
          <div class="text-dim">${notes.slice(0, 80)}</div></div>`);
        setTimeout(() => { if (!updates.restarting && box.isConnected) box.remove(); }, 15000);
      } else {
        box.className = 'update-bar';
        setHTML(box, html`<span class="update-text">🔔 新版本: v${version}${updates.sizeHint(a)}${notes ? ' — ' + notes.slice(0, 50) : ''}</span>
          <button type="button" class="btn-sm" data-act="update-apply">${delta ? '⚡ 增量升级' : '一键升级'}</button>
          <button type="button" class="btn-sm" data-act="update-notes" data-version="${version}">更新日志</button>
          <button type="button" class="update-close" data-act="update-dismiss">✕</button>`);
      }
      document.body.appendChild(box);
      updates.notice = box;
    },
    async apply() {
      const bar = updates.notice;
      if (bar) {
        bar.classList.add('applying');
        setHTML(bar, html`<span class="spinner"></span><span class="update-text">正在下载并安装更新...</span>`);
      }
      let a;
      try {
        a = (await api('/api/update/apply', { method: 'POST', body: {} })) || {};
        // Only an answer that says so is a success.
        if (a.success !== true) throw Object.assign(new ApiError(a.error || a.message || 'unknown error'), { status: 200 });
      } catch (e) {
        if (bar) {
          bar.classList.remove('applying');
          const prefix = e.status === undefined ? '❌ 网络错误: ' : '❌ 更新失败: ';
          setHTML(bar, html`<span class="update-text">${prefix}${errText(e) || 'unknown error'}</span>
            <button type="button" class="update-close" data-act="update-dismiss">✕</button>`);
        }
        return;
      }
      updates.restartOverlay('已更新到 v' + (a.version || '') + '，正在重启...');
    },
    // Reloads only once the restarted server answers: the first answer that parses, after the old
    // server stopped answering or once it reports a version other than the one this page started with.
    restartOverlay(text) {
      updates.restarting = true;
      updates.removeNotice();
      const old = $('restart-overlay');
      if (old) old.remove();
      const box = document.createElement('div');
      box.id = 'restart-overlay';
      box.className = 'restart-overlay';
      setHTML(box, html`<div class="restart-box"><div class="spinner big"></div><h3>正在升级重启</h3>
        <div>${text || '请稍候，页面将自动刷新...'}</div><div class="restart-progress" id="restart-progress"></div></div>`);
      document.body.appendChild(box);
      const oldVersion = updates.currentVersion;
      let attempt = 0;
      let wentDown = false;
      const tick = async () => {
        attempt++;
        setText('restart-progress', '等待服务器重启... (' + attempt + 's)');
        let a = null;
        try {
          a = await api('/api/update/status', { timeout: 2000 });
        } catch (e) {
          if (e.status === undefined) wentDown = true;
        }
        const newVersion = a && a.current_version && oldVersion && a.current_version !== oldVersion;
        if (a && (wentDown || newVersion)) {
          setText('restart-progress', '✅ 服务器已重启，正在刷新...');
          setTimeout(() => updates.reload(), 500);
          return;
        }
        if (attempt >= 60) {
          setHTML('restart-progress', html`服务器重启时间较长，请 <a href="#" data-act="reload">手动刷新</a>`);
          return;
        }
        setTimeout(tick, 1000);
      };
      setTimeout(tick, 1000);
    },
    reload() { window.location.reload(); },
    currentVersion: '',
    async baseURL() {
      const stored = storeGet('zuvo_soft_url');
      return (stored || (await maker.addresses()).soft).replace(/\/+$/, '');
    },
    async changelog(version) {
      const back = openModal(html`<div class="modal-head"><b>更新日志${version ? ' — v' + version : ''}</b>
        <button type="button" class="modal-close" data-close>✕</button></div><div class="modal-body" id="changelog-body">加载中...</div>`);
      const body = back.querySelector('#changelog-body');
      const base = await updates.baseURL();
      if (!httpURL(base)) {
        setHTML(body, html`<div class="empty">${NOT_CONFIGURED}update.soft_url</div>`);
        return;
      }
      let a;
      try {
        a = await api(base + '/api/v1/changelog' + (version ? '/' + encodeURIComponent(version) : '?limit=5'));
      } catch (e) {
        a = e.data; // a refused answer still carries the service's message
      }
      // No answer, or one that is not JSON: the service was not reached.
      if (a == null || typeof a === 'string') {
        setHTML(body, html`<div class="error-text">无法连接到更新服务器</div>`);
        return;
      }
      if (!a || !a.success || !a.data) {
        setHTML(body, html`<div class="error-text">${(a && a.message) || '获取更新日志失败'}</div>`);
        return;
      }
      const list = Array.isArray(a.data) ? a.data : [a.data];
      setHTML(body, list.length ? html`${list.map((r) => html`<div class="changelog-entry"><b>v${r.version}</b>
        <span class="text-dim">${r.published_at}</span><div class="pre-wrap">${r.release_notes || '无说明'}</div></div>`)}`
        : html`<div class="empty">暂无更新日志</div>`);
    },
  };
  // The maker's addresses are settings of the server (`onboarding.api_base`: the relay and its site;
  // `update.soft_url`: the update service with its release notes and blog), read once from the
  // onboarding answer. An empty address means the feature is not configured.
  const NOT_CONFIGURED = '服务未配置：请先设置 ';
  const maker = {
    answer: null,
    state() {
      if (!maker.answer) {
        maker.answer = api('/api/onboarding');
        maker.answer.catch(() => { maker.answer = null; });
      }
      return maker.answer;
    },
    async addresses() {
      let a = null;
      try { a = await maker.state(); } catch (e) { /* unreachable: nothing is configured */ }
      a = a || {};
      const clean = (u) => (httpURL(u) ? String(u).trim().replace(/\/+$/, '') : '');
      const relay = clean(a.api_base_url);
      const soft = clean(a.soft_url);
      return { relay, relaySignup: relay ? relay + '/register' : '', soft, blog: soft ? soft + '/blog' : '' };
    },
  };
  actions['update-apply'] = () => updates.apply();
  actions['update-notes'] = (el) => updates.changelog(el.dataset.version);
  actions['update-dismiss'] = (el) => {
    const bar = el.closest('.update-bar');
    if (!bar) return;
    bar.classList.add('fading');
    setTimeout(() => { bar.remove(); if (updates.notice === bar) updates.notice = null; }, 300);
  };
  actions.reload = (el, ev) => {
    ev.preventDefault();
    updates.reload();
  };

  // ---------------------------------------------------------------- version page

  // Release history: blocks from "## " lines; the first block only when it starts with "[".
  function parseChangelog(text) {
    const pieces = ('\n' + String(text || '').replace(/\r\n/g, '\n')).split(/\n## /);
    pieces[0] = pieces[0].slice(1);
    const out = [];
    pieces.forEach((block, i) => {
      if (i === 0 && !block.startsWith('[')) return;
      const lines = block.split('\n');
      const head = lines[0].trim();
      let version = head.replace(/^\[/, '');
      const close = version.indexOf(']');
      if (close >= 0) version = version.slice(0, close);
      const date = (head.match(/\d{4}-\d{2}-\d{2}/) || [''])[0];
      const sections = [];
      let current = { title: '', items: [] };
      for (const line of lines.slice(1)) {
        if (line.startsWith('### ')) {
          if (current.title || current.items.length) sections.push(current);
          current = { title: line.slice(4).trim(), items: [] };
        } else if (line.startsWith('- ')) {
          current.items.push({ text: line.slice(2).trim(), sub: false });
        } else if (/^\s+- /.test(line)) {
          current.items.push({ text: line.trim().slice(2).trim(), sub: true });
        }
      }
      if (current.title || current.items.length) sections.push(current);
      out.push({ version: version.trim(), date, sections });
    });
    return out;
  }

  const about = { blogLoaded: false };
  async function showBlog() {
    const { blog } = await maker.addresses();
    if (!blog) {
      setHTML('about-blog', html`<div class="empty">${NOT_CONFIGURED}update.soft_url</div>`);
      return;
    }
    setHTML('about-blog', html``);
    const frame = document.createElement('iframe');
    frame.src = blog;
    frame.className = 'blog-frame';
    frame.setAttribute('sandbox', 'allow-scripts allow-popups');
    $('about-blog').appendChild(frame);
  }
  function bindAbout() {
    document.querySelectorAll('[data-about-tab]').forEach((tab) => tab.addEventListener('click', () => {
      const which = tab.dataset.aboutTab;
      document.querySelectorAll('[data-about-tab]').forEach((x) => x.classList.toggle('active', x === tab));
      $('about-version').classList.toggle('hidden', which !== 'version');
      $('about-blog').classList.toggle('hidden', which !== 'blog');
      if (which === 'blog' && !about.blogLoaded) {
        about.blogLoaded = true;
        showBlog();
      }
    }));
  }
  async function loadAbout() {
    loadAboutBackups();
    let v;
    try { v = await api('/api/version-info'); } catch (e) {
      console.warn('version request failed:', errText(e));
      return;
    }
    v = v || {};
    updates.currentVersion = v.version || updates.currentVersion;
    setText('about-badge', 'v' + (v.version || 'dev'));
    const card = (label, value) => html`<div class="card stat-card"><div class="stat-label">${label}</div><div class="stat-value">${value}</div></div>`;
    setHTML('about-cards', html`${card('操作系统', (v.os || '') + '/' + (v.arch || ''))}${card('C++ 运行库', v.go_version || '-')}${
      card('LLM 引擎', (v.llm_provider || 'None') + (v.llm_model ? ' / ' + v.llm_model : ''))}${card('工具数量', String(v.tool_count || 0))}${
      card('技能数量', String(v.skill_count || 0))}${card('活跃渠道', String(Array.isArray(v.active_gateways) ? v.active_gateways.length : 0))}`);
    const dirs = Array.isArray(v.directories) ? v.directories : [];
    setHTML('about-dirs', html`${dirs.map((d) => html`<div class="row-item"><b>${d.label}</b><span class="mono ellipsis" title="${d.path}">${d.path}</span></div>`)}`);
    const feats = Array.isArray(v.features) ? v.features : [];
    setHTML('about-features', html`${feats.map((f) => {
      const [name, ...rest] = String(f).split(' — ');
      return html`<div class="feature"><b>${name}</b><span class="text-dim">${rest.join(' — ')}</span></div>`;
    })}`);
    const log = parseChangelog(v.changelog);
    setHTML('about-changelog', log.length ? html`${log.map((b) => html`<div class="changelog-entry"><b>v${b.version}</b>
      <span class="text-dim">${b.date}</span>${b.sections.map((s) => html`${s.title ? html`<div class="cl-title">${s.title}</div>` : ''}
      <ul>${s.items.map((it) => html`<li class="${it.sub ? 'sub' : ''}">${it.text}</li>`)}</ul>`)}</div>`)}`
      : html`<div class="empty">No changelog available.</div>`);
  }
  async function loadAboutBackups() {
    const sel = $('about-restore-select');
    try {
      const list = await backupList('about-backup-waiting');
      setHTML('about-backup-list', list.length ? html`${list.map((b) => html`<div class="row-item backup">
        <span class="grow">📦 ${b.name}<br><span class="text-dim">${fmt.dateTime(b.created)} · ${fmt.bytes(b.size)}</span></span>
        <button type="button" class="btn-sm" data-act="backup-download" data-name="${b.name}">⬇️</button>
        <button type="button" class="btn-sm danger" data-act="backup-delete" data-panel="about" data-name="${b.name}">🗑️</button></div>`)}`
        : html`<div class="empty">暂无备份，点击「一键备份」创建第一个备份</div>`);
      setHTML(sel, list.length ? html`<option value="">选择要恢复的备份...</option>${list.map((b) =>
        html`<option value="${b.name}">${b.name} (${fmt.bytes(b.size)})</option>`)}` : html``);
      sel.classList.toggle('hidden', list.length === 0);
    } catch (e) {
      setHTML('about-backup-list', html`<div class="error-text">加载失败</div>`);
    }
  }
  pages.about = { init: bindAbout, mount: loadAbout };

  // ---------------------------------------------------------------- tasks page

  const TASK_ICON = { completed: '✅', running: '⏳', failed: '❌' };
  const taskIcon = (s) => TASK_ICON[s] || '⏸️';
  const STEP_ICON = { completed: '✓', running: '◎', failed: '✗' };
  // Progress: 100 when finished; else the round as a share of the maximum, at most 95; else 50.
  function taskProgress(task) {
    if (task.status === 'completed' || task.status === 'failed') return 100;
    if (task.max_rounds > 0) return Math.min(95, Math.round((task.round || 0) / task.max_rounds * 100));
    return 50;
  }
  const secs1 = (ms) => (ms ? ((Number(ms) || 0) / 1000).toFixed(1) + 's' : '');
  const FIRST_CARDS = 50;
  const MORE_CARDS = 200;

  const tasks = {
    tab: 'instant',
    list: [],
    sort: 'time',
    asc: false,
    status: '',
    resolution: '',
    detailId: null,
    whole: false,  // the cache holds the unfiltered list
    drawn: 0,
    scheduled: [],
    schedFilter: '',
    schedSort: 'newest',
  };

  function bindTasks() {
    document.querySelectorAll('[data-task-tab]').forEach((tab) => tab.addEventListener('click', () => {
      tasks.tab = tab.dataset.taskTab;
      document.querySelectorAll('[data-task-tab]').forEach((x) => x.classList.toggle('active', x === tab));
      $('tasks-instant').classList.toggle('hidden', tasks.tab !== 'instant');
      $('tasks-scheduled').classList.toggle('hidden', tasks.tab !== 'scheduled');
      loadActiveTaskTab();
    }));
    $('sched-filter').addEventListener('change', (ev) => { tasks.schedFilter = ev.target.value; drawScheduled(); });
    $('sched-sort').addEventListener('change', (ev) => { tasks.schedSort = ev.target.value; drawScheduled(); });
    $('sched-refresh').addEventListener('click', loadScheduled);
    $('sched-new').addEventListener('click', () => {
      $('sched-form').classList.remove('hidden');
      $('sched-new').classList.add('hidden');
    });
    $('sched-cancel').addEventListener('click', hideSchedForm);
    $('sched-create').addEventListener('click', createScheduled);
    // Further cards are drawn as the list scrolls near its end.
    $('main').addEventListener('scroll', () => {
      const main = $('main');
      if (activePage === 'tasks' && !tasks.detailId && tasks.drawn < filteredCount() &&
        main.scrollTop + main.clientHeight > main.scrollHeight - 600) drawMoreTasks();
    }, { passive: true });
  }
  function loadActiveTaskTab() {
    if (tasks.tab === 'scheduled') loadScheduled();
    else loadTasks();
  }

  async function loadTasks() {
    tasks.detailId = null;
    $('task-detail').classList.add('hidden');
    $('task-list-wrap').classList.remove('hidden');
    try {
      const list = await api('/api/tasks', { query: { sort: tasks.sort, asc: tasks.asc ? '1' : '', status: tasks.status,
        resolution: tasks.resolution } });
      tasks.list = Array.isArray(list) ? list : [];
      tasks.whole = !tasks.status && !tasks.resolution;
      if (tasks.whole) setCount('task-count-instant', tasks.list);
      drawTasks();
    } catch (e) {
      setHTML('task-list', html`<div class="error-text">Error loading tasks: ${errText(e)}</div>`);
    }
  }
  const filteredCount = () => tasks.list.length;
  // The instant tab's count after the cache changed: its length when it holds the whole list, else
  // asked again.
  function recountInstant() {
    if (tasks.whole) setCount('task-count-instant', tasks.list);
    else loadTaskCounts(false);
  }

  function taskToolbar() {
    const f = (label, kind, value) => {
      const active = kind === 'all' ? !tasks.status && !tasks.resolution
        : kind === 'status' ? tasks.status === value : tasks.resolution === value;
      return html`<button type="button" class="chip ${active ? 'active' : ''}" data-act="task-filter" data-kind="${kind}" data-value="${value}">${label}</button>`;
    };
    const opt = (value, label) => html`<option value="${value}" ${tasks.sort === value ? 'selected' : ''}>${label}</option>`;
    return html`<div class="toolbar">${f('All', 'all', '')}${f('Running', 'status', 'running')}${f('Completed', 'status', 'completed')}${
      f('Failed', 'status', 'failed')}<span class="tool-divider"></span>${f('Resolved', 'resolution', 'resolved')}${
      f('Unresolved', 'resolution', 'unresolved')}<span class="grow"></span><label>Sort: <select id="task-sort">${opt('time', 'Newest')}${
      opt('status', 'Status')}${opt('score', 'Score')}${opt('duration', 'Duration')}${opt('resolution', 'Resolution')}</select></label>
      <button type="button" class="chip" data-act="task-dir">${tasks.asc ? '↑' : '↓'}</button>
      <button type="button" class="chip" data-act="task-clear">Clear Done</button></div>`;
  }
  function taskCard(task) {
    const res = task.resolution;
    const resIcon = res === 'resolved' ? '✔' : res === 'unresolved' ? '⚠' : '?';
    return html`<div class="card task-card" data-act="task-view" data-id="${task.id}">
      <div class="task-head"><span>${taskIcon(task.status)}</span><b class="grow ellipsis">${task.title || task.user_message}</b>
        <span class="text-dim">${fmt.clock(task.created_at)}</span></div>
      ${task.description ? html`<div class="task-desc">${task.description}</div>` : ''}
      <div class="task-meta"><span>${task.source}</span><span>${task.step_count || 0} steps</span><span>R${task.round || 0}/${task.max_rounds || 0}</span>
        <span>${task.duration_ms ? secs1(task.duration_ms) : task.status === 'running' ? '...' : '-'}</span>${task.total_tokens ? html`<span>${fmt.count(task.total_tokens)} tok</span>` : ''}${
        task.model_used ? html`<span>${task.model_used}</span>` : ''}${task.has_report ? html`<span title="Delivery Report">📑</span>` : ''}${
        res === 'resolved' ? html`<span class="tag ok">Resolved</span>` : res === 'unresolved' ? html`<span class="tag warn">Unresolved</span>` : ''}</div>
      <div class="task-foot">${stars(task.score, 'task-score', task.id)}<span class="grow"></span>
        <button type="button" class="btn-sm" data-act="task-resolution" data-id="${task.id}" title="Resolution">${resIcon}</button>
        <button type="button" class="btn-sm danger" data-act="task-delete" data-id="${task.id}" title="Delete">×</button></div>
      <div class="progress"><div style="width:${Math.max(0, Math.min(100, Number(task.progress != null ? task.progress : taskProgress(task)) || 0))}%"></div></div></div>`;
  }
  function drawTasks() {
    const list = tasks.list;
    tasks.drawn = Math.min(list.length, Math.max(FIRST_CARDS, tasks.drawn && tasks.keepDrawn ? tasks.drawn : 0));
    tasks.keepDrawn = false;
    setHTML('task-list', html`${taskToolbar()}${list.length ? html`<div class="task-cards" id="task-cards">${
      list.slice(0, tasks.drawn).map(taskCard)}</div>` : html`<div class="empty">${t('tasks.no_data')}</div>`}`);
    const sort = $('task-sort');
    if (sort) sort.addEventListener('change', (ev) => { tasks.sort = ev.target.value; loadTasks(); });
  }
  function drawMoreTasks() {
    const box = $('task-cards');
    if (!box) return;
    const next = tasks.list.slice(tasks.drawn, tasks.drawn + MORE_CARDS);
    tasks.drawn += next.length;
    box.insertAdjacentHTML('beforeend', html`${next.map(taskCard)}`.text);
  }
  // Redraws the list keeping as many cards as were drawn (a live update or an action).
  function redrawTasks() {
    tasks.keepDrawn = true;
    drawTasks();
  }

  actions['task-filter'] = (el) => {
    const { kind, value } = el.dataset;
    if (kind === 'all') { tasks.status = ''; tasks.resolution = ''; }
    else if (kind === 'status') tasks.status = value;
    else { tasks.resolution = value; tasks.status = ''; }
    loadTasks();
  };
  actions['task-dir'] = () => { tasks.asc = !tasks.asc; loadTasks(); };
  actions['task-clear'] = async () => {
    if (!(await act('/api/tasks', { method: 'DELETE', query: { clear: 'completed' } }))) return;
    await loadTasks();
    if (!tasks.whole) loadTaskCounts(false);
  };
  const cachedTask = (id) => tasks.list.find((x) => String(x.id) === String(id));
  async function patchTask(id, change) {
    return act('/api/tasks', { method: 'PATCH', body: Object.assign({ id }, change) });
  }
  actions['task-score'] = async (el, ev) => {
    ev.stopPropagation();
    const score = Number(el.dataset.score);
    if (!(await patchTask(el.dataset.id, { score }))) return;
    const task = cachedTask(el.dataset.id);
    if (task) task.score = score;
    if (tasks.detailId) viewTask(tasks.detailId);
    else redrawTasks();
  };
  const NEXT_RESOLUTION = { '': 'resolved', resolved: 'unresolved', unresolved: '' };
  actions['task-resolution'] = async (el, ev) => {
    ev.stopPropagation();
    const task = cachedTask(el.dataset.id);
    const resolution = NEXT_RESOLUTION[(task && task.resolution) || ''];
    if (!(await patchTask(el.dataset.id, { resolution }))) return;
    if (task) task.resolution = resolution;
    redrawTasks();
  };
  actions['task-delete'] = async (el, ev) => {
    ev.stopPropagation();
    if (!window.confirm('Delete this task?')) return;
    if (!(await act('/api/tasks', { method: 'DELETE', query: { id: el.dataset.id } }))) return;
    tasks.list = tasks.list.filter((x) => String(x.id) !== String(el.dataset.id));
    recountInstant();
    redrawTasks();
  };
  actions['task-view'] = (el) => viewTask(el.dataset.id);
  actions['task-back'] = () => loadTasks();
  actions['task-detail-resolution'] = async (el) => {
    const want = el.dataset.value;
    const task = tasks.detailTask || {};
    const resolution = task.resolution === want ? '' : want;
    if (await patchTask(el.dataset.id, { resolution })) viewTask(el.dataset.id);
  };
  actions['task-note'] = async (el) => {
    await patchTask(el.dataset.id, { note: $('task-note-input').value });
  };

  async function viewTask(id) {
    let task;
    try { task = await api('/api/tasks', { query: { id } }); } catch (e) {
      showError(e);
      return;
    }
    drawTaskDetail(task || {});
  }
  function drawTaskDetail(task) {
    tasks.detailId = String(task.id);
    tasks.detailTask = task;
    $('task-list-wrap').classList.add('hidden');
    $('task-detail').classList.remove('hidden');
    const row = (label, value) => html`<div class="info-row"><span class="info-label">${label}</span><span class="pre-wrap">${value}</span></div>`;
    const r = task.report;
    // A step whose record has not come yet (live records of later steps came first) is left out.
    const steps = Array.isArray(task.steps) ? task.steps.filter(Boolean) : [];
    setHTML('task-detail', html`<button type="button" class="chip" data-act="task-back">← Back</button>
      <h3>${taskIcon(task.status)} ${task.title || 'Task ' + task.id}</h3>
      <div class="info-grid">${task.title ? row('Title', task.title) : ''}${task.description ? row('Description', task.description) : ''}${
        row('Message', task.user_message)}${row('Source', task.source)}${row('Status', task.status)}${
        row('Duration', task.duration_ms ? secs1(task.duration_ms) : task.status === 'running' ? 'in progress...' : '-')}${row('Rounds', (task.round || 0) + ' / ' + (task.max_rounds || 0))}</div>
      <div class="task-controls"><div><span class="info-label">Score</span>${stars(task.score, 'task-score', task.id)}</div>
        <div><span class="info-label">Resolution</span>
          <button type="button" class="chip ${task.resolution === 'resolved' ? 'active' : ''}" data-act="task-detail-resolution" data-id="${task.id}" data-value="resolved">Resolved</button>
          <button type="button" class="chip ${task.resolution === 'unresolved' ? 'active' : ''}" data-act="task-detail-resolution" data-id="${task.id}" data-value="unresolved">Unresolved</button></div>
        <div class="note-row"><span class="info-label">Note</span><textarea id="task-note-input" placeholder="Add a note...">${task.note || ''}</textarea>
          <button type="button" class="btn-sm" data-act="task-note" data-id="${task.id}">Save Note</button></div></div>
      <div class="progress big"><div style="width:${taskProgress(task)}%"></div></div>
      ${r ? html`<div class="card report"><h4>Delivery Report</h4>${row('Summary', r.summary)}
        <div class="info-row"><span class="info-label">Self Score</span>${stars(r.self_score)} (${r.self_score || 0}/5)</div>
        ${r.model_used ? row('Model', r.model_used) : ''}${r.provider_used ? row('Provider', r.provider_used) : ''}
        ${row('Total Tokens', (r.total_tokens || 0) + ' (prompt: ' + (r.prompt_tokens || 0) + ', completion: ' + (r.completion_tokens || 0) + ')')}
        ${row('LLM Rounds', String(r.llm_rounds || 0))}${row('Tool Calls', String(r.tool_call_count || 0))}
        ${row('Total Time', task.duration_ms ? secs1(task.duration_ms) : '-')}
        ${Array.isArray(r.artifacts) && r.artifacts.length ? html`<div><span class="info-label">Artifacts (${r.artifacts.length})</span>${
          r.artifacts.map((a) => html`<div class="mono">${a}</div>`)}</div>` : ''}
        ${r.self_assessment ? row('Self Assessment', r.self_assessment) : ''}</div>` : ''}
      ${task.response ? html`<h4>Response</h4><pre class="pre-wrap">${task.response}</pre>` : ''}
      ${task.error ? html`<h4>Error</h4><pre class="pre-wrap error-text">${task.error}</pre>` : ''}
      <h4>Steps (${steps.length})</h4>${steps.length ? steps.map((s) => html`<div class="step ${s.status}">
        <div><span>${STEP_ICON[s.status] || '○'}</span> <b>${s.tool_name}</b> <span class="text-dim">${
          s.duration_ms ? ((s.duration_ms || 0) / 1000).toFixed(2) + 's' : '...'}</span></div>
        ${s.args ? html`<pre>${typeof s.args === 'string' ? s.args : JSON.stringify(s.args)}</pre>` : ''}
        ${s.result ? html`<pre>${s.result}</pre>` : ''}${s.error ? html`<pre class="error-text">${s.error}</pre>` : ''}</div>`)
        : html`<div class="empty">No tool steps executed (direct LLM response)</div>`}`);
  }

  // A live task record: merged into the cache, inserted at the top when new. A record comes without
  // its step list: `step_count` counts the steps and `step` is the one the change added or ended.
  function onTaskUpdate(rec) {
    if (!rec || typeof rec !== 'object' || !rec.id) return;
    // The task went (the owner deleted it, or its question): it leaves the list, and an open
    // detail of it goes back to the list.
    if (rec.removed) {
      const had = !!cachedTask(rec.id);
      tasks.list = tasks.list.filter((x) => String(x.id) !== String(rec.id));
      if (activePage !== 'tasks' || tasks.tab !== 'instant') return;
      if (tasks.detailId === String(rec.id)) loadTasks();
      else if (had) {
        recountInstant();
        if (!tasks.detailId) redrawTasks();
      }
      return;
    }
    const fields = {
      status: rec.status,
      step_count: Array.isArray(rec.steps) ? rec.steps.length : (rec.step_count || 0),
      round: rec.round,
      max_rounds: rec.max_rounds,
      duration_ms: rec.duration_ms,
      score: rec.score,
      resolution: rec.resolution,
      note: rec.note,
    };
    let task = cachedTask(rec.id);
    if (task) {
      Object.assign(task, fields);
      task.progress = taskProgress(task);
    } else {
      task = Object.assign({ id: rec.id, title: rec.title, description: rec.description, user_message: rec.user_message,
        source: rec.source, created_at: rec.created_at }, fields);
      task.progress = !task.round && task.status !== 'completed' && task.status !== 'failed' ? 5 : taskProgress(task);
      tasks.list.unshift(task);
      if (activePage === 'tasks') recountInstant();
    }
    if (activePage !== 'tasks' || tasks.tab !== 'instant') return;
    if (tasks.detailId) {
      if (tasks.detailId === String(rec.id)) drawTaskDetail(withShownSteps(rec));
    } else {
      redrawTasks();
    }
  }

  // A live record of the task the detail shows, with the steps shown so far and its own step in
  // its place.
  function withShownSteps(rec) {
    if (Array.isArray(rec.steps)) return rec;
    const shown = tasks.detailTask && Array.isArray(tasks.detailTask.steps) ? tasks.detailTask.steps.slice() : [];
    const step = rec.step;
    if (step && Number.isInteger(step.index) && step.index >= 0) shown[step.index] = step;
    const merged = Object.assign({}, rec, { steps: shown });
    delete merged.step;
    return merged;
  }

  // Scheduled tasks.
  async function loadScheduled() {
    try {
      const list = await api('/api/tasks/scheduled');
      tasks.scheduled = Array.isArray(list) ? list : [];
      setCount('task-count-scheduled', tasks.scheduled);
      drawScheduled();
    } catch (e) {
      setHTML('sched-list', html`<div class="error-text">Error loading scheduled tasks: ${errText(e)}</div>`);
    }
  }
  const time = (v) => { const n = new Date(v).getTime(); return isNaN(n) ? 0 : n; };
  const SCHED_SORTS = {
    newest: (a, b) => time(b.created_at) - time(a.created_at),
    oldest: (a, b) => time(a.created_at) - time(b.created_at),
    name: (a, b) => String(a.name || '').localeCompare(String(b.name || '')),
    runs: (a, b) => (b.run_count || 0) - (a.run_count || 0),
    last: (a, b) => time(b.last_run_at) - time(a.last_run_at),
  };
  function drawScheduled() {
    if (tasks.scheduled.length === 0) {
      setHTML('sched-list', html`<div class="empty">No scheduled tasks yet. Create one to automate recurring work.</div>`);
      return;
    }
    const list = tasks.scheduled.filter((x) => !tasks.schedFilter || x.status === tasks.schedFilter)
      .sort(SCHED_SORTS[tasks.schedSort] || SCHED_SORTS.newest);
    if (list.length === 0) {
      setHTML('sched-list', html`<div class="empty">No tasks match the selected filter.</div>`);
      return;
    }
    setHTML('sched-list', html`${trialsBar()}${list.map(schedCard)}`);
  }
  // The tasks waiting in trial go together (a chain of trials the owner never asked for in one step).
  function trialsBar() {
    const n = tasks.scheduled.filter((x) => x.status === 'trial').length;
    if (n < 2) return '';
    return html`<div class="card sched-trials"><span class="grow">${n} tasks wait in trial</span><button type="button" class="btn-sm danger" data-act="sched-reject-trials">❌ Reject all ${n}</button></div>`;
  }
  actions['sched-reject-trials'] = async () => {
    const n = tasks.scheduled.filter((x) => x.status === 'trial').length;
    if (!window.confirm('Reject and remove all ' + n + ' tasks in trial? This cannot be undone.')) return;
    const done = await act('/api/tasks/scheduled', { method: 'DELETE', query: { status: 'trial' } });
    if (done && Array.isArray(done.deleted)) showResult(done.deleted.length + ' tasks in trial removed', true);
    loadScheduled();
  };
  // The next run, only for an active task (no other is ever due): the time today, the date and time
  // on a later day, "due now" once passed (the agent takes it at its next look).
  function nextRunText(s) {
    const next = s.status === 'active' ? fmt.instant(s.next_run_at) : null;
    if (!next) return '';
    const now = new Date();
    if (next.getTime() <= now.getTime()) return ' · Next: due now';
    return ' · Next: ' + (next.toDateString() === now.toDateString() ? fmt.clock(next) : fmt.dateTime(next));
  }
  // The built-in task patrol: made active again at every start, so a pause or a stop lasts until then.
  const PATROL_TASK_ID = 'zuvo-sched-task-patrol';
  function schedCard(s) {
    const st = s.status;
    const btn = (action, label, cls) => html`<button type="button" class="btn-sm ${cls || ''}" data-act="sched-action" data-value="${action}" data-id="${s.id}">${label}</button>`;
    const err = String(s.last_fail_error || '');
    return html`<div class="card sched-card"><div class="task-head"><b class="grow">${s.name}</b><span class="tag st-${st}">${st}</span></div>
      ${s.description ? html`<div class="task-desc">${s.description}</div>` : ''}
      <div class="task-meta"><span>Schedule: <code>${s.schedule}</code></span><span>Created: ${fmt.clock(s.created_at)}</span></div>
      <div class="figures"><div><b>${s.run_count || 0}</b><span>Runs</span></div><div><b>${s.total_rounds || 0}</b><span>Rounds</span></div>
        <div><b>${fmt.durationMs(s.total_run_time_ms)}</b><span>Total Time</span></div></div>
      ${Array.isArray(s.artifacts) && s.artifacts.length ? html`<div class="chips">${s.artifacts.map((a) => html`<span class="chip">${a}</span>`)}</div>` : ''}
      <div class="text-dim">Last run: ${s.last_run_at ? fmt.clock(s.last_run_at) : 'Never'}${s.last_run_status ? ' · ' + s.last_run_status : ''}${
        nextRunText(s)}</div>
      ${(s.consec_fails || 0) >= 2 ? html`<div class="warn-box">⚠️ Consecutive failures: ${s.consec_fails}${
        err ? ' — ' + (err.length > 100 ? err.slice(0, 100) + '...' : err) : ''}</div>` : ''}
      ${s.id === PATROL_TASK_ID ? html`<div class="text-dim" data-i18n="sched_patrol_restart_note">${t('sched_patrol_restart_note')}</div>` : ''}
      <div class="task-foot"><button type="button" class="btn-sm" data-act="sched-log" data-id="${s.id}">📜 Log</button>
        ${st !== 'trial' ? html`<button type="button" class="btn-sm" data-act="sched-tune" data-id="${s.id}">🔧 Tune</button>` : ''}
        ${st === 'trial' ? html`${btn('approve', '✅ Approve')}${btn('reject', '❌ Reject')}` : ''}
        ${st === 'active' ? btn('pause', '⏸️ Pause') : ''}${st === 'paused' ? btn('resume', '▶️ Resume') : ''}
        ${st !== 'stopped' && st !== 'trial' ? btn('stop', '⏹️ Stop') : ''}
        <button type="button" class="btn-sm danger" data-act="sched-delete" data-id="${s.id}" title="Delete">🗑️</button></div></div>`;
  }
  actions['sched-action'] = async (el) => {
    await act('/api/tasks/scheduled', { method: 'PATCH', body: { id: el.dataset.id, action: el.dataset.value } });
    loadScheduled();
  };
  actions['sched-delete'] = async (el) => {
    if (!window.confirm('Delete this scheduled task? This cannot be undone.')) return;
    await act('/api/tasks/scheduled', { method: 'DELETE', query: { id: el.dataset.id } });
    loadScheduled();
  };
  function hideSchedForm() {
    $('sched-form').classList.add('hidden');
    $('sched-new').classList.remove('hidden');
  }
  async function createScheduled() {
    const val = (id) => $(id).value.trim();
    const body = { name: val('sched-name'), description: val('sched-desc'), prompt: val('sched-prompt'),
      schedule: val('sched-schedule'), contact_id: chat.activeContact ? String(chat.activeContact.id) : '' };
    if (!body.name || !body.prompt) {
      showResult('Name and Prompt are required', false);
      return;
    }
    if (!(await act('/api/tasks/scheduled', { method: 'POST', body }))) return;
    ['sched-name', 'sched-desc', 'sched-prompt', 'sched-schedule'].forEach((id) => { $(id).value = ''; });
    hideSchedForm();
    loadScheduled();
  }
  // The log dialog reads lower-case and capitalised field names alike.
  const pick = (o, ...keys) => { for (const k of keys) if (o && o[k] !== undefined && o[k] !== null) return o[k]; return undefined; };
  async function schedFetch(id) {
    try { return (await api('/api/tasks/scheduled', { query: { id } })) || {}; } catch (e) {
      showError(e, '');
      return null;
    }
  }
  actions['sched-log'] = async (el) => {
    const s = await schedFetch(el.dataset.id);
    if (!s) return;
    const runs = (pick(s, 'run_history', 'RunHistory') || []).slice().reverse();
    const total = runs.length;
    const result = pick(s, 'last_run_result', 'LastRunResult');
    const error = pick(s, 'last_fail_error', 'LastFailError');
    openModal(html`<div class="modal-head"><b>${pick(s, 'name', 'Name')} — Run Log</b><button type="button" class="modal-close" data-close>✕</button></div>
      <div class="modal-body">${total ? html`<table class="table"><tr><th>#</th><th>Time</th><th>Status</th><th>Duration</th><th>Rounds</th></tr>${
        runs.map((r, i) => { const st = pick(r, 'status', 'Status'); return html`<tr class="${st === 'completed' ? 'ok' : 'bad'}"><td>${total - i}</td><td>${
          fmt.dateTime(pick(r, 'started_at', 'StartedAt'))}</td><td>${st}</td><td>${fmt.durationMs(pick(r, 'duration_ms', 'DurationMs'))}</td><td>${
          pick(r, 'rounds', 'Rounds') || 0}</td></tr>`; })}</table>` : html`<div class="empty">No execution history yet.</div>`}
      ${result ? html`<h4>Last Result</h4><pre class="pre-wrap">${result}</pre>` : ''}
      ${error ? html`<h4>⚠️ Last Error</h4><pre class="pre-wrap error-text">${error}</pre>` : ''}</div>`, 'wide');
  };
  actions['sched-tune'] = async (el) => {
    const s = await schedFetch(el.dataset.id);
    if (!s) return;
    const back = openModal(html`<div class="modal-head"><b>🔧 Fine-tune: ${pick(s, 'name', 'Name')}</b><button type="button" class="modal-close" data-close>✕</button></div>
      <div class="modal-body form"><label>Task Name<input id="tune-name" value="${pick(s, 'name', 'Name') || ''}"></label>
        <label>Schedule<input id="tune-schedule" value="${pick(s, 'schedule', 'Schedule') || ''}" placeholder="e.g. every 10m, daily 22:00"></label>
        <label>Description<input id="tune-desc" value="${pick(s, 'description', 'Description') || ''}"></label>
        <label>Prompt (AI instruction)<textarea id="tune-prompt" rows="5">${pick(s, 'prompt', 'Prompt') || ''}</textarea></label></div>
      <div class="modal-foot"><button type="button" class="btn-sm" data-close>Cancel</button>
        <button type="button" class="btn" data-act="sched-save-tune" data-id="${s.id || s.ID || el.dataset.id}">Save Changes</button></div>`);
    tasks.tuneDialog = back;
  };
  actions['sched-save-tune'] = async (el) => {
    const v = (id) => $(id).value.trim();
    const ok = await act('/api/tasks/scheduled', { method: 'PATCH', body: { id: el.dataset.id, action: 'update', name: v('tune-name'),
      description: v('tune-desc'), prompt: v('tune-prompt'), schedule: v('tune-schedule') } }, '');
    if (!ok) return;
    if (tasks.tuneDialog) tasks.tuneDialog.remove();
    loadScheduled();
  };

  pages.tasks = {
    init: bindTasks,
    mount() {
      loadActiveTaskTab();
      loadTaskCounts(tasks.tab === 'instant' && !tasks.status && !tasks.resolution);
    },
    onFrame(msg) {
      if (msg.type === 'task_update') onTaskUpdate(msg.data);
    },
  };

  // ---------------------------------------------------------------- router page

  const ROLES = [['brain', '🧠', 'Brain/CEO'], ['coding', '💻', 'Coding'], ['control', '🖥️', 'Control'], ['default', '📝', 'Default']];
  const RELAY_ID = 'zuvolant-official';
  const router = { providers: [], routes: {}, free: [], catalog: null, region: 'cn', expanded: new Set(), dialog: null };

  function bindRouter() {
    document.querySelectorAll('[data-router-tab]').forEach((tab) => tab.addEventListener('click', () => routerTab(tab.dataset.routerTab)));
    $('router-add-custom').addEventListener('click', () => providerDialog({ mode: 'custom' }));
    $('router-save-routes').addEventListener('click', saveRoutes);
    document.querySelectorAll('[data-region]').forEach((tab) => tab.addEventListener('click', () => {
      router.region = tab.dataset.region;
      document.querySelectorAll('[data-region]').forEach((x) => x.classList.toggle('active', x === tab));
      loadCatalog();
    }));
    $('router-refresh-price').addEventListener('click', refreshPrices);
    $('router-relay-add').addEventListener('click', promptRelayKey);
    maker.addresses().then(({ relaySignup }) => {
      const link = $('router-relay-signup');
      link.classList.toggle('hidden', !relaySignup);
      if (relaySignup) link.href = relaySignup;
      setText('router-relay-state', relaySignup ? '' : NOT_CONFIGURED + 'onboarding.api_base');
    });
  }
  function routerTab(which) {
    document.querySelectorAll('[data-router-tab]').forEach((x) => x.classList.toggle('active', x.dataset.routerTab === which));
    $('router-status').classList.toggle('hidden', which !== 'status');
    $('router-market').classList.toggle('hidden', which !== 'market');
    if (which === 'market') {
      loadFreeProviders();
      router.region = 'cn';
      document.querySelectorAll('[data-region]').forEach((x) => x.classList.toggle('active', x.dataset.region === 'cn'));
      loadCatalog();
    }
  }

  async function loadProviders() {
    try {
      const list = await api('/api/router/providers');
      router.providers = Array.isArray(list) ? list : [];
    } catch (e) {
      setHTML('router-providers', html`<div class="error-text">Error: ${errText(e)}</div>`);
      return;
    }
    setHTML('router-providers', router.providers.length ? html`${router.providers.map((p) => html`<div class="card provider-card" data-provider-id="${p.id}">
      <span class="dot ${p.enabled ? 'on' : ''}"></span><div class="grow"><b>${p.name || p.id}</b>
      <div class="text-dim">${p.model} | ${p.api_type} | max:${p.max_tokens || 4096}</div></div>
      ${p.in_settings_file ? html`<span class="text-dim" title="llm.providers">config.yaml</span>`
        : html`<button type="button" class="btn-sm" data-act="provider-edit" data-id="${p.id}">Edit</button>`}
      <button type="button" class="btn-sm" data-act="provider-test" data-id="${p.id}">Test</button>
      ${p.in_settings_file ? '' : html`<button type="button" class="btn-sm danger" data-act="provider-remove" data-id="${p.id}">Remove</button>`}</div>`)}`
      : html`<div class="empty">No providers configured. Add from catalog below or click "+ Custom Provider".</div>`);
    drawRoutes();
  }
  async function loadRoutes() {
    try {
      const r = await api('/api/router/routes');
      router.routes = r && typeof r === 'object' && !Array.isArray(r) ? r : {};
    } catch (e) {
      router.routes = {};
    }
    drawRoutes();
  }
  function drawRoutes() {
    setHTML('router-routes', html`${ROLES.map(([role, icon, label]) => html`<div class="route-row"><span>${icon} ${label}</span>
      <select data-role="${role}"><option value="">-- not set --</option>${router.providers.map((p) => html`<option value="${p.id}" ${
        router.routes[role] === p.id ? 'selected' : ''}>${p.name || p.id} (${p.model})</option>`)}</select></div>`)}`);
  }
  async function saveRoutes() {
    const body = {};
    // Every role the page shows, null where it is unset: a role it does not show stays as it is.
    document.querySelectorAll('#router-routes select[data-role]').forEach((sel) => { body[sel.dataset.role] = sel.value || null; });
    if (!(await act('/api/router/routes', { method: 'PUT', body }))) return;
    Object.entries(body).forEach(([role, id]) => { if (id) router.routes[role] = id; else delete router.routes[role]; });
    const btn = $('router-save-routes');
    setText('router-save-state', 'Saved!');
    setTimeout(() => setText('router-save-state', ''), 2000);
    btn.blur();
  }

  // The map by provider id that a live frame handed in, else the endpoint's; null once the
  // error or the empty text is drawn.
  async function providerMap(data, path, box, emptyText) {
    let map = data;
    if (map === undefined) {
      try { map = await api(path); } catch (e) {
        setHTML(box, html`<div class="error-text">Error: ${errText(e)}</div>`);
        return null;
      }
    }
    if (!map || typeof map !== 'object' || !Object.keys(map).length) {
      setHTML(box, html`<div class="empty">${emptyText}</div>`);
      return null;
    }
    return map;
  }
  async function loadDailyUsage(data) {
    const usage = await providerMap(data, '/api/router/daily-usage', 'router-daily',
      'No daily usage data yet. Send messages to start tracking.');
    if (!usage) return;
    const ids = Object.keys(usage);
    const nameOf = (id) => { const p = router.providers.find((x) => x.id === id); return p ? p.name || id : id; };
    setHTML('router-daily', html`${ids.map((id) => {
      const u = usage[id] || {};
      const limit = Number(u.quota_limit) || 0;
      const used = Number(u.total_tokens) || 0;
      const pct = limit ? Math.min(100, used / limit * 100) : 0;
      const cls = pct >= 100 ? 'full' : pct >= 80 ? 'warn' : '';
      return html`<div class="card usage-card"><div class="task-head"><b class="grow">${nameOf(id)}</b>${u.quota_exhausted ? html`<span class="tag danger">EXHAUSTED</span>` : ''}
        <span>${fmt.tokens(used)} / ${limit ? fmt.tokens(limit) : 'Unlimited'}</span></div>
        ${limit ? html`<div class="progress ${cls}"><div style="width:${pct.toFixed(1)}%"></div></div>` : ''}
        <div class="text-dim">In: ${fmt.tokens(u.input_tokens)} | Out: ${fmt.tokens(u.output_tokens)} | Requests: ${u.request_count || 0}${
          fmt.instant(u.exhausted_at) ? ' | Cutoff: ' + fmt.instant(u.exhausted_at).toLocaleTimeString() : ''}</div>
        <button type="button" class="btn-sm" data-act="quota-set" data-id="${id}" data-limit="${limit}">Set Quota</button></div>`;
    })}`);
  }
  async function loadStats(data) {
    const stats = await providerMap(data, '/api/router/stats', 'router-stats', 'No usage data yet. Send messages to generate statistics.');
    if (!stats) return;
    const ids = Object.keys(stats);
    setHTML('router-stats', html`<table class="table"><tr><th>Provider</th><th>Requests</th><th>Input Tokens</th><th>Output Tokens</th>
      <th>Est. Cost</th><th>Avg Latency</th><th>Errors</th></tr>${ids.map((id) => {
        const s = stats[id] || {};
        const cost = Number(s.total_cost) || 0;
        return html`<tr><td><span class="dot ${(s.error_count || 0) < (s.success_count || 0) ? 'on' : ''}"></span> ${id}</td><td>${s.total_requests || 0}</td>
          <td>${fmt.tokens(s.total_input_tokens)}</td><td>${fmt.tokens(s.total_output_tokens)}</td>
          <td>${cost ? (s.cost_currency === 'USD' ? '$' : '¥') + cost.toFixed(4) : '-'}</td>
          <td>${s.avg_latency_ms ? (s.avg_latency_ms / 1000).toFixed(1) + 's' : '-'}</td><td>${s.error_count || 0}</td></tr>`;
      })}</table>`);
  }
  actions['quota-set'] = async (el) => {
    const id = el.dataset.id;
    const limit = Number(el.dataset.limit) || 0;
    const answer = window.prompt('Set daily token limit for "' + id + '"\nCurrent: ' + (limit || 'Unlimited') +
      '\nEnter new limit (0 = unlimited):', String(limit));
    if (answer === null) return;
    const value = parseInt(answer, 10) || 0;
    await act('/api/router/quotas', { method: 'PUT', body: { id, daily_token_limit: value, enabled: value > 0 } });
    loadDailyUsage();
  };
  actions['provider-test'] = async (el) => {
    const id = el.dataset.id;
    try {
      const a = (await api('/api/router/test', { method: 'POST', body: { id } })) || {};
      if (a.status === 'ok') showResult(id + ': Connection OK!', true);
      else showResult(id + ': Error - ' + (a.error || 'Unknown'), false);
    } catch (e) {
      showError(e, id + ': Error - ');
    }
  };
  actions['provider-remove'] = async (el) => {
    const id = el.dataset.id;
    if (!window.confirm('Remove provider "' + id + '"?')) return;
    if (!(await act('/api/router/provider', { method: 'DELETE', body: { id } }))) return;
    await loadProviders();
    setTimeout(loadRoutes, 500);
  };
  actions['provider-edit'] = (el) => {
    const p = router.providers.find((x) => x.id === el.dataset.id);
    if (p) providerDialog({ mode: 'edit', provider: p });
  };

  // The provider dialog: custom (empty), edit (key left empty keeps the stored one) and the relay quick-add.
  function providerDialog(opts) {
    const p = opts.provider || {};
    const edit = opts.mode === 'edit';
    const relayAdd = opts.mode === 'relay';
    const title = edit ? 'Edit ' + (p.name || p.id) : relayAdd ? '接入 ZUVOLANT 官方 API' : 'Add Custom Provider';
    const button = edit ? 'Save Changes' : relayAdd ? '添加 ZUVOLANT' : 'Add Provider';
    const back = openModal(html`<div class="modal-head"><b>${title}</b><button type="button" class="modal-close" data-close>✕</button></div>
      <div class="modal-body form">
        <label>Provider ID<input id="pd-id" value="${p.id || ''}" ${edit || relayAdd ? 'readonly' : ''}></label>
        <label>Display Name<input id="pd-name" value="${p.name || ''}"></label>
        <label>API Type<select id="pd-type"><option value="openai">OpenAI Compatible</option><option value="anthropic" ${
          p.api_type === 'anthropic' ? 'selected' : ''}>Anthropic Messages</option></select></label>
        <label>Base URL<input id="pd-base" value="${p.base_url || ''}"></label>
        <label>API Key<input id="pd-key" type="password" autocomplete="off" placeholder="${edit ? 'Leave empty to keep current key' : 'Enter API key...'}"></label>
        <label>Model<input id="pd-model" value="${p.model || ''}"></label>
        <label>Max Tokens<input id="pd-max" type="number" min="1" max="128000" value="${p.max_tokens || 4096}"></label>
        <label>Temperature<input id="pd-temp" type="number" min="0" max="2" step="0.1" value="${p.temperature != null ? p.temperature : 0.7}"></label></div>
      <div class="modal-foot"><button type="button" class="btn-sm" data-close>Cancel</button>
        <button type="button" class="btn" id="pd-save">${button}</button></div>`);
    // A key handed in by the relay quick-add goes into the hidden field, never into markup.
    if (opts.key) back.querySelector('#pd-key').value = opts.key;
    // What the edit form showed: its save sends only the fields the owner changed, so a field of
    // llm_router.json edited by hand since the page read it is never written back from here.
    const shown = edit ? providerFormBody(back) : null;
    back.querySelector('#pd-save').addEventListener('click', () => saveProvider(back, button, shown));
    router.dialog = back;
  }
  function providerFormBody(back) {
    const v = (id) => back.querySelector('#' + id).value.trim();
    const id = v('pd-id');
    const max = parseInt(v('pd-max'), 10);
    const temp = parseFloat(v('pd-temp'));
    return { id, name: v('pd-name') || id, api_type: v('pd-type'), base_url: v('pd-base'), api_key: back.querySelector('#pd-key').value,
      model: v('pd-model'), max_tokens: isNaN(max) ? 4096 : max, temperature: isNaN(temp) ? 0.7 : temp };
  }
  async function saveProvider(back, label, shown) {
    const v = (id) => back.querySelector('#' + id).value.trim();
    const id = v('pd-id');
    if (!id) return showResult('Provider ID is required', false);
    if (!v('pd-base')) return showResult('Base URL is required', false);
    if (!v('pd-model')) return showResult('Model is required', false);
    const body = providerFormBody(back);
    if (shown) Object.keys(body).forEach((k) => { if (k !== 'id' && body[k] === shown[k]) delete body[k]; });
    const btn = back.querySelector('#pd-save');
    btn.textContent = 'Saving...';
    btn.disabled = true;
    const a = await act('/api/router/provider', { method: 'POST', body });
    btn.textContent = label;
    btn.disabled = false;
    if (!a) return;
    back.remove();
    afterProviderAdded((a && a.id) || id);
  }
  async function afterProviderAdded(id) {
    routerTab('status');
    await loadProviders();
    setTimeout(() => {
      loadRoutes();
      loadDailyUsage();
      const card = document.querySelector('.provider-card[data-provider-id="' + CSS.escape(id) + '"]');
      if (card) {
        card.classList.add('highlight');
        setTimeout(() => card.classList.remove('highlight'), 3000);
      }
    }, 500);
  }
  async function promptRelayKey() {
    const { relay } = await maker.addresses();
    if (!relay) {
      showResult(NOT_CONFIGURED + 'onboarding.api_base', false);
      return;
    }
    const key = window.prompt('请输入 ZUVOLANT 官方 API Key：');
    if (!key || !key.trim()) return;
    providerDialog({ mode: 'relay', key: key.trim(), provider: { id: RELAY_ID, name: 'ZUVOLANT 官方', api_type: 'openai',
      base_url: relay + '/v1', model: '', max_tokens: 4096, temperature: 0.7 } });
  }

  // Market tab: free pool, plan ranking and price comparison.
  async function loadFreeProviders() {
    try {
      const list = await api('/api/router/free-providers');
      router.free = Array.isArray(list) ? list : [];
    } catch (e) {
      setHTML('router-free', html`<div class="error-text">Error: ${errText(e)}</div>`);
      return;
    }
    drawFree();
  }
  function drawFree() {
    const list = router.free;
    const enabled = list.filter((p) => p.enabled).length;
    setHTML('router-free-badge', html`<span class="tag ${enabled > 0 ? 'ok' : ''}">${enabled}${t('router.n_available')}</span>`);
    if (!list.length) {
      setHTML('router-free', html`<div class="empty">${t('router.no_free')}</div>`);
      return;
    }
    const quality = (q) => (q === 'high' ? t('router.quality_high') : q === 'fast' ? t('router.quality_fast') : t('router.quality_balanced'));
    const item = (p) => {
      const local = !p.requires_key;
      const rs = p.rate_status || {};
      const lim = p.limits || {};
      const idleLocal = local && !p.enabled;
      let sub;
      if (p.enabled && p.active_model) sub = '▶ ' + p.active_model;
      else if (lim.rpm || lim.rpd) sub = [lim.rpm ? lim.rpm + ' rpm' : '', lim.rpd ? lim.rpd + ' rpd' : ''].filter(Boolean).join(' · ');
      else if (idleLocal) sub = t('router.no_instance');
      else sub = '';
      const share = p.enabled && rs.minute_limit ? Math.min(100, (rs.minute_used || 0) / rs.minute_limit * 100) : -1;
      let action = '';
      if (p.enabled) action = html`<button type="button" class="btn-sm" data-act="fp-disable" data-id="${p.id}">${t('common.disable')}</button>`;
      else if (idleLocal) action = '';
      else if (p.has_key || !p.requires_key) action = html`<button type="button" class="btn-sm" data-act="fp-enable" data-id="${p.id}">${t('common.enable')}</button>`;
      else action = html`<button type="button" class="btn-sm" data-act="fp-key" data-id="${p.id}" data-signup="${p.signup_url || ''}">${t('router.enter_key_btn')}</button>`;
      const open = router.expanded.has(p.id);
      const models = Array.isArray(p.models) ? p.models : [];
      return html`<div class="fp-item ${open ? 'open' : ''}" data-act="fp-toggle" data-id="${p.id}">
        <div class="fp-row"><span class="dot ${p.enabled ? (p.healthy ? 'on' : 'warn') : ''}"></span><b>${p.name || p.id}</b>
          <span class="tag">${quality(p.quality_tier)}</span>${local ? html`<span class="tag">${t('router.local_tag')}</span>` : ''}
          <span class="grow"></span>${action}</div>
        <div class="text-dim">${sub}</div>
        ${share >= 0 ? html`<div class="progress thin ${share > 80 ? 'full' : share > 50 ? 'warn' : ''}"><div style="width:${share.toFixed(0)}%"></div></div>` : ''}
        ${open ? html`<div class="fp-details">${models.map((m) => html`<div>${m.name || m.id}${m.context ? ' · ' + Math.round(m.context / 1000) + 'k' : ''}</div>`)}
          <div>${rs.minute_used || 0}/${rs.minute_limit || 0} min · ${rs.day_used || 0}/${rs.day_limit || 0} day${rs.cooldown ? ' · ' + t('router.cooldown') : ''}</div>
          ${p.notes ? html`<div>${p.notes}</div>` : ''}
          ${!local && !p.has_key && safeLink(p.signup_url) ? html`<a href="${safeLink(p.signup_url)}" target="_blank" rel="noopener noreferrer">${
            String(p.signup_url).replace(/^https:\/\//, '')}</a>` : ''}</div>` : ''}</div>`;
    };
    const locals = list.filter((p) => !p.requires_key);
    const clouds = list.filter((p) => p.requires_key);
    setHTML('router-free', html`${locals.length ? html`<h4>${t('router.local_group')}</h4>${locals.map(item)}` : ''}${
      clouds.length ? html`<h4>${t('router.cloud_group')}</h4>${clouds.map(item)}` : ''}`);
  }
  actions['fp-toggle'] = (el, ev) => {
    if (ev.target.closest('button, a')) return;
    const id = el.dataset.id;
    if (router.expanded.has(id)) router.expanded.delete(id);
    else router.expanded.add(id);
    drawFree();
  };
  actions['fp-enable'] = async (el) => {
    if (await act('/api/router/free-provider/enable', { method: 'POST', body: { id: el.dataset.id, api_key: '' } })) loadFreeProviders();
  };
  actions['fp-disable'] = async (el) => {
    if (await act('/api/router/free-provider/disable', { method: 'POST', body: { id: el.dataset.id } })) loadFreeProviders();
  };
  actions['fp-key'] = async (el) => {
    const id = el.dataset.id;
    const signup = safeLink(el.dataset.signup);
    const key = window.prompt(tf('router.enter_key_prompt', id) + (signup ? '\n\n' + t('router.get_free_key') + ' ' + signup : ''));
    if (!key || !key.trim()) return;
    const a = await act('/api/router/free-provider/key', { method: 'POST', body: { id, api_key: key.trim() } });
    if (!a) return;
    loadFreeProviders();
    afterProviderAdded(a.id || id);
  };

  async function loadCatalog() {
    const region = router.region;
    try {
      const list = await api('/api/router/catalog', { query: { region } });
      router.catalog = Array.isArray(list) ? list : [];
    } catch (e) {
      router.catalog = [];
      setHTML('router-prices', html`<div class="error-text">Error: ${errText(e)}</div>`);
      drawPlans();
      return;
    }
    drawPlans();
    drawPrices();
  }
  const currency = () => (router.region === 'cn' ? '¥' : '$');
  function drawPlans() {
    if (!router.catalog) {
      setHTML('router-plans', html`<div class="empty">Loading...</div>`);
      return;
    }
    const plans = [];
    for (const p of router.catalog) {
      for (const plan of Array.isArray(p.monthly_plans) ? p.monthly_plans : []) plans.push({ p, plan });
    }
    if (!plans.length) {
      setHTML('router-plans', html`<div class="empty">No monthly plan data available.</div>`);
      return;
    }
    // Array.prototype.sort is stable: ties keep their order.
    plans.sort((a, b) => (Number(a.plan.price) || 0) - (Number(b.plan.price) || 0) || (Number(b.plan.rpm) || 0) - (Number(a.plan.rpm) || 0));
    const medal = ['🥇', '🥈', '🥉'];
    setHTML('router-plans', html`<table class="table"><tr><th>#</th><th>供应商</th><th>套餐</th><th>月费</th><th>RPM</th><th>说明</th><th></th></tr>${
      plans.map(({ p, plan }, i) => html`<tr><td>${medal[i] || String(i + 1)}</td><td>${p.display_name || p.name}</td><td>${plan.name}${
        plan.recommended ? html` <span class="tag ok">${t('router.monthly_rec')}</span>` : ''}</td><td>${
        (Number(plan.price) || 0) <= 0 ? t('router.monthly_free') : currency() + plan.price}</td><td>${plan.rpm || '-'}</td><td>${
        Array.isArray(plan.features) ? plan.features.join(', ') : (plan.features || '')}</td><td>${safeLink(p.signup_url)
        ? html`<a href="${safeLink(p.signup_url)}" target="_blank" rel="noopener noreferrer">${t('router.get_key')} ↗</a>` : ''}</td></tr>`)}</table>`);
  }
  function price(v) {
    const n = Number(v) || 0;
    if (n <= 0) return t('router.free_label');
    return currency() + (n < 1 ? n.toFixed(2) : String(n)) + '/M';
  }
  function costClass(v) {
    const n = Number(v) || 0;
    const [cheap, mid] = router.region === 'cn' ? [5, 30] : [1, 5];
    return n <= cheap ? 'cheap' : n <= mid ? 'mid' : 'high';
  }
  // Context sizes: binary ones (131072, 1048576) as 128K and 1M, decimal ones (128000) as 128K.
  const ctx = (n) => {
    n = Number(n) || 0;
    if (!n) return '-';
    const unit = n % 1024 === 0 ? 1024 : 1000;
    if (n >= unit * unit) return parseFloat((n / (unit * unit)).toFixed(1)) + 'M';
    return Math.round(n / unit) + 'K';
  };
  function drawPrices() {
    const rows = [];
    for (const p of router.catalog || []) {
      const models = Array.isArray(p.models) ? p.models : [];
      models.forEach((m, i) => {
        const cls = costClass(m.cost_input);
        rows.push(html`<tr><td>${i === 0 ? p.display_name || p.name : ''}</td><td>${m.name || m.id}${m.reasoning ? html` <span class="tag">R</span>` : ''}</td>
          <td class="cost ${cls}">${price(m.cost_input)}</td><td class="cost ${cls}">${price(m.cost_output)}</td><td>${ctx(m.context_window)}</td>
          <td>${i === 0 ? html`<button type="button" class="btn-sm" data-act="catalog-add" data-id="${p.id}">+ ${t('common.add')}</button>${
            safeLink(p.signup_url) ? html` <a href="${safeLink(p.signup_url)}" target="_blank" rel="noopener noreferrer">${t('router.get_key')} ↗</a>` : ''}` : ''}</td></tr>`);
      });
    }
    setHTML('router-prices', rows.length ? html`<table class="table"><tr><th>${t('router.provider_col')}</th><th>${t('router.model_col')}</th><th>${
      t('router.input_price')}</th><th>${t('router.output_price')}</th><th>${t('router.context_col')}</th><th></th></tr>${rows}</table>`
      : html`<div class="empty">${t('common.no_data')}</div>`);
  }
  actions['catalog-add'] = async (el) => {
    const p = (router.catalog || []).find((x) => String(x.id) === el.dataset.id);
    if (!p) return;
    const signup = safeLink(p.signup_url);
    const key = window.prompt(tf('router.enter_key_prompt', p.display_name || p.name) + (signup ? '\n获取 Key: ' + signup : ''));
    if (!key || !key.trim()) return;
    const m = (Array.isArray(p.models) && p.models[0]) || {};
    const a = await act('/api/router/provider', { method: 'POST', body: { id: p.id, name: p.display_name || p.name, api_type: p.api_type,
      base_url: p.base_url, api_key: key.trim(), model: m.id || '', max_tokens: m.max_tokens || 4096, temperature: 0.7 } }, t('router.add_failed'));
    if (a) afterProviderAdded(a.id || p.id);
  };
  function refreshPrices() {
    const btn = $('router-refresh-price');
    btn.disabled = true;
    btn.textContent = t('tasks.request_update');
    if (socketOpen()) {
      sendFrame({ type: 'chat', text: '请帮我更新LLM供应商的最新定价信息。搜索各家官网的最新价格并更新到系统中。',
        contact_id: chat.activeContact ? String(chat.activeContact.id) : 'zuvo-default' });
    } else {
      showResult(t('common.disconnected'), false);
    }
    setTimeout(() => {
      btn.disabled = false;
      setHTML(btn, html`🔄 <span data-i18n="router.refresh_price">${t('router.refresh_price')}</span>`);
    }, 5000);
    setTimeout(loadCatalog, 30000);
  }

  pages.router = {
    init: bindRouter,
    mount() {
      loadProviders();
      loadRoutes();
      loadStats();
      loadDailyUsage();
    },
    onFrame(msg) {
      if (activePage !== 'router') return;
      if (msg.type === 'router_stats') loadStats(msg.data || {});
      else if (msg.type === 'router_daily_usage') loadDailyUsage(msg.data || {});
    },
  };

  // ---------------------------------------------------------------- HTML fragments from the maker

  // Fragments of the maker's service (wizard steps, slides, notices) are shown as markup, cleaned by
  // an allow-list: known harmless tags keep only known attributes; links and images keep only
  // absolute http/https addresses; active or form elements are dropped with their content; any
  // other element is replaced by its cleaned children. No data-* attribute survives, so a fragment
  // can never name one of the page's actions.
  const SAFE_TAGS = new Set(['a', 'abbr', 'b', 'blockquote', 'br', 'caption', 'center', 'code', 'dd', 'del', 'details', 'div', 'dl',
    'dt', 'em', 'figcaption', 'figure', 'footer', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header', 'hr', 'i', 'img', 'ins', 'kbd', 'li',
    'mark', 'ol', 'p', 'pre', 'q', 's', 'section', 'small', 'span', 'strong', 'sub', 'summary', 'sup', 'table', 'tbody', 'td', 'tfoot',
    'th', 'thead', 'tr', 'u', 'ul']);
  const DROP_TAGS = new Set(['script', 'style', 'iframe', 'frame', 'frameset', 'object', 'embed', 'applet', 'svg', 'math', 'form',
    'input', 'button', 'textarea', 'select', 'option', 'template', 'link', 'meta', 'base', 'noscript', 'audio', 'video', 'source',
    'track', 'canvas', 'portal', 'slot', 'dialog']);
  const SAFE_ATTRS = new Set(['class', 'title', 'alt', 'width', 'height', 'colspan', 'rowspan', 'align', 'style', 'target', 'open']);
  const URL_ATTRS = { a: 'href', img: 'src' };
  const httpURL = (v) => /^https?:\/\/[^\s]/i.test(String(v || '').trim());
  // An image of a fragment never names the console itself (its paths act on a GET): on the
  // console's port, the page's own host, a localhost name and any IP address (the loopback ones
  // and this machine's others alike) all reach it.
  const effectivePort = (u) => u.port || (u.protocol === 'https:' ? '443' : '80');
  function namesConsole(u) {
    if (effectivePort(u) !== effectivePort(location)) return false;
    const host = u.hostname.replace(/\.$/, '');
    return host === location.hostname || host === 'localhost' || host.endsWith('.localhost') ||
      /^[\d.]+$/.test(host) || host.startsWith('[');
  }
  function outsideImageURL(v) {
    if (!httpURL(v)) return false;
    try { return !namesConsole(new URL(String(v).trim())); } catch (e) { return false; }
  }

  // Style the maker may set, in a fragment's style attributes and in the style texts: text, colour,
  // spacing, borders and boxes in the flow. Nothing that loads (url(), image-set(), fonts, imports),
  // takes a box out of the flow (position, inset, z-index, transform) or reads what the owner types
  // (attribute selectors). Declarations are read back from the browser's own parser, so escapes
  // and comments cannot hide a name or a function from the check; `!important` is dropped.
  const MAKER_STYLE_PROPS = new RegExp('^(color|background-color|font-(family|size|style|weight)|line-height|' +
    '(letter|word)-spacing|text-(align|decoration-(line|color|style|thickness)|transform|indent|shadow|wrap|wrap-mode|' +
    'wrap-style)|white-space(-collapse)?|word-break|overflow-wrap|vertical-align|' +
    '(margin|padding)-(top|right|bottom|left|block-start|block-end|inline-start|inline-end)|' +
    '(min-|max-)?(width|height)|box-sizing|box-shadow|' +
    'border-(top|right|bottom|left)-(width|style|color)|border-(top|bottom)-(left|right)-radius|border-(collapse|spacing)|' +
    'outline-(color|style|width|offset)|display|flex-(direction|wrap|grow|shrink|basis)|order|' +
    '(align|justify)-(items|content|self)|(row|column)-gap|list-style-(type|position)|overflow-(x|y)|table-layout)$');
  const MAKER_STYLE_FUNCTIONS = new Set(['rgb', 'rgba', 'hsl', 'hsla', 'calc', 'var', 'min', 'max', 'clamp']);
  function harmlessStyleValue(value) {
    if (!value || value === 'initial' || /[\\@]/.test(value)) return false;
    for (const m of value.matchAll(/([a-z-]*)\s*\(/gi)) if (!MAKER_STYLE_FUNCTIONS.has(m[1].toLowerCase())) return false;
    return true;
  }
  function makerDeclarations(style) {
    const kept = [];
    for (let i = 0; i < style.length; i++) {
      const name = style[i];
      const value = style.getPropertyValue(name).trim();
      // "display: contents" would take away the box that contains a fragment.
      if (MAKER_STYLE_PROPS.test(name) && harmlessStyleValue(value) && !(name === 'display' && /contents/i.test(value))) {
        kept.push(name + ': ' + value);
      }
    }
    return kept.join('; ');
  }
  function makerStyleAttr(text) {
    const probe = document.createElement('div');
    probe.style.cssText = text;
    return makerDeclarations(probe.style);
  }
  // A style text keeps only plain rules (no at-rule of any kind) without attribute selectors, and
  // every rule reaches only what lies inside a fragment's box: its selectors are matched below
  // MAKER_BOX (".zuvo-promo h3" still styles a notice's heading; ".sidebar" or the notice's own box
  // and close mark are out of reach). Selectors with quotes, escapes, braces or unbalanced
  // parentheses are refused, so nothing in one can close the :is() early.
  const MAKER_BOX = '.maker-fragment';
  function makerStyleText(text) {
    const sheet = new CSSStyleSheet();
    try { sheet.replaceSync(text); } catch (e) { return ''; }
    const scoped = new CSSStyleSheet();
    for (const rule of Array.from(sheet.cssRules)) {
      const selector = rule instanceof CSSStyleRule ? rule.selectorText : '';
      if (!selector || /[[\\@"'{};]/.test(selector) || !balancedParens(selector)) continue;
      const decls = makerDeclarations(rule.style);
      if (!decls) continue;
      try {
        scoped.insertRule(MAKER_BOX + ' :is(' + selector + ') { ' + decls + ' }', scoped.cssRules.length);
      } catch (e) { /* a rule the browser does not take is left out */ }
    }
    return Array.from(scoped.cssRules).map((r) => r.cssText).join('\n');
  }
  function balancedParens(text) {
    let depth = 0;
    for (const c of text) {
      depth += c === '(' ? 1 : c === ')' ? -1 : 0;
      if (depth < 0) return false;
    }
    return depth === 0;
  }
  function cleanNode(node, out) {
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === 3) {
        out.appendChild(document.createTextNode(child.nodeValue));
        continue;
      }
      if (child.nodeType !== 1) continue;
      const tag = child.localName;
      if (DROP_TAGS.has(tag)) continue;
      if (!SAFE_TAGS.has(tag)) {
        cleanNode(child, out);
        continue;
      }
      const el = document.createElement(tag);
      for (const attr of Array.from(child.attributes)) {
        const name = attr.name.toLowerCase();
        if (name === 'style') {
          const style = makerStyleAttr(attr.value);
          if (style) el.setAttribute(name, style);
        } else if (SAFE_ATTRS.has(name)) {
          el.setAttribute(name, attr.value);
        } else if (URL_ATTRS[tag] === name && (tag === 'img' ? outsideImageURL(attr.value) : httpURL(attr.value))) {
          el.setAttribute(name, attr.value.trim());
        }
      }
      if (tag === 'a') {
        // A fragment's link never takes the console's own tab away.
        el.setAttribute('target', '_blank');
        el.setAttribute('rel', 'noopener noreferrer');
      } else {
        el.removeAttribute('target');
      }
      cleanNode(child, el);
      out.appendChild(el);
    }
  }
  function sanitizeHTML(fragment) {
    const tpl = document.createElement('template');
    tpl.innerHTML = String(fragment == null ? '' : fragment);
    const out = document.createElement('div');
    cleanNode(tpl.content, out);
    return trusted(out.innerHTML);
  }
  // A cleaned fragment in its own box, which clips whatever would reach out of it and keeps it
  // below the controls drawn beside it (a notice's close mark). Every fragment of the maker is
  // drawn in one, and the maker's style texts reach nothing outside these boxes.
  const makerFragment = (fragment) => html`<div class="maker-fragment">${sanitizeHTML(fragment)}</div>`;

  // ---------------------------------------------------------------- first-run wizard, version block
  // and maker notices

  const MASCOT = '🐾';
  const ob = { config: null, step: 1, total: 6, slide: 0, slides: 0, slideTimer: null, countdown: 0, hasKey: false };
  const obPost = (action, extra) => api('/api/onboarding', { method: 'POST', body: Object.assign({ action }, extra || {}) });

  // The maker's style texts may restyle what lies inside their fragments' boxes but load nothing
  // (see makerStyleText).
  function addMakerStyles(cfg) {
    const css = makerStyleText(['install', 'onboarding', 'promotions'].map((k) => (cfg[k] && typeof cfg[k].css === 'string' ? cfg[k].css : ''))
      .filter(Boolean).join('\n'));
    if (!css || $('maker-styles')) return;
    const style = document.createElement('style');
    style.id = 'maker-styles';
    style.textContent = css;
    document.head.appendChild(style);
  }

  function showVersionBlocked(a) {
    const box = $('version-blocked-overlay');
    const url = httpURL(a.force_kill_update_url) ? String(a.force_kill_update_url).trim() : '';
    setHTML(box, html`<div class="blocked-box"><div class="blocked-icon">⛔</div><h2>版本已停用</h2>
      <p>${a.force_kill_message || '此版本已被强制下线'}</p>${a.force_kill_reason ? html`<p class="text-dim">${a.force_kill_reason}</p>` : ''}
      ${url ? html`<a class="btn" href="${url}" target="_blank" rel="noopener noreferrer">立即更新</a>` : ''}</div>`);
    box.classList.remove('hidden');
    if (a.force_kill_action === 'block') {
      document.body.classList.add('version-blocked');
    }
  }

  const firstRun = {
    async check() {
      let a;
      try { a = await maker.state(); } catch (e) {
        console.warn('onboarding state unavailable:', errText(e));
        return;
      }
      a = a || {};
      ob.relay = (await maker.addresses()).relay;
      if (a.force_kill === true) {
        showVersionBlocked(a);
        return;
      }
      const cfg = a.config && typeof a.config === 'object' ? a.config : {};
      ob.config = cfg;
      if (a.is_first_run === true) {
        const steps = cfg.onboarding && Array.isArray(cfg.onboarding.steps) ? cfg.onboarding.steps : [];
        if (!steps.length) {
          console.warn('first run, but the onboarding configuration has no steps');
          return;
        }
        addMakerStyles(cfg);
        buildWizard(cfg, steps);
        return;
      }
      showPromotions(cfg);
    },
  };

  function stepPanel(step, cfg) {
    const frag = makerFragment(step.html);
    const next = html`<button type="button" class="btn" data-act="ob-next">继续 →</button>`;
    switch (step.id) {
      case 'welcome': {
        const slides = cfg.install && Array.isArray(cfg.install.slides) ? cfg.install.slides : [];
        return html`${slides.length ? html`<div class="ob-slides">${slides.map((s, i) => html`<div class="ob-slide ${i === 0 ? 'active' : ''}">${makerFragment(s)}</div>`)}
          <div class="ob-slide-dots">${slides.map((s, i) => html`<span class="ob-dot ${i === 0 ? 'active' : ''}" data-act="ob-slide" data-index="${i}"></span>`)}</div>
          <div class="progress thin"><div id="ob-slide-progress" style="width:${(100 / slides.length).toFixed(1)}%"></div></div></div>` : ''}
          ${frag}${cfg.announcement ? html`<div class="ob-announcement">${makerFragment(cfg.announcement)}</div>` : ''}
          <div class="ob-actions"><button type="button" class="btn" data-act="ob-start">${step.button || '开始设置 →'}</button></div>`;
      }
      case 'account':
        return html`${frag}<div class="tabs"><button type="button" class="tab active" data-act="ob-tab" data-tab="register">${step.register_tab || '新用户注册'}</button>
          <button type="button" class="tab" data-act="ob-tab" data-tab="existing">${step.existing_tab || '已有 API Key'}</button></div>
          <div class="form" id="ob-register">${makerFragment(step.bonus_html)}
            <label>邮箱<input type="email" id="ob-email"></label>
            <label>验证码<span class="row-inline"><input type="text" id="ob-code" maxlength="6" placeholder="6 位验证码"><button type="button" class="btn-sm" id="ob-send-code" data-act="ob-send-code">发送验证码</button></span></label>
            <label>密码<input type="password" id="ob-password" placeholder="至少 8 位"></label>
            <button type="button" class="btn" id="ob-register-btn" data-act="ob-register">注册</button><div id="ob-register-result"></div></div>
          <div class="form hidden" id="ob-existing"><label>Base URL<input type="text" id="ob-base-url"></label>
            <label>API Key<input type="password" id="ob-api-key" placeholder="sk-..."></label>
            <button type="button" class="btn" data-act="ob-save-key">保存</button></div>
          <div class="ob-test hidden" id="ob-test-row"><button type="button" class="btn-sm" data-act="ob-test">🔗 测试连接</button><span id="ob-test-result"></span></div>
          <div class="ob-actions hidden" id="ob-account-next">${next}</div>`;
      case 'models':
        return html`${frag}<div class="ob-models" id="ob-models">加载中...</div><div class="ob-actions">${next}</div>`;
      case 'chat':
        return html`${frag}<div class="ob-chat" id="ob-chat"><div class="ob-line bot">${step.welcome_message ? makerFragment(step.welcome_message) : MASCOT + ' 你好！'}</div></div>
          <div class="row-inline"><input type="text" id="ob-chat-input" placeholder="输入消息..."><button type="button" class="btn-sm" data-act="ob-chat-send">发送</button></div>
          <div class="ob-actions">${next}<button type="button" class="chip" data-act="ob-next">跳过</button></div>`;
      case 'plans':
        return html`${frag}${makerFragment(step.plans_html)}<div class="ob-actions">${next}<button type="button" class="chip" data-act="ob-next">跳过</button></div>`;
      case 'complete':
        return html`<canvas class="ob-confetti" id="ob-confetti"></canvas>${frag}<div class="ob-actions">${(Array.isArray(step.shortcuts) ? step.shortcuts : []).map((s) =>
          html`<button type="button" class="chip" data-act="ob-finish" data-page="${s.page}">${s.label}</button>`)}
          <button type="button" class="btn" data-act="ob-finish" data-target="chat">${step.button || '进入主界面 →'}</button></div>`;
      default:
        return html`${frag}<div class="ob-actions">${next}</div>`;
    }
  }
  function buildWizard(cfg, steps) {
    ob.total = steps.length || 6;
    ob.step = 1;
    ob.steps = steps;
    ob.slides = cfg.install && Array.isArray(cfg.install.slides) ? cfg.install.slides.length : 0;
    const box = $('first-run-overlay');
    setHTML(box, html`<div class="ob-box"><div class="progress"><div id="ob-progress"></div></div>
      <div class="ob-dots">${steps.map((s, i) => html`<span class="ob-num" data-step="${i + 1}">${i + 1}</span>`)}</div>
      ${steps.map((s, i) => html`<div class="ob-panel" data-step="${i + 1}" data-kind="${s.id}">${stepPanel(s, cfg)}</div>`)}</div>`);
    // The mini chat's Enter and the model service address are set without markup.
    const baseInput = box.querySelector('#ob-base-url');
    if (baseInput) baseInput.value = (cfg.onboarding && cfg.onboarding.default_base_url) || ob.relay || '';
    const chatInput = box.querySelector('#ob-chat-input');
    if (chatInput) chatInput.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') obSendChat(); });
    box.classList.remove('hidden');
    document.body.classList.add('wizard-open');
    obProgress();
    startSlides();
  }
  function obProgress() {
    const p = $('ob-progress');
    if (p) p.style.width = (ob.step / ob.total * 100).toFixed(1) + '%';
    document.querySelectorAll('#first-run-overlay .ob-num').forEach((d) => {
      const n = Number(d.dataset.step);
      d.classList.toggle('done', n < ob.step);
      d.classList.toggle('active', n === ob.step);
      d.textContent = n < ob.step ? '✓' : String(n);
    });
    document.querySelectorAll('#first-run-overlay .ob-panel').forEach((panel) => {
      panel.classList.toggle('active', Number(panel.dataset.step) === ob.step);
    });
    const kind = (ob.steps[ob.step - 1] || {}).id;
    if (ob.step === 3 && kind === 'models') loadObModels();
    if (ob.step === 6 && kind === 'complete') setTimeout(confetti, 300);
  }
  function obNext() {
    if (ob.step < ob.total) {
      ob.step++;
      obProgress();
    }
  }
  function startSlides() {
    stopSlides();
    if (ob.slides < 2) return;
    const interval = Number(ob.config.install && ob.config.install.interval) || 5000;
    ob.slideTimer = setInterval(() => showSlide((ob.slide + 1) % ob.slides), interval);
  }
  function stopSlides() {
    if (ob.slideTimer) clearInterval(ob.slideTimer);
    ob.slideTimer = null;
  }
  function showSlide(i) {
    ob.slide = i;
    document.querySelectorAll('#first-run-overlay .ob-slide').forEach((s, k) => s.classList.toggle('active', k === i));
    document.querySelectorAll('#first-run-overlay .ob-dot').forEach((s, k) => s.classList.toggle('active', k === i));
    const p = $('ob-slide-progress');
    if (p) p.style.width = ((i + 1) / ob.slides * 100).toFixed(1) + '%';
  }
  function showAccountNext() {
    ob.hasKey = true;
    $('ob-test-row').classList.remove('hidden');
    $('ob-account-next').classList.remove('hidden');
  }
  async function loadObModels() {
    const box = $('ob-models');
    try {
      const a = await obPost('test_connection');
      const models = Array.isArray(a.models) ? a.models.slice(0, 12) : [];
      if (!models.length) throw Object.assign(new ApiError('no models'), { status: 200 });
      setHTML(box, html`${models.map((m, i) => html`<div class="ob-model ${i === 0 ? 'selected' : ''}" data-act="ob-model">${m}</div>`)}`);
    } catch (e) {
      setHTML(box, html`<div class="error-text">${e.status !== undefined ? '无法加载模型列表 — 请确认 API 连接' : '加载失败'}</div>`);
    }
  }
  function obSendChat() {
    const input = $('ob-chat-input');
    const text = input.value.trim();
    if (!text) return;
    input.value = '';
    const log = $('ob-chat');
    log.insertAdjacentHTML('beforeend', html`<div class="ob-line user">${text}</div>`.text);
    const line = document.createElement('div');
    line.className = 'ob-line bot';
    if (socketOpen()) {
      line.textContent = MASCOT + ' 思考中...';
      sendFrame({ type: 'chat', text });
      setTimeout(() => { line.textContent = MASCOT + ' 收到！Zuvo 正在回复中...'; }, 2000);
    } else {
      line.textContent = MASCOT + ' (WebSocket 未连接，请稍后重试)';
    }
    log.appendChild(line);
  }
  async function obFinish(page) {
    let ok = false;
    try {
      await obPost('complete');
      ok = true;
    } catch (e) {
      console.warn('finishing the wizard failed:', errText(e));
    }
    $('first-run-overlay').classList.add('hidden');
    document.body.classList.remove('wizard-open');
    stopSlides();
    if (ok) goToPage(page);
  }
  function confetti() {
    const canvas = $('ob-confetti');
    if (!canvas || !canvas.getContext) return;
    const w = (canvas.width = window.innerWidth);
    const h = (canvas.height = window.innerHeight);
    const g = canvas.getContext('2d');
    const colours = ['#D94B3D', '#D4A017', '#4CAF50', '#2196F3', '#FF9800', '#E91E63'];
    const r = (a, b) => a + Math.random() * (b - a);
    const parts = Array.from({ length: 120 }, () => ({ x: r(0, w), y: r(-h, 0), w: r(4, 12), h: r(3, 9),
      c: colours[Math.floor(Math.random() * colours.length)], vx: r(-2, 2), vy: r(2, 5), a: r(0, 360), spin: r(-5, 5) }));
    let frame = 0;
    const tick = () => {
      frame++;
      g.clearRect(0, 0, w, h);
      for (const p of parts) {
        p.x += p.vx;
        p.y += p.vy;
        p.vy += 0.05;
        p.a += p.spin;
        g.save();
        g.globalAlpha = Math.max(0, 1 - p.y / h);
        g.translate(p.x, p.y);
        g.rotate(p.a * Math.PI / 180);
        g.fillStyle = p.c;
        g.fillRect(-p.w / 2, -p.h / 2, p.w, p.h);
        g.restore();
      }
      if (frame >= 300 || parts.every((p) => p.y > h + 50)) {
        g.clearRect(0, 0, w, h);
        return;
      }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }

  actions['ob-next'] = obNext;
  actions['ob-start'] = () => { stopSlides(); obNext(); };
  actions['ob-slide'] = (el) => { showSlide(Number(el.dataset.index)); startSlides(); };
  actions['ob-tab'] = (el) => {
    document.querySelectorAll('#first-run-overlay [data-act="ob-tab"]').forEach((x) => x.classList.toggle('active', x === el));
    $('ob-register').classList.toggle('hidden', el.dataset.tab !== 'register');
    $('ob-existing').classList.toggle('hidden', el.dataset.tab !== 'existing');
  };
  actions['ob-send-code'] = async (el) => {
    const email = $('ob-email').value.trim();
    if (!email.includes('@') || ob.countdown > 0) return;
    el.disabled = true;
    el.textContent = '发送中...';
    try {
      await obPost('send_code', { email });
    } catch (e) {
      el.disabled = false;
      el.textContent = '发送验证码';
      return;
    }
    countdown(el, (n) => { ob.countdown = n; }, '发送验证码');
  };
  actions['ob-register'] = async (el) => {
    const email = $('ob-email').value.trim();
    const code = $('ob-code').value.trim();
    const password = $('ob-password').value;
    if (!email || !code || !password) return;
    el.disabled = true;
    el.textContent = '注册中...';
    try {
      const a = await obPost('register', { email, code, password });
      setHTML('ob-register-result', html`<div class="ok-text">✅ 注册成功！已获得免费 Token${a.api_key ? html`<br>API Key: ${String(a.api_key).slice(0, 12)}...` : ''}</div>`);
      el.textContent = '已注册';
      showAccountNext();
    } catch (e) {
      setHTML('ob-register-result', html`<div class="error-text">${(e.data && e.data.message) || '注册失败'}</div>`);
      el.disabled = false;
      el.textContent = '注册';
    }
  };
  actions['ob-save-key'] = async () => {
    const key = $('ob-api-key').value.trim();
    if (!key) return;
    try {
      await obPost('save_api_key', { api_key: key, base_url: $('ob-base-url').value.trim() });
      showAccountNext();
    } catch (e) {
      showError(e, '');
    }
  };
  actions['ob-test'] = async () => {
    setText('ob-test-result', '测试中...');
    try {
      const a = await obPost('test_connection');
      const n = Array.isArray(a.models) ? a.models.length : 0;
      setText('ob-test-result', '✅ 连接成功！' + (n ? ' (' + n + ' 个模型)' : '') + (a.message || ''));
    } catch (e) {
      setText('ob-test-result', e.status === undefined ? '❌ 网络错误' : '❌ ' + ((e.data && e.data.message) || '连接失败'));
    }
  };
  actions['ob-model'] = (el) => {
    document.querySelectorAll('#ob-models .ob-model').forEach((m) => m.classList.toggle('selected', m === el));
  };
  actions['ob-chat-send'] = obSendChat;
  actions['ob-finish'] = (el) => obFinish(el.dataset.page || 'chat');

  // A button that may be pressed again only after `seconds`: shows "Ns" each second.
  function countdown(button, onTick, label, seconds = 60) {
    let left = seconds;
    onTick(left);
    button.disabled = true;
    button.textContent = left + 's';
    const timer = setInterval(() => {
      left--;
      onTick(left);
      if (left <= 0) {
        clearInterval(timer);
        button.disabled = false;
        button.textContent = label;
      } else {
        button.textContent = left + 's';
      }
    }, 1000);
  }

  // Maker notices: the first eligible one by priority, at most one per load.
  const FREQ_MS = { daily: 86400000, weekly: 604800000 };
  function promoEligible(item, now) {
    if (!item || !item.id || !item.html) return false;
    if (item.start_date && !(new Date(item.start_date).getTime() <= now)) return false;
    if (item.end_date && !(new Date(item.end_date).getTime() >= now)) return false;
    const last = storeGet('zuvo_promo_' + item.id);
    const lastMs = last ? new Date(last).getTime() : NaN;
    if (item.frequency === 'once') return !last;
    if (FREQ_MS[item.frequency]) return !last || isNaN(lastMs) || now - lastMs >= FREQ_MS[item.frequency];
    return true;
  }
  function showPromotions(cfg) {
    const promos = cfg.promotions;
    if (!promos || promos.enabled !== true || !Array.isArray(promos.items) || !promos.items.length) return;
    addMakerStyles(cfg);
    const now = Date.now();
    const item = promos.items.slice().sort((a, b) => (Number(b.priority) || 0) - (Number(a.priority) || 0))
      .find((x) => promoEligible(x, now));
    if (!item) return;
    storeSet('zuvo_promo_' + item.id, new Date(now).toISOString());
    const type = ['banner', 'toast'].includes(item.type) ? item.type : 'popup';
    const box = document.createElement('div');
    box.className = 'zuvo-promo zuvo-promo-' + type;
    const close = item.dismissible === false ? '' : html`<button type="button" class="zuvo-promo-close" data-act="promo-dismiss">×</button>`;
    setHTML(box, type === 'popup' ? html`<div class="zuvo-promo-box">${close}${makerFragment(item.html)}</div>` : html`${close}${makerFragment(item.html)}`);
    document.body.appendChild(box);
    if (type === 'toast') setTimeout(() => dismissPromo(box), 8000);
  }
  function dismissPromo(box) {
    if (!box || !box.isConnected) return;
    box.classList.add('zuvo-promo-out');
    setTimeout(() => box.remove(), 400);
  }
  actions['promo-dismiss'] = (el) => dismissPromo(el.closest('.zuvo-promo'));

  // ---------------------------------------------------------------- profile and member centre

  const member = { countdown: 0 };
  // Fields the owner typed in since the page was opened: the stored values arriving late do not
  // replace what was typed.
  const profileEdited = new Set();
  // What the profile page showed: a save sends only what the owner changed, so a hand edit of
  // identity.yaml since the page read it is never written back from here.
  let profileShown = { name: '', persona_text: '' };
  const thousands = (n) => (Number(n) || 0).toLocaleString('en-US');

  function bindProfile() {
    $('profile-save').addEventListener('click', saveProfile);
    ['profile-name', 'profile-persona'].forEach((id) => $(id).addEventListener('input', () => profileEdited.add(id)));
    $('profile-polish').addEventListener('click', polishPersona);
    document.querySelectorAll('[data-member-tab]').forEach((tab) => tab.addEventListener('click', () => {
      document.querySelectorAll('[data-member-tab]').forEach((x) => x.classList.toggle('active', x === tab));
      $('member-login-form').classList.toggle('hidden', tab.dataset.memberTab !== 'login');
      $('member-register-form').classList.toggle('hidden', tab.dataset.memberTab !== 'register');
    }));
    $('member-login-btn').addEventListener('click', memberLogin);
    $('member-login-password').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') memberLogin(); });
    $('member-register-btn').addEventListener('click', memberRegister);
    $('member-reg-password').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') memberRegister(); });
    $('member-send-code').addEventListener('click', memberSendCode);
    $('member-logout').addEventListener('click', memberLogout);
    $('member-checkin-btn').addEventListener('click', memberCheckin);
    maker.addresses().then(({ relay }) => {
      const upgrade = $('member-upgrade');
      upgrade.classList.toggle('hidden', !relay);
      if (relay) upgrade.href = relay;
      setText('member-upgrade-state', relay ? '' : NOT_CONFIGURED + 'onboarding.api_base');
    });
  }
  const firstUpper = (name, fallback) => (name ? Array.from(String(name))[0].toUpperCase() : fallback);
  // The profile's figures come from the status record: drawn when the page opens and again with
  // each status that arrives while it is shown (the first may come after the page opened).
  function showProfileFigures() {
    const s = lastStatus || {};
    const ms = s.MemoryStats || {};
    setText('pf-episodes', fmt.rowCount(ms.EpisodeCount));
    setText('pf-score', s.HWProfile && s.HWProfile.Score != null ? Math.round(s.HWProfile.Score) + '/100' : '-');
    setText('pf-uptime', s.Uptime ? fmt.durationNs(s.Uptime) : '-');
    setText('pf-tasks', fmt.rowCount(ms.MessageCount));
  }
  async function loadProfile() {
    showProfileFigures();
    api('/api/skills').then((a) => setText('pf-skills', String(a && Array.isArray(a.skills) ? a.skills.length : 0))).catch(() => {});
    profileEdited.clear();
    api('/api/profile').then((p) => {
      p = p || {};
      if (p.name && !profileEdited.has('profile-name')) $('profile-name').value = p.name;
      if (typeof p.persona_text === 'string' && !profileEdited.has('profile-persona')) $('profile-persona').value = p.persona_text;
      profileShown = { name: p.name || '', persona_text: typeof p.persona_text === 'string' ? p.persona_text : '' };
      setText('profile-avatar', firstUpper(p.name, 'Z'));
    }).catch(() => {});
    loadMemberState();
  }
  async function saveProfile() {
    const name = $('profile-name').value.trim();
    const persona = $('profile-persona').value;
    const body = {};
    if (name !== profileShown.name) body.name = name;
    if (persona !== profileShown.persona_text) body.persona_text = persona;
    try {
      await api('/api/profile', { method: 'POST', body });
      profileShown = { name: name || profileShown.name, persona_text: persona || profileShown.persona_text };
    } catch (e) {
      showError(e, e.status === undefined ? '保存失败: ' : '');
      return;
    }
    if (name) {
      setText('user-name', name);
      setText('user-avatar', firstUpper(name, 'Z'));
      setText('profile-avatar', firstUpper(name, 'Z'));
    }
    showResult('已保存', true);
  }
  async function polishPersona() {
    const area = $('profile-persona');
    const text = area.value.trim();
    if (!text) return;
    const btn = $('profile-polish');
    btn.disabled = true;
    btn.textContent = '⏳ 润色中...';
    try {
      const a = (await api('/api/profile/polish', { method: 'POST', body: { text } })) || {};
      if (a.polished_text) area.value = a.polished_text;
    } catch (e) {
      // A polish that failed may still carry the text unchanged; the error is what the owner needs.
      showError(e, e.status === undefined ? '润色失败: ' : '');
    } finally {
      btn.disabled = false;
      btn.textContent = '🤖 AI 润色';
    }
  }

  async function loadMemberState() {
    let a;
    try { a = (await api('/api/member/status')) || {}; } catch (e) {
      // Without a relay service the console answers with an error: say so in the sign-in card.
      setText('member-note', e.status !== undefined ? errText(e) : '');
      showMember(false);
      return;
    }
    setText('member-note', '');
    if (a.logged_in !== true) {
      showMember(false);
      return;
    }
    showMember(true);
    setText('member-email', a.email || '-');
    const tier = String(a.tier || 'free').toLowerCase();
    setText('member-tier-badge', tier.toUpperCase());
    setText('member-tier-label', tier === 'pro' ? 'PRO 会员' : tier === 'enterprise' ? '企业版' : '免费版');
    loadQuota();
    loadCheckin();
  }
  function showMember(signedIn) {
    $('member-center').classList.toggle('hidden', !signedIn);
    $('member-signin').classList.toggle('hidden', signedIn);
  }
  async function loadQuota() {
    let a;
    try { a = await api('/api/member/quota'); } catch (e) { return; }
    a = a || {};
    setText('member-remaining', thousands(a.remaining_quota != null ? a.remaining_quota : (a.quota || 0)));
    setText('member-used', thousands(a.used_quota || 0));
  }
  function setCheckinDone(done) {
    const btn = $('member-checkin-btn');
    btn.disabled = done;
    btn.classList.toggle('done', done);
    btn.textContent = done ? '今日已打卡' : '打卡领 Token';
    setText('member-checkin-state', done ? '已打卡' : '今日未打');
  }
  async function loadCheckin() {
    try {
      const a = (await api('/api/member/checkin')) || {};
      setCheckinDone(a.checked_today === true || a.is_checked === true);
    } catch (e) { /* the state stays */ }
  }
  // One member request: the button shows `busy` meanwhile; failures show `fail` or the message.
  async function memberCall(btn, busy, label, path, body, fail) {
    btn.disabled = true;
    btn.textContent = busy;
    try {
      return (await api(path, { method: 'POST', body })) || {};
    } catch (e) {
      showError(e, e.status === undefined ? fail + ': ' : '');
      if (e.status !== undefined && !errText(e)) showResult(fail, false);
      return null;
    } finally {
      btn.disabled = false;
      btn.textContent = label;
    }
  }
  async function memberLogin() {
    const email = $('member-login-email').value.trim();
    const password = $('member-login-password').value;
    if (!email || !password) return showResult('请填写邮箱和密码', false);
    if (await memberCall($('member-login-btn'), '登录中...', '登录', '/api/member/login', { email, password }, '登录失败')) {
      showResult('登录成功', true);
      loadMemberState();
    }
  }
  async function memberRegister() {
    const email = $('member-reg-email').value.trim();
    const code = $('member-reg-code').value.trim();
    const password = $('member-reg-password').value;
    if (!email || !code || !password) return showResult('请填写所有字段', false);
    if (await memberCall($('member-register-btn'), '注册中...', '注册', '/api/member/register',
      { email, verification_code: code, password }, '注册失败')) {
      showResult('注册成功！已赠送 10万 Token', true);
      loadMemberState();
    }
  }
  async function memberSendCode() {
    const email = $('member-reg-email').value.trim();
    if (!email) return showResult('请先输入邮箱', false);
    if (member.countdown > 0) return;
    const btn = $('member-send-code');
    btn.disabled = true;
    btn.textContent = '发送中...';
    try {
      await api('/api/member/send-code', { method: 'POST', body: { email } });
    } catch (e) {
      showError(e, e.status === undefined ? '发送失败: ' : '');
      btn.disabled = false;
      btn.textContent = '发送验证码';
      return;
    }
    showResult('验证码已发送', true);
    countdown(btn, (n) => { member.countdown = n; }, '发送验证码');
  }
  async function memberLogout() {
    try {
      await api('/api/member/logout', { method: 'POST', body: {} });
    } catch (e) {
      showError(e, e.status === undefined ? '退出失败: ' : '');
      return;
    }
    showResult('已退出登录', true);
    showMember(false);
  }
  async function memberCheckin() {
    const btn = $('member-checkin-btn');
    if (btn.disabled) return;
    btn.disabled = true;
    btn.textContent = '打卡中...';
    let a;
    try {
      a = (await api('/api/member/checkin', { method: 'POST', body: {} })) || {};
    } catch (e) {
      showError(e, e.status === undefined ? '打卡失败: ' : '');
      setCheckinDone(false);
      return;
    }
    showResult('打卡成功！获得 ' + thousands(a.quota != null ? a.quota : 100000) + ' Token', true);
    setCheckinDone(true);
    loadQuota();
  }

  pages.profile = { init: bindProfile, mount: loadProfile };

  // ---------------------------------------------------------------- channels page

  const REDACTED = '***REDACTED***';
  const channels = { list: [], editing: null };
  async function loadChannels() {
    setHTML('channels-list', html`<div class="empty">Loading channels...</div>`);
    try {
      const a = (await api('/api/gateways')) || {};
      channels.list = Array.isArray(a.gateways) ? a.gateways : [];
    } catch (e) {
      setHTML('channels-list', html`<div class="error-text">Error: ${errText(e)}</div>`);
      return;
    }
    if (!channels.list.length) {
      setHTML('channels-list', html`<div class="empty">No channels found.</div>`);
      return;
    }
    setHTML('channels-list', html`<div class="card-grid">${channels.list.map((g) => {
      const healthy = g.health === 'ok';
      const dot = g.active ? (healthy ? 'on' : 'bad') : g.configured ? 'warn' : '';
      const state = g.active ? (healthy ? 'Running' : 'Error') : g.configured ? 'Configured (restart to activate)' : 'Not configured';
      return html`<div class="card channel-card" data-channel-id="${g.id}"><div class="task-head"><span class="dot ${dot}"></span><span>${g.icon}</span>
        <b class="grow">${g.name}</b></div><div class="text-dim channel-state">${state}</div><div class="task-desc">${g.description}</div>
        <div class="task-foot"><button type="button" class="btn-sm" data-act="channel-edit" data-id="${g.id}">${t('channels.edit')}</button>
        <button type="button" class="btn-sm" data-act="channel-test" data-id="${g.id}">${t('channels.test')}</button></div></div>`;
    })}</div>`);
  }
  actions['channel-edit'] = (el) => {
    const g = channels.list.find((x) => String(x.id) === el.dataset.id);
    if (!g) return;
    channels.editing = g.id;
    const fields = Array.isArray(g.fields) ? g.fields : [];
    const back = openModal(html`<div class="modal-head"><b>${g.icon} ${g.name}</b><button type="button" class="modal-close" data-close>✕</button></div>
      <div class="modal-body form">${fields.map((f) => html`<label>${f.label}${f.required ? html`<span class="error-text"> *</span>` : ''}${
        f.type === 'bool' ? html`<input type="checkbox" data-field="${f.key}" data-type="bool">`
          : html`<input type="${f.type === 'number' ? 'number' : f.type === 'secret' ? 'password' : 'text'}" data-field="${f.key}" data-type="${f.type}"
            placeholder="${'Enter ' + f.label}" autocomplete="off">`}</label>`)}</div>
      <div class="modal-foot"><button type="button" class="btn-sm" data-close>${t('channels.cancel')}</button>
        <button type="button" class="btn" id="channel-save">${t('channels.save')}</button></div>`);
    // Values go into the inputs as properties, never into markup; a stored secret shows empty.
    for (const f of fields) {
      const input = back.querySelector('[data-field="' + CSS.escape(f.key) + '"]');
      if (!input) continue;
      if (f.type === 'bool') input.checked = f.value === true || f.value === 'true';
      else if (f.type === 'number') input.value = Number(f.value) ? String(f.value) : '';
      else if (f.type === 'secret') input.value = f.value && f.value !== REDACTED ? String(f.value) : '';
      else input.value = settingText(f.value);
    }
    // What each field showed: a save sends only the fields the owner changed, so a setting edited in
    // config.yaml since the page read it is never written back with the value shown here.
    const shown = new Map();
    back.querySelectorAll('[data-field]').forEach((input) => shown.set(input, JSON.stringify(channelInputValue(input))));
    back.querySelector('#channel-save').addEventListener('click', () => saveChannel(back, g.id, shown));
  };
  // A list setting arrives as its bracketed text ("[1 2]", "[]"); the editor shows the items
  // ("1 2", empty), which the server reads back as the same list.
  function settingText(v) {
    if (v == null) return '';
    if (Array.isArray(v)) return v.join(' ');
    const text = String(v);
    return /^\[[^\[\]]*\]$/.test(text) ? text.slice(1, -1).trim() : text;
  }
  // A field's value as the save sends it; an empty secret field (the stored one kept) sends none.
  function channelInputValue(input) {
    const type = input.dataset.type;
    if (type === 'bool') return input.checked;
    if (type === 'number') return parseInt(input.value, 10) || 0;
    if (type === 'secret') return input.value || undefined;
    return input.value;
  }
  async function saveChannel(back, id, shown) {
    const config = {};
    back.querySelectorAll('[data-field]').forEach((input) => {
      const value = channelInputValue(input);
      if (value !== undefined && JSON.stringify(value) !== shown.get(input)) config[input.dataset.field] = value;
    });
    const btn = back.querySelector('#channel-save');
    btn.disabled = true;
    btn.textContent = 'Saving...';
    try {
      const a = (await api('/api/gateways/save', { method: 'POST', body: { id, config } })) || {};
      if (a.status !== 'saved') throw Object.assign(new ApiError(a.message || 'Save failed'), { status: 200 });
      back.remove();
      showResult(a.message || 'Channel configuration saved!', true);
      loadChannels();
    } catch (e) {
      showError(e, e.status === undefined ? 'Save error: ' : '');
    } finally {
      btn.disabled = false;
      btn.textContent = t('channels.save');
    }
  }
  actions['channel-test'] = async (el) => {
    const label = el.textContent;
    el.disabled = true;
    el.textContent = '...';
    let cls = 'danger';
    try {
      const a = (await api('/api/gateways/test', { method: 'POST', body: { id: el.dataset.id } })) || {};
      if (a.status === 'ok') {
        el.textContent = '✓ OK';
        cls = 'ok';
      } else {
        el.textContent = a.status === 'not_running' ? '✗ Off' : '✗ Fail';
        el.title = a.message || '';
      }
    } catch (e) {
      el.textContent = e.status === undefined ? 'Error' : '✗ Fail';
      el.title = errText(e);
    }
    el.classList.add(cls);
    setTimeout(() => {
      el.textContent = label;
      el.disabled = false;
      el.classList.remove(cls);
    }, 3000);
  };
  pages.channels = { mount: loadChannels };

  // ---------------------------------------------------------------- projects page

  const RUNTIME_ICON = { python: '🐍', pip: '📦', node: '💚', npm: '📦', npx: '📦', go: '🔵', git: '🔀', gcc: '⚙️', docker: '🐳', make: '🔧' };
  const plural = (n, word) => n + ' ' + word + (n === 1 ? '' : 's');
  async function loadProjects() {
    let runtimes;
    let projects;
    try {
      [runtimes, projects] = await Promise.all([api('/api/sandbox/runtimes'), api('/api/sandbox/projects')]);
    } catch (e) {
      setHTML('projects-runtimes', html`<div class="error-text">Error: ${errText(e)}</div>`);
      return;
    }
    runtimes = Array.isArray(runtimes) ? runtimes : [];
    projects = Array.isArray(projects) ? projects : [];
    chat.projects = projects;
    setText('projects-count', plural(projects.length, 'project'));
    setHTML('projects-runtimes', runtimes.length ? html`${runtimes.map((r) => html`<div class="chip runtime">${RUNTIME_ICON[r.name] || '🔹'} ${r.name} <span class="text-dim">${r.version || 'detected'}</span></div>`)}`
      : html`<div class="empty">No runtimes detected</div>`);
    setHTML('projects-list', projects.length ? html`${projects.map((p) => {
      const link = previewLink(p.id, p.preview_key);
      const tasks = Array.isArray(p.linked_task_ids) ? p.linked_task_ids.length : 0;
      return html`<div class="card project-card"><div class="task-head"><a class="grow" href="${link}" target="_blank" rel="noopener noreferrer" title="${p.id}"><b>${p.name || p.id}</b></a>
        <span class="tag">${String(p.type || 'generic').replace('-', ' ')}</span><span class="tag ok">${p.status || 'active'}</span><span class="text-dim">${plural(tasks, 'task')}</span></div>
        ${p.description ? html`<div class="task-desc">${p.description}</div>` : ''}
        <div class="task-meta"><span>ID: ${p.id}</span><span>${p.file_count || 0} files</span><span>${(Number(p.size_mb) || 0).toFixed(1)} MB</span>
          <span>Created: ${p.created_at ? new Date(p.created_at).toLocaleDateString() : '-'}</span></div>
        <div class="task-foot"><a class="btn-sm" href="${link}" target="_blank" rel="noopener noreferrer">🌐 ${t('projects.open_ui')}</a>
          <button type="button" class="btn-sm" data-act="open-folder" data-project-id="${p.id}">📁 ${t('projects.open_folder')}</button>
          <button type="button" class="btn-sm" data-act="project-ai" data-id="${p.id}">🤖 ${t('projects.ai_modify')}</button>
          <button type="button" class="btn-sm danger" data-act="project-delete" data-id="${p.id}" data-name="${p.name || p.id}">🗑 ${t('projects.delete_btn')}</button></div></div>`;
    })}` : html`<div class="empty">No projects yet. Ask Zuvo to create a project!</div>`);
  }
  actions['project-delete'] = async (el) => {
    if (!window.confirm('确定删除项目 "' + el.dataset.name + '" 吗？项目文件将被永久删除。')) return;
    if (await act('/api/sandbox/delete', { method: 'POST', body: { project_id: el.dataset.id } })) loadProjects();
  };
  // Going to a contact: the chat page, the contact 150 ms later, the composer 150 ms after that.
  function goToContact(contact) {
    goToPage('chat');
    setTimeout(() => {
      if (findContact(contact.id)) switchContact(contact.id);
      else setActiveContact({ type: 'contact', id: contact.id, name: contact.name, avatar: contact.avatar });
      setTimeout(() => { const input = $('chat-input'); if (input) input.focus(); }, 150);
    }, 150);
  }
  actions['project-ai'] = async (el) => {
    const p = chat.projects.find((x) => String(x.id) === el.dataset.id);
    if (!p) return showResult(t('projects.not_found'), false);
    const name = '项目-' + p.name;
    try {
      await loadContacts();
      let contact = book.contacts.find((c) => c.name === name);
      if (!contact) {
        const prompt = ['你是项目开发助手。你正在帮助用户修改以下项目：', '', '项目名称: ' + p.name, '项目ID: ' + p.id, '项目类型: ' + p.type,
          '项目路径: ' + p.path, '', '重要指令：', '1. 使用 project_sandbox 工具的 "info" action (project_id: "' + p.id + '") 查看项目文件列表',
          '2. 使用 project_sandbox 工具的 "run" action (project_id: "' + p.id + '") 执行项目命令',
          '3. 使用 write_file 工具修改项目文件（文件路径基于: ' + p.path + '）', '4. 使用 project_sandbox 工具的 "serve" action 启动预览', '',
          '请先了解项目结构，再根据用户需求进行修改。'].join('\n');
        contact = (await api('/api/contacts', { method: 'POST', body: { name, avatar: '🔧', description: p.type + ' | ' + p.id,
          system_prompt: prompt } })) || {};
        await loadContacts();
      }
      goToContact(contact);
    } catch (e) {
      showResult(t('projects.create_failed') + ': ' + errText(e), false);
    }
  };
  pages.projects = { mount: loadProjects };

  // ---------------------------------------------------------------- memory page

  async function loadMemoryPage() {
    const card = (label, value) => html`<div class="card stat-card"><div class="stat-label">${label}</div><div class="stat-value">${value}</div></div>`;
    api('/api/memory').then((m) => {
      m = m || {};
      setHTML('memory-cards', html`${card('Messages', fmt.rowCount(m.MessageCount))}${card('Episodes', fmt.rowCount(m.EpisodeCount))}${
        card('DB Size', fmt.bytes(m.DBSizeBytes || 0))}${card('Working Memory', String(m.WorkingLen || 0))}`);
    }).catch((e) => setHTML('memory-cards', html`<div class="card error-text">Error: ${errText(e)}</div>`));
    loadEpisodes();
    loadMemoryFiles();
  }
  async function loadEpisodes() {
    try {
      const a = (await api('/api/memory/episodes')) || {};
      const list = Array.isArray(a.episodes) ? a.episodes : [];
      setHTML('memory-episodes', list.length ? html`${list.map((ep) => html`<div class="row-item"><span class="grow">${ep.summary || 'Untitled'}</span>${
        ep.topics ? html`<span class="tag">${[].concat(ep.topics).join(', ')}</span>` : ''}<span class="text-dim">${
        ep.created_at ? new Date(ep.created_at).toLocaleDateString() : ''}</span></div>`)}`
        : html`<div class="empty">No episodes recorded yet.</div>`);
    } catch (e) {
      setHTML('memory-episodes', html`<div class="error-text">${errText(e)}</div>`);
    }
  }
  async function loadMemoryFiles() {
    try {
      const a = (await api('/api/memory/files')) || {};
      const list = Array.isArray(a.files) ? a.files : [];
      setHTML('memory-files', list.length ? html`${list.map((f) => html`<div class="row-item"><span>${/\.md$/i.test(f.name) ? '📄' : '📋'}</span>
        <span class="grow">${f.name}</span><span class="text-dim">${fmt.bytes(f.size || 0)}</span></div>`)}`
        : html`<div class="empty">No knowledge files yet. Export growth records to create MD files.</div>`);
    } catch (e) {
      setHTML('memory-files', html`<div class="error-text">${errText(e)}</div>`);
    }
  }
  pages.memory = { mount: loadMemoryPage };

  // ---------------------------------------------------------------- growth page

  // Labels are taken once, in the language the page started with.
  const GROWTH_DIMS = ['knowledge', 'reasoning', 'coding', 'tool', 'creativity', 'memory'];
  const growthLabels = {};
  function makeGrowthLabels() {
    for (const d of GROWTH_DIMS) growthLabels['dim.' + d] = t('growth.dim.' + d);
    for (const k of ['self_learning', 'skill_learned', 'task_completed']) growthLabels['type.' + k] = t('growth.type.' + k);
    for (const k of ['improving', 'declining', 'stable', 'insufficient_data']) growthLabels['trend.' + k] = t('growth.trend.' + k);
  }
  async function loadGrowth() {
    let records;
    let stats;
    try {
      [records, stats] = await Promise.all([api('/api/growth'), api('/api/growth/stats')]);
    } catch (e) {
      console.warn('growth records unavailable:', errText(e));
      setHTML('growth-records', html`<div class="error-text">Error: ${errText(e)}</div>`);
      return;
    }
    const list = Array.isArray(records) ? records : (records && Array.isArray(records.records) ? records.records : []);
    stats = stats || {};
    setText('growth-count', list.length + ' records');
    const fig = (label, value) => html`<div class="card stat-card"><div class="stat-label">${label}</div><div class="stat-value">${value}</div></div>`;
    const trend = stats.recent_trend ? growthLabels['trend.' + stats.recent_trend] || stats.recent_trend : '-';
    setHTML('growth-figures', html`${fig(t('growth.records'), String(stats.total_records || 0))}${fig(t('growth.skills'), String(stats.total_skills || 0))}${
      fig(t('growth.streak'), String(stats.learning_streak || 0))}${fig(t('growth.trend'), trend)}`);
    const avg = stats.dimension_avg || {};
    setHTML('growth-dims', html`<h4>${t('growth.dimensions')}</h4>${GROWTH_DIMS.map((d) => {
      const v = Number(avg[d]) || 0;
      return html`<div class="dim-row"><span class="dim-label">${growthLabels['dim.' + d]}</span><div class="progress dim-${d}"><div style="width:${Math.min(100, Math.round(v * 10))}%"></div></div>
        <span>${v.toFixed(1)}</span></div>`;
    })}`);
    const cats = stats.by_category && typeof stats.by_category === 'object' ? Object.entries(stats.by_category) : [];
    const types = stats.by_type && typeof stats.by_type === 'object' ? Object.entries(stats.by_type) : [];
    setHTML('growth-cats', html`<h4>${t('growth.categories')}</h4>${cats.length ? cats.map(([k, n]) => html`<div class="row-item"><span class="grow">${k}</span><b>${n}</b></div>`)
      : html`<div class="empty">${t('growth.no_cat_data')}</div>`}<h4>${t('growth.record_types')}</h4>${types.map(([k, n]) =>
      html`<div class="row-item"><span class="grow">${growthLabels['type.' + k] || k}</span><b>${n}</b></div>`)}`);
    setHTML('growth-records', list.length ? html`${list.map((r) => {
      const scores = Array.isArray(r.scores) ? r.scores : [];
      const meta = [r.model_used ? 'Model: ' + r.model_used : '', r.tokens_used ? 'Tokens: ' + fmt.count(r.tokens_used) : '',
        r.source ? 'Source: ' + r.source : ''].filter(Boolean).join(' · ');
      return html`<div class="card growth-record"><div class="task-head"><span class="tag">${growthLabels['type.' + (r.type || 'self_learning')] || r.type}</span>
        <b class="grow">${r.title || 'Untitled'}</b><span>${r.overall_score != null ? Number(r.overall_score).toFixed(1) : '-'}</span>
        <span class="text-dim">${fmt.dateTime(r.timestamp)}</span></div>${r.summary ? html`<div class="task-desc">${r.summary}</div>` : ''}
        ${r.skill_name ? html`<div>🎯 ${r.skill_name}</div>` : ''}
        <div class="chips">${scores.map((s) => html`<span class="chip">${growthLabels['dim.' + s.dimension] || s.dimension} ${s.score}${
          s.note ? ' · ' + s.note : ''}</span>`)}</div>
        ${meta ? html`<div class="text-dim">${meta}</div>` : ''}</div>`;
    })}` : html`<div class="empty">No growth records yet. ${agentName()} will create records during autonomous learning.</div>`);
  }
  async function exportGrowth(ev) {
    const btn = ev.currentTarget;
    btn.disabled = true;
    btn.textContent = 'Exporting...';
    try {
      const a = (await api('/api/growth/export', { method: 'POST', body: {} })) || {};
      setHTML('growth-export-msg', html`✅ ${a.message || 'Exported successfully'}<br>Output: ${a.output_dir || ''}`);
      loadEpisodes();
      loadMemoryFiles();
    } catch (e) {
      setText('growth-export-msg', 'Error: ' + errText(e));
    } finally {
      btn.disabled = false;
      btn.textContent = 'Export MD';
    }
  }
  pages.growth = { mount: loadGrowth };

  // ---------------------------------------------------------------- skills page and skill hub

  const CAT_EMOJI = { tool: '🔧', workflow: '⚙️', knowledge: '📚', project: '🏗️', development: '💻', research: '🔍', productivity: '📋',
    'meta-learning': '🧠' };
  const catEmoji = (c) => CAT_EMOJI[c] || '📦';
  // Repositories offered in the import dialog.
  const SUGGESTED_REPOS = ['anthropics/skills'];
  const skills = { tab: 'my', list: [], sort: 'created_at', asc: false, installed: new Set(), discovered: [], discoverRepo: '',
    hubs: [], hubId: null, hubCache: new Map(), translations: new Map(), autoTranslate: true, shown: [], searchTimer: null, hubTimer: null };
  const cut80 = (s, n) => { s = String(s || ''); return s.length > n ? s.slice(0, n) + '...' : s; };
  function sourceLabel(src) {
    const s = String(src || '');
    if (!s) return '-';
    if (s.startsWith('github:')) return '🔗 GitHub';
    if (s.startsWith('tovalux:')) return '🐾 Tovalux';
    if (s === 'generated:llm') return '✨ AI';
    if (s === 'manual') return '✏️ Manual';
    return s;
  }
  // A skill request: success is `status` "ok"; anything else throws with its error.
  async function skillCall(path, body, fallback) {
    const a = (await api(path, { method: 'POST', body })) || {};
    if (a.status !== 'ok') throw Object.assign(new ApiError(a.error || fallback || 'unknown'), { status: 200, data: a });
    return a;
  }

  function bindSkills() {
    document.querySelectorAll('[data-skill-tab]').forEach((tab) => tab.addEventListener('click', () => skillTab(tab.dataset.skillTab)));
    $('skills-search').addEventListener('input', () => {
      clearTimeout(skills.searchTimer);
      skills.searchTimer = setTimeout(loadSkills, 300);
    });
    $('skills-category').addEventListener('change', loadSkills);
    $('skills-enabled-only').addEventListener('change', drawSkills);
    $('skills-import-btn').addEventListener('click', openImportDialog);
    $('skills-generate-btn').addEventListener('click', openGenerateDialog);
    $('skills-create-btn').addEventListener('click', openCreateDialog);
    $('hub-add-toggle').addEventListener('click', () => $('hub-add-form').classList.toggle('hidden'));
    $('hub-add-close').addEventListener('click', () => $('hub-add-form').classList.add('hidden'));
    $('hub-add-btn').addEventListener('click', addHub);
    $('hub-search').addEventListener('input', () => {
      clearTimeout(skills.hubTimer);
      // Only a loaded hub redraws: a hub that failed keeps its error on screen.
      skills.hubTimer = setTimeout(() => { if (skills.hubCache.has(skills.hubId)) drawHub(); }, 300);
    });
    $('hub-auto-translate').addEventListener('change', (ev) => {
      skills.autoTranslate = ev.target.checked;
      drawHub();
      if (skills.autoTranslate) translateHub();
    });
  }
  function skillTab(which) {
    skills.tab = which;
    document.querySelectorAll('[data-skill-tab]').forEach((x) => x.classList.toggle('active', x.dataset.skillTab === which));
    $('skills-my').classList.toggle('hidden', which !== 'my');
    $('skills-hub').classList.toggle('hidden', which !== 'hub');
    if (which === 'hub') loadHubs();
    else loadSkills();
  }

  async function fetchSkills(query) {
    const a = (await api('/api/skills', { query })) || {};
    const list = Array.isArray(a.skills) ? a.skills : [];
    return { list, categories: Array.isArray(a.categories) ? a.categories : null };
  }
  function rememberInstalled(list) {
    skills.installed = new Set(list.map((s) => String(s.id)));
    setText('skills-count-my', list.length ? String(list.length) : '');
  }
  async function loadSkills() {
    let r;
    try {
      r = await fetchSkills({ q: $('skills-search').value.trim(), category: $('skills-category').value });
    } catch (e) {
      setHTML('skills-table', html`<div class="error-text">Error: ${errText(e)}</div>`);
      return;
    }
    skills.list = r.list;
    rememberInstalled(r.list);
    if (r.categories) {
      const sel = $('skills-category');
      const keep = sel.value;
      setHTML(sel, html`<option value="">All Categories</option>${r.categories.map((c) => html`<option value="${c}">${catEmoji(c)} ${c}</option>`)}`);
      sel.value = keep;
    }
    drawSkills();
  }
  const SKILL_SORT = {
    name: (s) => String(s.name || s.id || '').toLowerCase(),
    category: (s) => String(s.category || ''),
    source: (s) => String(s.source || '').toLowerCase(),
    enabled: (s) => (s.enabled ? 1 : 0),
    created_at: (s) => new Date(s.created_at || 0).getTime() || 0,
  };
  function drawSkills() {
    let list = skills.list.slice();
    if ($('skills-enabled-only').checked) list = list.filter((s) => s.enabled);
    const key = SKILL_SORT[skills.sort] || SKILL_SORT.created_at;
    list.sort((a, b) => {
      const x = key(a);
      const y = key(b);
      const c = x < y ? -1 : x > y ? 1 : 0;
      return skills.asc ? c : -c;
    });
    setText('skills-shown', list.length + ' skills');
    if (!list.length) {
      setHTML('skills-table', html`<div class="empty">No skills found. Use "GitHub Import" or "Generate" to add skills.</div>`);
      return;
    }
    const head = (field, label) => html`<th class="sortable" data-act="skill-sort" data-field="${field}">${label}${
      skills.sort === field ? (skills.asc ? ' ▲' : ' ▼') : ''}</th>`;
    setHTML('skills-table', html`<table class="table skills-table"><tr>${head('enabled', 'Status')}${head('name', 'Name')}${head('category', 'Category')}${
      head('source', 'Source')}${head('created_at', 'Installed')}<th>Actions</th></tr>${list.map((s) => html`<tr class="${s.enabled ? '' : 'dim'}" data-act="skill-detail" data-id="${s.id}">
      <td><label class="switch" title="${s.enabled ? 'Click to pause' : 'Click to enable'}"><input type="checkbox" data-act="skill-toggle" data-id="${s.id}" ${s.enabled ? 'checked' : ''}></label></td>
      <td class="wrap">${catEmoji(s.category)} <b>${s.name || s.id}</b>${s.builtin ? html` <span class="tag">builtin</span>` : ''}<div class="text-dim">${cut80(s.description, 80)}</div></td>
      <td><span class="tag">${s.category}</span></td><td>${sourceLabel(s.source)}</td><td>${fmt.dateTime(s.created_at)}</td>
      <td>${String(s.source || '').startsWith('github:') ? html`<button type="button" class="btn-sm" data-act="skill-upgrade" data-id="${s.id}" title="Upgrade">🔄</button>` : ''}
        <button type="button" class="btn-sm" data-act="skill-detail" data-id="${s.id}" title="Details">📄</button>
        ${s.builtin ? '' : html`<button type="button" class="btn-sm danger" data-act="skill-delete" data-id="${s.id}" title="Uninstall">🗑️</button>`}</td></tr>`)}</table>`);
  }
  actions['skill-sort'] = (el) => {
    const f = el.dataset.field;
    if (skills.sort === f) skills.asc = !skills.asc;
    else {
      skills.sort = f;
      skills.asc = f === 'name' || f === 'category';
    }
    drawSkills();
  };
  async function toggleSkill(id, enabled) {
    try {
      await skillCall('/api/skills/toggle', { id, enabled });
    } catch (e) {
      showError(e);
    }
    loadSkills();
  }
  actions['skill-toggle'] = (el, ev) => {
    ev.stopPropagation();
    toggleSkill(el.dataset.id, el.checked);
  };
  async function deleteSkill(id) {
    if (!window.confirm('Delete skill "' + id + '"? This cannot be undone.')) return false;
    try {
      await skillCall('/api/skills/delete', { id });
    } catch (e) {
      showError(e);
      return false;
    }
    loadSkills();
    return true;
  }
  actions['skill-delete'] = (el) => deleteSkill(el.dataset.id);
  actions['skill-upgrade'] = async (el) => {
    const id = el.dataset.id;
    if (!window.confirm('Upgrade skill "' + id + '" from source?')) return;
    try {
      await skillCall('/api/skills/upgrade', { id }, 'Upgrade failed');
    } catch (e) {
      showError(e);
      return;
    }
    showResult('Skill upgraded!', true);
    loadSkills();
  };
  actions['skill-detail'] = async (el, ev) => {
    if (ev.target.closest('label.switch')) return;
    let s;
    try { s = (await api('/api/skills/detail', { query: { id: el.dataset.id } })) || {}; } catch (e) {
      showError(e);
      return;
    }
    const back = openModal(html`<div class="modal-head"><b>${s.name || s.id}</b><button type="button" class="modal-close" data-close>✕</button></div>
      <div class="modal-body"><div class="chips"><span class="tag">${catEmoji(s.category)} ${s.category}</span>${s.builtin ? html`<span class="tag">builtin</span>` : ''}
        <span class="tag ${s.enabled ? 'ok' : ''}">${s.enabled ? 'enabled' : 'disabled'}</span><span class="tag">${sourceLabel(s.source)}</span></div>
        <p>${s.description}</p>${s.trigger ? html`<h4>⚡ Trigger</h4><p class="pre-wrap">${s.trigger}</p>` : ''}${s.usage ? html`<h4>📖 How to Use</h4><p class="pre-wrap">${s.usage}</p>` : ''}
        ${Array.isArray(s.tags) && s.tags.length ? html`<h4>🏷️ Tags</h4><div class="chips">${s.tags.map((x) => html`<span class="chip">${x}</span>`)}</div>` : ''}
        <h4>📄 Content</h4><pre class="pre-wrap">${s.content || 'No content'}</pre></div>
      <div class="modal-foot"><button type="button" class="btn-sm" id="skill-detail-toggle">${s.enabled ? '🔕 Disable' : '🔔 Enable'}</button>
        ${s.builtin ? '' : html`<button type="button" class="btn-sm danger" id="skill-detail-delete">🗑️ Delete</button>`}</div>`, 'wide');
    back.querySelector('#skill-detail-toggle').addEventListener('click', () => { back.remove(); toggleSkill(s.id, !s.enabled); });
    const del = back.querySelector('#skill-detail-delete');
    if (del) del.addEventListener('click', async () => { if (await deleteSkill(s.id)) back.remove(); });
  };

  // GitHub import, generate and create dialogs.
  function openImportDialog() {
    const back = openModal(html`<div class="modal-head"><b>🔍 Import Skills from GitHub</b><button type="button" class="modal-close" data-close>✕</button></div>
      <div class="modal-body"><div class="row-inline"><input type="text" id="gh-repo" placeholder="https://github.com/owner/repo or owner/repo">
        <button type="button" class="btn" id="gh-discover">Discover Skills</button></div>
        <div class="chips">${SUGGESTED_REPOS.map((r) => html`<button type="button" class="chip" data-act="gh-suggest" data-repo="${r}">${r}</button>`)}</div>
        <div id="gh-results"></div></div>`, 'wide');
    back.querySelector('#gh-discover').addEventListener('click', discoverSkills);
  }
  actions['gh-suggest'] = (el) => {
    $('gh-repo').value = el.dataset.repo;
    discoverSkills();
  };
  async function discoverSkills() {
    const repo = $('gh-repo').value.trim();
    if (!repo) return showResult('Please enter a GitHub repository URL', false);
    skills.discoverRepo = repo;
    setText('gh-results', '🔍 Discovering skills from ' + repo + '...');
    let a;
    try { a = (await api('/api/skills/github/discover', { query: { repo } })) || {}; } catch (e) {
      setText('gh-results', 'Error: ' + errText(e));
      return;
    }
    skills.discovered = Array.isArray(a.skills) ? a.skills : [];
    if (!skills.discovered.length) {
      setText('gh-results', 'No SKILL.md files found in this repository.');
      return;
    }
    setHTML('gh-results', html`<button type="button" class="btn" data-act="gh-import-all">Import All</button>${skills.discovered.map((s, i) => {
      const have = skills.installed.has(String(s.id));
      return html`<div class="card gh-card"><div class="task-head">📥 <b class="grow">${s.name}</b>${have ? html`<span class="tag ok">installed</span>` : ''}</div>
        <div class="task-desc">${s.description || s.path}</div><div class="text-dim mono">${s.path}</div>
        ${have ? '' : html`<button type="button" class="btn-sm" data-act="gh-import" data-index="${i}">Import</button>`}</div>`;
    })}`);
  }
  actions['gh-import'] = async (el) => {
    const s = skills.discovered[Number(el.dataset.index)];
    if (!s) return;
    try {
      await skillCall('/api/skills/github/import', s);
    } catch (e) {
      showError(e);
      return;
    }
    showResult('Imported: ' + s.name, true);
    await loadSkills();
    discoverSkills();
  };
  actions['gh-import-all'] = async () => {
    const repo = skills.discoverRepo;
    if (!window.confirm('Import ALL skills from ' + repo + '?')) return;
    setText('gh-results', '📥 Importing all skills...');
    try {
      const a = await skillCall('/api/skills/github/import-repo', { repo_url: repo });
      showResult('Imported ' + (a.imported || 0) + ' skills!', true);
      document.querySelectorAll('.modal-backdrop').forEach((b) => b.remove());
      loadSkills();
    } catch (e) {
      setText('gh-results', 'Error: ' + errText(e));
    }
  };
  function openGenerateDialog() {
    const back = openModal(html`<div class="modal-head"><b>✨ Generate</b><button type="button" class="modal-close" data-close>✕</button></div>
      <div class="modal-body form"><label>Topic *<input type="text" id="gen-topic"></label><label>Description (optional)<textarea id="gen-desc" rows="3"></textarea></label>
        <label>Category<select id="gen-category">${['workflow', 'development', 'tool', 'research', 'knowledge', 'productivity'].map((c) => html`<option value="${c}">${c}</option>`)}</select></label>
        <label>Style<select id="gen-style"><option value="superpowers">superpowers</option><option value="simple">simple (trigger, process, output)</option></select></label>
        <div id="gen-result"></div></div>
      <div class="modal-foot"><button type="button" class="btn" id="gen-go">🚀 Generate Skill</button></div>`);
    back.querySelector('#gen-go').addEventListener('click', async (ev) => {
      const btn = ev.currentTarget;
      const topic = $('gen-topic').value.trim();
      if (!topic) return showResult('Please enter a topic', false);
      btn.disabled = true;
      setText('gen-result', '✨ Generating skill with AI... This may take a moment.');
      try {
        const a = await skillCall('/api/skills/generate', { topic, description: $('gen-desc').value.trim(), category: $('gen-category').value,
          style: $('gen-style').value }, 'Generation failed');
        setText('gen-result', '✅ Skill "' + ((a.skill && a.skill.name) || topic) + '" generated and installed!');
        setTimeout(() => { back.remove(); loadSkills(); }, 1500);
      } catch (e) {
        const raw = e.data && e.data.raw_content;
        setHTML('gen-result', html`<div class="error-text">${e.status === undefined ? '❌ Error: ' : '❌ '}${errText(e)}</div>${
          raw ? html`<details><summary>Raw LLM output</summary><pre class="pre-wrap">${raw}</pre></details>` : ''}`);
      } finally {
        btn.disabled = false;
      }
    });
  }
  function openCreateDialog() {
    const back = openModal(html`<div class="modal-head"><b>+ Create</b><button type="button" class="modal-close" data-close>✕</button></div>
      <div class="modal-body form"><label>ID *<input type="text" id="cs-id"></label><label>Name *<input type="text" id="cs-name"></label>
        <label>Description *<input type="text" id="cs-desc"></label><label>Category<input type="text" id="cs-category" value="workflow"></label>
        <label>Tags (comma-separated)<input type="text" id="cs-tags"></label><label>Trigger (when to invoke)<input type="text" id="cs-trigger"></label>
        <label>Usage (how to use)<input type="text" id="cs-usage"></label><label>Content (Markdown) *<textarea id="cs-content" rows="8"></textarea></label></div>
      <div class="modal-foot"><button type="button" class="btn-sm" data-close>Cancel</button><button type="button" class="btn" id="cs-save">Create</button></div>`, 'wide');
    back.querySelector('#cs-save').addEventListener('click', async () => {
      const v = (id) => $(id).value.trim();
      const skill = { id: v('cs-id'), name: v('cs-name'), description: v('cs-desc'), category: v('cs-category'),
        tags: v('cs-tags').split(',').map((x) => x.trim()).filter(Boolean), trigger: v('cs-trigger'), usage: v('cs-usage'),
        content: $('cs-content').value, enabled: true };
      if (!skill.id || !skill.name || !skill.content.trim()) return showResult('ID, Name, and Content are required', false);
      try {
        await skillCall('/api/skills/create', skill);
      } catch (e) {
        showError(e);
        return;
      }
      showResult('Skill created!', true);
      back.remove();
      loadSkills();
    });
  }

  // Skill hubs.
  async function loadHubs() {
    let a;
    try { a = (await api('/api/skills/hubs')) || {}; } catch (e) {
      setHTML('hub-bar', html`<div class="error-text">Error loading hubs: ${errText(e)}</div>`);
      return;
    }
    skills.hubs = Array.isArray(a.hubs) ? a.hubs : [];
    setText('skills-count-hub', skills.hubs.length ? String(skills.hubs.length) : '');
    if (!skills.hubId && skills.hubs.length) skills.hubId = skills.hubs[0].id;
    setHTML('hub-bar', html`${skills.hubs.map((h) => html`<span class="chip hub ${h.id === skills.hubId ? 'active' : ''}" data-act="hub-select" data-id="${h.id}">${h.icon || '📦'} ${h.name || h.url}${
      h.source !== 'seed' ? html` <span class="hub-remove" data-act="hub-remove" data-id="${h.id}" title="Remove">✕</span>` : ''}</span>`)}`);
    if (skills.hubId) browseHub(skills.hubId);
  }
  async function addHub() {
    const url = $('hub-add-url').value.trim();
    if (!url) return showResult('Please enter a GitHub repo URL', false);
    if (!(await act('/api/skills/hubs', { method: 'POST', body: { url, name: $('hub-add-name').value.trim(), icon: $('hub-add-icon').value.trim() } }))) return;
    ['hub-add-url', 'hub-add-name', 'hub-add-icon'].forEach((id) => { $(id).value = ''; });
    $('hub-add-form').classList.add('hidden');
    loadHubs();
  }
  actions['hub-select'] = (el) => {
    skills.hubId = el.dataset.id;
    document.querySelectorAll('#hub-bar .hub').forEach((x) => x.classList.toggle('active', x === el));
    browseHub(skills.hubId);
  };
  actions['hub-remove'] = async (el, ev) => {
    ev.stopPropagation();
    const id = el.dataset.id;
    if (!window.confirm(t('skills.hub_confirm_remove'))) return;
    if (!(await act('/api/skills/hubs', { method: 'DELETE', query: { id } }))) return;
    skills.hubCache.delete(id);
    if (skills.hubId === id) skills.hubId = null;
    loadHubs();
  };
  async function browseHub(id) {
    if (skills.hubCache.has(id)) {
      drawHub();
      if (skills.autoTranslate) translateHub();
      return;
    }
    setHTML('hub-list', html`<div class="empty"><span class="spinner dark"></span> ${t('skills.hub_loading')}</div>`);
    let a;
    try {
      a = await api('/api/skills/hubs/browse', { query: { id } });
    } catch (e) {
      if (skills.hubId !== id) return;
      const raw = errText(e);
      const text = raw.includes('404') ? '⚠️ ' + t('skills.hub_no_access') : raw.includes('403') ? '⚠️ ' + t('skills.hub_rate_limit') : raw;
      // The server's own words below a friendlier line, never the same text twice.
      setHTML('hub-list', html`<div class="error-text">${text}</div>${text !== raw ? html`<div class="text-dim mono">${raw}</div>` : ''}`);
      return;
    }
    const list = Array.isArray(a) ? a : (a && Array.isArray(a.skills) ? a.skills : []);
    if (a && a.hub_type) list.forEach((e) => { if (e && typeof e === 'object' && !e.hub_type) e.hub_type = a.hub_type; });
    if (skills.hubId !== id) return;
    if (!list.length) {
      setHTML('hub-list', html`<div class="empty">📭 ${t('skills.hub_no_skills')}<br>此仓库中未找到 SKILL.md 文件。仅支持包含 SKILL.md 格式技能定义的 GitHub 仓库。</div>`);
      return;
    }
    skills.hubCache.set(id, list);
    drawHub();
    if (skills.autoTranslate) translateHub();
  }
  // English: more than 80 % of the first 100 characters are ASCII.
  function isEnglish(text) {
    const s = Array.from(String(text || '')).slice(0, 100);
    if (!s.length) return false;
    return s.filter((c) => c.codePointAt(0) < 128).length / s.length > 0.8;
  }
  const hubInstalled = (e, tovalux) => (tovalux ? !!e.installed : false) || skills.installed.has(String(e.id || e.name));
  function drawHub() {
    const list = skills.hubCache.get(skills.hubId) || [];
    const tovalux = list.length > 0 && list[0].hub_type === 'tovalux';
    const q = $('hub-search').value.trim().toLowerCase();
    let shown = list.filter((e) => !q || [e.name, e.description, e.slug || e.path].some((x) => String(x || '').toLowerCase().includes(q)));
    shown = shown.map((e, i) => ({ e, i })).sort((a, b) => {
      const ia = (tovalux ? a.e.installed || hubInstalled(a.e, false) : hubInstalled(a.e, false)) ? 1 : 0;
      const ib = (tovalux ? b.e.installed || hubInstalled(b.e, false) : hubInstalled(b.e, false)) ? 1 : 0;
      if (ia !== ib) return ia - ib;
      if (tovalux) return (Number(b.e.stars) || 0) - (Number(a.e.stars) || 0);
      return String(a.e.name || '').localeCompare(String(b.e.name || ''));
    }).map((x) => x.e);
    skills.shown = shown;
    skills.shownTovalux = tovalux;
    if (!shown.length) {
      setHTML('hub-list', html`<div class="empty">${t('skills.hub_no_skills')}</div>`);
      return;
    }
    setHTML('hub-list', html`<div class="card-grid">${shown.map((e, i) => {
      const desc = e.description || e.path || '';
      const tr = skills.translations.get(desc);
      const installed = hubInstalled(e, tovalux);
      return html`<div class="card hub-card"><div class="task-head"><span>${tovalux ? '🐾' : catEmoji(e.category)}</span><b class="grow">${e.name || e.id}</b>
        ${e.version ? html`<span class="text-dim">v${e.version}</span>` : ''}${Number(e.stars) ? html`<span>⭐ ${fmt.count(e.stars)}</span>` : ''}</div>
        <div class="task-desc">${cut80(desc, 150)}</div>
        ${skills.autoTranslate ? (tr ? html`<div class="hub-tr">${tr}</div>` : isEnglish(desc) ? html`<div class="hub-tr pending"><span class="spinner dark"></span></div>` : '') : ''}
        <div class="task-meta">${tovalux ? html`<span>⬇️ ${fmt.count(e.downloads)}</span><span>📦 ${fmt.count(e.installs)}</span><span>⭐ ${fmt.count(e.stars)}</span><span>${e.slug}</span>`
          : html`<span class="tag">${e.category}</span><span class="mono">${e.path}</span>`}</div>
        <div class="task-foot">${installed ? html`<span class="tag ok">${t('skills.hub_installed')}</span>`
          : html`<button type="button" class="btn-sm" data-act="hub-install" data-index="${i}">${t('skills.hub_install')}</button>`}
          <button type="button" class="btn-sm" data-act="hub-learn" data-index="${i}">${t('skills.hub_learn')}</button></div></div>`;
    })}</div>`);
  }
  async function translateHub() {
    const list = skills.hubCache.get(skills.hubId) || [];
    const texts = [...new Set(list.map((e) => e.description || e.path || '').filter((d) => isEnglish(d) && !skills.translations.has(d)))];
    if (!texts.length) return;
    try {
      const a = (await api('/api/skills/translate', { method: 'POST', body: { texts, target: 'zh' } })) || {};
      const out = Array.isArray(a.translations) ? a.translations : Array.isArray(a.texts) ? a.texts : [];
      texts.forEach((src, i) => { if (out[i]) skills.translations.set(src, String(out[i])); });
      drawHub();
    } catch (e) {
      console.warn('translation failed:', errText(e));
      document.querySelectorAll('#hub-list .hub-tr.pending').forEach((el) => { el.textContent = 'Translation unavailable'; });
    }
  }
  async function hubInstall(entry, button) {
    const hub = skills.hubs.find((h) => h.id === skills.hubId) || {};
    if (button) {
      button.disabled = true;
      button.textContent = '...';
    }
    try {
      const a = skills.shownTovalux
        ? await skillCall('/api/skills/tovalux/install', { slug: entry.slug, name: entry.name, description: entry.description,
          version: entry.version || '', hub_url: hub.url }, 'Install failed')
        : await skillCall('/api/skills/github/import', { id: entry.id, repo_url: hub.url, name: entry.name, path: entry.path,
          raw_url: entry.raw_url || '', description: entry.description || '', category: entry.category || '' }, 'Install failed');
      skills.installed.add(String(entry.id || entry.name));
      if (a.skill && a.skill.id) skills.installed.add(String(a.skill.id));
      entry.installed = true;
      setText('skills-count-my', String(skills.installed.size));
    } catch (e) {
      showError(e);
    }
    drawHub();
  }
  actions['hub-install'] = (el) => {
    const entry = skills.shown[Number(el.dataset.index)];
    if (entry) hubInstall(entry, el);
  };
  actions['hub-learn'] = (el) => {
    const e = skills.shown[Number(el.dataset.index)];
    if (!e) return;
    const tovalux = skills.shownTovalux;
    const hub = skills.hubs.find((h) => h.id === skills.hubId) || {};
    const desc = e.description || '';
    const installed = hubInstalled(e, tovalux);
    const back = openModal(html`<div class="modal-head"><b>${e.name || e.id}</b><button type="button" class="modal-close" data-close>✕</button></div>
      <div class="modal-body"><div class="chips"><span class="tag">${tovalux ? '🐾 Tovalux' : catEmoji(e.category) + ' ' + (e.category || 'other')}</span>
        <span class="tag">${t('skills.hub_from')} ${hub.name || hub.url}</span>${e.version ? html`<span class="tag">v${e.version}</span>` : ''}${
        Number(e.stars) ? html`<span class="tag">⭐ ${e.stars}</span>` : ''}</div>
        ${tovalux ? html`<div class="task-meta"><span>⬇️ ${e.downloads || 0} downloads</span><span>📦 ${e.installs || 0} installs</span><span>⭐ ${e.stars || 0} stars</span></div>` : ''}
        <p>${desc}</p>${skills.translations.get(desc) ? html`<p class="hub-tr">${skills.translations.get(desc)}</p>` : ''}
        ${e.content ? html`<h4>📄 Content</h4><pre class="pre-wrap">${e.content}</pre>` : ''}
        <div class="text-dim">📁 ${tovalux ? 'Slug' : 'Path'}: ${tovalux ? e.slug : e.path}</div></div>
      <div class="modal-foot">${installed ? html`<span class="tag ok">${t('skills.hub_installed')}</span>`
        : html`<button type="button" class="btn" id="hub-learn-install">${t('skills.hub_install')}</button>`}</div>`, 'wide');
    const btn = back.querySelector('#hub-learn-install');
    if (btn) btn.addEventListener('click', () => { back.remove(); hubInstall(e, null); });
  };

  pages.skills = {
    init: bindSkills,
    mount() {
      if (skills.tab === 'hub') loadHubs();
      else loadSkills();
      if (skills.tab === 'hub') fetchSkills({}).then((r) => rememberInstalled(r.list)).catch(() => {});
    },
  };

  // ---------------------------------------------------------------- capabilities section (no
  // navigation entry; refreshed on every status record)

  const capInstalling = new Set();
  function capRecipe(sw, key) {
    const recipes = sw.install_recipes || {};
    const r = recipes[key];
    if (!r) return '';
    const pm = (sw.platform || {}).pkg_manager;
    return (pm && r[pm]) || r.generic || '';
  }
  function drawCapabilities(d) {
    const hw = d.HWProfile;
    if (!hw || typeof hw !== 'object') return;
    const cpu = hw.CPU || {};
    const ram = hw.RAM || {};
    const gpu = hw.GPU || {};
    const disk = hw.Storage || {};
    const sw = hw.software && typeof hw.software === 'object' ? hw.software : {};
    const pf = sw.platform || {};
    const row = (label, value) => html`<div class="info-row"><span class="info-label">${label}</span><span>${value}</span></div>`;
    setHTML('cap-hardware', html`<div class="card section-card"><h4>${t('cap.hardware')}</h4>
      ${row('CPU', (cpu.ModelName || '-') + ' (' + (cpu.Cores || 0) + 'c/' + (cpu.Threads || 0) + 't)')}
      ${row('RAM', ((ram.TotalMB || 0) / 1024).toFixed(1) + ' GB')}
      ${row('GPU', gpu.Available ? (gpu.Name || gpu.Vendor || 'GPU') + (gpu.CUDASupport ? ' CUDA ✓' : '') : t('cap.no_gpu'))}
      ${row(t('cap.disk'), (Number(disk.FreeGB) || 0).toFixed(1) + ' / ' + (Number(disk.TotalGB) || 0).toFixed(1) + ' GB')}
      ${row(t('cap.platform_label'), (pf.os || '-') + '/' + (pf.arch || '-') + (pf.is_arm ? ' (ARM)' : '') + (pf.pkg_manager ? ' · ' + pf.pkg_manager : ''))}
      ${row('Tier', (d.TierEmoji || '') + ' ' + (d.TierName || '') + ' · ' + Math.round(Number(hw.Score) || 0) + '/100')}</div>`);
    const models = Array.isArray(sw.ollama_models) ? sw.ollama_models : [];
    const feats = [
      { key: 'ollama', name: 'cap.feat_ollama', desc: 'cap.feat_ollama_desc', ready: !!sw.ollama_available,
        detail: models.length + t('cap.models_suffix') },
      { key: 'vision', name: 'cap.feat_vision', desc: 'cap.feat_vision_desc', ready: !!sw.vision_model, detail: sw.vision_model,
        needs: !sw.ollama_available && 'cap.requires_ollama', size: '828 MB' },
      { key: 'ocr', name: 'cap.feat_ocr', desc: pf.os === 'windows' ? 'cap.feat_ocr_desc_win' : pf.os === 'darwin' ? 'cap.feat_ocr_desc_mac'
        : 'cap.feat_ocr_desc_default', ready: !!sw.ocr_available, detail: t(pf.os === 'windows' ? 'cap.ocr_engine_win'
        : pf.os === 'darwin' ? 'cap.ocr_engine_mac' : 'cap.ocr_engine_default'), noInstall: pf.os === 'windows' && 'cap.requires_win10' },
      { key: 'ffmpeg', name: 'cap.feat_ffmpeg', desc: 'cap.feat_ffmpeg_desc', ready: !!sw.ffmpeg_available, detail: sw.ffmpeg_path },
      { key: 'embedding', name: 'cap.feat_embedding', desc: 'cap.feat_embedding_desc', ready: !!sw.embedding_model, detail: sw.embedding_model,
        needs: !sw.ollama_available && 'cap.requires_ollama', size: '274 MB' },
    ];
    const allReady = feats.every((f) => f.ready);
    setHTML('cap-features', html`<div class="card section-card"><h4>${t('cap.features')}</h4>${allReady ? html`<div class="ok-text">${t('cap.all_ready')}</div>` : ''}
      ${feats.map((f) => {
        const recipe = capRecipe(sw, f.key);
        let state;
        if (f.ready) state = html`<span class="tag ok">${t('cap.ready')}</span> <span class="text-dim">${f.detail ? t('cap.installed_prefix') + f.detail : ''}</span>`;
        else if (f.noInstall) state = html`<span class="tag">${t(f.noInstall)}</span>`;
        else if (capInstalling.has(f.key)) state = html`<span class="tag warn">${t('cap.installing')}</span>`;
        else if (f.needs) state = html`<span class="tag">${t('cap.requires_prereq')}</span> <span class="text-dim">${t(f.needs)}</span>`;
        else if (recipe) state = html`<button type="button" class="btn-sm" data-act="cap-install" data-key="${f.key}" data-recipe="${recipe}">${t('cap.one_click')}${f.size ? ' (' + f.size + ')' : ''}</button>`;
        else state = html`<span class="tag">${t('cap.platform_na')}</span>`;
        return html`<div class="row-item"><div class="grow"><b>${t(f.name)}</b><div class="text-dim">${t(f.desc)}</div></div>${state}</div>`;
      })}</div>`);
  }
  actions['cap-install'] = (el) => {
    const key = el.dataset.key;
    capInstalling.add(key);
    sendFrame({ type: 'chat', text: '请帮我安装 ' + key + '，在终端运行以下命令：\n' + el.dataset.recipe + '\n完成后告诉我结果。' });
    if (lastStatus) drawCapabilities(lastStatus);
    goToPage('chat');
  };
  pages.capabilities = {
    mount() { if (lastStatus) drawCapabilities(lastStatus); },
    onFrame(msg) { if (msg.type === 'status' && msg.data && typeof msg.data === 'object') drawCapabilities(msg.data); },
  };

  // ---------------------------------------------------------------- contacts, groups and working folders

  const book = {
    contacts: [],
    groups: [],
    drawerOpen: false,
    addPanelOpen: false,
    mentionAt: -1,
    folders: [],
    folderPath: '',
    loads: 0, // loads of the lists started; only the latest one's answers are drawn
    historyWanted: false,
  };

  const bookCall = (method, url, body) => api(url, { method, body });
  function withName(key, name) { return t(key).replace('%s', name); }
  function asActive(type, x) { return { type, id: x.id, name: x.name, avatar: x.avatar }; }
  // The agent's name: its default contact goes by it.
  function agentName() {
    const c = defaultContact();
    return (c && c.name) || 'Zuvo';
  }
  function defaultContact() { return book.contacts.find((c) => c.is_default) || book.contacts[0] || null; }
  function findContact(id) { return book.contacts.find((c) => String(c.id) === String(id)) || null; }
  function findGroup(id) { return book.groups.find((g) => String(g.id) === String(id)) || null; }
  function activeGroup() {
    const c = chat.activeContact;
    return c && c.type === 'group' ? findGroup(c.id) : null;
  }
  function groupMembers(g) { return (g && Array.isArray(g.member_ids) ? g.member_ids : []).map(findContact).filter(Boolean); }

  async function loadContacts(atStart) {
    const load = ++book.loads;
    if (atStart) book.historyWanted = true;
    try {
      const answer = await api('/api/contacts');
      const groups = await api('/api/groups');
      // An earlier load answered late: a later one holds newer lists (a contact just made).
      if (load !== book.loads) return;
      book.contacts = answer && Array.isArray(answer.contacts) ? answer.contacts : [];
      book.groups = groups && Array.isArray(groups.groups) ? groups.groups : [];
      const c = chat.activeContact;
      const gone = c && c.type !== 'group' && !findContact(c.id);
      if ((!c || gone) && book.contacts.length) setActiveContact(asActive('contact', defaultContact()));
      // The chat shown keeps its conversation under the name and face it has now (renamed elsewhere).
      const shown = c && !gone && (c.type === 'group' ? findGroup(c.id) : findContact(c.id));
      if (shown && (shown.name !== c.name || shown.avatar !== c.avatar)) {
        c.name = shown.name;
        c.avatar = shown.avatar;
        storeSet('zuvo_active_contact', JSON.stringify(c));
      }
      drawContacts();
      drawHeader();
      if (book.historyWanted && !chat.historyLoaded) loadHistory();
      book.historyWanted = false;
    } catch (e) {
      console.warn('contacts load failed:', e.message);
    }
  }

  function drawContacts() {
    const box = $('contact-items');
    if (!box) return;
    const q = String($('contact-search').value || '').toLowerCase();
    const keep = (x) => String(x.name || '').toLowerCase().includes(q);
    const c = chat.activeContact;
    const isActive = (type, id) => !!c && (c.type === 'group') === (type === 'group') && String(c.id) === String(id);
    const contacts = book.contacts.filter(keep);
    const groups = book.groups.filter(keep);
    if (!contacts.length && !groups.length) {
      setHTML(box, html`<div class="contact-empty">No contacts</div>`);
      return;
    }
    const remove = (name, x) => html`<button type="button" class="icon-btn contact-delete" data-act="${name}" data-id="${x.id}" data-name="${
      x.name}" title="${t('chat.delete_title')}">✕</button>`;
    setHTML(box, html`${contacts.map((x) => html`<div class="contact-item${isActive('contact', x.id) ? ' active' : ''
    }" data-act="switch-contact" data-id="${x.id}"><span class="contact-avatar">${x.avatar || '🤖'}</span><div class="contact-info"><span class="contact-name">${
      x.name}</span>${x.last_message_time ? html`<span class="contact-time">${fmt.relative(x.last_message_time)}</span>` : ''
    }<span class="contact-sub">${x.description || ''}</span></div>${x.is_default ? '' : remove('delete-contact', x)}</div>`)}${
      groups.map((g) => html`<div class="contact-item${isActive('group', g.id) ? ' active' : ''
      }" data-act="switch-group" data-id="${g.id}"><span class="contact-avatar">${g.avatar || '👥'}</span><div class="contact-info"><span class="contact-name">${
        g.name} <span class="contact-badge">${t('chat.group_badge')}</span></span><span class="contact-sub">${
        (g.member_ids || []).length} members</span></div>${remove('delete-group', g)}</div>`)}`);
  }

  function drawHeader() {
    const c = chat.activeContact;
    const g = activeGroup();
    setText('chat-header-name', (c && c.name) || 'Chat');
    setText('chat-header-avatar', (c && c.avatar) || '🐱');
    const isGroup = !!c && c.type === 'group';
    $('btn-edit-contact').classList.toggle('hidden', !c || (!isGroup && c.id === 'zuvo-default'));
    $('btn-group-info').classList.toggle('hidden', !isGroup);
    const count = $('chat-header-count');
    count.classList.toggle('hidden', !isGroup);
    count.textContent = isGroup ? '(' + (g ? (g.member_ids || []).length : 0) + t('chat.member_suffix') + ')' : '';
    window.zuvoGroupMembers = groupMembers(g).map((m) => m.name);
    if (!isGroup && book.drawerOpen) toggleGroupDrawer();
  }

  // Narrow windows show the contact list only when asked (the header's ☰ button), over the
  // conversation; choosing a conversation or going back to it closes it.
  function showContactList(open) { $('chat-box').classList.toggle('contacts-open', open); }
  function switchTo(record) {
    showContactList(false);
    setActiveContact(record);
    drawContacts();
    drawHeader();
    messagesBox().replaceChildren();
    chat.historyLoaded = false;
    chat.historyPending = false;
    loadHistory();
    askResume();
    if (book.drawerOpen) drawDrawer();
  }
  function switchContact(id) {
    const x = findContact(id);
    if (x) switchTo(asActive('contact', x));
  }
  function switchGroup(id) {
    const g = findGroup(id);
    if (g) switchTo(asActive('group', g));
  }

  async function deleteEntry(type, id, name) {
    const isGroup = type === 'group';
    if (!window.confirm(withName(isGroup ? 'chat.confirm_delete_group' : 'chat.confirm_delete_role', name))) return;
    try {
      await bookCall('DELETE', (isGroup ? '/api/groups' : '/api/contacts') + '?id=' + encodeURIComponent(id));
      bookCall('DELETE', '/api/messages?chat_id=' + encodeURIComponent((isGroup ? 'g-' : 'c-') + id)).catch(() => {});
      const c = chat.activeContact;
      if (c && (c.type === 'group') === isGroup && String(c.id) === String(id)) {
        const d = book.contacts.find((x) => x.is_default);
        if (d) switchTo(asActive('contact', d));
        else setActiveContact(null);
      }
      await loadContacts(false);
    } catch (e) {
      window.alert(t('chat.delete_failed') + e.message);
    }
  }

  async function clearChatHistory() {
    const c = chat.activeContact;
    if (!window.confirm(withName('chat.confirm_clear', (c && c.name) || 'this chat'))) return;
    try {
      const cleared = chatId();
      await bookCall('DELETE', '/api/messages?chat_id=' + encodeURIComponent(cleared));
      dropDeleted({ chat_id: cleared, ids: [] });
    } catch (e) {
      window.alert(t('chat.clear_failed') + ': ' + e.message);
    }
  }

  // ---- editors

  // The contact and group editors (markup built by `html`); only the close buttons close them (a
  // stray click on the backdrop keeps what was typed).
  function openEditorModal(markup) {
    const back = document.createElement('div');
    back.className = 'modal-backdrop';
    setHTML(back, html`<div class="modal">${markup}</div>`);
    document.body.appendChild(back);
    back.querySelectorAll('[data-modal-close]').forEach((b) => b.addEventListener('click', () => back.remove()));
    return back;
  }

  function openContactEditor(contact) {
    const editing = !!contact;
    const v = contact || {};
    const m = openEditorModal(html`<h3>${t(editing ? 'chat.edit_role_title' : 'chat.new_role_title')
    } <button type="button" class="icon-btn" data-modal-close>✕</button></h3><div class="gen-line"><input type="text" id="ce-gen-desc" placeholder="Python专家"><button type="button" id="ce-gen">✨</button></div><div class="gen-status" id="ce-gen-status"></div><label>Name</label><input type="text" id="ce-name" value="${
      v.name || ''}"><label>Avatar</label><input type="text" id="ce-avatar" maxlength="4" value="${
      v.avatar || ''}"><label>Description</label><input type="text" id="ce-description" value="${
      v.description || ''}"><label>System prompt</label><textarea id="ce-prompt" rows="5">${
      v.system_prompt || ''}</textarea><div class="modal-actions"><button type="button" data-modal-close>${
      t('common.cancel')}</button><button type="button" id="ce-save">${t('common.save')}</button></div>`);
    const q = (id) => m.querySelector('#' + id);
    const status = (text) => { q('ce-gen-status').textContent = text; };
    const generate = async () => {
      const description = q('ce-gen-desc').value.trim();
      if (!description) return status(t('chat.enter_desc'));
      const btn = q('ce-gen');
      btn.disabled = true;
      status('🤔 ' + t('chat.ai_generating'));
      try {
        // A reply the model did not give as JSON still comes back as a usable contact, with `error`.
        const g = (await api('/api/contacts/generate', { method: 'POST', body: { description }, usableError: true })) || {};
        if (g.name) q('ce-name').value = g.name;
        if (g.avatar) q('ce-avatar').value = g.avatar;
        if (g.description) q('ce-description').value = g.description;
        if (g.system_prompt) q('ce-prompt').value = g.system_prompt;
        status('✅ ' + t('chat.generate_done'));
        if (typeof g.error === 'string' && g.error) showResult(t('chat.generate_failed') + g.error, false);
      } catch (e) {
        status('❌ ' + t('chat.generate_failed') + e.message);
      } finally {
        btn.disabled = false;
      }
    };
    q('ce-gen').addEventListener('click', generate);
    q('ce-gen-desc').addEventListener('keydown', (ev) => { if (ev.key === 'Enter') generate(); });
    q('ce-save').addEventListener('click', async () => {
      const name = q('ce-name').value.trim();
      if (!name) return window.alert(t('chat.enter_name'));
      const body = { name, avatar: q('ce-avatar').value.trim(), system_prompt: q('ce-prompt').value.trim(),
        description: q('ce-description').value.trim() };
      if (editing) body.id = contact.id;
      try {
        await bookCall(editing ? 'PUT' : 'POST', '/api/contacts', body);
        m.remove();
        await loadContacts(false);
      } catch (e) {
        window.alert(t('chat.save_failed') + ': ' + e.message);
      }
    });
    // The description first, unless the owner has already gone to a field.
    if (!editing) setTimeout(() => { if (!m.contains(document.activeElement)) q('ce-gen-desc').focus(); }, 100);
  }

  function openGroupEditor() {
    const m = openEditorModal(html`<h3>${t('chat.new_group')
    } <button type="button" class="icon-btn" data-modal-close>✕</button></h3><label>Name</label><input type="text" id="ge-name"><label>Avatar</label><input type="text" id="ge-avatar" maxlength="4" value="👥"><div class="ge-members">${
      book.contacts.map((c) => html`<label><input type="checkbox" class="ge-member" value="${c.id}"> ${c.avatar || '🤖'} ${c.name}</label>`)
    }</div><div class="modal-actions"><button type="button" data-modal-close>${
      t('common.cancel')}</button><button type="button" id="ge-save">${t('common.save')}</button></div>`);
    m.querySelector('#ge-save').addEventListener('click', async () => {
      const name = m.querySelector('#ge-name').value.trim();
      if (!name) return window.alert(t('chat.enter_group_name'));
      const ids = Array.from(m.querySelectorAll('.ge-member:checked')).map((b) => b.value);
      if (ids.length < 2) return window.alert(t('chat.select_min_2'));
      try {
        await bookCall('POST', '/api/groups', { name, avatar: m.querySelector('#ge-avatar').value.trim(), member_ids: ids });
        m.remove();
        await loadContacts(false);
      } catch (e) {
        window.alert(t('chat.create_failed') + ': ' + e.message);
      }
    });
  }

  // ---- group drawer

  function drawDrawer() {
    const box = $('group-drawer');
    const g = activeGroup();
    if (!g) {
      box.replaceChildren();
      return;
    }
    const members = groupMembers(g);
    const others = book.contacts.filter((c) => !(g.member_ids || []).includes(c.id));
    const addPanel = book.addPanelOpen ? html`<div class="drawer-add-panel"><b>${t('chat.select_to_add')}</b>${others.length
      ? others.map((c) => html`<div class="contact-item" data-act="add-member" data-id="${c.id}"><span class="contact-avatar">${
        c.avatar || '🤖'}</span>${c.name}</div>`)
      : html`<div class="contact-empty">${t('chat.all_in_group')}</div>`}</div>` : '';
    setHTML(box, html`<div class="drawer-head"><span class="contact-avatar">${g.avatar || '👥'}</span><b>${g.name}</b><span>(${
      (g.member_ids || []).length})</span><span class="chat-header-spacer"></span><button type="button" class="icon-btn" data-act="toggle-drawer">✕</button></div><div class="drawer-grid">${
      members.map((c) => html`<div class="drawer-member"><span class="contact-avatar">${c.avatar || '🤖'}</span>${
        c.name}<button type="button" class="icon-btn" data-act="remove-member" data-id="${c.id}" title="${t('chat.remove_from_group')}">✕</button></div>`)
    }<div class="drawer-member" data-act="toggle-add-member"><span class="contact-avatar">+</span>${t('chat.add_member_label')}</div></div>${addPanel}`);
  }
  function toggleGroupDrawer() {
    book.drawerOpen = !book.drawerOpen;
    $('group-drawer').classList.toggle('open', book.drawerOpen);
    if (book.drawerOpen) drawDrawer();
  }
  function toggleAddMemberPanel() {
    book.addPanelOpen = !book.addPanelOpen;
    drawDrawer();
  }
  async function setMembers(g, ids, noticeText, failKey) {
    try {
      const updated = await bookCall('PUT', '/api/groups', { id: g.id, member_ids: ids });
      book.groups = book.groups.map((x) => (x.id === g.id ? updated : x));
      drawDrawer();
      drawHeader();
      drawContacts();
      showNotice(noticeText);
    } catch (e) {
      window.alert(t(failKey) + ': ' + e.message);
    }
  }
  function addGroupMember(id) {
    const g = activeGroup();
    const c = findContact(id);
    if (!g || !c || (g.member_ids || []).includes(id)) return;
    setMembers(g, (g.member_ids || []).concat([id]), c.name + t('chat.joined_group'), 'chat.add_member_failed');
  }
  function removeGroupMember(id) {
    const g = activeGroup();
    const c = findContact(id);
    if (!g) return;
    const rest = (g.member_ids || []).filter((x) => x !== id);
    if (rest.length < 2) return window.alert(t('chat.min_members'));
    const name = c ? c.name : id;
    if (!window.confirm(withName('chat.confirm_remove', name))) return;
    setMembers(g, rest, name + t('chat.removed_member'), 'chat.remove_failed');
  }

  // ---- mentions

  function mentionOpen() { return !$('mention-list').classList.contains('hidden'); }
  function closeMentions() {
    $('mention-list').classList.add('hidden');
    book.mentionAt = -1;
  }
  function onMentionInput() {
    const input = $('chat-input');
    const c = chat.activeContact;
    if (!c || c.type !== 'group') return closeMentions();
    const before = input.value.slice(0, input.selectionStart);
    const at = before.lastIndexOf('@');
    if (at < 0 || (at > 0 && before[at - 1] !== ' ')) return closeMentions();
    const typed = before.slice(at + 1);
    if (typed.includes(' ')) return closeMentions();
    const low = typed.toLowerCase();
    // "Everyone" shows in the page's language and inserts a form the server knows ("@all", or
    // "@全体成员" in Chinese); typing either form also finds it.
    const everyone = { label: t('chat.mention_all'), name: window.i18n && window.i18n.lang === 'zh' ? '全体成员' : 'all', avatar: '📢' };
    const entries = [everyone]
      .concat(groupMembers(activeGroup()).map((m) => ({ label: m.name, name: m.name, avatar: m.avatar || '🤖' })))
      .filter((e) => e.label.toLowerCase().includes(low) || (e === everyone && ['all', '全体成员'].some((f) => f.includes(low))));
    if (!entries.length) return closeMentions();
    book.mentionAt = at;
    const list = $('mention-list');
    list.style.width = Math.max(200, $('chat-input').offsetWidth) + 'px';
    setHTML(list, html`${entries.map((e) => html`<div class="mention-item" data-name="${e.name}">${e.avatar} ${e.label}</div>`)}`);
    list.classList.remove('hidden');
  }
  function chooseMention(name) {
    const input = $('chat-input');
    const at = book.mentionAt;
    if (at < 0) return;
    const end = input.selectionStart;
    const insert = '@' + name + ' ';
    input.value = input.value.slice(0, at) + insert + input.value.slice(end);
    input.selectionStart = input.selectionEnd = at + insert.length;
    closeMentions();
    input.focus();
  }
  function bindMentions() {
    const input = $('chat-input');
    window.zuvoMentionOpen = mentionOpen;
    input.addEventListener('input', onMentionInput);
    // After the composer's own handler, which leaves Enter alone while the list is open.
    input.addEventListener('keydown', (ev) => {
      if ((ev.key === 'Enter' || ev.key === 'Escape') && mentionOpen()) {
        ev.preventDefault();
        closeMentions();
      }
    });
    input.addEventListener('blur', () => setTimeout(closeMentions, 200));
    $('mention-list').addEventListener('mousedown', (ev) => {
      const item = ev.target.closest('.mention-item');
      if (!item) return;
      ev.preventDefault();
      chooseMention(item.dataset.name);
    });
  }

  // ---- working folders

  function lastElement(path) {
    const parts = String(path).split(/[\\/]/).filter(Boolean);
    return parts.length ? parts[parts.length - 1] : String(path);
  }
  function drawFolders() {
    const badge = $('folder-badge');
    const n = book.folders.length;
    badge.classList.remove('hidden');
    badge.classList.toggle('restricted', n > 0);
    badge.textContent = n === 0 ? '🔓 ' + t('workspace.all_folders')
      : n === 1 ? '📁 ' + lastElement(book.folders[0]) : '📁 ' + n + t('workspace.n_folders');
    $('folder-all').checked = n === 0;
    setHTML('folder-chips', html`${book.folders.map((p) => html`<span class="folder-chip" title="${p}">📁 ${
      lastElement(p)} <button type="button" class="icon-btn" data-act="uncheck-folder" data-path="${p}">✕</button></span>`)}`);
    $('folder-browser').querySelectorAll('input[data-path]').forEach((b) => { b.checked = book.folders.includes(b.dataset.path); });
  }
  async function loadFolders() {
    try {
      const answer = await api('/api/security/folders');
      book.folders = answer && Array.isArray(answer.allowed_dirs) ? answer.allowed_dirs : [];
    } catch (e) {
      console.warn('folders load failed:', e.message);
    }
    drawFolders();
  }
  function saveFolders() {
    drawFolders();
    act('/api/security/folders', { method: 'POST', body: { action: 'set', dirs: book.folders } });
  }
  async function browseTo(path) {
    book.folderPath = path || '';
    setText('folder-path', book.folderPath || t('workspace.root'));
    const box = $('folder-browser');
    box.textContent = t('common.loading');
    try {
      const answer = await api('/api/browse-dirs', { query: { path } });
      const dirs = answer && Array.isArray(answer.dirs) ? answer.dirs : [];
      if (!dirs.length) {
        box.textContent = t('workspace.no_subfolders');
        return;
      }
      setHTML(box, html`${dirs.map((d) => html`<div class="folder-row"><input type="checkbox" data-act="toggle-folder" data-path="${
        d.path}"${book.folders.includes(d.path) ? ' checked' : ''}><span>📁</span><span class="folder-name" title="${
        d.path}">${d.name}</span><button type="button" class="icon-btn" data-act="browse-folder" data-path="${
        d.path}">${t('workspace.open_btn')}</button></div>`)}`);
    } catch (e) {
      box.textContent = t('workspace.cannot_read');
    }
  }
  function folderUp() {
    const p = book.folderPath;
    if (!p) return;
    const sep = p.includes('\\') ? '\\' : '/';
    const parts = p.replace(/[\\/]$/, '').split(/[\\/]/);
    parts.pop();
    browseTo(parts.join(sep));
  }
  function toggleFolderCheck(path) {
    book.folders = book.folders.includes(path) ? book.folders.filter((p) => p !== path) : book.folders.concat([path]);
    saveFolders();
  }
  function uncheckFolder(path) {
    book.folders = book.folders.filter((p) => p !== path);
    saveFolders();
  }
  function toggleFolderPanel() {
    const panel = $('folder-panel');
    panel.classList.toggle('hidden');
    if (!panel.classList.contains('hidden')) {
      loadFolders();
      browseTo('');
    }
  }

  const byId = (fn) => (el) => fn(el.dataset.id);
  const byPath = (fn) => (el) => fn(el.dataset.path);
  const deleting = (type) => (el, ev) => {
    ev.stopPropagation();
    deleteEntry(type, el.dataset.id, el.dataset.name);
  };
  Object.assign(actions, {
    'switch-contact': byId(switchContact),
    'switch-group': byId(switchGroup),
    'delete-contact': deleting('contact'),
    'delete-group': deleting('group'),
    'toggle-drawer': () => toggleGroupDrawer(),
    'toggle-contacts': () => showContactList(!$('chat-box').classList.contains('contacts-open')),
    'toggle-add-member': () => toggleAddMemberPanel(),
    'add-member': byId(addGroupMember),
    'remove-member': byId(removeGroupMember),
    'toggle-folder': byPath(toggleFolderCheck),
    'uncheck-folder': byPath(uncheckFolder),
    'browse-folder': byPath(browseTo),
  });

  function bindContacts() {
    $('contact-search').addEventListener('input', drawContacts);
    $('btn-new-contact').addEventListener('click', () => openContactEditor(null));
    $('btn-new-group').addEventListener('click', openGroupEditor);
    $('btn-edit-contact').addEventListener('click', () => {
      const c = chat.activeContact;
      if (c && c.type !== 'group') openContactEditor(findContact(c.id));
    });
    $('btn-group-info').addEventListener('click', toggleGroupDrawer);
    $('chat-messages').addEventListener('click', () => showContactList(false));
    $('chat-input').addEventListener('focus', () => showContactList(false));
    $('btn-clear-chat').addEventListener('click', clearChatHistory);
    $('btn-folders').addEventListener('click', toggleFolderPanel);
    $('folder-badge').addEventListener('click', toggleFolderPanel);
    $('folder-up').addEventListener('click', folderUp);
    $('folder-all').addEventListener('change', (ev) => {
      if (!ev.target.checked) return;
      book.folders = [];
      saveFolders();
    });
    bindMentions();
    loadContacts(true);
    loadFolders();
  }

  // ---------------------------------------------------------------- start-up

  // The stored page opens as a click on its navigation element would; otherwise the dashboard
  // stays, with its sections loaded (an empty panel helps nobody).
  function restorePage() {
    let page = storeGet('zuvo_active_page') || 'dashboard';
    if (page === 'system' || page === 'portal') page = 'dashboard';
    const el = document.querySelector('[data-page="' + CSS.escape(page) + '"]');
    if (el) el.click();
    else mountPage('dashboard');
  }

  function start() {
    initLanguages();
    setTheme(storeGet('zuvo_theme') || 'light');
    $('theme-select').addEventListener('change', (ev) => setTheme(ev.target.value));
    restoreActiveContact();
    bindSidebar();
    loadUserBlock();
    bindNavigation();
    bindComposer();
    bindContacts();
    bindHiddenSections();
    drawDashCards();
    bindBackups();
    makeGrowthLabels();
    $('growth-export-btn').addEventListener('click', exportGrowth);
    document.addEventListener('click', onAction);
    api('/api/sandbox/projects')
      .then((list) => { if (Array.isArray(list)) chat.projects = list; })
      .catch(() => {});
    connect();
    setInterval(() => sendFrame({ type: 'ping' }), 30000);
    restorePage();
    setTimeout(() => {
      updates.check();
      setInterval(updates.check, 30 * 60 * 1000);
    }, 5000);
    setTimeout(firstRun.check, 500);
  }

  // What other page scripts and inline-free handlers may use.
  window.zuvo = {
    esc, escAttr, setText, $, fmt, showResult, showNotice, setTheme, goToPage, renderMarkdown, textKey,
    sendFrame, dispatch, setActiveContact, chatState: chat, pages, api, html, setHTML, parseChangelog, updates, sanitizeHTML, firstRun, lastStatus: () => lastStatus,
  };
  window._dismissEphToast = dismissEphToast;
  window._removeAttachment = removeAttachment;
  window._openLightbox = openLightbox;
  window._deleteMessage = deleteMessage;
  window._openFolder = openFolder;
  Object.assign(window, {
    _switchContact: switchContact, _switchGroup: switchGroup, _clearChatHistory: clearChatHistory,
    _deleteContact: (id, name) => deleteEntry('contact', id, name),
    _deleteGroup: (id, name) => deleteEntry('group', id, name),
    _toggleGroupDrawer: toggleGroupDrawer, _toggleAddMemberPanel: toggleAddMemberPanel,
    _addGroupMember: addGroupMember, _removeGroupMember: removeGroupMember,
    _toggleFolderCheck: toggleFolderCheck, _uncheckFolder: uncheckFolder, _browseTo: browseTo,
  });

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
