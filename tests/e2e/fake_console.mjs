// Fixture answers for the console endpoints the page tests need data from: in the endpoints' own
// JSON shapes, from a small in-memory state, recording every request, installed on a browser
// context with context.route(). The e2e host serves the rest (chat, history, the live channel).
// Which of these paths the host does not serve yet is tracked by the PENDING list of pages.mjs.

export function seedState() {
  return {
    security: {
      file_guard: { enabled: true },
      prompt_guard: { enabled: true, soft_mode: true, patterns: 22 },
      audit: { total: 7, blocked: 2, critical: 1, warning: 4 },
    },
    folders: ['/home/owner/docs', '/tmp/<b>x</b>'],
    guard: true,
    audit: [
      { type: 'file_access', severity: 'critical', detail: 'read /etc/shadow <script>', blocked: true, timestamp: '2026-12-01T10:00:00Z' },
      { type: 'prompt_injection', severity: 'warning', detail: 'ignore previous', blocked: false, timestamp: '2026-12-01T11:00:00Z' },
    ],
    workspace: { base_dir: '/home/owner/ws', session_count: 1, cron_count: 0, sessions: [{ name: 'main' }], cron_jobs: [], heartbeat: '- check mail' },
    backups: [
      { name: 'zuvo-backup-20261201-100000.zip', created: '2026-12-01T10:00:00Z', size: 3250585 },
      // A small backup (a fresh install's) is listed in kilobytes, not as "0.0 MB".
      { name: 'evil"<img src=x onerror=window.__pwned=1>.zip', created: '2026-11-30T10:00:00Z', size: 28672 },
    ],
    // A restored memory waiting for the next start (a restore sets it; a test clears it as the start would).
    restoreWaiting: false,
    restoreKeepsMemory: false,
    version: {
      version: '1.4.2', go_version: 'g++ 12 / libstdc++', os: 'linux', arch: 'amd64', llm_provider: 'openai', llm_model: 'gpt-x',
      tool_count: 41, skill_count: 73, active_gateways: ['webui', 'telegram'], uptime: '1h2m3s',
      changelog: '# Changelog\n\nIntro text\n\n## [1.4.2] - 2026-12-01\n### Added\n- Backups <b>now</b>\n  - nested item\nloose line\n## [1.4.1] - 2026-11-20\n- Fix\n',
      features: ['智能对话 — 多模型LLM路由与流式输出', '数据备份 — 一键备份与恢复'],
      directories: [{ label: '数据目录', path: '/home/owner/.zuvolant' }, { label: '工作空间', path: '/home/owner/ws' }],
    },
    update: { has_update: false, current_version: '1.4.2' },
    applyAnswer: { success: true, version: '1.5.0' },
    tasks: [
      { id: 't1', title: 'Write <b>report</b>', description: 'quarterly', user_message: 'write the report', source: 'webui', status: 'completed',
        step_count: 2, round: 2, max_rounds: 10, progress: 100, created_at: '2026-12-01T09:30:00Z', duration_ms: 4200, score: 3,
        resolution: '', note: '', has_report: true, total_tokens: 1500, model_used: 'gpt-x' },
      { id: 't2', title: '', description: '', user_message: 'find notes', source: 'telegram', status: 'running', step_count: 1,
        round: 1, max_rounds: 4, progress: 25, created_at: '2026-12-01T09:40:00Z', score: 0, resolution: 'unresolved', note: '' },
    ],
    taskDetail: {
      t1: { id: 't1', title: 'Write <b>report</b>', user_message: 'write the report', source: 'webui', status: 'completed', round: 2,
        max_rounds: 10, duration_ms: 4200, score: 3, resolution: '', note: 'n1', response: 'Done <i>ok</i>',
        steps: [{ index: 0, tool_name: 'file_write', status: 'completed', args: '{"path":"r.md"}', result: 'wrote r.md', duration_ms: 1234 },
          { index: 1, tool_name: 'shell', status: 'failed', error: 'exit 1', duration_ms: 50 }],
        report: { summary: 'Report written', total_tokens: 1500, prompt_tokens: 1000, completion_tokens: 500, model_used: 'gpt-x',
          provider_used: 'openai', llm_rounds: 2, tool_call_count: 2, self_score: 5, artifacts: ['/home/owner/r.md'] } },
    },
    scheduled: [
      { id: 's1', name: 'Morning brief', description: 'news', prompt: 'brief me', schedule: 'daily 08:00', status: 'active',
        created_at: '2026-11-01T08:00:00Z', run_count: 3, total_rounds: 6, total_run_time_ms: 125000, artifacts: ['brief.md'],
        last_run_at: '2026-12-01T08:00:00Z', last_run_status: 'completed', next_run_at: '2026-12-02T08:00:00Z', consec_fails: 0,
        run_history: [{ status: 'completed', started_at: '2026-11-30T08:00:00Z', duration_ms: 4000, rounds: 2 },
          { status: 'failed', started_at: '2026-12-01T08:00:00Z', duration_ms: 1000, rounds: 1 }] },
      { id: 's2', name: 'Trial job', description: '', prompt: 'p', schedule: 'every 10m', status: 'trial', created_at: '2026-11-20T08:00:00Z',
        run_count: 0, consec_fails: 1, last_fail_error: 'boom' },
      { id: 's3', name: 'Flaky <job>', description: '', prompt: 'p', schedule: 'hourly', status: 'paused', created_at: '2026-11-10T08:00:00Z',
        run_count: 9, consec_fails: 2, last_fail_error: 'x'.repeat(150), last_run_at: '2026-11-30T07:00:00Z' },
    ],
    providers: [
      { id: 'openai', name: 'OpenAI', api_type: 'openai', base_url: 'https://api.example/v1', model: 'gpt-x', max_tokens: 8192, temperature: 0.7, enabled: true,
        in_settings_file: false },
      { id: 'claude', name: '<i>Claude</i>', api_type: 'anthropic', base_url: 'https://a.example', model: 'c-3', max_tokens: 0, temperature: 0.5, enabled: false,
        in_settings_file: true },
    ],
    routes: { brain: 'claude', default: 'openai' },
    stats: {
      openai: { total_requests: 12, total_input_tokens: 12000, total_output_tokens: 3400, total_cost: 0.01234, cost_currency: 'USD',
        avg_latency_ms: 1530, success_count: 11, error_count: 1 },
      claude: { total_requests: 2, total_input_tokens: 100, total_output_tokens: 50, total_cost: 0, cost_currency: 'CNY', avg_latency_ms: 0,
        success_count: 0, error_count: 2 },
    },
    daily: {
      // The server writes the zero time for "never exhausted".
      openai: { provider_id: 'openai', date: '2026-12-01', total_tokens: 850, input_tokens: 600, output_tokens: 250, request_count: 3, quota_limit: 1000,
        quota_exhausted: false, exhausted_at: '0001-01-01T00:00:00Z' },
      claude: { provider_id: 'claude', date: '2026-12-01', total_tokens: 1200, input_tokens: 1000, output_tokens: 200, request_count: 1, quota_limit: 0,
        quota_exhausted: false, exhausted_at: '0001-01-01T00:00:00Z' },
    },
    free: [
      { id: 'ollama', name: 'Ollama', enabled: false, healthy: false, requires_key: false, has_key: false, quality_tier: 'fast', limits: {} },
      { id: 'groq', name: 'Groq', enabled: true, healthy: true, requires_key: true, has_key: true, quality_tier: 'high', active_model: 'llama-70b',
        limits: { rpm: 30, rpd: 1000 }, rate_status: { minute_used: 27, minute_limit: 30, day_used: 100, day_limit: 1000, cooldown: false },
        models: [{ id: 'llama-70b', name: 'Llama 70B', context: 131072 }], notes: 'fast <b>inference</b>' },
      { id: 'cerebras', name: 'Cerebras', enabled: false, healthy: false, requires_key: true, has_key: false, quality_tier: 'other',
        limits: { rpm: 10, rpd: 100 }, signup_url: 'https://cloud.cerebras.example/keys' },
    ],
    onboarding: { is_first_run: false, onboarding_done: true, has_api_key: true, api_base_url: '', soft_url: '', config: {} },
    onboardingPosts: [],
    profile: { name: 'Mimi', persona_text: 'A <b>helpful</b> butler' },
    polish: { polished_text: 'Polished persona' },
    memberStatus: { logged_in: false },
    memberAnswers: {},
    checkin: { checked_today: false },
    quota: { success: true, remaining_quota: 0, quota: 500000, used_quota: 1234567 },
    gateways: [
      { id: 'telegram', name: 'Telegram', icon: '✈️', description: 'Bot <b>API</b>', configured: true, active: true, health: 'ok',
        fields: [{ key: 'token', label: 'Bot Token', type: 'secret', required: true, value: '***REDACTED***' },
          { key: 'debug', label: 'Debug', type: 'bool', value: true }, { key: 'allow_from', label: 'Allow from', type: 'number', value: 0 },
          { key: 'name', label: 'Name', type: 'text', value: '"><img src=x onerror=window.__pwned=1>' }] },
      { id: 'discord', name: 'Discord', icon: '🎮', description: '', configured: true, active: false, health: '', fields: [] },
      { id: 'slack', name: 'Slack', icon: '💬', description: '', configured: false, active: false, health: '', fields: [] },
    ],
    runtimes: [{ name: 'python', version: '3.11.2' }, { name: 'go', version: '' }, { name: 'zig', version: '0.11' }],
    projects: [
      { id: 'p1', name: 'Todo <App>', type: 'web-react', path: '/ws/p1', created_at: '2026-11-01T10:00:00Z', description: 'todo list',
        status: 'active', file_count: 12, size_mb: 1.234, linked_task_ids: ['t1'], preview_key: '00112233445566778899aabbccddeeff' },
    ],
    contacts: [],
    memory: { MessageCount: 120, EpisodeCount: 8, DBSizeBytes: 1572864, WorkingLen: 5 },
    episodes: [{ summary: 'Talked about <script>', topics: ['plans'], created_at: '2026-12-01T10:00:00Z' }, { summary: '' }],
    files: [{ name: 'notes.md', size: 2048 }, { name: 'data.json', size: 10 }],
    growth: [{ id: 'g1', timestamp: '2026-12-01T10:00:00Z', type: '', title: 'Learned <Go>', summary: 'sum', skill_name: 'go-basics',
      source: 'self', scores: [{ dimension: 'coding', score: 8, note: 'good' }], overall_score: 7.25, model_used: 'gpt-x', tokens_used: 1500 }],
    growthStats: { total_records: 1, total_skills: 1, dimension_avg: { coding: 7.25, knowledge: 3 }, recent_trend: 'improving',
      learning_streak: 4, by_type: { self_learning: 1, odd_type: 2 }, by_category: { development: 1 } },
    skills: [
      { id: 'web-search', name: 'Web Search', description: 'Search the web '.repeat(10), category: 'research', source: 'github:owner/repo',
        enabled: true, builtin: false, created_at: '2026-11-02T10:00:00Z', content: '# Search', tags: ['web'], trigger: 'when asked', usage: 'ask' },
      { id: 'core', name: 'core', description: 'builtin <b>skill</b>', category: 'tool', source: '', enabled: false, builtin: true,
        created_at: '2026-11-01T10:00:00Z' },
      { id: 'notes', name: 'Notes', description: 'notes', category: 'productivity', source: 'manual', enabled: true, builtin: false,
        created_at: '2026-11-03T10:00:00Z' },
    ],
    hubs: [{ id: 'h1', name: 'Official', url: 'https://github.com/o/skills', icon: '⭐', source: 'seed', type: 'github' },
      { id: 'h2', name: 'Mine', url: 'https://github.com/me/s', icon: '', source: 'user', type: 'github' },
      { id: 'h3', name: 'Tovalux', url: 'https://tovalux.example', icon: '🐾', source: 'seed', type: 'tovalux' }],
    hubSkills: {
      h1: { skills: [{ id: 'alpha', name: 'Alpha', description: 'Alpha does things in English', path: 'skills/alpha' },
        { id: 'web-search', name: 'Web Search', description: 'already here', path: 'skills/ws' },
        { id: 'gamma', name: 'Gamma', description: '中文描述的技能', path: 'skills/gamma' }] },
      h2: { skills: [] },
      h3: { hub_type: 'tovalux', skills: [{ slug: 'a/low', name: 'Low', description: 'few stars', stars: 3, downloads: 10, installs: 2 },
        { slug: 'a/high', name: 'High', description: 'many stars', stars: 1500, downloads: 99, installs: 40, version: '1.2' }] },
    },
    translations: null,
    catalog: {
      cn: [
        { id: 'deepseek', name: 'deepseek', display_name: 'DeepSeek', api_type: 'openai', base_url: 'https://ds.example/v1',
          signup_url: 'https://ds.example/keys',
          models: [{ id: 'ds-chat', name: 'DS Chat', cost_input: 0.5, cost_output: 2, context_window: 131072, max_tokens: 8192 },
            { id: 'ds-r1', name: 'DS R1', cost_input: 31, cost_output: 0, context_window: 1048576, reasoning: true }],
          monthly_plans: [{ name: 'Pro', price: 99, currency: 'CNY', rpm: 100, features: 'a' }, { name: 'Free A', price: 0, rpm: 10 }] },
        { id: 'zhipu', name: 'zhipu', display_name: '', api_type: 'openai', base_url: 'https://zp.example/v1', models: [],
          monthly_plans: [{ name: 'Free B', price: 0, rpm: 60, recommended: true }] },
      ],
      global: [
        { id: 'mistral', name: 'Mistral', api_type: 'openai', base_url: 'https://m.example/v1',
          models: [{ id: 'm-large', name: 'M Large', cost_input: 2, cost_output: 6, context_window: 128000 }], monthly_plans: [] },
      ],
    },
  };
}

