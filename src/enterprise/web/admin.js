'use strict';
// The admin page: every value from the server goes into the page as text
// (textContent), never as markup, and every handler is bound here.

const $ = (id) => document.getElementById(id);

function el(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'text') node.textContent = value;
    else if (key === 'className') node.className = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

async function api(method, path, body) {
  const options = { method, headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) options.body = JSON.stringify(body);
  const response = await fetch(path, options);
  let data = {};
  try { data = await response.json(); } catch (e) { data = {}; }
  if (data === null || typeof data !== 'object') data = {};
  if (!response.ok) throw new Error(data.detail || data.error || response.statusText);
  return data;
}

function fmtTime(value) {
  if (!value) return '-';
  const date = new Date(value);
  return isNaN(date.getTime()) ? String(value) : date.toLocaleString();
}

function fill(tbody, rows) {
  tbody.replaceChildren(...rows);
}

function cell(text, className) {
  const td = el('td', { text: text === undefined || text === null ? '' : String(text) });
  if (className) td.className = className;
  return td;
}

const ROLE_COLOURS = { admin: '#ff8800', editor: '#00aaff', viewer: '#888' };

// ---- start and login ----

function showDashboard(user) {
  $('login-panel').hidden = true;
  $('dashboard').hidden = false;
  if (user) {
    $('hdr-user').textContent = user.username;
    $('hdr-role').textContent = '(' + user.role + ')';
  }
  loadAll();
}

async function signIn() {
  $('login-error').textContent = '';
  try {
    const user = await api('POST', '/admin/login', {
      username: $('login-user').value.trim(), password: $('login-pass').value,
    });
    showDashboard(user);
  } catch (error) {
    $('login-error').textContent = error.message;
  }
}

function loadAll() {
  loadStats(); loadUsers(); loadKeys(); loadAudit(); loadOrgs(); loadSystem(); loadPerf();
}

// ---- summary ----

async function loadStats() {
  try {
    const stats = await api('GET', '/admin/stats');
    $('card-users').textContent = stats.users;
    $('card-keys').textContent = stats.active_api_keys;
    $('card-orgs').textContent = stats.organizations;
    $('card-audit').textContent = stats.audit_entries;
  } catch (e) { /* the cards keep what they showed */ }
}

// ---- users ----

async function loadUsers() {
  try {
    const data = await api('GET', '/admin/users');
    fill($('users-body'), (data.users || []).map((user) => {
      const role = cell(user.role);
      role.style.color = ROLE_COLOURS[user.role] || '#888';
      const remove = el('button', { className: 'danger', text: 'Delete' });
      remove.addEventListener('click', () => deleteUser(user.user_id));
      return el('tr', {}, [cell(user.username), role, cell(user.org_id), cell(fmtTime(user.created_at), 'time'),
        cell(fmtTime(user.last_login), 'time'), el('td', {}, [remove])]);
    }));
  } catch (e) { /* keep */ }
}

async function addUser() {
  const status = $('user-status');
  const username = $('new-username').value.trim();
  const password = $('new-password').value;
  if (!username || !password) {
    status.textContent = 'Username and password required';
    status.style.color = '#ff4444';
    return;
  }
  try {
    await api('POST', '/admin/users', { username, password, role: $('new-role').value });
    $('new-username').value = '';
    $('new-password').value = '';
    status.textContent = 'Created';
    status.style.color = '#00ff88';
    loadUsers(); loadStats();
  } catch (error) {
    status.textContent = error.message;
    status.style.color = '#ff4444';
  }
}

async function deleteUser(userId) {
  if (!confirm('Delete this user?')) return;
  try {
    await api('DELETE', '/admin/users/' + encodeURIComponent(userId));
    loadUsers(); loadStats();
  } catch (e) { /* nothing shown */ }
}

// ---- API keys ----

async function loadKeys() {
  try {
    const data = await api('GET', '/admin/api-keys');
    fill($('keys-body'), (data.api_keys || []).map((key) => {
      const prefix = el('td', {}, [el('code', { text: key.prefix + '...' })]);
      let last;
      if (key.revoked) {
        last = el('td', {}, [el('span', { className: 'bad', text: 'revoked' })]);
      } else {
        const revoke = el('button', { className: 'danger', text: 'Revoke' });
        revoke.addEventListener('click', () => revokeKey(key.prefix));
        last = el('td', {}, [revoke]);
      }
      const row = el('tr', {}, [prefix, cell(key.name), cell(key.username), cell(key.org_id),
        cell(fmtTime(key.created_at), 'time'), cell(fmtTime(key.last_used), 'time'), last]);
      if (key.revoked) row.className = 'revoked';
      return row;
    }));
  } catch (e) { /* keep */ }
}

