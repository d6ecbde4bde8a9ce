// The manual backup and restore page: the server choice reloads the page; the restore card fills
// its date, database and file lists from the catalogue pickers and starts the restore in place.
const root = document.getElementById('manual-ops');

function text(name) {
  return root?.dataset[name] ?? '';
}

function fillSelect(select, values, placeholder) {
  select.replaceChildren();
  const first = document.createElement('option');
  first.value = '';
  first.textContent = placeholder;
  select.append(first);
  for (const v of values) {
    const o = document.createElement('option');
    o.value = v;
    o.textContent = v;
    select.append(o);
  }
  select.disabled = values.length === 0;
}

async function getJson(url) {
  const res = await fetch(url, {
    credentials: 'same-origin',
    headers: { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
  });
  if (!res.ok) {
    // The panel's own reason (a backup folder that cannot be read) is shown in place of the list.
    const body = await res.json().catch(() => ({}));
    throw new Error(body.error || '');
  }
  return res.json();
}

function init() {
  if (!root) return;
  const serverId = root.dataset.serverId || '';
  const serverSelect = document.getElementById('server-select');
  // A SQL Server backup holds tables and rows only: the restore card says so for such a server.
  const mssqlNote = document.getElementById('restore-mssql-note');
  const shownEngine = serverSelect?.selectedOptions[0]?.dataset.engine?.trim().toLowerCase() ?? '';
  if (mssqlNote) mssqlNote.hidden = shownEngine !== 'mssql';
  serverSelect?.addEventListener('change', () => {
    const url = new URL(window.location.href);
    url.searchParams.set('server_id', serverSelect.value);
    window.location.assign(url.toString());
  });

  const form = document.getElementById('restore-form');
  const repo = document.getElementById('restore-repository');
  const date = document.getElementById('restore-date');
  const db = document.getElementById('restore-database');
  const file = document.getElementById('restore-file');
  const start = document.getElementById('restore-start');
  const result = document.getElementById('restore-result');
  if (!form || !date || !db || !file || !start) return;

  const query = (extra) => {
    const p = new URLSearchParams({ server_id: serverId, repository_id: repo?.value ?? '', ...extra });
    return p.toString();
  };
  const showError = (message) => {
    result.className = 'mt-3 alert alert-danger';
    result.textContent = message;
  };
  // A long name (and an upload's origin) does not fit the select: the chosen one is written out below
  // it, with the UTC mark of the time in its name, its size and where it came from.
  const fileName = document.getElementById('restore-file-name');
  const refreshStart = () => {
    // A server whose login cannot make what a restore needs is no restore target.
    start.disabled = !(db.value && file.value && serverId) || form.dataset.restoresRefused === '1';
    const o = file.value ? file.selectedOptions[0] : null;
    file.title = o?.textContent ?? '';
    if (!fileName) return;
    fileName.replaceChildren();
    if (!o) return;
    fileName.append(o.value);
    if (o.dataset.utcName === '1') {
      const mark = document.createElement('abbr');
      mark.className = 'utc-mark';
      mark.title = text('textUtcMark');
      mark.textContent = 'UTC';
      fileName.append(' ', mark);
    }
    if (o.dataset.size) fileName.append(` · ${o.dataset.size}`);
    if (o.dataset.origin) {
      const origin = document.createElement('span');
      origin.className = 'file-origin text-warning-emphasis';
      origin.textContent = ` · ${o.dataset.origin}`;
      fileName.append(origin);
    }
  };

  async function loadDates() {
    fillSelect(date, [], text('textLoading'));
    date.disabled = true;
    try {
      const data = await getJson(`/api/available_dates?${query({})}`);
      const dates = Array.isArray(data.dates) ? data.dates : [];
      fillSelect(date, dates, dates.length ? text('textChooseDate') : text('textNoDates'));
    } catch (err) {
      fillSelect(date, [], err.message || text('textListFailed'));
    }
    fillSelect(db, [], text('textPickDate'));
    fillSelect(file, [], text('textPickDatabase'));
    refreshStart();
  }

  async function loadDatabases() {
    fillSelect(file, [], text('textPickDatabase'));
    if (!date.value) {
      fillSelect(db, [], text('textPickDate'));
      refreshStart();
      return;
    }
    fillSelect(db, [], text('textLoading'));
    try {
      const data = await getJson(`/api/restore_databases_for_date?${query({ date: date.value })}`);
      const names = Array.isArray(data.databases) ? data.databases : [];
      fillSelect(db, names, names.length ? text('textChooseDatabase') : text('textNoDatabases'));
      if (names.length === 1) {
        db.value = names[0];
        await loadFiles();
      }
    } catch (err) {
      fillSelect(db, [], err.message || text('textListFailed'));
    }
    refreshStart();
  }

  async function loadFiles() {
    if (!db.value) {
      fillSelect(file, [], text('textPickDatabase'));
      refreshStart();
      return;
    }
    fillSelect(file, [], text('textLoading'));
    try {
      const data = await getJson(`/api/backup_files?${query({ db: db.value })}`);
      const all = Array.isArray(data.files) ? data.files : [];
      // Files of the chosen day first: their names carry the date.
      const day = date.value;
      const files = day ? all.filter((f) => String(f).includes(day)) : all;
      const shown = files.length ? files : all;
      fillSelect(file, shown, shown.length ? text('textChooseFile') : text('textNoFiles'));
      // An upload says whose it is ("uploaded by X on D"), a file no record proves that this panel
      // did not make it: only the administrator restores one, and only by choosing it.
      const origins = data.origins && typeof data.origins === 'object' ? data.origins : {};
      const details = data.details && typeof data.details === 'object' ? data.details : {};
      for (const o of file.options) {
        if (!o.value) continue;
        const d = details[o.value] || {};
        let label = o.value;
        if (d.utc_name) {
          o.dataset.utcName = '1';
          label += ' (UTC)';
        }
        if (d.size_label) {
          o.dataset.size = d.size_label;
          label += ` · ${d.size_label}`;
        }
        if (origins[o.value]) {
          o.dataset.origin = origins[o.value];
          label += ` · ${origins[o.value]}`;
        }
        o.textContent = label;
      }
      // The newest file this panel made is chosen for the user; a foreign one never is.
      const own = shown.find((f) => !origins[f]);
      file.value = own ?? '';
    } catch (err) {
      fillSelect(file, [], err.message || text('textListFailed'));
    }
    refreshStart();
  }

  repo?.addEventListener('change', () => {
    // A server switch reloads the page: it keeps the repository chosen here.
    const url = new URL(window.location.href);
    url.searchParams.set('repository_id', repo.value);
    window.history.replaceState(null, '', url.toString());
    loadDates();
  });
  date.addEventListener('change', loadDatabases);
  db.addEventListener('change', loadFiles);
  file.addEventListener('change', refreshStart);
  // A file taken out of the list (its backup deleted) that leaves none: the day may have no
  // backup left, so the days are read again, keeping the chosen one while it still has some.
  // Refilling the list also adds options in the same turn; only a removal alone counts here.
  new MutationObserver(async (records) => {
    const removedOnly =
      records.some((r) => r.removedNodes.length > 0) && records.every((r) => r.addedNodes.length === 0);
    if (!removedOnly || [...file.options].some((o) => o.value !== '') || !date.value) return;
    const chosen = date.value;
    await loadDates();
    if ([...date.options].some((o) => o.value === chosen)) {
      date.value = chosen;
      await loadDatabases();
    }
  }).observe(file, { childList: true });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    // The confirmation says what will happen: a new database is created, an existing one is
    // replaced and its sessions ended. When the check cannot answer, the warning is the stronger one.
    const target = (document.getElementById('restore-target')?.value ?? '').trim() || db.value;
    let exists = true;
    try {
      const data = await getJson(`/api/database_exists?${new URLSearchParams({ server_id: serverId, db_name: target })}`);
      exists = data.exists !== false;
    } catch (err) {
      exists = true;
    }
    const question = text(exists ? 'textConfirmReplace' : 'textConfirmCreate').replaceAll('{db}', `“${target}”`);
    // Where the file comes from is said before anything is replaced.
    const chosen = file.selectedOptions[0];
    const origin = chosen?.dataset.origin
      ? text('textOriginForeign').replaceAll('{origin}', chosen.dataset.origin)
      : text('textOriginOwn');
    const named = text('textConfirmFile').replaceAll('{file}', file.value).replaceAll('{origin}', origin);
    if (!window.confirm(`${question}\n\n${named}`)) return;
    const body = new URLSearchParams();
    for (const [k, v] of new FormData(form)) {
      if (k === 'send_email_report' || k === 'send_gotify_report') continue;
      body.append(k, v);
    }
    body.set('send_email_report', document.getElementById('restore-email')?.checked ? '1' : '0');
    body.set('send_gotify_report', document.getElementById('restore-gotify')?.checked ? '1' : '0');
    start.disabled = true;
    try {
      const res = await fetch(form.action, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
        body,
      });
      let data = {};
      try {
        data = await res.json();
      } catch (err) {
        data = {};
      }
      if (res.ok && data.ok !== false) {
        result.className = 'mt-3 alert alert-success';
        result.textContent = data.message || text('textStarted');
        document.dispatchEvent(new Event('brenmoor:job-started'));
      } else {
        showError(data.error || data.message || text('textFailed'));
      }
    } catch (err) {
      showError(text('textFailed'));
    }
    refreshStart();
  });

  if (serverId && date.options.length <= 1) loadDates();
  refreshStart();
}

