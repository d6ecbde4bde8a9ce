// The dashboard: draws the backup-size charts and dismisses backup alerts.
import { drawAll } from './size_chart.js';

function wireDismiss(root) {
  const url = root.dataset.dismissUrl || '/api/dismiss_backup_alert';
  for (const button of root.querySelectorAll('.dismiss-alert')) {
    button.addEventListener('click', async () => {
      button.disabled = true;
      const sid = button.dataset.serverId;
      try {
        const res = await fetch(url, {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json', Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
          body: JSON.stringify({ db: button.dataset.db, kind: button.dataset.kind, ...(sid ? { server_id: sid } : {}) }),
        });
        if (!res.ok) throw new Error(String(res.status));
        const item = button.closest('.backup-alert');
        const list = item?.parentElement;
        item?.remove();
        // A server whose last alert went loses its heading too.
        if (list && !list.querySelector('.backup-alert')) {
          list.previousElementSibling?.remove();
          list.remove();
        }
      } catch (err) {
        button.disabled = false;
        window.alert(root.dataset.textDismissFailed || 'The alert could not be dismissed.');
      }
    });
  }
}

function start() {
  const root = document.getElementById('dashboard');
  if (!root) return;
  wireDismiss(root);
  drawAll(root);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
