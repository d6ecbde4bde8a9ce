// Settings page: tabs that follow the address, client checks on the forms, live server status
// for probes the page could not wait for, and the key reveal.

const DEFAULT_PORTS = { postgres: '5432', mysql: '3306', mssql: '1433' };

function showTab(id) {
  const button = document.querySelector(`#settings-tabs [data-bs-target="#${id}"]`);
  if (!button) return;
  if (window.bootstrap?.Tab) window.bootstrap.Tab.getOrCreateInstance(button).show();
  else button.click();
}

// #repos, #users, #servers, #app-settings, or an element inside a tab (#section-migration).
function followHash() {
  const id = decodeURIComponent(window.location.hash.slice(1));
  if (!id) return;
  const target = document.getElementById(id);
  const pane = target?.closest('.tab-pane') || (target?.classList.contains('tab-pane') ? target : null);
  if (!pane) return;
  showTab(pane.id);
  if (target !== pane) setTimeout(() => target.scrollIntoView({ block: 'start' }), 150);
}

function wireEngineSelects() {
  for (const select of document.querySelectorAll('[data-engine-select]')) {
    if (select.dataset.current) {
      const known = [...select.options].some((o) => o.value === select.dataset.current);
      if (!known) select.add(new Option(select.dataset.current, select.dataset.current));
      select.value = select.dataset.current;
    }
    const port = select.form?.querySelector('[data-port-for-engine]');
    const update = () => {
      if (port) port.placeholder = DEFAULT_PORTS[select.value] || '5432';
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
  const text = { online: badge.dataset.textOnline, offline: badge.dataset.textOffline }[state];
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
  const focus = document.querySelector('.settings-page')?.dataset.settingsFocus;
  const hadHash = Boolean(window.location.hash);
  keepAddressPlain();
  if (hadHash) followHash();
  else if (focus) document.getElementById(focus)?.scrollIntoView({ block: 'start' });
  window.addEventListener('hashchange', followHash);
  fillUnknownStatuses();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
