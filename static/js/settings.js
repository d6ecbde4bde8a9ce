// Settings page: tabs that follow the address, client checks on the forms, live server status
// for probes the page could not wait for, and the key reveal.

const DEFAULT_PORTS = { postgres: '5432', mysql: '3306', mssql: '1433' };

function showTab(id) {
  const button = document.querySelector(`#settings-tabs [data-bs-target="#${id}"]`);
  if (!button) return;
  if (window.bootstrap?.Tab) window.bootstrap.Tab.getOrCreateInstance(button).show();
  else button.click();
}

// Bootstrap's script comes after the page's own: its tabs answer once it has run.
function whenBootstrap(fn) {
  if (window.bootstrap?.Tab || document.readyState === 'complete') fn();
  else document.addEventListener('DOMContentLoaded', fn, { once: true });
}

// #repos, #users, #servers, #app-settings, or an element inside a tab (#section-migration).
function followHash() {
  const id = decodeURIComponent(window.location.hash.slice(1));
  if (!id) return;
  const target = document.getElementById(id);
  const pane = target?.closest('.tab-pane') || (target?.classList.contains('tab-pane') ? target : null);
  if (!pane) return;
  showTab(pane.id);
  if (target !== pane) {
    setTimeout(() => target.scrollIntoView({ block: 'start' }), 150);
    return;
  }
  // A tab's name in the address opens the tab; the browser's own jump to it (focusing the pane and
  // scrolling it into view once the page has loaded) would move the page below its head.
  const keepTop = () => {
    if (document.activeElement === pane) pane.blur();
    window.scrollTo({ top: 0, behavior: 'instant' });
  };
  keepTop();
  if (document.readyState !== 'complete') window.addEventListener('load', () => setTimeout(keepTop, 0), { once: true });
}

function wireEngineSelects() {
  for (const select of document.querySelectorAll('[data-engine-select]')) {
    if (select.dataset.current) {
      const known = [...select.options].some((o) => o.value === select.dataset.current);
      if (!known) select.add(new Option(select.dataset.current, select.dataset.current));
      select.value = select.dataset.current;
    }
    const port = select.form?.querySelector('[data-port-for-engine]');
    const only = select.form ? [...select.form.querySelectorAll('[data-engine-only]')] : [];
    const update = () => {
      if (port) port.placeholder = DEFAULT_PORTS[select.value] || '5432';
      // Settings of one engine are neither shown nor sent for another.
      for (const set of only) {
        const on = set.dataset.engineOnly === select.value;
        set.disabled = !on;
        set.classList.toggle('d-none', !on);
      }
    };
    select.addEventListener('change', update);
    update();
  }
}

function wireStorageSelect() {
  const select = document.querySelector('[data-storage-select]');
  if (!select) return;
  const update = () => {
    for (const set of select.form.querySelectorAll('fieldset[data-storage]')) {
      const on = set.dataset.storage === select.value;
      set.disabled = !on;
      set.classList.toggle('d-none', !on);
    }
  };
  select.addEventListener('change', update);
  update();
}

function wireValidation() {
  for (const form of document.querySelectorAll('form.needs-validation')) {
    form.addEventListener('submit', (event) => {
      for (const input of form.querySelectorAll('[data-must-match]')) {
        const other = document.getElementById(input.dataset.mustMatch);
        input.setCustomValidity(other && other.value !== input.value ? 'mismatch' : '');
      }
      if (!form.checkValidity()) {
        event.preventDefault();
        event.stopPropagation();
      }
      form.classList.add('was-validated');
    });
  }
  for (const form of document.querySelectorAll('form[data-confirm]')) {
    form.addEventListener('submit', (event) => {
      if (!window.confirm(form.dataset.confirm)) event.preventDefault();
    });
  }
}

