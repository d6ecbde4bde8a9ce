// The signed-in user's own password change, from the user menu: the current password, the new
// one twice, sent to /api/change_password for the account of this session.

async function myUserId() {
  const res = await fetch('/api/me', { headers: { Accept: 'application/json' } });
  const data = await res.json();
  if (!res.ok) throw new Error(data.error || `HTTP ${res.status}`);
  return data.user_id ?? 0;
}

function show(box, ok, text) {
  box.className = `small mt-3 alert py-1 px-2 mb-0 ${ok ? 'alert-success' : 'alert-danger'}`;
  box.textContent = text;
}

export function wirePasswordChange() {
  const form = document.getElementById('password-change-form');
  if (!form) return;
  const box = document.getElementById('pc-result');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!form.checkValidity()) {
      form.reportValidity();
      return;
    }
    if (form.new_password.value !== form.new_password_confirm.value) {
      show(box, false, form.dataset.textMismatch);
      return;
    }
    const button = document.getElementById('pc-submit');
    button.disabled = true;
    try {
      const res = await fetch('/api/change_password', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
        body: JSON.stringify({
          user_id: await myUserId(),
          current_password: form.current_password.value,
          new_password: form.new_password.value,
          new_password_confirm: form.new_password_confirm.value,
        }),
      });
      let data = {};
      try {
        data = await res.json();
      } catch {
        // the status says enough
      }
      const ok = res.ok && data.ok === true;
      show(box, ok, ok ? form.dataset.textDone : data.error || `HTTP ${res.status}`);
      if (ok) for (const input of form.querySelectorAll('input[type="password"]')) input.value = '';
    } catch (err) {
      show(box, false, err.message);
    } finally {
      button.disabled = false;
    }
  });
  // A reopened form starts empty.
  document.getElementById('password-change')?.addEventListener('hidden.bs.modal', () => {
    form.reset();
    box.className = 'small mt-3 d-none';
    box.textContent = '';
  });
}
