// The setup page: the tests of its fields, key generation, import and the unlock of a configured
// installation. The form itself posts without script.
const texts = document.getElementById('setup-texts')?.dataset || {};
const lang = document.documentElement.lang || 'en';
const same = document.getElementById('backup_server_same_as_app');

function tokenValue() {
  const input = document.getElementById('setup_token_input');
  const hidden = document.getElementById('setup_token');
  if (input && hidden) hidden.value = input.value.trim();
  return hidden ? hidden.value : '';
}

async function postForm(path, fields) {
  const body = new URLSearchParams(fields);
  const token = tokenValue();
  if (token) body.set('setup_token', token);
  const res = await fetch(`${path}?lang=${encodeURIComponent(lang)}`, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Accept: 'application/json' },
    body,
  });
  let data = {};
  try {
    data = await res.json();
  } catch {
    data = { status: 'ERROR', message: texts.failed };
  }
  return data;
}

function show(el, data) {
  if (!el) return;
  const ok = data.status === 'OK';
  el.textContent = data.message || (ok ? 'OK' : texts.failed);
  el.className = `small mt-2 ${ok ? 'text-success' : 'text-danger'}`;
}

function formFields() {
  const form = document.getElementById('setup-form');
  const out = {};
  if (!form) return out;
  for (const [k, v] of new FormData(form).entries()) if (typeof v === 'string') out[k] = v;
  return out;
}

for (const button of document.querySelectorAll('[data-test]')) {
  button.addEventListener('click', async () => {
    const name = button.dataset.test;
    const result = document.getElementById(`${name}-result`);
    if (result) {
      result.textContent = texts.working;
      result.className = 'small mt-2 text-body-secondary';
    }
    button.disabled = true;
    try {
      const fields = formFields();
      if (name === 'test_backup_server' && same?.checked) {
        Object.assign(fields, {
          backup_server_engine: 'postgres',
          backup_server_host: fields.pg_host,
          backup_server_port: fields.pg_port,
          backup_server_user: fields.pg_user,
          backup_server_password: fields.pg_password,
        });
      }
      const data = await postForm(`/setup/api/${name}`, fields);
      show(result, data);
      if (name === 'test_postgres') {
        document.getElementById('import-box')?.classList.toggle('d-none', !data.suggest_import);
      }
    } catch {
      show(result, { status: 'ERROR', message: texts.failed });
    } finally {
      button.disabled = false;
    }
  });
}

document.getElementById('generate-key')?.addEventListener('click', async () => {
  const result = document.getElementById('generate-key-result');
  const data = await postForm('/setup/api/generate_encryption_key', {}).catch(() => ({ status: 'ERROR' }));
  if (data.status === 'OK' && data.key) {
    document.getElementById('master_encryption_key').value = data.key;
    data.message = `${data.message} ${texts.keyNote}`;
  }
  show(result, data);
});

document.getElementById('finish-import')?.addEventListener('click', async () => {
  const fields = formFields();
  fields.master_encryption_key = document.getElementById('import_key').value;
  const status = document.getElementById('test_postgres-result');
  status.textContent = texts.working;
  const verified = await postForm('/setup/api/verify_import_key', fields).catch(() => ({ status: 'ERROR' }));
  if (verified.status !== 'OK') return show(status, verified);
  const done = await postForm('/setup/api/finish_import', fields).catch(() => ({ status: 'ERROR' }));
  if (done.status === 'OK' && done.redirect) {
    window.location.assign(done.redirect);
    return;
  }
  show(status, done);
});

document.getElementById('unlock-form')?.addEventListener('submit', async (event) => {
  event.preventDefault();
  const box = document.getElementById('setup-status');
  const data = await postForm('/setup/api/unlock_reconfig', {
    master_encryption_key: document.getElementById('unlock_key').value,
  }).catch(() => ({ status: 'ERROR', message: texts.failed }));
  box.textContent = data.message || texts.failed;
  box.className = `alert ${data.status === 'OK' ? 'alert-success' : 'alert-danger'}`;
  if (data.status === 'OK' && data.redirect) window.location.assign(data.redirect);
});

// The same-server box copies the metadata server; its own fields then stay empty.
same?.addEventListener('change', () => {
  document.getElementById('backup-server-fields')?.classList.toggle('d-none', same.checked);
});

document.getElementById('setup-form')?.addEventListener('submit', () => {
  tokenValue();
  const submit = document.getElementById('setup-submit');
  if (submit) {
    submit.disabled = true;
    submit.textContent = texts.working;
  }
});