function setStatus(badge, state) {
  badge.dataset.status = state;
  badge.className = `badge server-status status-${state}`;
  const hint = badge.closest('.settings-row')?.querySelector('[data-restricted-hint]');
  if (hint) hint.hidden = state !== 'restricted';
  const text = {
    online: badge.dataset.textOnline,
    offline: badge.dataset.textOffline,
    restricted: badge.dataset.textRestricted,
  }[state];
  if (!text) {
    badge.textContent = badge.dataset.textUnknown;
    return;
  }
  badge.innerHTML = '<i class="bi bi-circle-fill me-1" aria-hidden="true"></i>';
  badge.append(text);
}

// Probes the page answered without: ask again, each within the server's own deadline.
async function fillUnknownStatuses() {
  const pending = [...document.querySelectorAll('.server-status[data-status="unknown"][data-status-url]')];
  await Promise.all(
    pending.map(async (badge) => {
      for (let attempt = 0; attempt < 4; attempt += 1) {
        try {
          const res = await fetch(badge.dataset.statusUrl, { headers: { Accept: 'application/json' } });
          if (!res.ok) break;
          const data = await res.json();
          if (data.state !== 'unknown') {
            setStatus(badge, data.state);
            return;
          }
        } catch {
          break;
        }
      }
      setStatus(badge, 'unknown');
    }),
  );
}

function wireKeyReveal() {
  const form = document.getElementById('key-reveal-form');
  if (!form) return;
  let url = null;
  for (const button of form.querySelectorAll('[data-key-url]'))
    button.addEventListener('click', () => {
      url = button.dataset.keyUrl;
    });
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const out = document.getElementById('key-output');
    const error = document.getElementById('key-error');
    const password = document.getElementById('key-password');
    out.classList.add('d-none');
    error.classList.add('d-none');
    if (!url || !password.value) {
      password.reportValidity();
      return;
    }
    try {
      const res = await fetch(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' },
        body: new URLSearchParams({ password: password.value }),
      });
      const data = await res.json();
      if (!res.ok || !data.ok) throw new Error(data.error || res.statusText);
      document.getElementById('key-value').value = data.key;
      document.getElementById('key-hint').textContent = data.hint || '';
      out.classList.remove('d-none');
      password.value = '';
    } catch (err) {
      error.textContent = err.message;
      error.classList.remove('d-none');
    }
  });
}

// ---- answers shown beside the button that asked ----------------------------------------------

function showAnswer(box, ok, text, warning = false) {
  if (!box) return;
  const kind = warning ? 'alert-warning' : ok ? 'alert-success' : 'alert-danger';
  box.className = `settings-test-result small w-100 alert py-1 px-2 mb-0 ${kind}`;
  box.textContent = text;
}

function showBusy(box) {
  if (!box) return;
  box.className = 'settings-test-result small w-100 text-body-secondary';
  box.innerHTML = '<span class="spinner-border spinner-border-sm me-1" aria-hidden="true"></span>';
}

// The endpoints answer {status: "OK"|"ERROR", message} or {ok, error}.
async function readAnswer(res) {
  let data = {};
  try {
    data = await res.json();
  } catch {
    return { ok: false, text: `HTTP ${res.status}` };
  }
  const ok = res.ok && (data.status ? data.status === 'OK' : data.ok !== false && !data.error);
  // WARNING: it works, with a limit the user should know of before relying on it.
  const warning = res.ok && data.status === 'WARNING';
  return { ok, warning, text: data.message || data.error || (ok ? 'OK' : `HTTP ${res.status}`), data };
}

async function postAnswer(url, body, headers = {}) {
  try {
    const res = await fetch(url, { method: 'POST', headers: { Accept: 'application/json', ...headers }, body });
    return await readAnswer(res);
  } catch (err) {
    return { ok: false, text: err.message };
  }
}

// Test buttons send their form's fields (or the listed ones) without saving anything.
function wireTestButtons() {
  for (const button of document.querySelectorAll('button[data-test-url]')) {
    button.addEventListener('click', async () => {
      const box = button.parentElement.querySelector('[data-test-result]');
      const all = new FormData(button.form);
      const wanted = button.dataset.testFields?.split(/\s+/);
      const body = new URLSearchParams();
      for (const [name, value] of all)
        if (typeof value === 'string' && (!wanted || wanted.includes(name))) body.append(name, value);
      button.disabled = true;
      showBusy(box);
      const answer = await postAnswer(button.dataset.testUrl, body);
      button.disabled = false;
      showAnswer(box, answer.ok, answer.text, answer.warning);
    });
  }
}

