// Settings → moving the installation: download a package, check one with the old master key,
// then apply it (a job whose outcome is polled).
const root = document.getElementById('migration');

function text(key, values = {}) {
  const node = document.querySelector(`#migration-texts`)?.content.querySelector(`[data-text="${key}"]`);
  let out = node ? node.textContent : key;
  for (const [k, v] of Object.entries(values)) out = out.replaceAll(`{${k}}`, v);
  return out;
}

function show(box, kind, message, extra) {
  box.className = `small mt-2 alert py-2 px-2 mb-0 alert-${kind}`;
  box.textContent = message;
  if (extra) box.append(extra);
}

function busy(box, message) {
  box.className = 'small mt-2 text-body-secondary';
  box.innerHTML = '<span class="spinner-border spinner-border-sm me-1" aria-hidden="true"></span>';
  box.append(message);
}

async function answerOf(res) {
  try {
    return await res.json();
  } catch {
    return { ok: false, error: `HTTP ${res.status}` };
  }
}

function wireExport() {
  const button = document.getElementById('migration-export');
  const box = document.getElementById('migration-export-result');
  const password = document.getElementById('migration-export-password');
  button.addEventListener('click', async () => {
    // The package holds every sealed secret: the server asks for the user's own password.
    if (password && !password.value) {
      password.reportValidity();
      return;
    }
    button.disabled = true;
    busy(box, text('downloading'));
    try {
      const res = await fetch('/api/migration/export', {
        method: 'POST',
        headers: { Accept: 'application/zip', 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ password: password ? password.value : '' }),
      });
      if (password) password.value = '';
      if (!res.ok) throw new Error((await answerOf(res)).error || `HTTP ${res.status}`);
      const name = /filename="([^"]+)"/.exec(res.headers.get('Content-Disposition') || '')?.[1] || 'migration.zip';
      const url = URL.createObjectURL(await res.blob());
      const link = document.createElement('a');
      link.href = url;
      link.download = name;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
      show(box, 'success', text('downloaded', { name }));
    } catch (err) {
      show(box, 'danger', err.message);
    } finally {
      button.disabled = false;
    }
  });
}

function renderPreview(data) {
  const source = data.source || {};
  document.getElementById('migration-source').textContent = text('source', {
    distribution: source.distribution || '?',
    version: source.app_version || '?',
  });
  document.getElementById('migration-sensitive').classList.toggle('d-none', !data.holds_password_hashes && !data.holds_sealed_secrets);
  const counts = document.getElementById('migration-counts');
  counts.replaceChildren();
  for (const [table, n] of Object.entries(data.tables || {})) {
    if (table === 'password_reset_tokens') continue;
    const chip = document.createElement('span');
    chip.className = 'badge rounded-pill text-bg-light border';
    chip.dataset.table = table;
    chip.textContent = `${text(`table-${table}`)}: ${n}`;
    counts.append(chip);
  }
  const list = document.getElementById('migration-repos');
  list.replaceChildren();
  for (const repo of data.remap?.repositories || []) {
    const item = document.createElement('div');
    item.className = 'border rounded p-2';
    const name = document.createElement('div');
    name.className = 'fw-semibold mb-1';
    name.textContent = repo.name ?? `#${repo.id}`;
    const row = document.createElement('div');
    row.className = 'row g-2';
    const before = document.createElement('div');
    before.className = 'col-md-5';
    const beforeLabel = document.createElement('div');
    beforeLabel.className = 'text-body-secondary';
    beforeLabel.textContent = text('folder-package');
    const original = document.createElement('code');
    original.className = 'text-break';
    original.textContent = repo.original || '—';
    before.append(beforeLabel, original);
    const after = document.createElement('div');
    after.className = 'col-md-7';
    const id = `migration-repo-${String(repo.id).replace(/[^0-9A-Za-z_-]/g, '_')}`;
    const label = document.createElement('label');
    label.className = 'form-label mb-0 text-body-secondary';
    label.htmlFor = id;
    label.textContent = text('folder-here');
    const input = document.createElement('input');
    input.className = 'form-control form-control-sm font-monospace';
    input.id = id;
    input.value = repo.path;
    input.dataset.repoId = String(repo.id);
    input.dataset.decided = repo.path;
    input.required = !!repo.needs_user;
    const note = document.createElement('div');
    note.className = `form-text mt-0${repo.needs_user ? ' text-warning-emphasis fw-semibold' : ''}`;
    note.textContent = text(`note-${repo.note}`) + (repo.needs_user ? ` ${text('needs-user')}` : '');
    after.append(label, input, note);
    row.append(before, after);
    item.append(name, row);
    list.append(item);
  }
  document.getElementById('migration-apply-result').className = 'small mt-2';
  document.getElementById('migration-apply-result').textContent = '';
  document.getElementById('migration-preview').classList.remove('d-none');
}