// The migration card: the source list follows the source server, the target name follows the
// source database, and an existing target is pointed out before the run is started.
function initMigration() {
  const form = document.getElementById('migrate-form');
  if (!form) return;
  const t = (name) => form.dataset[name] ?? '';
  const sourceServer = document.getElementById('migrate-source-server');
  const sourceDb = document.getElementById('migrate-source-db');
  const targetServer = document.getElementById('migrate-target-server');
  const targetName = document.getElementById('migrate-target-name');
  const replace = document.getElementById('migrate-replace');
  const roles = document.getElementById('migrate-roles');
  const hint = document.getElementById('migrate-hint');
  const start = document.getElementById('migrate-start');
  const result = document.getElementById('migrate-result');
  let exists = false;

  const sameAsSource = () =>
    sourceServer.value === targetServer.value && sourceDb.value !== '' &&
    sourceDb.value.toLowerCase() === targetName.value.trim().toLowerCase();
  const refresh = () => {
    hint.replaceChildren();
    let warn = '';
    if (sameAsSource()) warn = t('textSame');
    else if (exists) warn = t('textExists');
    if (warn) {
      const p = document.createElement('p');
      p.className = 'alert alert-warning small mb-0';
      p.textContent = warn;
      hint.append(p);
    }
    start.disabled = !sourceDb.value || !targetName.value.trim() || sameAsSource();
    // The roles copy is offered only between two servers of one engine that has one.
    const src = sourceServer.selectedOptions[0];
    const tgt = targetServer.selectedOptions[0];
    const rolesOffered = !!src && !!tgt && src.dataset.rolesCopy === '1' && src.dataset.engine === tgt.dataset.engine;
    roles.disabled = !rolesOffered;
    if (!rolesOffered) roles.checked = false;
  };

  let checkSeq = 0;
  async function checkTarget() {
    const name = targetName.value.trim();
    const seq = ++checkSeq;
    exists = false;
    if (name && targetServer.value) {
      try {
        const data = await getJson(`/api/database_exists?${new URLSearchParams({ server_id: targetServer.value, db_name: name })}`);
        if (seq === checkSeq) exists = data.exists === true;
      } catch (err) {
        exists = false;
      }
    }
    if (seq === checkSeq) refresh();
  }

  async function loadSourceDatabases() {
    fillSelect(sourceDb, [], t('textLoading'));
    try {
      const data = await getJson(`/api/list_databases?${new URLSearchParams({ server_id: sourceServer.value })}`);
      const names = Array.isArray(data.databases) ? data.databases : [];
      fillSelect(sourceDb, names, names.length ? t('textChooseDatabase') : t('textNoDatabases'));
    } catch (err) {
      fillSelect(sourceDb, [], t('textListFailed'));
    }
    targetName.value = '';
    checkTarget();
  }

  sourceServer.addEventListener('change', () => {
    refresh();
    loadSourceDatabases();
  });
  sourceDb.addEventListener('change', () => {
    targetName.value = sourceDb.value;
    checkTarget();
  });
  targetServer.addEventListener('change', () => {
    refresh();
    checkTarget();
  });
  targetName.addEventListener('input', checkTarget);

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (replace.checked && exists && !window.confirm(t('textConfirmReplace'))) return;
    const body = {
      source_server_id: sourceServer.value,
      source_db: sourceDb.value,
      target_server_id: targetServer.value,
      target_db_name: targetName.value.trim(),
      replace_if_exists: replace.checked,
      include_roles: roles.checked,
      send_email_report: document.getElementById('migrate-email').checked,
    };
    start.disabled = true;
    try {
      const res = await fetch(form.action, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
        body: JSON.stringify(body),
      });
      let data = {};
      try {
        data = await res.json();
      } catch (err) {
        data = {};
      }
      if (res.ok && data.ok) {
        result.className = 'mt-3 alert alert-success';
        result.textContent = data.message || t('textStarted');
        document.dispatchEvent(new Event('brenmoor:job-started'));
      } else {
        result.className = 'mt-3 alert alert-danger';
        result.textContent = data.error || t('textFailed');
      }
    } catch (err) {
      result.className = 'mt-3 alert alert-danger';
      result.textContent = t('textFailed');
    }
    refresh();
  });
  refresh();
}