async function createKey() {
  const name = $('key-name').value.trim() || 'unnamed';
  const display = $('key-display');
  try {
    const created = await api('POST', '/admin/api-keys', { name });
    display.replaceChildren(el('div', { className: 'keybox' }, [
      el('code', { text: created.api_key }),
      el('div', { className: 'warn', text: 'Copy this key now. It will not be shown again.' }),
    ]));
    $('key-name').value = '';
    loadKeys(); loadStats();
  } catch (error) {
    display.replaceChildren(el('div', { className: 'bad', text: error.message }));
  }
}

async function revokeKey(prefix) {
  if (!confirm('Revoke API key ' + prefix + '...?')) return;
  try {
    await api('DELETE', '/admin/api-keys/' + encodeURIComponent(prefix));
    loadKeys(); loadStats();
  } catch (e) { /* nothing shown */ }
}

// ---- audit ----

async function loadAudit() {
  let path = '/admin/audit?limit=100';
  const action = $('audit-action').value.trim();
  const username = $('audit-user').value.trim();
  if (action) path += '&action=' + encodeURIComponent(action);
  if (username) path += '&username=' + encodeURIComponent(username);
  try {
    const data = await api('GET', path);
    fill($('audit-body'), (data.audit || []).map((entry) => {
      const detail = cell(entry.detail, 'detail');
      detail.title = entry.detail || '';
      return el('tr', {}, [cell(fmtTime(entry.timestamp), 'time'), cell(entry.username), cell(entry.action),
        cell(entry.resource), detail, cell(entry.ip)]);
    }));
  } catch (e) { /* keep */ }
}

// ---- organisations ----

async function loadOrgs() {
  try {
    const data = await api('GET', '/admin/orgs');
    fill($('orgs-body'), (data.organizations || []).map((org) =>
      el('tr', {}, [cell(org.org_id), cell(org.name), cell(fmtTime(org.created_at), 'time')])));
  } catch (e) { /* keep */ }
}

async function addOrg() {
  const orgId = $('org-id').value.trim();
  if (!orgId) return;
  const name = $('org-name').value.trim() || orgId;
  try {
    await api('POST', '/admin/orgs', { org_id: orgId, name });
    $('org-id').value = '';
    $('org-name').value = '';
    loadOrgs(); loadStats();
  } catch (e) { /* nothing shown; the fields keep their texts */ }
}

// ---- backup ----

function downloadBackup() {
  const form = el('form', { method: 'POST', action: '/admin/backup' });
  form.hidden = true;
  document.body.append(form);
  form.submit();
  form.remove();
}

// ---- system ----

function span(text, className) {
  return el('span', { className, text });
}

async function loadSystem() {
  const [health, stats, config] = await Promise.allSettled([
    api('GET', '/health'), api('GET', '/stats'), api('GET', '/config')]);
  if (health.status === 'rejected' || stats.status === 'rejected') {
    const failure = health.status === 'rejected' ? health.reason : stats.reason;
    $('sys-cards').hidden = true;
    $('sys-error').textContent = failure.message;
    return;
  }
  const h = health.value;
  const s = stats.value;
  $('sys-cards').hidden = false;
  $('sys-error').textContent = '';
  $('sys-chunks').textContent = h.chunks || 0;
  $('sys-queries').textContent = s.total_queries || 0;
  $('sys-latency').textContent = s.avg_query_ms ? Math.round(s.avg_query_ms) + 'ms' : '-';
  $('sys-version').textContent = s.version || '-';
  $('sys-uptime').textContent = s.uptime_seconds ? Math.round(s.uptime_seconds / 60) + ' min' : '-';
  $('sys-sources').textContent = s.total_sources || '-';
  $('sys-reranker').replaceChildren(s.reranker_available ? span('active', 'ok') : span('off', 'muted'));
  const llm = config.status === 'fulfilled' ? config.value : {};
  const rows = llm.provider
    ? [el('tr', {}, [cell('Provider'), cell(llm.provider)]), el('tr', {}, [cell('Model'), cell(llm.model || '-')])]
    : [el('tr', {}, [cell('Status'), el('td', {}, [span('Not configured', 'bad')])])];
  fill($('llm-body'), rows);
}

