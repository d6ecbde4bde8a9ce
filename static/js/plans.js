// The plans page: the four-step plan wizard (create and edit) and the delete confirmation.
import { appTimeText } from './app_time.js';

const T = document.getElementById('plan-texts').dataset;
const SERVERS = JSON.parse(document.getElementById('plan-servers-data').textContent || '[]');
const modalEl = document.getElementById('plan-wizard');
const form = document.getElementById('plan-form');
const errorBox = document.getElementById('plan-error');
const $ = (id) => document.getElementById(id);
const steps = [...form.querySelectorAll('.wizard-step')];
let step = 0;
let editingId = null;
let chosenDbs = new Set();

function el(tag, attrs = {}, text) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}
function showError(text) {
  errorBox.textContent = text || '';
  errorBox.classList.toggle('d-none', !text);
}
const checked = (sel) => [...form.querySelectorAll(`${sel}:checked`)].map((i) => Number(i.value));
const mode = () => form.querySelector('input[name="plan_mode"]:checked').value;
const scope = () => form.querySelector('input[name="db_scope"]:checked').value;
const pick = () => form.querySelector('input[name="test_pick"]:checked').value;
// A test of a chosen point runs only when started by hand.
const pointTest = () => mode() === 'test_restore' && pick() === 'specific';
const engineOf = (id) => (SERVERS.find((s) => s.id === id) || {}).engine || 'postgres';

function showStep(n) {
  step = Math.max(0, Math.min(steps.length - 1, n));
  steps.forEach((s, i) => s.classList.toggle('d-none', i !== step));
  form.querySelectorAll('[data-step-label]').forEach((li, i) => {
    li.classList.toggle('fw-bold', i === step);
    li.classList.toggle('text-body-secondary', i !== step);
    if (i === step) li.setAttribute('aria-current', 'step'); else li.removeAttribute('aria-current');
  });
  $('plan-back').classList.toggle('invisible', step === 0);
  $('plan-next').classList.toggle('d-none', step === steps.length - 1);
  $('plan-save').classList.toggle('d-none', step !== steps.length - 1);
}

function stepProblem(n) {
  if (n === 0 && !$('plan-name').value.trim()) return T.needName;
  if (n === 0 && checked('.plan-repo').length === 0) return T.needRepo;
  if (n === 1 && checked('.plan-server').length === 0) return T.needServer;
  if (n === 1 && pointTest() && !$('plan-point').value) return T.needPoint;
  // The test server is chosen on this step, so a missing one is said here, not at Save.
  if (n === 1 && mode() === 'test_restore' && [...$('plan-targets').querySelectorAll('select')].some((s) => !s.value))
    return T.needTarget;
  return '';
}

// The application zone's wall clock now: the reading the page was rendered with, moved on by the
// time since, as milliseconds of a UTC-based Date that only carries the wall fields.
const loadedAt = Date.now();
function appWallNow() {
  const m = /^(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2})$/.exec(T.appNow || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]) + (Date.now() - loadedAt));
}

// A plan that never ran is due once its time of day has passed today (on its weekday, on its day).
function firstRunStartsNow(s) {
  const now = appWallNow();
  const t = /^(\d{1,2}):(\d{2})/.exec($('plan-time').value || '');
  if (editingId || !now || !t || !['daily', 'weekly', 'monthly'].includes(s)) return false;
  if (s === 'weekly' && Number($('plan-weekday').value) !== (now.getUTCDay() + 6) % 7) return false;
  if (s === 'monthly' && Number($('plan-day').value) !== now.getUTCDate()) return false;
  return now.getUTCHours() * 60 + now.getUTCMinutes() >= Number(t[1]) * 60 + Number(t[2]);
}

function syncNotes() {
  const s = $('plan-schedule').value;
  const day = Number($('plan-day').value);
  const short = s === 'monthly' && day >= 29 && day <= 31;
  $('plan-day-note').textContent = short ? T.daySkipped.replace('{day}', String(day)) : '';
  $('plan-day-note').classList.toggle('d-none', !short);
  $('plan-first-run-note').classList.toggle('d-none', !firstRunStartsNow(s));
}