// A server form tests its connection before it saves: a failure says what failed and leaves the
// choice to save anyway.
function wireTestOnSave() {
  const failedText = document.querySelector('.settings-page')?.dataset.textTestFailed || '{reason}';
  for (const button of document.querySelectorAll('button[data-test-on-save]')) {
    const form = button.form;
    const box = button.parentElement.querySelector('[data-test-result]');
    const anyway = button.parentElement.querySelector('[data-save-anyway]');
    let proven = false;
    anyway?.addEventListener('click', () => {
      proven = true;
      form.requestSubmit();
    });
    form.addEventListener('submit', async (event) => {
      if (proven || event.defaultPrevented || !form.checkValidity()) return;
      event.preventDefault();
      const body = new URLSearchParams();
      for (const [name, value] of new FormData(form)) if (typeof value === 'string') body.append(name, value);
      showBusy(box);
      const answer = await postAnswer(button.dataset.testUrl, body);
      if (answer.ok) {
        proven = true;
        form.requestSubmit();
        return;
      }
      if (answer.warning) showAnswer(box, false, answer.text, true);
      else showAnswer(box, false, failedText.replace('{reason}', answer.text.replace(/^❌\s*/u, '')));
      if (anyway) anyway.hidden = false;
      // The test refused what the fields say: none of them is shown as valid, and the reason is
      // brought to where the user is looking.
      form.classList.remove('was-validated');
      if (box) {
        box.setAttribute('role', 'alert');
        box.tabIndex = -1;
        box.scrollIntoView({ block: 'center' });
        box.focus({ preventScroll: true });
      }
    });
  }
}

function wireUploadForms() {
  for (const form of document.querySelectorAll('form[data-upload-form]')) {
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const box = form.querySelector('[data-test-result]');
      const button = form.querySelector('button[type="submit"]');
      button.disabled = true;
      showBusy(box);
      const answer = await postAnswer(form.action, new FormData(form));
      button.disabled = false;
      showAnswer(box, answer.ok, answer.text);
    });
  }
  const select = document.querySelector('[data-cert-select]');
  if (select) {
    const update = () => {
      for (const part of select.form.querySelectorAll('[data-cert]')) {
        const on = part.dataset.cert === select.value;
        part.classList.toggle('d-none', !on);
        if (part.tagName === 'FIELDSET') part.disabled = !on;
      }
    };
    select.addEventListener('change', update);
    update();
  }
}

function wireRoleChange() {
  for (const group of document.querySelectorAll('[data-role-change]')) {
    const row = group.closest('li');
    group.querySelector('[data-role-save]').addEventListener('click', async () => {
      const role = group.querySelector('select').value;
      const box = row.querySelector('[data-role-result]');
      showBusy(box);
      const answer = await postAnswer('/api/change_role', JSON.stringify({ user_id: Number(group.dataset.userId), role }), {
        'Content-Type': 'application/json',
      });
      showAnswer(box, answer.ok, answer.ok ? group.dataset.textDone : answer.text);
      if (!answer.ok) return;
      const badge = row.querySelector('[data-role-badge]');
      badge.textContent = role === 'admin' ? group.dataset.textAdmin : group.dataset.textUser;
      badge.className = `badge ${role === 'admin' ? 'text-bg-primary' : 'text-bg-secondary'}`;
    });
  }
}

