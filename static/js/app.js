// Page behaviour shared by every page: navigation on small screens, the current section, the
// language switch and the live monitor strip.
import { wirePasswordChange } from './account.js';
import { localizeTimes } from './app_time.js';
import { startMonitor } from './monitor.js';

function markCurrentSection() {
  const here = window.location.pathname;
  for (const link of document.querySelectorAll('.app-nav a.nav-link')) {
    const target = new URL(link.href, window.location.href).pathname;
    if (target === here) link.setAttribute('aria-current', 'page');
  }
}

function wireNavToggle() {
  const toggle = document.getElementById('nav-toggle');
  const nav = document.getElementById('app-nav');
  if (!toggle || !nav) return;
  toggle.addEventListener('click', () => {
    const open = nav.classList.toggle('open');
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
  });
}

function wireLanguageSwitch() {
  const signedIn = document.body.classList.contains('signed-in');
  for (const button of document.querySelectorAll('[data-set-lang]')) {
    button.addEventListener('click', async () => {
      const lang = button.dataset.setLang;
      if (!signedIn) {
        const url = new URL(window.location.href);
        url.searchParams.set('lang', lang);
        window.location.assign(url.toString());
        return;
      }
      try {
        const res = await fetch('/api/set_language', {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
          body: JSON.stringify({ language: lang }),
        });
        if (res.ok) window.location.reload();
      } catch (err) {
        // The page stays in its language; nothing else to do.
      }
    });
  }
}

// A refused request lands here with ?error=<code>: the page says why, in the page's language.
function showPageError() {
  const code = new URLSearchParams(window.location.search).get('error');
  const box = document.getElementById('page-error');
  const texts = document.getElementById('page-error-texts');
  if (!code || !box || !texts || !Object.hasOwn(texts.dataset, code)) return;
  box.textContent = texts.dataset[code];
  box.hidden = false;
}

function init() {
  markCurrentSection();
  wireNavToggle();
  wireLanguageSwitch();
  wirePasswordChange();
  showPageError();
  localizeTimes();
  const strip = document.getElementById('monitor-strip');
  if (strip) startMonitor(strip);
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', init);
} else {
  init();
}
