// The native SQL Server page: lists the catalogued full backups, loads a chain and starts its restore.
const T = JSON.parse(document.getElementById('native-texts')?.textContent || '{}');
const $ = (id) => document.getElementById(id);
const fulls = $('native-fulls');
let current = null;

const esc = (s) => String(s ?? '').replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
const when = (iso) => (iso ? iso.replace('T', ' ').replace(/(\.\d+)?\+00:00$/, '') : '—');
const size = (b) => (b >= 1073741824 ? (b / 1073741824).toFixed(1) + ' GB' : b >= 1048576 ? (b / 1048576).toFixed(1) + ' MB' : Math.max(1, Math.round(b / 1024)) + ' KB');

async function getJson(url, options = {}) {
  const r = await fetch(url, { headers: { Accept: 'application/json', 'Content-Type': 'application/json' }, ...options });
  const body = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(body.error || `HTTP ${r.status}`);
  return body;
}

async function loadFulls() {
  if (!fulls) return;
  const state = $('native-fulls-state');
  const q = new URLSearchParams();
  if ($('nf-server').value) q.set('server_id', $('nf-server').value);
  if ($('nf-db').value.trim()) q.set('database', $('nf-db').value.trim());
  state.textContent = T.loading;
  state.hidden = false;
  try {
    const { artifacts } = await getJson('/api/native/mssql/artifacts?' + q);
    fulls.tBodies[0].innerHTML = artifacts.map((a) => `<tr>
      <td class="text-md-nowrap small">${esc(when(a.finished_at))}</td>
      <td class="text-break">${esc(a.database_name)}</td>
      <td class="d-none d-md-table-cell small text-break">${esc(a.file_name)} ${a.encrypted ? `<span class="badge text-bg-secondary">${esc(T.encrypted)}</span>` : ''}</td>
      <td class="text-end text-nowrap d-none d-sm-table-cell">${esc(size(a.size_bytes))}</td>
      <td class="text-center text-nowrap">${a.diff_count} / ${a.log_count}</td>
      <td class="text-end"><button class="btn btn-outline-primary btn-sm" type="button" data-full="${a.id}">${esc(T.restore)}</button></td></tr>`).join('');
    state.textContent = artifacts.length ? '' : T.none;
    state.hidden = artifacts.length > 0;
  } catch (e) {
    state.textContent = e.message;
  }
}

function choices(list, name) {
  if (!list.length) return `<span class="text-body-secondary">${esc(T.no_files)}</span>`;
  return list.map((a) => `<div class="form-check"><input class="form-check-input" type="checkbox" checked name="${name}" value="${a.id}" id="${name}-${a.id}">
    <label class="form-check-label text-break" for="${name}-${a.id}">${esc(when(a.finished_at))} — ${esc(a.file_name)}</label></div>`).join('');
}

async function openChain(id) {
  const { chain } = await getJson(`/api/native/mssql/chain/${id}`);
  current = chain;
  $('nr-full').textContent = `${T.full}: ${chain.full.database_name} — ${chain.full.file_name} (${when(chain.full.finished_at)} UTC)`;
  $('nr-diffs').innerHTML = choices(chain.diffs, 'diff');
  $('nr-logs').innerHTML = choices(chain.logs, 'log');
  $('nr-target').value = chain.full.database_name + '_restored';
  if (chain.full.server_id) $('nr-server').value = String(chain.full.server_id);
  $('nr-result').classList.add('d-none');
  $('native-restore').classList.remove('d-none');
  $('native-restore').scrollIntoView({ behavior: 'smooth', block: 'start' });
}

function show(kind, text) {
  const box = $('nr-result');
  box.className = `alert mt-3 mb-0 alert-${kind}`;
  box.textContent = text;
}

async function follow(jobId) {
  for (;;) {
    await new Promise((r) => setTimeout(r, 2000));
    let s;
    try {
      s = await getJson('/status');
    } catch {
      show('info', T.follow);
      return;
    }
    if (s.job_id === jobId) show(s.error ? 'danger' : 'info', `${s.progress ?? 0}% — ${s.message ?? ''}`);
    const active = (s.jobs || []).some((j) => j.id === jobId);
    if (!active) {
      const done = (s.recent_jobs || []).find((j) => j.id === jobId);
      const ok = done ? done.status === 'ok' : !s.error;
      show(ok ? 'success' : 'danger', (done && done.message) || s.message || '');
      loadFulls();
      return;
    }
  }
}

$('native-filter')?.addEventListener('submit', (e) => {
  e.preventDefault();
  loadFulls();
});
fulls?.addEventListener('click', (e) => {
  const b = e.target.closest('button[data-full]');
  if (b) openChain(b.dataset.full).catch((err) => show('danger', err.message));
});
$('nr-close')?.addEventListener('click', () => $('native-restore').classList.add('d-none'));
$('native-restore-form')?.addEventListener('submit', async (e) => {
  e.preventDefault();
  if (!current) return;
  const picked = (name) => [...document.querySelectorAll(`input[name="${name}"]:checked`)].map((i) => Number(i.value));
  const stop = $('nr-stop').value;
  const body = {
    full_artifact_id: current.full.id,
    target_database: $('nr-target').value.trim(),
    // No server picked: the field is left out (the chain's own server), never sent as 0.
    ...($('nr-server').value ? { server_id: Number($('nr-server').value) } : {}),
    include_diff_ids: picked('diff'),
    include_log_ids: picked('log'),
    stop_at: stop ? stop.replace('T', ' ') + (stop.length === 16 ? ':00' : '') : null,
    replace: $('nr-replace').checked,
    replace_source: $('nr-replace-source').checked,
    verify_only: $('nr-verify').checked,
    integrity_counts: $('nr-counts').checked,
  };
  $('nr-start').disabled = true;
  try {
    const r = await getJson('/api/native/mssql/restore', { method: 'POST', body: JSON.stringify(body) });
    show('info', `${T.started} ${r.job_id}`);
    await follow(r.job_id);
  } catch (err) {
    show('danger', err.message);
  } finally {
    $('nr-start').disabled = false;
  }
});
loadFulls();