function json(status, body) {
  return { status, body: JSON.stringify(body), contentType: 'application/json' };
}
function text(status, body) {
  return { status, body: body + '\n', contentType: 'text/plain' };
}

export class FakeConsole {
  constructor() {
    this.state = seedState();
    this.requests = [];
    // path → { status, body } forced answers (an error test sets one).
    this.fail = new Map();
    // Paths whose requests never get an answer (a server that went away).
    this.down = new Set();
  }

  // Which paths this fake answers; the e2e host serves the others.
  handles(path) {
    return HANDLERS.some(([prefix]) => path === prefix) || path.startsWith('/api/router/free-provider/');
  }

  answer(method, path, query, body) {
    if (this.fail.has(path)) return this.fail.get(path);
    const h = HANDLERS.find(([p]) => p === path);
    if (!h) return text(404, 'not found');
    return h[1].call(this, method, query, body);
  }

  async install(context) {
    await context.route((url) => url.pathname.startsWith('/api/') && this.handles(url.pathname), async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      let body;
      try { body = req.postData() ? JSON.parse(req.postData()) : undefined; } catch (e) { body = req.postData(); }
      const query = Object.fromEntries(url.searchParams.entries());
      this.requests.push({ method: req.method(), path: url.pathname, query, body, headers: req.headers() });
      if (this.down.has(url.pathname)) return route.abort('connectionrefused');
      const a = this.answer(req.method(), url.pathname, query, body);
      await route.fulfill({ status: a.status, body: a.body, contentType: a.contentType });
    });
  }

  calls(path, method) {
    return this.requests.filter((r) => r.path === path && (!method || r.method === method));
  }
}

