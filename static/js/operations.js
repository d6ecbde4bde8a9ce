// The operations page: running jobs polled from /status, the history paged from the history API,
// and one job's log and details in a dialog.
const T = document.getElementById('ops-texts').dataset;
const initial = JSON.parse(document.getElementById('ops-initial').textContent || '{}');
let offset = 0;
const PAGE = 80;

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// How a run ended, in the one word the server names for it (a run with changes is no plain OK).
function statusBadge(status) {
  const s = String(status || '').toLowerCase();
  const map = {
    ok: ['success', T.ok],
    with_changes: ['warning', T.withChanges],
    error: ['danger', T.error],
    interrupted: ['danger', T.interrupted],
    refused: ['danger', T.refused],
    cancelled: ['warning', T.cancelled],
    running: ['primary', T.running],
  };
  const [color, label] = map[s] || ['secondary', s];
  return el('span', `badge text-bg-${color}`, label);
}

// The application's time zone and the page language's format, as the other pages show times.
function appTime(date) {
  const lang = document.documentElement.lang === 'pl' ? 'pl-PL' : 'en-GB';
  const zone = document.body.dataset.appTimezone || undefined;
  const options = { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' };
  try {
    return new Intl.DateTimeFormat(lang, { ...options, timeZone: zone }).format(date);
  } catch {
    return new Intl.DateTimeFormat(lang, options).format(date);
  }
}

function when(sec) {
  return sec ? appTime(new Date(sec * 1000)) : '';
}

function renderRunning(jobs) {
  const list = document.getElementById('ops-running');
  list.replaceChildren();
  for (const j of jobs) {
    const li = el('li', 'list-group-item');
    const head = el('div', 'd-flex justify-content-between flex-wrap gap-2');
    head.append(el('strong', '', j.label), el('span', 'small text-body-secondary', j.server_name || ''));
    const bar = el('div', 'progress my-1');
    bar.setAttribute('role', 'progressbar');
    bar.setAttribute('aria-valuenow', j.progress);
    const fill = el('div', 'progress-bar');
    fill.style.width = `${j.progress}%`;
    bar.append(fill);
    li.append(head, bar, el('div', 'small', j.message || ''));
    list.append(li);
  }
  document.getElementById('ops-idle').classList.toggle('d-none', jobs.length > 0);
}

function historyRow(j) {
  const tr = el('tr');
  tr.style.cursor = 'pointer';
  tr.tabIndex = 0;
  const name = el('td', 'text-break');
  name.append(el('div', 'fw-semibold', j.label), el('div', 'small text-body-secondary text-break', j.message || ''));
  // On a phone the server and the end time stand under the run's name, where its columns would not fit.
  const phone = el('div', 'd-md-none small text-body-secondary');
  if (j.server_name) phone.append(el('span', 'me-2', j.server_name));
  if (j.finished) phone.append(el('span', 'ops-finished text-nowrap', when(j.finished)));
  if (phone.children.length) name.append(phone);
  tr.append(name, el('td', 'd-none d-md-table-cell small text-break', j.server_name || ''));
  const st = el('td');
  st.append(statusBadge(j.outcome || j.status));
  tr.append(st, el('td', 'd-none d-md-table-cell small ops-finished', when(j.finished)), el('td', 'text-end small text-nowrap', `${j.ok} / ${j.errors}`));
  const open = () => showDetail(j);
  tr.addEventListener('click', open);
  tr.addEventListener('keydown', (e) => { if (e.key === 'Enter') open(); });
  return tr;
}

function appendHistory(jobs) {
  const body = document.getElementById('ops-history');
  for (const j of jobs) body.append(historyRow(j));
  document.getElementById('ops-history-empty').classList.toggle('d-none', body.children.length > 0);
  document.getElementById('ops-more').classList.toggle('d-none', jobs.length < PAGE);
}

// What the run changed in what its file asked for: one wrapped item each, readable on a phone.
function renderChanges(list, changes) {
  document.getElementById('ops-detail-changes-box').classList.toggle('d-none', !changes.length);
  document.getElementById('ops-detail-changes-count').textContent = String(changes.length);
  for (const c of changes) {
    const li = el('li', 'list-group-item text-break');
    const where = [c.database, c.line ? T.line.replace('{line}', c.line) : ''].filter(Boolean).join(' · ');
    if (where) li.append(el('div', 'text-body-secondary', where));
    li.append(el('div', '', c.said || c.text || ''));
    list.append(li);
  }
}

async function showDetail(j) {
  const q = (j.series_child_ids || []).length ? `?children=${encodeURIComponent(j.series_child_ids.join(','))}` : '';
  document.getElementById('ops-detail-title').textContent = j.label;
  document.getElementById('ops-detail-message').textContent = j.message || '';
  const items = document.getElementById('ops-detail-items');
  const log = document.getElementById('ops-detail-log');
  const changes = document.getElementById('ops-detail-changes');
  items.replaceChildren();
  changes.replaceChildren();
  document.getElementById('ops-detail-changes-box').classList.add('d-none');
  log.textContent = '';
  window.bootstrap.Modal.getOrCreateInstance(document.getElementById('ops-detail')).show();
  try {
    const r = await fetch(`/api/operations/history/${encodeURIComponent(j.id)}${q}`, { headers: { Accept: 'application/json' } });
    if (!r.ok) throw new Error(r.status);
    const d = await r.json();
    renderChanges(changes, d.changes || []);
    const details = d.details || [];
    if (!details.length) items.append(el('caption', '', T.none));
    const keys = [...new Set(details.flatMap((x) => (x && typeof x === 'object' ? Object.keys(x) : [])))];
    if (keys.length) {
      const head = el('tr');
      for (const k of keys) head.append(el('th', '', k));
      items.append(head);
      for (const x of details) {
        const tr = el('tr');
        for (const k of keys) tr.append(el('td', 'text-break', x[k] == null ? '' : String(x[k])));
        items.append(tr);
      }
    }
    log.textContent = (d.log || []).join('\n');
  } catch {
    log.textContent = T.failed;
  }
}

async function poll() {
  try {
    const r = await fetch('/status', { headers: { Accept: 'application/json' } });
    if (r.ok) {
      const s = await r.json();
      renderRunning(s.jobs || []);
      document.getElementById('ops-slots').textContent = s.max_concurrent_jobs;
    }
  } catch { /* the next poll tries again */ }
  setTimeout(poll, 3000);
}

document.getElementById('ops-more').addEventListener('click', async () => {
  offset += PAGE;
  const r = await fetch(`/api/operations/history?limit=${PAGE}&offset=${offset}`, { headers: { Accept: 'application/json' } });
  if (r.ok) appendHistory((await r.json()).jobs || []);
});

renderRunning(initial.jobs || []);
appendHistory(initial.history || []);
setTimeout(poll, 3000);

// History links a run with changes here: its record opens once the page (and its dialog code) is loaded.
const wanted = new URLSearchParams(window.location.search).get('job');
if (wanted) {
  const open = () => showDetail((initial.history || []).find((j) => j.id === wanted) || { id: wanted, label: wanted, message: '' });
  if (document.readyState === 'complete') open();
  else window.addEventListener('load', open, { once: true });
}
