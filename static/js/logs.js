// The logs page: #app and #errors open their tab, and a chosen tab is kept in the address.
import { localizeTimes } from './app_time.js';

localizeTimes();
function show(hash) {
  const button = document.querySelector(`#logs-tabs [data-hash="${hash}"]`);
  if (button && window.bootstrap) window.bootstrap.Tab.getOrCreateInstance(button).show();
}

function init() {
  const hash = window.location.hash.replace('#', '');
  if (hash) show(hash);
  for (const button of document.querySelectorAll('#logs-tabs [data-hash]')) {
    button.addEventListener('shown.bs.tab', () => history.replaceState(null, '', `#${button.dataset.hash}`));
  }
  // The application log is read from its end: show the newest lines.
  for (const pre of document.querySelectorAll('.log-view')) pre.scrollTop = pre.scrollHeight;
}

// Bootstrap's bundle is a deferred classic script; it has run once the page has loaded.
if (document.readyState === 'complete') init();
else window.addEventListener('load', init);