function wirePreview() {
  const form = document.getElementById('migration-preview-form');
  const error = document.getElementById('migration-preview-error');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    error.classList.add('d-none');
    if (!form.reportValidity()) return;
    const button = document.getElementById('migration-preview-submit');
    button.disabled = true;
    try {
      const res = await fetch('/api/migration/preview', { method: 'POST', body: new FormData(form), headers: { Accept: 'application/json' } });
      const data = await answerOf(res);
      if (!res.ok || !data.ok) throw new Error(data.error || `HTTP ${res.status}`);
      document.getElementById('migration-source-key').value = '';
      renderPreview(data);
    } catch (err) {
      document.getElementById('migration-preview').classList.add('d-none');
      error.textContent = err.message;
      error.classList.remove('d-none');
    } finally {
      button.disabled = false;
    }
  });
}

async function pollJob(url) {
  for (;;) {
    await new Promise((r) => setTimeout(r, 700));
    const res = await fetch(url, { headers: { Accept: 'application/json' } });
    const data = await answerOf(res);
    if (!res.ok && !('state' in data)) throw new Error(data.error || `HTTP ${res.status}`);
    if (data.state !== 'running') return data;
  }
}

function wireApply() {
  const form = document.getElementById('migration-apply-form');
  const box = document.getElementById('migration-apply-result');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!form.reportValidity()) return;
    const overrides = {};
    for (const input of form.querySelectorAll('[data-repo-id]'))
      if (input.value.trim() !== input.dataset.decided) overrides[input.dataset.repoId] = input.value.trim();
    const button = document.getElementById('migration-apply-submit');
    const password = document.getElementById('migration-password');
    button.disabled = true;
    busy(box, text('applying'));
    try {
      const res = await fetch('/api/migration/apply', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
        body: JSON.stringify({
          password: password.value,
          replace_users: document.getElementById('migration-replace-users').checked,
          repo_path_overrides: overrides,
        }),
      });
      password.value = '';
      let data = await answerOf(res);
      if (res.status === 202) data = await pollJob(data.status_url);
      else if (!res.ok || !data.ok) throw new Error(data.error || `HTTP ${res.status}`);
      if (data.state === 'done') {
        const reload = document.createElement('a');
        reload.href = '/settings';
        reload.className = 'ms-1 alert-link';
        reload.textContent = text('reload');
        if (data.warnings?.length) show(box, 'warning', `${text('applied-warnings')} ${data.warnings.join(' ')} `, reload);
        else show(box, 'success', `${text('applied')} `, reload);
        button.classList.add('d-none');
      } else {
        show(box, 'danger', `${text(data.committed ? 'applied-then-failed' : 'not-applied')} ${data.error || ''}`);
      }
    } catch (err) {
      show(box, 'danger', `${text('not-applied')} ${err.message}`);
    } finally {
      button.disabled = false;
    }
  });
}

if (root) {
  wireExport();
  wirePreview();
  wireApply();
}