// ---- performance ----

const BARS = [
  ['BVH', 'c-bvh', 'avg_bvh_ms'], ['BM25', 'c-bm25', 'avg_bm25_ms'],
  ['Keyword', 'c-keyword', 'avg_keyword_ms'], ['Fusion', 'c-fusion', 'avg_fusion_ms'],
];

function drawBars(metrics) {
  const values = BARS.map(([, , key]) => Number(metrics[key]) || 0);
  const most = Math.max(0.1, ...values);
  $('rt-bars').replaceChildren(...BARS.map(([name, colour], idx) => {
    const fillBar = el('div', { className: 'fill ' + colour });
    fillBar.style.width = (values[idx] / most * 100) + '%';
    return el('div', { className: 'bar' }, [el('span', { className: 'name', text: name }),
      el('div', { className: 'track' }, [fillBar]), el('span', { className: 'value', text: values[idx].toFixed(1) + 'ms' })]);
  }));
}

async function loadPerf() {
  drawBars({});
  try {
    const metrics = await api('GET', '/admin/rt-stats');
    if (!metrics.enabled) {
      $('rt-status').textContent = 'Ray engine not active: no ray index is built yet.';
      return;
    }
    $('rt-anchors').textContent = Number(metrics.n_anchors || 0).toLocaleString();
    $('rt-docs').textContent = Number(metrics.n_docs || 0).toLocaleString();
    $('rt-build').textContent = Number(metrics.build_time_ms || 0).toFixed(0) + 'ms';
    $('rt-memory').textContent = Number(metrics.memory_mb || 0).toFixed(1) + ' MB';
    $('rt-count').textContent = '(' + (metrics.query_count || 0) + ' queries)';
    drawBars(metrics);
    const last = metrics.last_query || {};
    const shares = last.signal_contributions;
    if (shares) {
      for (const [id, key] of [['bvh', 'bvh_pct'], ['bm25', 'bm25_pct'], ['keyword', 'keyword_pct']]) {
        $('seg-' + id).style.width = (Number(shares[key]) || 0) + '%';
        $('pct-' + id).textContent = shares[key] + '%';
      }
    }
    const consensus = last.ray_consensus;
    if (consensus) {
      const three = span(String(consensus.three), 'ok');
      const two = span(String(consensus.two));
      two.style.color = '#00aaff';
      const one = span(String(consensus.one), 'muted');
      $('rt-consensus').replaceChildren(three, ' docs hit by 3 rays | ', two, ' by 2 rays | ', one, ' by 1 ray');
    }
    const status = $('rt-status');
    status.textContent = 'Multi-ray fusion active — 3 rays: BVH spatial + BM25 + Keyword';
    status.className = 'small ok';
  } catch (error) {
    $('rt-status').textContent = 'RT stats unavailable: ' + error.message;
  }
}

// ---- wiring ----

function showTab(name) {
  for (const tab of document.querySelectorAll('.tab')) tab.classList.toggle('active', tab.dataset.tab === name);
  for (const id of ['users', 'keys', 'audit', 'orgs', 'backup', 'system', 'perf']) $('tab-' + id).hidden = id !== name;
}

function bind() {
  $('login-btn').addEventListener('click', signIn);
  $('login-user').addEventListener('keydown', (event) => { if (event.key === 'Enter') $('login-pass').focus(); });
  $('login-pass').addEventListener('keydown', (event) => { if (event.key === 'Enter') signIn(); });
  $('logout-btn').addEventListener('click', async () => {
    try { await fetch('/admin/logout', { method: 'POST' }); } catch (e) { /* reload anyway */ }
    location.reload();
  });
  for (const tab of document.querySelectorAll('.tab')) tab.addEventListener('click', () => showTab(tab.dataset.tab));
  $('add-user-btn').addEventListener('click', addUser);
  $('create-key-btn').addEventListener('click', createKey);
  $('audit-filter-btn').addEventListener('click', loadAudit);
  $('audit-export-btn').addEventListener('click', () => window.open('/admin/audit?format=csv&limit=10000', '_blank'));
  $('add-org-btn').addEventListener('click', addOrg);
  $('backup-btn').addEventListener('click', downloadBackup);
}

bind();
api('GET', '/admin/stats').then(() => showDashboard(null), () => { /* the login panel stays */ });