function wireNamePreview() {
  const out = document.getElementById('app-pattern-preview');
  const input = document.getElementById('app-pattern');
  if (!out || !input) return;
  const name = out.querySelector('[data-preview-name]');
  const server = document.getElementById('app-active-server');
  let timer = null;
  let asked = 0;
  const refresh = async () => {
    const ask = ++asked;
    const query = new URLSearchParams({ pattern: input.value, server_id: server?.value || '' });
    try {
      const res = await fetch(`${out.dataset.previewUrl}?${query}`, { headers: { Accept: 'application/json' } });
      const answer = await readAnswer(res);
      if (ask !== asked) return; // a newer question is on its way
      name.textContent = answer.ok ? answer.data.preview : answer.text;
      name.classList.toggle('text-danger', !answer.ok);
    } catch (err) {
      if (ask === asked) name.textContent = err.message;
    }
  };
  const later = () => {
    clearTimeout(timer);
    timer = setTimeout(refresh, 250);
  };
  input.addEventListener('input', later);
  input.addEventListener('change', later);
  server?.addEventListener('change', later);
  refresh();
}

function wireConfirmClicks() {
  for (const button of document.querySelectorAll('[data-confirm-click]'))
    button.addEventListener('click', (event) => {
      if (!window.confirm(button.dataset.confirmClick)) event.preventDefault();
    });
}

async function fillPgClients() {
  const card = document.getElementById('pg-clients');
  if (!card) return;
  const rows = document.getElementById('pg-clients-rows');
  const row = (...cells) => {
    const tr = document.createElement('tr');
    for (const [text, cls] of cells) {
      const td = document.createElement('td');
      td.textContent = text;
      if (cls) td.className = cls;
      tr.append(td);
    }
    return tr;
  };
  try {
    const res = await fetch(card.dataset.clientsUrl, { headers: { Accept: 'application/json' } });
    const answer = await readAnswer(res);
    rows.replaceChildren();
    if (!answer.ok) rows.append(row([answer.text, 'text-danger']));
    else if (!answer.data.clients?.length) rows.append(row([card.dataset.textNone, 'text-body-secondary']));
    else
      for (const c of answer.data.clients)
        rows.append(row([`${c.major}${c.version_label ? ` — ${c.version_label}` : ''}`], [c.bin_dir || '', 'text-break font-monospace']));
  } catch (err) {
    rows.replaceChildren(row([err.message, 'text-danger']));
  }
  const form = document.getElementById('pg-probe-form');
  form?.addEventListener('submit', async (event) => {
    event.preventDefault();
    const box = form.querySelector('[data-test-result]');
    showBusy(box);
    const answer = await postAnswer('/api/pg_tool_probe', JSON.stringify({ server_id: Number(form.server_id.value) }), {
      'Content-Type': 'application/json',
    });
    showAnswer(box, answer.ok, answer.text);
  });
}

// The answer to a form is the page itself: make its history entry a plain GET of the open tab, so
// a reload or a language switch never posts the form again.
function keepAddressPlain() {
  const active = document.querySelector('#settings-tabs .nav-link.active')?.dataset.bsTarget || '';
  if (!window.location.hash) window.history.replaceState(null, '', `/settings${active}`);
  for (const button of document.querySelectorAll('#settings-tabs [data-bs-toggle="tab"]'))
    button.addEventListener('shown.bs.tab', () => window.history.replaceState(null, '', `/settings${button.dataset.bsTarget}`));
}

function start() {
  wireEngineSelects();
  wireStorageSelect();
  wireValidation();
  wireKeyReveal();
  wireTestButtons();
  wireTestOnSave();
  wireUploadForms();
  wireRoleChange();
  wireNamePreview();
  wireConfirmClicks();
  fillPgClients();
  const focus = document.querySelector('.settings-page')?.dataset.settingsFocus;
  const hadHash = Boolean(window.location.hash);
  keepAddressPlain();
  if (hadHash) whenBootstrap(followHash);
  else if (focus) document.getElementById(focus)?.scrollIntoView({ block: 'start' });
  else if (document.readyState !== 'complete')
    // The address now names the open tab, and the browser jumps to it once the page has loaded
    // (focusing the pane): a plain load stays at its top.
    window.addEventListener(
      'load',
      () =>
        setTimeout(() => {
          const pane = document.activeElement;
          if (!pane?.classList.contains('tab-pane')) return;
          pane.blur();
          window.scrollTo({ top: 0, behavior: 'instant' });
        }, 0),
      { once: true },
    );
  window.addEventListener('hashchange', followHash);
  fillUnknownStatuses();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
