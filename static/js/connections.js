// The connections page: the server list, the live sessions and ending one of them.
import { appTimeText } from './app_time.js';

const T = document.getElementById('conn-texts').dataset;
const groupsBox = document.getElementById('conn-groups');
const statusBox = document.getElementById('conn-status');
const emptyBox = document.getElementById('conn-empty');
const serverSelect = document.getElementById('conn-server');
const query = document.getElementById('conn-q');

function status(text, kind) {
  statusBox.textContent = text || '';
  statusBox.className = `alert alert-${kind}${text ? '' : ' d-none'}`;
}

function el(tag, attrs = {}, text) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

async function loadServers() {
  try {
    const res = await fetch('/api/connections_servers', { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    const data = await res.json();
    for (const s of data.servers || []) serverSelect.append(el('option', { value: String(s.id) }, s.label));
  } catch {
    // the list of sessions still works for every server
  }
}

function row(entry) {
  const tr = el('tr');
  // A start the server gave with its offset is shown in the application zone.
  const shown = { ...entry, since: entry.since_iso ? appTimeText(entry.since_iso) : entry.since };
  for (const key of ['pid', 'user', 'ip', 'app', 'state', 'since']) tr.append(el('td', { 'data-label': T[key] }, shown[key] ?? ''));
  const td = el('td', { class: 'text-end conn-action' });
  const button = el('button', { type: 'button', class: 'btn btn-outline-danger btn-sm', 'data-pid': String(entry.pid) }, T.end);
  button.addEventListener('click', () => endSession(entry));
  td.append(button);
  tr.append(td);
  return tr;
}

function render(groups) {
  groupsBox.replaceChildren();
  const keys = Object.keys(groups);
  emptyBox.classList.toggle('d-none', keys.length > 0);
  for (const key of keys) {
    const card = el('div', { class: 'card shadow-sm mb-3' });
    card.append(el('div', { class: 'card-header fw-semibold text-break' }, `${key} (${groups[key].length})`));
    const wrap = el('div', { class: 'table-responsive' });
    const table = el('table', { class: 'table table-sm table-hover mb-0 conn-table' });
    const head = el('tr');
    for (const key2 of ['pid', 'user', 'ip', 'app', 'state', 'since']) head.append(el('th', { scope: 'col' }, T[key2]));
    head.append(el('th', { scope: 'col' }));
    table.append(el('thead'));
    table.tHead.append(head);
    const body = el('tbody');
    for (const entry of groups[key]) body.append(row(entry));
    table.append(body);
    wrap.append(table);
    card.append(wrap);
    groupsBox.append(card);
  }
}

async function load() {
  status(T.loading, 'secondary');
  const params = new URLSearchParams();
  if (serverSelect.value) params.set('server_id', serverSelect.value);
  if (query.value.trim()) params.set('q', query.value.trim());
  try {
    const res = await fetch(`/connections?${params}`, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    const data = await res.json();
    if (!res.ok) {
      status(data.error || T.failed, 'danger');
      return;
    }
    render(data.groups || {});
    const failed = data.failed_servers || [];
    if (failed.length) status(`${T.failedServers} ${failed.map((s) => s.server).join(', ')}`, 'warning');
    else status('', 'secondary');
  } catch {
    status(T.failed, 'danger');
  }
}

async function endSession(entry) {
  const question = T.confirm.replace('{pid}', entry.pid).replace('{db}', entry.database ?? '');
  if (!window.confirm(question)) return;
  try {
    const res = await fetch('/kill_connection', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ pid: entry.pid, server_id: entry.server_id, db_name: entry.database ?? '' }),
    });
    const data = await res.json();
    await load();
    status(data.message || data.error, res.ok ? 'success' : 'danger');
  } catch {
    status(T.failed, 'danger');
  }
}

document.getElementById('conn-filter').addEventListener('submit', (event) => {
  event.preventDefault();
  load();
});
document.getElementById('conn-refresh').addEventListener('click', load);
loadServers();
load();
