// Backup files on the backup / restore page: download or delete the chosen backup, and bring in a
// backup file made elsewhere (stored, decrypted for download, or restored).
const page = document.getElementById('manual-ops');
const form = document.getElementById('upload-form');

function say(box, kind, message) {
  box.className = `col-12 mt-2 alert alert-${kind} small`;
  box.textContent = message;
}

async function postJson(url, body) {
  const res = await fetch(url, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { Accept: 'application/json', 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
    body: JSON.stringify(body),
  });
  let data = {};
  try {
    data = await res.json();
  } catch (err) {
    data = {};
  }
  return { res, data };
}

function initFileActions() {
  const repo = document.getElementById('restore-repository');
  const db = document.getElementById('restore-database');
  const file = document.getElementById('restore-file');
  const actions = document.getElementById('file-actions');
  const result = document.getElementById('file-result');
  if (!page || !db || !file || !actions) return;
  const serverId = page.dataset.serverId || '';

  const refresh = () => {
    const name = file.value;
    actions.hidden = !(db.value && name);
    if (!name) return;
    const q = new URLSearchParams({ file: name, database: db.value, server_id: serverId, repository_id: repo?.value ?? '' });
    const kvz = name.toLowerCase().endsWith('.kvz');
    for (const link of actions.querySelectorAll('[data-kvz-only]')) link.hidden = !kvz;
    document.getElementById('file-download').href = `/download_kvz_file?${q}`;
    document.getElementById('file-download-sql').href = `/download_kvz_sql?${q}`;
  };
  const clearResult = () => {
    result.textContent = '';
    result.className = 'col-12 small';
  };
  file.addEventListener('change', () => {
    clearResult();
    refresh();
  });
  db.addEventListener('change', () => {
    clearResult();
    refresh();
  });
  // The file list is filled after a database is chosen: follow its changes too.
  new MutationObserver(refresh).observe(file, { childList: true });

  document.getElementById('file-delete')?.addEventListener('click', async () => {
    if (!file.value || !window.confirm((form?.dataset.textConfirmDelete ?? '').replaceAll('{file}', `“${file.value}”`))) return;
    try {
      // A repository or server left out is the active one; a blank id is refused.
      const repositoryId = repo?.value || page.dataset.repositoryId || '';
      const { res, data } = await postJson('/api/repository/delete_backups', {
        ...(repositoryId ? { repository_id: repositoryId } : {}),
        confirm: true,
        items: [{ database: db.value, filename: file.value, ...(serverId ? { server_id: serverId } : {}) }],
      });
      if (res.ok && data.ok) {
        say(result, 'success', form?.dataset.textDeleted ?? '');
        file.querySelector(`option[value="${CSS.escape(file.value)}"]`)?.remove();
        file.value = '';
        refresh();
      } else {
        say(result, 'danger', (data.errors || []).join('; ') || data.error || form?.dataset.textFailedRequest || '');
      }
    } catch (err) {
      say(result, 'danger', form?.dataset.textFailedRequest ?? '');
    }
  });
}

// Follows a preparation until its dump is ready; gives up when the job is gone or after 30 minutes.
async function followPreparation(jobId, box) {
  const deadline = Date.now() + 30 * 60 * 1000;
  while (Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 1500));
    let res;
    let data = {};
    try {
      res = await fetch(`/api/prepare_kvz_sql/status/${encodeURIComponent(jobId)}`, {
        credentials: 'same-origin',
        headers: { Accept: 'application/json' },
      });
      data = await res.json();
    } catch (err) {
      break;
    }
    if (!res.ok) break;
    if (data.status === 'error') return say(box, 'danger', data.error || '');
    if (data.status === 'ready') {
      box.className = 'mt-2 alert alert-success small';
      box.textContent = `${form.dataset.textReady} ${data.download_name} `;
      const a = document.createElement('a');
      a.href = `/download_prepared_sql/${encodeURIComponent(data.token)}`;
      a.textContent = form.dataset.textDownload;
      box.append(a);
      return undefined;
    }
  }
  return say(box, 'warning', form.dataset.textGaveUp);
}

// Whether the database exists on the server; when the check cannot answer, it is taken to exist,
// so the confirmation gives the stronger warning.
async function databaseExists(serverId, name) {
  try {
    const res = await fetch(`/api/database_exists?${new URLSearchParams({ server_id: serverId, db_name: name })}`, {
      credentials: 'same-origin',
      headers: { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
    });
    const data = await res.json();
    return !res.ok || data.exists !== false;
  } catch (err) {
    return true;
  }
}

function initUpload() {
  if (!form) return;
  const mode = document.getElementById('upload-mode');
  const fileInput = document.getElementById('upload-file');
  const targetBox = document.getElementById('upload-target-box');
  const result = document.getElementById('upload-result');
  const start = document.getElementById('upload-start');
  const showTarget = () => {
    targetBox.hidden = mode.value !== 'restore_upload';
  };
  // Only a .kvz archive is decrypted or restored from the form: the other files offer storing alone.
  const offerModes = () => {
    const name = fileInput?.files?.[0]?.name ?? '';
    const kvz = !name || name.toLowerCase().endsWith('.kvz');
    for (const o of mode.options) if (o.value !== 'import') o.disabled = !kvz || o.dataset.restoresRefused === '1';
    if (mode.selectedOptions[0]?.disabled) mode.value = 'import';
    showTarget();
  };
  mode.addEventListener('change', showTarget);
  fileInput?.addEventListener('change', offerModes);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const body = new FormData(form);
    const serverId = page?.dataset.serverId || '';
    if (mode.value === 'restore_upload') {
      // Asked as the restore card asks: a new database is created, an existing one replaced and its
      // sessions ended.
      const target =
        (document.getElementById('upload-target')?.value ?? '').trim() ||
        (document.getElementById('upload-database')?.value ?? '').trim();
      const exists = await databaseExists(serverId, target);
      const question = (exists ? page?.dataset.textConfirmReplace : page?.dataset.textConfirmCreate) ?? '';
      // Its file and origin, as the restore card names them.
      const named = (page?.dataset.textConfirmFile ?? '')
        .replaceAll('{file}', fileInput?.files?.[0]?.name ?? '')
        .replaceAll('{origin}', form.dataset.textOriginUpload ?? '');
      if (!window.confirm(`${question.replaceAll('{db}', `“${target}”`)}\n\n${named}`)) return;
    }
    const repo = document.getElementById('restore-repository');
    if (serverId) {
      body.set('server_id', serverId);
      body.set('target_server_id', serverId);
    }
    if (repo?.value) body.set('repository_id', repo.value);
    if (!document.getElementById('upload-encrypt').checked) body.delete('encrypt_sql');
    start.disabled = true;
    say(result, 'secondary', form.dataset.textUploading);
    try {
      const res = await fetch('/api/repository/upload_backup', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
        body,
      });
      let data = {};
      try {
        data = await res.json();
      } catch (err) {
        data = { error: res.status === 413 ? form.dataset.textTooLarge : `HTTP ${res.status}` };
      }
      if (!res.ok || !data.ok) {
        say(result, 'danger', data.error || form.dataset.textFailedRequest);
      } else if (data.mode === 'extract_sql') {
        say(result, 'secondary', form.dataset.textPreparing);
        await followPreparation(data.job_id, result);
      } else {
        say(result, 'success', data.message || '');
        document.dispatchEvent(new Event('brenmoor:job-started'));
      }
    } catch (err) {
      say(result, 'danger', form.dataset.textFailedRequest);
    }
    start.disabled = false;
  });
}

function init() {
  initFileActions();
  initUpload();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();