function syncSchedule() {
  const forced = pointTest();
  if (forced) $('plan-schedule').value = 'manual';
  $('plan-schedule').disabled = forced;
  $('plan-manual-note').classList.toggle('d-none', !forced);
  const s = $('plan-schedule').value;
  form.querySelector('.sched-time').classList.toggle('d-none', s === 'manual' || s === 'interval');
  form.querySelector('.sched-weekday').classList.toggle('d-none', s !== 'weekly');
  form.querySelector('.sched-day').classList.toggle('d-none', s !== 'monthly');
  form.querySelector('.sched-interval').classList.toggle('d-none', s !== 'interval');
  syncNotes();
}

// One test-server choice per engine among the chosen source servers.
function syncTargets(current = {}) {
  const box = $('plan-targets');
  const keep = { ...current };
  box.querySelectorAll('select').forEach((s) => { if (s.value) keep[s.dataset.engine] = Number(s.value); });
  box.replaceChildren();
  const engines = [...new Set(checked('.plan-server').map(engineOf))];
  for (const engine of engines) {
    const id = `target-${engine}`;
    const wrap = el('div', { class: 'mb-2' });
    wrap.append(el('label', { class: 'form-label', for: id }, T.target.replace('{engine}', engine)));
    const sel = el('select', { class: 'form-select', id, 'data-engine': engine });
    sel.append(el('option', { value: '' }, T.choose));
    for (const s of SERVERS.filter((x) => x.engine === engine)) {
      const address = ` (${s.host}:${s.port})`;
      // A server whose login cannot make what a restore needs is shown, but cannot be chosen; the
      // reason stands before the address, so a narrow screen still shows it.
      const o = s.refuses_restores
        ? el('option', { value: String(s.id), disabled: '', 'data-restores-refused': '1' }, T.refused.replace('{server}', s.name) + address)
        : el('option', { value: String(s.id) }, s.name + address);
      if (keep[engine] === s.id && !s.refuses_restores) o.selected = true;
      sel.append(o);
    }
    wrap.append(sel);
    box.append(wrap);
  }
}

function syncMode() {
  const test = mode() === 'test_restore';
  $('plan-test-box').classList.toggle('d-none', !test);
  form.querySelector('.plan-roles-box').classList.toggle('d-none', test);
  form.querySelector('.plan-engine-box').classList.toggle('d-none', test);
  // A test plan writes no backups: no copies, no retention; its own hints instead.
  form.querySelectorAll('.plan-backup-only').forEach((e) => e.classList.toggle('d-none', test));
  form.querySelectorAll('.plan-test-only').forEach((e) => e.classList.toggle('d-none', !test));
  syncTargets();
  syncPick();
}

function syncPick() {
  $('plan-point-box').classList.toggle('d-none', !pointTest());
  syncSchedule();
}

function syncRetention() {
  const gfs = $('plan-ret-kind').value === 'gfs';
  form.querySelector('.ret-simple').classList.toggle('d-none', gfs);
  form.querySelector('.ret-gfs').classList.toggle('d-none', !gfs);
}

// The backup points the chosen repositories hold for the chosen databases, newest first.
async function loadPoints(keep = $('plan-point').value) {
  const sel = $('plan-point');
  const note = $('plan-point-note');
  note.textContent = T.loading;
  try {
    const res = await fetch('/api/plans/backup_points', {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ servers: checked('.plan-server'), repositories: checked('.plan-repo'),
        db_scope: scope(), databases: [...chosenDbs] }),
    });
    const data = await res.json();
    if (!res.ok) throw new Error(data.error || T.pointsFailed);
    sel.replaceChildren();
    const points = data.points || [];
    // A point is the UTC time in its backups' names; the list reads it in the application zone.
    for (const p of points) sel.append(el('option', { value: p.value }, appTimeText(p.value)));
    if (keep && !points.some((p) => p.value === keep)) sel.prepend(el('option', { value: keep }, appTimeText(keep)));
    if (keep) sel.value = keep;
    note.textContent = sel.options.length ? T.pointHint : T.noPoints;
  } catch (e) {
    note.textContent = e.message || T.pointsFailed;
  }
}

function syncScope() {
  $('plan-db-box').classList.toggle('d-none', scope() !== 'selected');
}

