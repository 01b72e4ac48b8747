// ZUVOLANT console page logic: the shell (navigation, stored settings, themes, header figures,
// notices, formatters) and the chat client over the live channel (/ws).
//
// Every value that comes from the server, an outside service or the owner is escaped before it
// enters an HTML string (esc for element text, escAttr for attribute values). Buttons inside
// built HTML carry their ids in data-* attributes and are handled by delegated listeners; no
// handler code is ever built from data.
(function () {
  'use strict';

  // ---------------------------------------------------------------- basics

  const $ = (id) => document.getElementById(id);
  function setText(id, text) {
    const el = $(id);
    if (el) el.textContent = text;
  }
  const t = (key) => (window.i18n ? window.i18n.t(key) : key);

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
      if (!value) return '';
      const d = value instanceof Date ? value : new Date(value);
      if (isNaN(d.getTime())) return '';
      return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
    },
    relative(value) {
      const d = new Date(value);
      if (isNaN(d.getTime())) return '';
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
    dateTime(value) {
      if (!value) return '-';
      const d = new Date(value);
      if (isNaN(d.getTime())) return '-';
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

  function showResult(message, ok) {
    const box = document.createElement('div');
    box.className = 'result-toast ' + (ok === false ? 'error' : 'success');
    box.textContent = message;
    document.body.appendChild(box);
    setTimeout(() => box.remove(), 2500);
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
  // A notice at the right edge: icon, title, text (all escaped by the caller) and a close button.
  function sideToast(html, lifetimeMs, id) {
    const box = document.createElement('div');
    box.className = 'side-toast';
    if (id) box.dataset.toastId = id;
    box.innerHTML = html + '<button type="button" class="side-toast-close" data-action="close-toast">✕</button>';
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

  const loaders = {
    chat() {
      const box = $('chat-messages');
      if (!chat.historyLoaded || !box || box.children.length === 0) {
        chat.historyLoaded = false;
        chat.historyPending = false;
        loadHistory();
      }
      setTimeout(scrollToEnd, 100);
    },
    tasks: loadTaskCounts,
    config: loadConfigSection,
    health: loadHealthSection,
    market: () => loadMarket(''),
    reach: loadReach,
  };

  function navigate(el) {
    const page = el.dataset.page;
    storeSet('zuvo_active_page', page);
    document.querySelectorAll('.page').forEach((p) => p.classList.remove('active'));
    const section = $('page-' + page);
    if (section) section.classList.add('active');
    document.querySelectorAll('.nav-item').forEach((n) => n.classList.toggle('active', n === el));
    const loader = loaders[page];
    if (loader) loader();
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

  async function fetchJSON(url, options) {
    const res = await fetch(url, options);
    if (!res.ok) throw new Error(res.status + ' ' + (await res.text()).trim());
    return res.json();
  }

  // The user block: the configured name, overridden by a stored profile.
  async function loadUserBlock() {
    let cfg;
    try { cfg = await fetchJSON('/api/config'); } catch (e) { return; }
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
    setText('tier-badge', (data.TierEmoji || '') + ' ' + (data.TierName || 'Unknown') + ' (T' +
      (data.Tier != null ? data.Tier : 0) + ')');
    if (data.process_mem_mb != null) setText('hdr-ram', Math.round(Number(data.process_mem_mb)) + 'MB');
    if (data.total_tokens != null) setText('hdr-tok', fmt.count(data.total_tokens));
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
      setText('config-view', JSON.stringify(await fetchJSON('/api/config'), null, 2));
    } catch (e) {
      setText('config-view', 'Error: ' + e.message);
    }
  }
  async function loadHealthSection() {
    const box = $('health-view');
    try {
      const data = await fetchJSON('/api/health');
      box.innerHTML = Object.keys(data || {}).map((k) => {
        const v = data[k];
        return '<div class="health-row ' + (v === 'ok' ? 'ok' : 'bad') + '"><span>' + esc(k) + '</span><span>' +
          esc(typeof v === 'string' ? v : JSON.stringify(v)) + '</span></div>';
      }).join('');
    } catch (e) {
      box.textContent = 'Error: ' + e.message;
    }
  }
  function marketCard(s) {
    const rating = Math.max(0, Math.min(5, Math.round(Number(s.rating) || 0)));
    const price = Number(s.price) > 0 ? '$' + esc(s.price) : 'Free';
    return '<div class="card"><b>' + esc(s.name) + '</b> <span class="text-dim">v' + esc(s.version || '1.0') +
      '</span><p>' + esc(s.description) + '</p><div>' + esc(s.category) + '</div><div>' +
      '★'.repeat(rating) + '☆'.repeat(5 - rating) + ' · ' + esc(s.installs || 0) + ' · ' + price + '</div></div>';
  }
  async function loadMarket(query) {
    const url = query ? '/api/market/search?q=' + encodeURIComponent(query) : '/api/market/catalog';
    try {
      let list = await fetchJSON(url);
      if (!Array.isArray(list)) list = [];
      if (!query && list.length === 0) {
        setText('market-count', 'Marketplace catalog is empty.');
      } else {
        setText('market-count', list.length + (query ? ' results' : ' entries'));
      }
      $('market-cards').innerHTML = list.map(marketCard).join('');
    } catch (e) {
      setText('market-count', 'Error: ' + e.message);
    }
  }
  async function loadReach() {
    try {
      const data = await fetchJSON('/api/reach/channels');
      const list = Array.isArray(data) ? data : (data && data.channels) || [];
      $('reach-channels').innerHTML = list.map((c) =>
        '<div class="health-row ok"><span>' + esc(c) + '</span><span>active</span></div>').join('');
    } catch (e) {
      setText('reach-channels', 'Error: ' + e.message);
    }
  }
  function bindHiddenSections() {
    $('market-search-btn').addEventListener('click', () => loadMarket($('market-query').value.trim()));
    $('reach-search-btn').addEventListener('click', () => {
      setText('reach-hint', 'Use the Chat to ask Zuvo to search: "search for ' + $('reach-query').value.trim() + '"');
    });
  }

  async function loadTaskCounts() {
    const count = async (url, id) => {
      try {
        const list = await fetchJSON(url);
        const n = Array.isArray(list) ? list.length : 0;
        setText(id, n ? String(n) : '');
      } catch (e) { /* the tab keeps its count */ }
    };
    count('/api/tasks', 'task-count-instant');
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
    historyPending: false,
    activeContact: null,
    recentHashes: [],
    streamBubble: null,
    streamText: '',
    thinkBlock: null,
    thinkSteps: [],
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
    chat.activeContact = contact || null;
    resetLiveState();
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
  // True when the text was drawn recently; otherwise remembers it.
  function isDuplicate(text) {
    const key = textKey(text);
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
  function imageHTML(addr, alt) {
    const a = quoteAttr(addr);
    return '<span class="msg-image" data-action="lightbox" data-src="' + a + '"><img src="' + a + '" alt="' +
      quoteAttr(alt) + '" loading="lazy"></span>';
  }

  function memberNames() {
    const c = chat.activeContact;
    if (!c || c.type !== 'group') return [];
    const names = Array.isArray(window.zuvoGroupMembers) ? window.zuvoGroupMembers : [];
    return names.filter((n) => typeof n === 'string' && n);
  }

  function renderMarkdown(text) {
    let s = esc(String(text == null ? '' : text).replace(/\u0000/g, ''));
    const blocks = [];
    const keep = (html) => '\u0000' + (blocks.push(html) - 1) + '\u0000';
    s = s.replace(/```(\w*)\n?([\s\S]*?)```/g, (m, lang, code) => keep('<pre><code>' + code + '</code></pre>'));
    s = s.replace(/`([^`]+)`/g, (m, code) => keep('<code>' + code + '</code>'));
    s = s.replace(/\*\*([^*]+?)\*\*/g, '<strong>$1</strong>');
    s = s.replace(/\*([^*\n]+?)\*/g, '<em>$1</em>');
    s = s.replace(/\[image:([^\]]+)\]/g, (m, addr) => {
      const a = safeAddress(addr);
      return a ? keep(imageHTML(a, 'image')) : m;
    });
    s = s.replace(/\[file:([^\]|]+)\|([^\]]+)\]/g, (m, addr, name) => {
      const a = safeAddress(addr);
      if (!a) return m;
      return keep('<a class="msg-file" href="' + quoteAttr(a) + '" target="_blank" rel="noopener noreferrer">📄 ' +
        name + '</a>');
    });
    s = s.replace(/!\[([^\]]*)\]\((\/api\/[^)\s]*)\)/g, (m, alt, addr) => {
      const a = safeAddress(addr);
      return a ? keep(imageHTML(a, alt || 'image')) : m;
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

  function projectRefs(text) {
    const found = [];
    const seen = new Set();
    const byId = new Map(chat.projects.map((p) => [String(p.id), p]));
    const add = (id, name) => {
      if (seen.has(id)) return;
      seen.add(id);
      found.push({ id, name });
    };
    for (const m of text.matchAll(/\/project\/([0-9a-fA-F-]+)\//g)) {
      const p = byId.get(m[1]);
      add(m[1], p && p.name ? p.name : m[1]);
    }
    for (const m of text.matchAll(/project_id[:\s]*["']?([0-9a-fA-F-]{6,})/g)) {
      const p = byId.get(m[1]);
      if (p) add(m[1], p.name || m[1]);
    }
    for (const p of chat.projects) {
      if (p && p.name && text.includes(p.name)) add(String(p.id), p.name);
    }
    return found;
  }
  function projectBarHTML(text) {
    const refs = projectRefs(text);
    if (!refs.length) return '';
    return '<div class="project-bar">' + refs.map((r) =>
      '<div class="project-line"><span>📦 ' + esc(r.name) + '</span><a href="/project/' + escAttr(encodeURIComponent(r.id)) +
      '/" target="_blank" rel="noopener noreferrer">🌐 ' + t('projects.open_ui') +
      '</a><button type="button" data-action="open-folder" data-project-id="' + escAttr(r.id) + '">📁 ' +
      t('projects.open_folder') + '</button></div>').join('') + '</div>';
  }

  function actionsHTML() {
    return '<div class="msg-actions"><button type="button" class="msg-action" data-action="reply" title="Reply">↩</button>' +
      '<button type="button" class="msg-action" data-action="delete" title="' + escAttr(t('msg.delete_title')) +
      '">🗑️</button></div>';
  }

  // A message bubble; `m` has role, content, and optionally id, timestamp, quote_text, quote_role.
  function buildBubble(m) {
    const role = m.role === 'user' ? 'user' : 'assistant';
    const el = document.createElement('div');
    el.className = 'msg ' + role;
    el.zuvoRaw = m.content;
    el.zuvoRole = role;
    if (m.id) el.dataset.messageId = String(m.id);
    let html = actionsHTML();
    if (m.quote_text) {
      html += '<div class="msg-quote"><b>' + (m.quote_role === 'user' ? 'You' : 'Zuvo') + '</b>: ' +
        esc(cut(m.quote_text, 100)) + '</div>';
    }
    html += '<div class="msg-bubble"><div class="msg-content">' + renderMarkdown(m.content) + '</div>';
    if (role === 'assistant' && m.content) html += projectBarHTML(m.content);
    html += '</div><div class="msg-meta"><span class="msg-time">' + esc(fmt.clock(m.timestamp || new Date())) +
      '</span><span class="msg-status"></span></div>';
    el.innerHTML = html;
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
  async function deleteMessage(id, el) {
    if (!id) {
      removeBubble(el);
      return;
    }
    try {
      const res = await fetch('/api/messages?id=' + encodeURIComponent(id), { method: 'DELETE' });
      if (!res.ok) throw new Error(res.status + ' ' + (await res.text()).trim());
      removeBubble(el);
    } catch (e) {
      console.warn('delete message failed:', e.message);
    }
  }

  // An answer still streaming and its thinking block stay below the drawn history: a history that
  // arrives after a resumed stream (the HTTP fallback racing the socket) must not cut it off.
  function drawHistory(list) {
    const box = messagesBox();
    box.innerHTML = '';
    let drawn = 0;
    for (const m of Array.isArray(list) ? list : []) {
      if (!m || !m.content) continue;
      try {
        box.appendChild(buildBubble(m));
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
    if (chat.thinkBlock) box.appendChild(chat.thinkBlock);
    if (chat.streamBubble) box.appendChild(chat.streamBubble);
    scrollToEnd();
  }
  // Another conversation starts without the live elements of the last one.
  function resetLiveState() {
    chat.streamBubble = null;
    chat.streamText = '';
    chat.thinkBlock = null;
    chat.thinkSteps = [];
  }

  // ---------------------------------------------------------------- pending message status

  function setPendingStatus(status) {
    const p = chat.pending;
    if (!p) return;
    const badge = p.bubble.querySelector('.msg-status');
    const key = { sent: 'msg.sent', processing: 'msg.processing', replied: 'msg.replied' }[status];
    if (badge && key) {
      badge.textContent = t(key);
      badge.dataset.status = status;
      badge.classList.remove('hidden');
    }
    if (status === 'replied') {
      chat.pending = null;
      setTimeout(() => { if (badge) badge.classList.add('hidden'); }, 5000);
    }
  }

  // ---------------------------------------------------------------- stream bubble

  function openStream() {
    if (chat.streamBubble) chat.streamBubble.classList.remove('streaming');
    const el = document.createElement('div');
    el.className = 'msg assistant streaming';
    el.innerHTML = '<div class="msg-bubble"><div class="msg-content"></div></div><div class="msg-meta">' +
      '<span class="msg-time">' + esc(fmt.clock(new Date())) + '</span></div>';
    appendToMessages(el);
    chat.streamBubble = el;
    chat.streamText = '';
  }
  function appendStream(text) {
    if (!chat.streamBubble) openStream();
    chat.streamText += text || '';
    chat.streamBubble.querySelector('.msg-content').innerHTML = renderMarkdown(chat.streamText);
    scrollToEnd();
  }
  function closeStream() {
    const el = chat.streamBubble;
    if (!el) return;
    el.classList.remove('streaming');
    rememberKey(textKey(chat.streamText));
    el.zuvoRaw = chat.streamText;
    el.zuvoRole = 'assistant';
    el.insertAdjacentHTML('afterbegin', actionsHTML());
    const bar = projectBarHTML(chat.streamText);
    if (bar) el.querySelector('.msg-bubble').insertAdjacentHTML('beforeend', bar);
    chat.streamBubble = null;
    chat.streamText = '';
  }

  // ---------------------------------------------------------------- thinking block

  function stepCount(n) { return n + (n === 1 ? ' step' : ' steps'); }
  function addThinkingStep(text) {
    text = String(text == null ? '' : text);
    if (!chat.thinkBlock) {
      const el = document.createElement('div');
      el.className = 'think-block';
      el.innerHTML = '<div class="think-head" data-action="toggle-think"><span class="think-chevron">▶</span>' +
        '<span class="think-spinner"></span><span class="think-label">Thinking...</span>' +
        '<span class="think-count"></span></div><div class="think-body"></div>';
      appendToMessages(el);
      chat.thinkBlock = el;
      chat.thinkSteps = [];
    }
    const d = new Date();
    chat.thinkSteps.push({ text, time: pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds()) });
    const b = chat.thinkBlock;
    b.querySelector('.think-count').textContent = stepCount(chat.thinkSteps.length);
    const first = text.split('\n')[0];
    b.querySelector('.think-label').textContent = first.length > 50 ? first.slice(0, 50) + '...' : first;
    b.querySelector('.think-body').innerHTML = chat.thinkSteps.map((s) =>
      '<div class="think-step"><span class="think-time">' + esc(s.time) + '</span><span>' + esc(s.text) +
      '</span></div>').join('');
    scrollToEnd();
  }
  function closeThinking() {
    const b = chat.thinkBlock;
    if (!b) return;
    b.classList.remove('open');
    b.classList.add('done');
    b.querySelector('.think-label').textContent = 'Thought for ' + stepCount(chat.thinkSteps.length);
    chat.thinkBlock = null;
    chat.thinkSteps = [];
  }

  function resumeStream(data) {
    if (!data || typeof data !== 'object') return;
    for (const step of Array.isArray(data.think_steps) ? data.think_steps : []) addThinkingStep(step);
    const text = typeof data.stream_text === 'string' ? data.stream_text : '';
    if (data.streaming === true && text) {
      openStream();
      appendStream(text);
      return;
    }
    if (!text) return;
    const bubbles = messagesBox().querySelectorAll('.msg.assistant .msg-content');
    const last = bubbles.length ? bubbles[bubbles.length - 1].textContent.trim() : null;
    const resumed = text.trim();
    if (last === null || (resumed.length > 20 && !last.includes(resumed.slice(0, 20)))) {
      closeThinking();
      appendBubble({ role: 'assistant', content: text });
    }
  }

  // ---------------------------------------------------------------- group answers

  function appendGroupBubble(r) {
    const el = document.createElement('div');
    el.className = 'msg assistant group';
    el.innerHTML = '<div class="group-head"><span>' + esc(r.avatar || '🤖') + '</span><b>' + esc(r.name) +
      '</b><span>' + esc(fmt.clock(new Date())) + '</span></div><div class="msg-bubble"><div class="msg-content">' +
      renderMarkdown(r.text || '') + '</div></div>';
    appendToMessages(el);
  }
  function appendReportCard(r) {
    let html = '<div class="msg-bubble"><div>📋 <b>' + t('chat.report_title') + '</b></div>';
    if (r.topic) html += '<div><b>' + t('chat.report_topic') + '</b> ' + esc(r.topic) + '</div>';
    if (Array.isArray(r.participants) && r.participants.length) {
      html += '<div><b>' + t('chat.report_participants') + '</b> ' + r.participants.map(esc).join('、') + '</div>';
    }
    if (r.research_used) html += '<div>📊 ' + t('chat.web_search_used') + '</div>';
    if (Array.isArray(r.key_points) && r.key_points.length) {
      html += '<div><b>' + t('chat.key_points') + '</b></div><ol>' +
        r.key_points.map((p) => '<li>' + renderMarkdown(String(p)) + '</li>').join('') + '</ol>';
    }
    html += '<div class="msg-meta">' + esc(fmt.clock(new Date())) + '</div></div>';
    const el = document.createElement('div');
    el.className = 'msg assistant report-card';
    el.innerHTML = html;
    appendToMessages(el);
  }

  // ---------------------------------------------------------------- notices from frames

  function showScheduledResult(text) {
    sideToast('<span>⏰</span><div class="side-toast-body"><div class="side-toast-title">' + t('toast.scheduled_done') +
      '</div><div class="side-toast-text">' + esc(String(text).slice(0, 200)) + '</div></div>', 10000);
  }
  function showHeartbeat(text) {
    sideToast('<span>💓</span><div class="side-toast-body"><div class="side-toast-title">' + t('toast.heartbeat_warn') +
      '</div><div class="side-toast-text">' + esc(String(text).slice(0, 300)) + '</div></div>', 15000);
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
      sideToast('<span>⚡</span><div class="side-toast-body"><div class="side-toast-title">' + esc(page.title) +
        '</div><div class="side-toast-text">Instant page ready' +
        (link ? ' · <a href="' + escAttr(link) + '" target="_blank" rel="noopener noreferrer">Open</a>' : '') +
        '</div></div>', 30000, 'eph-' + id);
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

  const CONVERSATION_FRAMES = new Set(['chat_response', 'chat_stream_start', 'chat_stream', 'chat_stream_end',
    'thinking', 'group_response', 'group_report', 'group_discussion_end']);

  function belongsToActive(msg) {
    const c = chat.activeContact;
    if (msg.group_id) return !!c && c.type === 'group' && String(c.id) === String(msg.group_id);
    const frameContact = msg.contact_id || 'zuvo-default';
    const active = c ? String(c.id) : 'zuvo-default';
    return frameContact === active;
  }

  // Pages of other areas register their handlers here ("task_update", "router_stats", ...).
  const frameHooks = {};

  function dispatch(msg) {
    if (!msg || typeof msg !== 'object') return;
    if (CONVERSATION_FRAMES.has(msg.type) && !belongsToActive(msg)) return;
    switch (msg.type) {
      case 'connected':
        chat.clientID = msg.text || '';
        break;
      case 'chat_history':
        if (chat.historyLoaded) break;
        removeBanners();
        drawHistory(msg.data || []);
        chat.historyLoaded = true;
        chat.historyPending = false;
        break;
      case 'chat_response':
        if (!msg.text || isDuplicate(msg.text)) break;
        closeThinking();
        appendBubble({ role: 'assistant', content: msg.text, timestamp: msg.timestamp });
        setPendingStatus('replied');
        break;
      case 'chat_stream_start':
        closeThinking();
        setPendingStatus('processing');
        openStream();
        break;
      case 'chat_stream':
        appendStream(msg.text || '');
        break;
      case 'chat_stream_end':
        closeStream();
        setPendingStatus('replied');
        break;
      case 'stream_resume':
        resumeStream(msg.data);
        break;
      case 'thinking':
        setPendingStatus('processing');
        addThinkingStep(msg.text || '');
        break;
      case 'status':
        onStatus(msg.data);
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
        closeThinking();
        let r;
        try { r = JSON.parse(msg.text); } catch (e) {
          console.warn('group answer is not JSON:', e.message);
          break;
        }
        appendGroupBubble(r || {});
        break;
      }
      case 'group_report': {
        let r;
        try { r = JSON.parse(msg.text); } catch (e) {
          console.warn('group report is not JSON:', e.message);
          break;
        }
        appendReportCard(r || {});
        break;
      }
      case 'group_discussion_end':
        closeThinking();
        break;
      default: {
        const hook = frameHooks[msg.type];
        if (hook) hook(msg);
      }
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
      chat.reconnectDelay = 1000;
      showConnection(true);
      if (chat.wasConnected) showBanner(true);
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
      showBanner(false);
      scheduleReconnect();
    };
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

  async function loadHistory() {
    if (chat.historyPending) return;
    chat.historyPending = true;
    const url = '/api/chat/history?chat_id=' + encodeURIComponent(chatId());
    try {
      const list = await fetchJSON(url);
      chat.historyPending = false;
      drawHistory(Array.isArray(list) ? list : []);
      chat.historyLoaded = true;
    } catch (e) {
      chat.historyPending = false;
      setTimeout(async () => {
        if (chat.historyLoaded) return;
        try {
          const list = await fetchJSON(url);
          if (!chat.historyLoaded && Array.isArray(list) && list.length) {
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
    setText('quote-bar-label', chat.quote.role === 'user' ? 'You: ' : 'Zuvo: ');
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

  function sendMessage() {
    const input = $('chat-input');
    const text = input.value.trim();
    if (!text && chat.attachments.length === 0) return;
    input.value = '';
    autoGrow();
    if (!socketOpen()) return;
    let full = text;
    for (const a of chat.attachments) {
      full += String(a.type || '').startsWith('image/') ? '\n[image:' + a.url + ']' : '\n[file:' + a.url + '|' + a.name + ']';
    }
    const frame = { type: 'chat', text: full };
    const quote = chat.quote.active ? { text: chat.quote.text, role: chat.quote.role } : null;
    if (quote) {
      frame.quote_text = quote.text;
      frame.quote_role = quote.role;
      clearQuote();
    }
    if (chat.attachments.length) {
      frame.attachments = chat.attachments.map((a) => ({ url: a.url, name: a.name, type: a.type, size: a.size }));
    }
    const c = chat.activeContact;
    if (c && c.type === 'group') frame.group_id = c.id;
    else if (c) frame.contact_id = c.id;
    sendFrame(frame);
    const bubble = appendBubble({ role: 'user', content: full, quote_text: quote && quote.text,
      quote_role: quote && quote.role });
    chat.pending = { bubble, text: full, sentAt: Date.now() };
    setPendingStatus('sent');
    closeThinking();
    chat.recentHashes = [];
    chat.attachments = [];
    drawAttachments();
  }

  function drawAttachments() {
    const list = $('attachment-list');
    list.classList.toggle('hidden', chat.attachments.length === 0);
    list.innerHTML = chat.attachments.map((a, i) => {
      const icon = String(a.type || '').startsWith('image/')
        ? '<img src="' + escAttr(a.url) + '" alt="" data-action="lightbox" data-src="' + escAttr(a.url) + '">'
        : '<span>📄</span>';
      return '<div class="attachment">' + icon + '<span class="attachment-name" title="' + escAttr(a.name) + '">' +
        esc(a.name) + '</span><span class="attachment-size">' + esc(fmt.fileSize(a.size || 0)) +
        '</span><button type="button" class="attachment-remove" data-action="remove-attachment" data-index="' + i +
        '">✕</button></div>';
    }).join('');
  }
  function removeAttachment(index) {
    chat.attachments.splice(Number(index), 1);
    drawAttachments();
  }

  async function uploadFile(file) {
    const form = new FormData();
    form.append('file', file);
    try {
      const res = await fetch('/api/upload', { method: 'POST', body: form });
      const answer = await res.json();
      if (!res.ok || !answer || answer.error) throw new Error((answer && answer.error) || String(res.status));
      chat.attachments.push({
        file,
        url: answer.url || '/api/uploads/' + answer.filename,
        name: answer.filename || file.name,
        size: file.size,
        type: file.type,
      });
      drawAttachments();
    } catch (e) {
      console.warn('upload failed:', e.message);
    }
  }
  async function uploadAll(files) {
    for (const f of Array.from(files || [])) await uploadFile(f);
  }

  function openLightbox(src) {
    const a = safeLink(src);
    if (!a) return;
    const box = document.createElement('div');
    box.className = 'lightbox';
    box.innerHTML = '<img src="' + escAttr(a) + '" alt="">';
    box.addEventListener('click', () => box.remove());
    document.body.appendChild(box);
  }

  async function openFolder(projectId) {
    try {
      const res = await fetch('/api/sandbox/open-folder', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ project_id: projectId }),
      });
      const answer = await res.json().catch(() => ({}));
      if (answer && answer.error) window.alert('Error: ' + answer.error);
    } catch (e) {
      window.alert('Error: ' + e.message);
    }
  }

  // Delegated handlers for every button built into HTML strings.
  function onAction(ev) {
    const el = ev.target.closest('[data-action]');
    if (!el) return;
    const action = el.dataset.action;
    const bubble = el.closest('.msg');
    switch (action) {
      case 'reply':
        if (bubble) setQuote(bubble.zuvoRaw || '', bubble.zuvoRole);
        break;
      case 'delete':
        if (bubble) deleteMessage(bubble.dataset.messageId || '', bubble);
        break;
      case 'lightbox':
        openLightbox(el.dataset.src);
        break;
      case 'remove-attachment':
        removeAttachment(el.dataset.index);
        break;
      case 'open-folder':
        openFolder(el.dataset.projectId);
        break;
      case 'toggle-think':
        el.closest('.think-block').classList.toggle('open');
        break;
      case 'close-toast':
        slideOut(el.closest('.side-toast'));
        break;
      default:
    }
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

  // ---------------------------------------------------------------- contacts, groups and working folders

  const book = {
    contacts: [],
    groups: [],
    drawerOpen: false,
    addPanelOpen: false,
    mentionAt: -1,
    folders: [],
    folderPath: '',
  };

  // A request whose failure (a status that is not a success) carries the answer's text.
  async function bookCall(method, url, body) {
    // Every state change is sent as JSON (the console refuses other cross-site shapes).
    const options = { method, headers: { 'Content-Type': 'application/json' } };
    if (body !== undefined) options.body = JSON.stringify(body);
    const res = await fetch(url, options);
    const text = await res.text();
    if (!res.ok) throw new Error(text.trim() || String(res.status));
    return parseJSON(text);
  }
  function withName(key, name) { return t(key).replace('%s', name); }
  function asActive(type, x) { return { type, id: x.id, name: x.name, avatar: x.avatar }; }
  function defaultContact() { return book.contacts.find((c) => c.is_default) || book.contacts[0] || null; }
  function findContact(id) { return book.contacts.find((c) => String(c.id) === String(id)) || null; }
  function findGroup(id) { return book.groups.find((g) => String(g.id) === String(id)) || null; }
  function activeGroup() {
    const c = chat.activeContact;
    return c && c.type === 'group' ? findGroup(c.id) : null;
  }
  function groupMembers(g) { return (g && Array.isArray(g.member_ids) ? g.member_ids : []).map(findContact).filter(Boolean); }

  async function loadContacts(atStart) {
    try {
      const answer = await fetchJSON('/api/contacts');
      book.contacts = answer && Array.isArray(answer.contacts) ? answer.contacts : [];
      const c = chat.activeContact;
      const gone = c && c.type !== 'group' && !findContact(c.id);
      if ((!c || gone) && book.contacts.length) setActiveContact(asActive('contact', defaultContact()));
      const groups = await fetchJSON('/api/groups');
      book.groups = groups && Array.isArray(groups.groups) ? groups.groups : [];
      drawContacts();
      drawHeader();
      if (atStart && !chat.historyLoaded) loadHistory();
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
    let html = book.contacts.filter(keep).map((x) =>
      '<div class="contact-item' + (isActive('contact', x.id) ? ' active' : '') + '" data-action="switch-contact" data-id="' +
      escAttr(x.id) + '"><span class="contact-avatar">' + esc(x.avatar || '🤖') + '</span><div class="contact-info">' +
      '<span class="contact-name">' + esc(x.name) + '</span>' +
      (x.last_message_time ? '<span class="contact-time">' + esc(fmt.relative(x.last_message_time)) + '</span>' : '') +
      '<span class="contact-sub">' + esc(x.description || '') + '</span></div>' +
      (x.is_default ? '' : '<button type="button" class="icon-btn contact-delete" data-action="delete-contact" data-id="' +
        escAttr(x.id) + '" data-name="' + escAttr(x.name) + '" title="' + escAttr(t('chat.delete_title')) + '">✕</button>') +
      '</div>').join('');
    html += book.groups.filter(keep).map((g) =>
      '<div class="contact-item' + (isActive('group', g.id) ? ' active' : '') + '" data-action="switch-group" data-id="' +
      escAttr(g.id) + '"><span class="contact-avatar">' + esc(g.avatar || '👥') + '</span><div class="contact-info">' +
      '<span class="contact-name">' + esc(g.name) + ' <span class="contact-badge">' + esc(t('chat.group_badge')) +
      '</span></span><span class="contact-sub">' + (g.member_ids || []).length + ' members</span></div>' +
      '<button type="button" class="icon-btn contact-delete" data-action="delete-group" data-id="' + escAttr(g.id) +
      '" data-name="' + escAttr(g.name) + '" title="' + escAttr(t('chat.delete_title')) + '">✕</button></div>').join('');
    box.innerHTML = html || '<div class="contact-empty">No contacts</div>';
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

  function switchTo(record) {
    setActiveContact(record);
    drawContacts();
    drawHeader();
    messagesBox().innerHTML = '';
    chat.historyLoaded = false;
    chat.historyPending = false;
    loadHistory();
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
      await bookCall('DELETE', '/api/messages?chat_id=' + encodeURIComponent(chatId()));
      messagesBox().innerHTML = '';
    } catch (e) {
      window.alert(t('chat.clear_failed') + ': ' + e.message);
    }
  }

  // ---- editors

  function openModal(html) {
    const back = document.createElement('div');
    back.className = 'modal-backdrop';
    back.innerHTML = '<div class="modal">' + html + '</div>';
    document.body.appendChild(back);
    back.querySelectorAll('[data-modal-close]').forEach((b) => b.addEventListener('click', () => back.remove()));
    return back;
  }

  function openContactEditor(contact) {
    const editing = !!contact;
    const v = contact || {};
    const m = openModal(
      '<h3>' + esc(t(editing ? 'chat.edit_role_title' : 'chat.new_role_title')) +
      ' <button type="button" class="icon-btn" data-modal-close>✕</button></h3>' +
      '<div class="gen-line"><input type="text" id="ce-gen-desc" placeholder="Python专家"><button type="button" id="ce-gen">✨</button></div>' +
      '<div class="gen-status" id="ce-gen-status"></div>' +
      '<label>Name</label><input type="text" id="ce-name" value="' + escAttr(v.name || '') + '">' +
      '<label>Avatar</label><input type="text" id="ce-avatar" maxlength="4" value="' + escAttr(v.avatar || '') + '">' +
      '<label>Description</label><input type="text" id="ce-description" value="' + escAttr(v.description || '') + '">' +
      '<label>System prompt</label><textarea id="ce-prompt" rows="5">' + esc(v.system_prompt || '') + '</textarea>' +
      '<div class="modal-actions"><button type="button" data-modal-close>' + esc(t('common.cancel')) +
      '</button><button type="button" id="ce-save">' + esc(t('common.save')) + '</button></div>');
    const q = (id) => m.querySelector('#' + id);
    const status = (text) => { q('ce-gen-status').textContent = text; };
    const generate = async () => {
      const description = q('ce-gen-desc').value.trim();
      if (!description) return status(t('chat.enter_desc'));
      const btn = q('ce-gen');
      btn.disabled = true;
      status('🤔 ' + t('chat.ai_generating'));
      try {
        const res = await fetch('/api/contacts/generate', {
          method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ description }),
        });
        if (!res.ok) throw new Error('Generate failed: ' + res.status);
        const g = await res.json();
        if (g.name) q('ce-name').value = g.name;
        if (g.avatar) q('ce-avatar').value = g.avatar;
        if (g.description) q('ce-description').value = g.description;
        if (g.system_prompt) q('ce-prompt').value = g.system_prompt;
        status('✅ ' + t('chat.generate_done'));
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
    if (!editing) setTimeout(() => q('ce-gen-desc').focus(), 100);
  }

  function openGroupEditor() {
    const m = openModal(
      '<h3>' + esc(t('chat.new_group')) + ' <button type="button" class="icon-btn" data-modal-close>✕</button></h3>' +
      '<label>Name</label><input type="text" id="ge-name">' +
      '<label>Avatar</label><input type="text" id="ge-avatar" maxlength="4" value="👥">' +
      '<div class="ge-members">' + book.contacts.map((c) => '<label><input type="checkbox" class="ge-member" value="' +
        escAttr(c.id) + '"> ' + esc(c.avatar || '🤖') + ' ' + esc(c.name) + '</label>').join('') + '</div>' +
      '<div class="modal-actions"><button type="button" data-modal-close>' + esc(t('common.cancel')) +
      '</button><button type="button" id="ge-save">' + esc(t('common.save')) + '</button></div>');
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
      box.innerHTML = '';
      return;
    }
    const members = groupMembers(g);
    const others = book.contacts.filter((c) => !(g.member_ids || []).includes(c.id));
    let html = '<div class="drawer-head"><span class="contact-avatar">' + esc(g.avatar || '👥') + '</span><b>' +
      esc(g.name) + '</b><span>(' + (g.member_ids || []).length + ')</span><span class="chat-header-spacer"></span>' +
      '<button type="button" class="icon-btn" data-action="toggle-drawer">✕</button></div><div class="drawer-grid">' +
      members.map((c) => '<div class="drawer-member"><span class="contact-avatar">' + esc(c.avatar || '🤖') + '</span>' +
        esc(c.name) + '<button type="button" class="icon-btn" data-action="remove-member" data-id="' + escAttr(c.id) +
        '" title="' + escAttr(t('chat.remove_from_group')) + '">✕</button></div>').join('') +
      '<div class="drawer-member" data-action="toggle-add-member"><span class="contact-avatar">+</span>' +
      esc(t('chat.add_member_label')) + '</div></div>';
    if (book.addPanelOpen) {
      html += '<div class="drawer-add-panel"><b>' + esc(t('chat.select_to_add')) + '</b>' + (others.length
        ? others.map((c) => '<div class="contact-item" data-action="add-member" data-id="' + escAttr(c.id) + '">' +
          '<span class="contact-avatar">' + esc(c.avatar || '🤖') + '</span>' + esc(c.name) + '</div>').join('')
        : '<div class="contact-empty">' + esc(t('chat.all_in_group')) + '</div>') + '</div>';
    }
    box.innerHTML = html;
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
    const entries = [{ name: t('chat.mention_all'), avatar: '📢' }]
      .concat(groupMembers(activeGroup()).map((m) => ({ name: m.name, avatar: m.avatar || '🤖' })))
      .filter((e) => e.name.toLowerCase().includes(low));
    if (!entries.length) return closeMentions();
    book.mentionAt = at;
    const list = $('mention-list');
    list.style.width = Math.max(200, $('chat-input').offsetWidth) + 'px';
    list.innerHTML = entries.map((e) => '<div class="mention-item" data-name="' + escAttr(e.name) + '">' + esc(e.avatar) +
      ' ' + esc(e.name) + '</div>').join('');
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
    $('folder-chips').innerHTML = book.folders.map((p) => '<span class="folder-chip" title="' + escAttr(p) + '">📁 ' +
      esc(lastElement(p)) + ' <button type="button" class="icon-btn" data-action="uncheck-folder" data-path="' +
      escAttr(p) + '">✕</button></span>').join('');
    $('folder-browser').querySelectorAll('input[data-path]').forEach((b) => { b.checked = book.folders.includes(b.dataset.path); });
  }
  async function loadFolders() {
    try {
      const answer = await fetchJSON('/api/security/folders');
      book.folders = answer && Array.isArray(answer.allowed_dirs) ? answer.allowed_dirs : [];
    } catch (e) {
      console.warn('folders load failed:', e.message);
    }
    drawFolders();
  }
  function saveFolders() {
    drawFolders();
    fetch('/api/security/folders', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ action: 'set', dirs: book.folders }),
    }).catch(() => {});
  }
  async function browseTo(path) {
    book.folderPath = path || '';
    setText('folder-path', book.folderPath || t('workspace.root'));
    const box = $('folder-browser');
    box.textContent = t('common.loading');
    try {
      const answer = await fetchJSON('/api/browse-dirs' + (path ? '?path=' + encodeURIComponent(path) : ''));
      const dirs = answer && Array.isArray(answer.dirs) ? answer.dirs : [];
      if (!dirs.length) {
        box.textContent = t('workspace.no_subfolders');
        return;
      }
      box.innerHTML = dirs.map((d) => '<div class="folder-row"><input type="checkbox" data-action="toggle-folder" data-path="' +
        escAttr(d.path) + '"' + (book.folders.includes(d.path) ? ' checked' : '') + '><span>📁</span><span class="folder-name" title="' +
        escAttr(d.path) + '">' + esc(d.name) + '</span><button type="button" class="icon-btn" data-action="browse-folder" data-path="' +
        escAttr(d.path) + '">' + esc(t('workspace.open_btn')) + '</button></div>').join('');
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

  function onBookAction(ev) {
    const el = ev.target.closest('[data-action]');
    if (!el) return;
    const id = el.dataset.id;
    switch (el.dataset.action) {
      case 'switch-contact': switchContact(id); break;
      case 'switch-group': switchGroup(id); break;
      case 'delete-contact': ev.stopPropagation(); deleteEntry('contact', id, el.dataset.name); break;
      case 'delete-group': ev.stopPropagation(); deleteEntry('group', id, el.dataset.name); break;
      case 'toggle-drawer': toggleGroupDrawer(); break;
      case 'toggle-add-member': toggleAddMemberPanel(); break;
      case 'add-member': addGroupMember(id); break;
      case 'remove-member': removeGroupMember(id); break;
      case 'toggle-folder': toggleFolderCheck(el.dataset.path); break;
      case 'uncheck-folder': uncheckFolder(el.dataset.path); break;
      case 'browse-folder': browseTo(el.dataset.path); break;
      default:
    }
  }

  function bindContacts() {
    $('contact-search').addEventListener('input', drawContacts);
    $('btn-new-contact').addEventListener('click', () => openContactEditor(null));
    $('btn-new-group').addEventListener('click', openGroupEditor);
    $('btn-edit-contact').addEventListener('click', () => {
      const c = chat.activeContact;
      if (c && c.type !== 'group') openContactEditor(findContact(c.id));
    });
    $('btn-group-info').addEventListener('click', toggleGroupDrawer);
    $('btn-clear-chat').addEventListener('click', clearChatHistory);
    $('btn-folders').addEventListener('click', toggleFolderPanel);
    $('folder-badge').addEventListener('click', toggleFolderPanel);
    $('folder-up').addEventListener('click', folderUp);
    $('folder-all').addEventListener('change', (ev) => {
      if (!ev.target.checked) return;
      book.folders = [];
      saveFolders();
    });
    document.addEventListener('click', onBookAction);
    bindMentions();
    loadContacts(true);
    loadFolders();
  }

  // ---------------------------------------------------------------- start-up

  function restorePage() {
    let page = storeGet('zuvo_active_page');
    if (!page) return;
    if (page === 'system' || page === 'portal') page = 'dashboard';
    const el = document.querySelector('[data-page="' + CSS.escape(page) + '"]');
    if (el) el.click();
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
    document.addEventListener('click', onAction);
    fetchJSON('/api/sandbox/projects')
      .then((list) => { if (Array.isArray(list)) chat.projects = list; })
      .catch(() => {});
    connect();
    setInterval(() => sendFrame({ type: 'ping' }), 30000);
    restorePage();
  }

  // What other page scripts and inline-free handlers may use.
  window.zuvo = {
    esc, escAttr, setText, $, fmt, showResult, showNotice, setTheme, goToPage, renderMarkdown, textKey,
    sendFrame, dispatch, setActiveContact, frameHooks, chatState: chat, lastStatus: () => lastStatus,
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