// The put-aside databases of the shown server: an administrator sees each with a button that puts
// it back, and the databases the panel did not record with a button that drops one on a typed
// confirmation; others see nothing.
async function initLeftovers(serverId) {
  const card = document.getElementById('leftovers-card');
  const list = document.getElementById('leftovers-list');
  // What no record of the panel names stands under a heading of its own, never among the put-aside.
  const unrecordedList = document.getElementById('leftovers-unrecorded-list');
  const result = document.getElementById('leftovers-result');
  if (!card || !list || !unrecordedList || !serverId) return;
  const t = (name, values = {}) =>
    (card.dataset[name] ?? '').replace(/\{(name|db|holds)\}/g, (m, k) => (k in values ? values[k] : m));

  async function post(url, params) {
    try {
      const res = await fetch(url, {
        method: 'POST',
        credentials: 'same-origin',
        headers: { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
        body: new URLSearchParams({ server_id: serverId, ...params }),
      });
      let data = {};
      try {
        data = await res.json();
      } catch (err) {
        data = {};
      }
      return { ok: res.ok && data.success === true, error: data.error || data.message || '' };
    } catch (err) {
      return { ok: false, error: '' };
    }
  }

  // buttons: [label, action, class] each.
  function row(l, text, ...buttons) {
    const into = l.kind === 'aside' ? list : unrecordedList;
    const li = document.createElement('li');
    li.className = 'list-group-item d-flex flex-wrap align-items-center gap-2 justify-content-between';
    li.dataset.name = l.name;
    li.dataset.kind = l.kind;
    const what = document.createElement('span');
    what.textContent = text;
    li.append(what);
    for (const [label, action, cls] of buttons) {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = `btn btn-sm ${cls}`;
      btn.textContent = label;
      btn.addEventListener('click', () => action(l, btn));
      li.append(btn);
    }
    into.append(li);
  }

  async function load() {
    let data;
    try {
      data = await getJson(`/api/restore_leftovers?${new URLSearchParams({ server_id: serverId })}`);
    } catch (err) {
      return;
    }
    const shown = Array.isArray(data.leftovers)
      ? data.leftovers.filter((l) => l.kind === 'aside' || l.kind === 'unrecorded')
      : [];
    const logins = Array.isArray(data.unrecorded_logins) ? data.unrecorded_logins : [];
    list.replaceChildren();
    unrecordedList.replaceChildren();
    card.hidden = !(data.can_put_back === true && shown.length + logins.length > 0);
    if (card.hidden) return;
    for (const l of shown) {
      const values = { name: l.name, db: l.target, holds: l.holds || '' };
      const dropIt = [t('textDrop'), drop, 'btn-outline-danger leftover-drop'];
      if (l.kind === 'unrecorded' && l.claims_aside === true)
        row(l, t('textUnrecordedAside', values), [t('textPutBack'), putBackUnrecorded, 'btn-outline-warning leftover-put-back-unrecorded'], dropIt);
      else if (l.kind === 'unrecorded' && !l.target) row(l, t('textUnrecordedUnmarked', values), dropIt);
      else if (l.kind === 'unrecorded') row(l, t('textUnrecorded', values), dropIt);
      else if (l.problem) row(l, t('textDisagree', values));
      else row(l, t('textHolds', values), [t('textPutBack'), putBack, 'btn-warning leftover-put-back']);
    }
    // Logins and roles of the panel's name that no record names: shown, never acted on.
    for (const l of logins) row({ name: l.name, kind: 'login' }, t('textUnrecordedLogin', { name: l.name, holds: l.holds || '' }));
    document.getElementById('leftovers-recorded').hidden = list.children.length === 0;
    document.getElementById('leftovers-unrecorded').hidden = unrecordedList.children.length === 0;
  }

  async function finish(ok, text) {
    result.className = ok ? 'alert alert-success mb-0' : 'alert alert-danger mb-0';
    result.textContent = text;
    await load();
    // The list emptied: keep the answer in view.
    if (card.hidden && ok) card.hidden = false;
  }

  async function putBack(l, btn) {
    const values = { name: l.name, db: l.target };
    if (!window.confirm(t('textConfirm', values))) return;
    btn.disabled = true;
    const answer = await post('/api/restore_put_back', { name: l.name });
    await finish(answer.ok, answer.ok ? t('textDone', values) : answer.error || t('textFailed'));
  }

  async function putBackUnrecorded(l, btn) {
    const values = { name: l.name, db: l.target };
    const typed = window.prompt(t('textPutBackUnrecordedConfirm', values), '');
    if (typed === null) return;
    btn.disabled = true;
    const answer = await post('/api/restore_put_back_unrecorded', { name: l.name, target: l.target, confirm: typed });
    await finish(answer.ok, answer.ok ? t('textDone', values) : answer.error || t('textFailed'));
  }

  async function drop(l, btn) {
    const values = { name: l.name };
    const typed = window.prompt(t('textDropConfirm', values), '');
    if (typed === null) return;
    btn.disabled = true;
    const answer = await post('/api/restore_drop_unrecorded', { name: l.name, confirm: typed });
    await finish(answer.ok, answer.ok ? t('textDropped', values) : answer.error || t('textDropFailed'));
  }

  await load();
}

function initAll() {
  init();
  initMigration();
  // Leftovers are kept by PostgreSQL and MariaDB servers only.
  const engine = document.getElementById('server-select')?.selectedOptions[0]?.dataset.engine?.trim().toLowerCase() ?? '';
  if (['postgres', 'postgresql', 'mysql', 'mariadb', ''].includes(engine)) initLeftovers(root?.dataset.serverId || '');
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', initAll);
else initAll();