async function loadDatabases() {
  const box = $('plan-db-list');
  box.textContent = T.loading;
  try {
    const res = await fetch('/api/plans/databases', {
      method: 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify({ server_ids: checked('.plan-server') }),
    });
    const data = await res.json();
    if (!res.ok) throw new Error(data.error || T.dbsFailed);
    box.replaceChildren();
    for (const d of data.databases || []) {
      const value = `${d.server_id}:${d.name}`;
      const server = SERVERS.find((s) => s.id === Number(d.server_id));
      const id = `db-${value.replace(/[^A-Za-z0-9_-]/g, '_')}`;
      const wrap = el('div', { class: 'form-check' });
      const input = el('input', { class: 'form-check-input plan-db', type: 'checkbox', id, value });
      input.checked = chosenDbs.has(value);
      input.addEventListener('change', () => { if (input.checked) chosenDbs.add(value); else chosenDbs.delete(value); });
      wrap.append(input, el('label', { class: 'form-check-label', for: id }, `${d.name} — ${server ? server.name : d.server_id}`));
      box.append(wrap);
    }
    if (!box.children.length) box.textContent = T.noDbs;
  } catch (e) {
    box.textContent = e.message || T.dbsFailed;
  }
}

function payload() {
  const targets = {};
  $('plan-targets').querySelectorAll('select').forEach((s) => { if (s.value) targets[s.dataset.engine] = Number(s.value); });
  return {
    name: $('plan-name').value.trim(),
    plan_mode: mode(),
    servers: checked('.plan-server'),
    repositories: checked('.plan-repo'),
    db_scope: scope(),
    databases: [...chosenDbs],
    schedule: pointTest() ? 'manual' : $('plan-schedule').value,
    schedule_time: $('plan-time').value || '02:00',
    schedule_weekday: Number($('plan-weekday').value),
    schedule_day: Number($('plan-day').value),
    schedule_interval_minutes: Number($('plan-interval').value),
    retention: $('plan-ret-kind').value,
    retention_config: $('plan-ret-kind').value === 'gfs'
      ? { daily: Number($('plan-ret-daily').value), monthly: Number($('plan-ret-monthly').value),
        yearly: Number($('plan-ret-yearly').value) }
      : { type: $('plan-ret-type').value, value: Number($('plan-ret-value').value) },
    send_email_report: $('plan-email').checked,
    send_gotify_report: $('plan-gotify').checked,
    include_roles_backup: mode() === 'backup' && $('plan-roles').checked,
    test_target_servers: targets,
    test_db_suffix: $('plan-suffix').value,
    test_cleanup: $('plan-cleanup').checked,
    test_backup_selection: mode() === 'test_restore' ? pick() : 'latest',
    test_backup_point: pointTest() ? $('plan-point').value : null,
  };
}

function fill(p) {
  $('plan-name').value = p.name || '';
  form.querySelector(`input[name="plan_mode"][value="${p.plan_mode === 'test_restore' ? 'test_restore' : 'backup'}"]`).checked = true;
  const servers = (p.servers || []).map(Number);
  const repos = (p.repositories || []).map(Number);
  form.querySelectorAll('.plan-server').forEach((i) => { i.checked = servers.includes(Number(i.value)); });
  form.querySelectorAll('.plan-repo').forEach((i) => { i.checked = repos.includes(Number(i.value)); });
  form.querySelector(`input[name="db_scope"][value="${p.db_scope === 'all' ? 'all' : 'selected'}"]`).checked = true;
  chosenDbs = new Set((p.databases || []).map(String));
  $('plan-schedule').value = ['daily', 'weekly', 'monthly', 'interval', 'manual'].includes(p.schedule) ? p.schedule : 'daily';
  $('plan-time').value = p.schedule_time || '02:00';
  $('plan-weekday').value = String(p.schedule_weekday ?? 0);
  $('plan-day').value = String(p.schedule_day ?? 1);
  $('plan-interval').value = String(p.schedule_interval_minutes ?? 60);
  const rc = p.retention_config || {};
  const gfs = (p.retention || 'simple') !== 'simple';
  $('plan-ret-kind').value = gfs ? 'gfs' : 'simple';
  $('plan-ret-value').value = String(rc.value ?? 30);
  $('plan-ret-type').value = rc.type === 'count' ? 'count' : 'days';
  $('plan-ret-daily').value = String(rc.daily ?? 7);
  $('plan-ret-monthly').value = String(rc.monthly ?? 12);
  $('plan-ret-yearly').value = String(rc.yearly ?? 3);
  form.querySelector(`input[name="test_pick"][value="${p.test_backup_selection === 'specific' ? 'specific' : 'latest'}"]`).checked = true;
  const point = p.test_backup_point ? String(p.test_backup_point) : '';
  $('plan-point').replaceChildren();
  if (point) $('plan-point').append(el('option', { value: point }, point.replace('T', ' ')));
  $('plan-email').checked = p.send_email_report !== false;
  $('plan-gotify').checked = !!p.send_gotify_report;
  $('plan-roles').checked = !!p.include_roles_backup;
  $('plan-suffix').value = p.test_db_suffix || '_test';
  $('plan-cleanup').checked = p.test_cleanup !== false;
  syncSchedule();
  syncScope();
  syncMode();
  syncTargets(p.test_target_servers || {});
  syncRetention();
  syncPick();
  if (p.db_scope !== 'all') loadDatabases();
}

