// The rights editor of the Users tab: nine section switches, the server and the database allow
// lists of one account, saved through /api/update_permissions with the answer shown beside it.

function show(box, ok, text) {
  box.className = `settings-test-result small w-100 mt-2 alert py-1 px-2 mb-0 ${ok ? 'alert-success' : 'alert-danger'}`;
  box.textContent = text;
}

function collect(form) {
  const body = { user_id: Number(form.dataset.userId) };
  for (const input of form.querySelectorAll('input[type="checkbox"][name]')) body[input.name] = input.checked;
  body.allowed_servers = [...form.querySelectorAll('input[data-server-id]:checked')].map((i) => Number(i.dataset.serverId));
  body.allowed_databases = form.allowed_databases.value
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
  return body;
}

function wire(form) {
  const box = form.querySelector('[data-rights-result]');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const button = form.querySelector('button[type="submit"]');
    button.disabled = true;
    box.className = 'settings-test-result small w-100 mt-2 text-body-secondary';
    box.innerHTML = '<span class="spinner-border spinner-border-sm" aria-hidden="true"></span>';
    try {
      const res = await fetch('/api/update_permissions', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
        body: JSON.stringify(collect(form)),
      });
      let data = {};
      try {
        data = await res.json();
      } catch {
        // not JSON: the status says enough
      }
      const ok = res.ok && data.ok === true;
      show(box, ok, ok ? form.dataset.textSaved : data.error || `HTTP ${res.status}`);
    } catch (err) {
      show(box, false, err.message);
    } finally {
      button.disabled = false;
    }
  });
}

function start() {
  for (const form of document.querySelectorAll('form[data-rights-form]')) wire(form);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