const HANDLERS = [
  ['/api/security/status', function () { return json(200, this.state.security); }],
  ['/api/security/audit', function () { return json(200, this.state.audit); }],
  ['/api/security/folders', function (method, q, b) {
    if (method === 'POST') {
      if (b.action === 'add') this.state.folders.push(b.dir);
      else if (b.action === 'remove') this.state.folders = this.state.folders.filter((d) => d !== b.dir);
      else if (b.action === 'toggle') this.state.guard = b.enabled;
      return json(200, { allowed_dirs: this.state.folders, enabled: this.state.guard, status: 'ok' });
    }
    return json(200, { allowed_dirs: this.state.folders, enabled: this.state.guard });
  }],
  ['/api/workspace', function () { return json(200, this.state.workspace); }],
  ['/api/backup/list', function () {
    return json(200, { backups: this.state.backups,
      ...(this.state.restoreWaiting ? { restore_waiting: true, restore_replaces_memory: !this.state.restoreKeepsMemory } : {}) });
  }],
  ['/api/backup/create', function () {
    const b = { name: 'zuvo-backup-new.zip', created: '2026-12-02T10:00:00Z', size: 2097152 };
    this.state.backups.unshift(b);
    return json(200, { ok: true, name: b.name, size: b.size });
  }],
  ['/api/backup/restore', function () {
    this.state.restoreWaiting = true;
    // A backup without the memory (restoreKeepsMemory) leaves it as it is.
    const memory = !this.state.restoreKeepsMemory;
    return json(200, { ok: true, restored: memory ? 12 : 11, message: 'Backup restored. It waits for a restart.',
      restored_items: memory ? ['config.yaml', 'memory.db', 'skills/ (10)'] : ['config.yaml', 'skills/ (10)'], not_restored: [],
      kept_settings: ['zuvo.data_dir', 'zuvo.workspace_dir', 'memory.db_path', 'memory.store_type', 'memory.postgres_url', 'sandbox.base_dir'],
      restore_waiting: true, restore_replaces_memory: memory });
  }],
  ['/api/backup/delete', function (m, q, b) {
    this.state.backups = this.state.backups.filter((x) => x.name !== b.name);
    return json(200, { ok: true });
  }],
  ['/api/backup/download', function () { return { status: 200, body: 'PK', contentType: 'application/zip' }; }],
  ['/api/version-info', function () { return json(200, this.state.version); }],
  ['/api/update/status', function () { return json(200, this.state.update); }],
  ['/api/update/apply', function () { return json(200, this.state.applyAnswer); }],
  ['/api/tasks', function (method, q, b) {
    const s = this.state;
    if (method === 'PATCH') {
      const task = s.tasks.find((x) => x.id === b.id);
      if (!task) return text(404, 'task not found');
      for (const k of ['score', 'resolution', 'note']) if (k in b) task[k] = b[k];
      if (s.taskDetail[b.id]) for (const k of ['score', 'resolution', 'note']) if (k in b) s.taskDetail[b.id][k] = b[k];
      return json(200, { status: 'updated' });
    }
    if (method === 'DELETE') {
      if (q.clear === 'completed') {
        const n = s.tasks.length;
        s.tasks = s.tasks.filter((x) => x.status !== 'completed');
        return json(200, { cleared: n - s.tasks.length });
      }
      s.tasks = s.tasks.filter((x) => x.id !== q.id);
      return json(200, { status: 'deleted' });
    }
    if (q.id) return s.taskDetail[q.id] ? json(200, s.taskDetail[q.id]) : text(404, 'task not found');
    let list = s.tasks;
    if (q.status) list = list.filter((x) => x.status === q.status);
    if (q.resolution) list = list.filter((x) => x.resolution === q.resolution);
    return json(200, list);
  }],
  ['/api/tasks/scheduled', function (method, q, b) {
    const s = this.state;
    if (method === 'POST') {
      s.scheduled.push({ id: 's' + (s.scheduled.length + 1), status: 'trial', created_at: new Date().toISOString(), ...b });
      return json(200, { status: 'trial', id: 'new' });
    }
    if (method === 'PATCH') {
      const task = s.scheduled.find((x) => x.id === b.id);
      if (!task) return json(404, { error: 'scheduled task not found' });
      const next = { approve: 'active', pause: 'paused', resume: 'active', stop: 'stopped' }[b.action];
      if (next) task.status = next;
      else if (b.action === 'reject') s.scheduled = s.scheduled.filter((x) => x.id !== b.id);
      else if (b.action === 'update') for (const k of ['name', 'description', 'prompt', 'schedule']) { if (b[k]) task[k] = b[k]; }
      else return json(400, { error: 'invalid action, use pause/resume/stop/approve/reject' });
      return json(200, { status: b.action });
    }
    if (method === 'DELETE' && q.status === 'trial') {
      const deleted = s.scheduled.filter((x) => x.status === 'trial').map((x) => x.id);
      s.scheduled = s.scheduled.filter((x) => x.status !== 'trial');
      return json(200, { deleted });
    }
    if (method === 'DELETE') {
      s.scheduled = s.scheduled.filter((x) => x.id !== q.id);
      return json(200, { status: 'deleted' });
    }
    if (q.id) {
      const task = s.scheduled.find((x) => x.id === q.id);
      return task ? json(200, task) : json(404, { error: 'scheduled task not found' });
    }
    return json(200, s.scheduled);
  }],
  ['/api/router/providers', function () { return json(200, this.state.providers); }],
  ['/api/router/routes', function (method, q, b) {
    // The roles sent: an id sets one, null unsets it; a role not sent stays.
    if (method === 'PUT') Object.entries(b).forEach(([role, id]) => { if (id) this.state.routes[role] = id; else delete this.state.routes[role]; });
    return json(200, method === 'PUT' ? { status: 'ok' } : this.state.routes);
  }],
  ['/api/router/stats', function () { return json(200, this.state.stats); }],
  ['/api/router/daily-usage', function () { return json(200, this.state.daily); }],
  ['/api/router/quotas', function (m, q, b) {
    const u = this.state.daily[b.id];
    if (u) u.quota_limit = b.daily_token_limit;
    return json(200, { status: 'ok' });
  }],
  ['/api/router/provider', function (method, q, b) {
    const s = this.state;
    if (method === 'DELETE') {
      s.providers = s.providers.filter((p) => p.id !== b.id);
      return json(200, { status: 'removed' });
    }
    // An edit sends only the fields it changes: the others stay as held.
    const { api_key: key, ...rest } = b;
    const held = s.providers.find((p) => p.id === b.id) || {};
    s.providers = s.providers.filter((p) => p.id !== b.id).concat([{ ...held, ...rest, enabled: true }]);
    s.lastKey = key;
    return json(200, { status: 'ok', id: b.id });
  }],
  ['/api/router/test', function (m, q, b) {
    return json(200, b.id === 'openai' ? { status: 'ok' } : { status: 'error', error: 'bad key' });
  }],
  ['/api/router/free-providers', function () { return json(200, this.state.free); }],
  ['/api/router/free-provider/enable', function (m, q, b) {
    const p = this.state.free.find((x) => x.id === b.id);
    if (p) p.enabled = true;
    return json(200, { status: 'ok' });
  }],
  ['/api/router/free-provider/disable', function (m, q, b) {
    const p = this.state.free.find((x) => x.id === b.id);
    if (p) p.enabled = false;
    return json(200, { status: 'ok' });
  }],
  ['/api/router/free-provider/key', function (m, q, b) {
    const p = this.state.free.find((x) => x.id === b.id);
    if (p) { p.has_key = true; p.enabled = true; }
    return json(200, { status: 'ok', id: b.id });
  }],
  ['/api/router/catalog', function (m, q) { return json(200, this.state.catalog[q.region] || []); }],
  ['/api/onboarding', function (method, q, b) {
    if (method !== 'POST') return json(200, this.state.onboarding);
    this.state.onboardingPosts.push(b);
    const answers = {
      send_code: { ok: true, message: 'sent' },
      register: { ok: true, message: 'ok', api_key: 'sk-relay-0123456789abcdef' },
      save_api_key: { ok: true, message: 'saved' },
      test_connection: { ok: true, models: ['m-1', 'm-2', '<b>m-3</b>'] },
      complete: { ok: true },
    };
    return json(200, (this.state.onboardingAnswers || {})[b.action] || answers[b.action] || { ok: false, message: 'unknown action' });
  }],
  ['/api/profile', function (method, q, b) {
    if (method === 'POST') {
      this.state.profile = { name: b.name || this.state.profile.name, persona_text: b.persona_text };
      return json(200, { status: 'ok' });
    }
    return json(200, this.state.profile);
  }],
  ['/api/profile/polish', function () { return json(200, this.state.polish); }],
  ['/api/member/status', function () { return json(200, this.state.memberStatus); }],
  ['/api/member/login', function () { return json(200, this.state.memberAnswers.login || { success: true, message: 'ok' }); }],
  ['/api/member/register', function () { return json(200, this.state.memberAnswers.register || { success: true }); }],
  ['/api/member/send-code', function () { return json(200, this.state.memberAnswers.sendCode || { success: true }); }],
  ['/api/member/logout', function () { return json(200, { success: true }); }],
  ['/api/member/checkin', function (method) {
    if (method === 'POST') return json(200, this.state.memberAnswers.checkin || { success: true });
    return json(200, this.state.checkin);
  }],
  ['/api/member/quota', function () { return json(200, this.state.quota); }],
  ['/api/gateways', function () { return json(200, { gateways: this.state.gateways }); }],
  ['/api/gateways/save', function () { return json(200, this.state.gatewaySave || { status: 'saved', message: 'Saved. Restart to apply.' }); }],
  ['/api/gateways/test', function (m, q, b) {
    return json(200, b.id === 'telegram' ? { status: 'ok' } : { status: 'not_running', message: 'channel is not running' });
  }],
  ['/api/sandbox/runtimes', function () { return json(200, this.state.runtimes); }],
  ['/api/sandbox/projects', function () { return json(200, this.state.projects); }],
  ['/api/sandbox/delete', function (m, q, b) {
    this.state.projects = this.state.projects.filter((p) => p.id !== b.project_id);
    return json(200, { status: 'deleted' });
  }],
  ['/api/sandbox/open-folder', function () { return json(200, { status: 'ok' }); }],
  ['/api/contacts', function (method, q, b) {
    if (method === 'POST') {
      const c = { id: 'c' + (this.state.contacts.length + 1), ...b };
      this.state.contacts.push(c);
      return json(200, c);
    }
    return json(200, { contacts: this.state.contacts });
  }],
  ['/api/groups', function () { return json(200, { groups: [] }); }],
  ['/api/memory', function () { return json(200, this.state.memory); }],
  ['/api/memory/episodes', function () { return json(200, { episodes: this.state.episodes }); }],
  ['/api/memory/files', function () { return json(200, { files: this.state.files }); }],
  ['/api/growth', function () { return json(200, this.state.growth); }],
  ['/api/growth/stats', function () { return json(200, this.state.growthStats); }],
  ['/api/growth/export', function () {
    return json(200, { exported: 1, output_dir: '/data/growth_md', message: 'Exported 1 growth records to /data/growth_md' });
  }],
  ['/api/skills', function (m, q) {
    let list = this.state.skills;
    if (q.q) list = list.filter((s) => (s.name + s.description).toLowerCase().includes(q.q.toLowerCase()));
    if (q.category) list = list.filter((s) => s.category === q.category);
    return json(200, { skills: list, count: list.length, categories: ['productivity', 'research', 'tool'] });
  }],
  ['/api/skills/detail', function (m, q) {
    const s = this.state.skills.find((x) => x.id === q.id);
    return s ? json(200, s) : text(404, 'skill not found');
  }],
  ['/api/skills/toggle', function (m, q, b) {
    const s = this.state.skills.find((x) => x.id === b.id);
    if (s) s.enabled = b.enabled;
    return json(200, { status: 'ok' });
  }],
  ['/api/skills/delete', function (m, q, b) {
    this.state.skills = this.state.skills.filter((x) => x.id !== b.id);
    return json(200, { status: 'ok' });
  }],
  ['/api/skills/create', function (m, q, b) {
    this.state.skills.push({ ...b, source: 'manual', created_at: new Date().toISOString() });
    return json(200, { status: 'ok', skill: b });
  }],
  ['/api/skills/generate', function () {
    return json(200, this.state.generateAnswer || { status: 'ok', skill: { id: 'gen', name: 'Generated' } });
  }],
  ['/api/skills/upgrade', function () { return json(200, { status: 'error', error: 'not from GitHub' }); }],
  ['/api/skills/github/discover', function (m, q) {
    if (q.repo === 'empty/repo') return json(200, { skills: [], count: 0 });
    return json(200, { skills: [{ id: 'alpha', name: 'Alpha', description: 'a', path: 'skills/alpha', repo_url: q.repo },
      { id: 'notes', name: 'Notes', description: '', path: 'skills/notes', repo_url: q.repo }], count: 2 });
  }],
  ['/api/skills/github/import', function (m, q, b) {
    this.state.skills.push({ id: b.id, name: b.name, description: b.description, category: 'tool', source: 'github:x', enabled: true,
      created_at: new Date().toISOString() });
    return json(200, { status: 'ok', skill: { id: b.id } });
  }],
  ['/api/skills/github/import-repo', function () { return json(200, { status: 'ok', imported: 2, skills: [] }); }],
  ['/api/skills/hubs', function (method, q, b) {
    if (method === 'POST') {
      this.state.hubs.push({ id: 'h' + (this.state.hubs.length + 1), name: b.name, url: b.url, icon: b.icon, source: 'user' });
      return json(200, { status: 'ok', hubs: this.state.hubs });
    }
    if (method === 'DELETE') {
      this.state.hubs = this.state.hubs.filter((h) => h.id !== q.id);
      return json(200, { status: 'ok' });
    }
    return json(200, { hubs: this.state.hubs });
  }],
  ['/api/skills/hubs/browse', function (m, q) {
    if (this.state.hubErrors && this.state.hubErrors[q.id]) return json(200, { error: this.state.hubErrors[q.id] });
    return json(200, this.state.hubSkills[q.id] || { skills: [] });
  }],
  ['/api/skills/translate', function (m, q, b) {
    if (this.state.translations === 'fail') return text(500, 'model unavailable');
    return json(200, { translations: b.texts.map((t) => '译：' + t) });
  }],
  ['/api/skills/tovalux/install', function (m, q, b) { return json(200, { status: 'ok', skill: { id: 'tx-' + b.slug } }); }],
];