function reset() {
  editingId = null;
  form.reset();
  chosenDbs = new Set();
  $('plan-db-list').replaceChildren();
  $('plan-point').replaceChildren();
  $('plan-point-note').textContent = T.pointHint;
  $('plan-wizard-title').textContent = T.new;
  showError('');
  syncScope();
  syncMode();
  syncRetention();
  showStep(0);
}

async function openEdit(id) {
  reset();
  editingId = id;
  $('plan-wizard-title').textContent = T.edit;
  bootstrap.Modal.getOrCreateInstance(modalEl).show();
  try {
    const res = await fetch(`/api/plans/${id}`, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    const data = await res.json();
    if (!res.ok || !data.plan) throw new Error(data.error || T.loadFailed);
    fill(data.plan);
  } catch (e) {
    showError(e.message || T.loadFailed);
  }
}

async function save(ev) {
  ev.preventDefault();
  for (let n = 0; n < steps.length; n += 1) {
    const problem = stepProblem(n);
    if (problem) { showStep(n); showError(problem); return; }
  }
  const btn = $('plan-save');
  btn.disabled = true;
  btn.textContent = T.saving;
  try {
    const res = await fetch(editingId ? `/api/plans/${editingId}` : '/api/plans/create', {
      method: editingId ? 'PUT' : 'POST', credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body: JSON.stringify(payload()),
    });
    const data = await res.json().catch(() => ({}));
    if (!res.ok || !data.ok) throw new Error(data.error || T.failed);
    window.location.assign('/plans');
  } catch (e) {
    showError(e.message || T.failed);
    btn.disabled = false;
    btn.textContent = btn.dataset.label;
  }
}

$('plan-save').dataset.label = $('plan-save').textContent;
$('plan-next').addEventListener('click', () => {
  const problem = stepProblem(step);
  showError(problem);
  if (!problem) showStep(step + 1);
});
$('plan-back').addEventListener('click', () => { showError(''); showStep(step - 1); });
$('plan-schedule').addEventListener('change', syncSchedule);
['plan-day', 'plan-time', 'plan-weekday'].forEach((id) => $(id).addEventListener('input', syncNotes));
$('plan-weekday').addEventListener('change', syncNotes);
form.querySelectorAll('input[name="plan_mode"]').forEach((i) => i.addEventListener('change', syncMode));
form.querySelectorAll('input[name="db_scope"]').forEach((i) => i.addEventListener('change', () => {
  syncScope();
  if (scope() === 'selected' && !$('plan-db-list').children.length) loadDatabases();
}));
form.querySelectorAll('.plan-server').forEach((i) => i.addEventListener('change', () => {
  syncTargets();
  if (scope() === 'selected') loadDatabases();
}));
$('plan-db-load').addEventListener('click', loadDatabases);
$('plan-point-load').addEventListener('click', () => loadPoints());
$('plan-ret-kind').addEventListener('change', syncRetention);
form.querySelectorAll('input[name="test_pick"]').forEach((i) => i.addEventListener('change', () => {
  syncPick();
  if (pointTest() && !$('plan-point').options.length) loadPoints();
}));
form.addEventListener('submit', save);
document.querySelectorAll('[data-bs-target="#plan-wizard"]').forEach((b) => b.addEventListener('click', reset));
document.querySelectorAll('.plan-edit').forEach((b) => b.addEventListener('click', () => openEdit(b.dataset.planId)));
document.querySelectorAll('.plan-delete-form').forEach((f) => f.addEventListener('submit', (ev) => {
  if (!window.confirm(f.dataset.confirm)) ev.preventDefault();
}));
reset();
