// Times as every page shows them: in the application's time zone, in the page language's format.
export function appTime(date) {
  const lang = document.documentElement.lang === 'pl' ? 'pl-PL' : 'en-GB';
  const zone = document.body.dataset.appTimezone || undefined;
  const options = { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit' };
  try {
    return new Intl.DateTimeFormat(lang, { ...options, timeZone: zone }).format(date);
  } catch {
    return new Intl.DateTimeFormat(lang, options).format(date);
  }
}

// A stored instant: ISO text with its offset, or without one, which the server keeps in UTC.
export function parseInstant(text) {
  const s = String(text || '').trim();
  if (!s) return null;
  const iso = /([zZ]|[+-]\d\d:?\d\d)$/.test(s) ? s.replace(' ', 'T') : `${s.replace(' ', 'T')}Z`;
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? null : d;
}

// The text of an instant, or the text as it came when it is no instant.
export function appTimeText(text) {
  const d = parseInstant(text);
  return d ? appTime(d) : String(text || '');
}

// Every <time data-app-time datetime="..."> under root shows its instant in the application zone.
export function localizeTimes(root = document) {
  for (const t of root.querySelectorAll('time[data-app-time]')) {
    const d = parseInstant(t.getAttribute('datetime'));
    if (d) t.textContent = appTime(d);
  }
}
