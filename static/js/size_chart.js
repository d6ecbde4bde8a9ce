// One backup-size chart (Chart.js): sizes over the backup dates, in a unit that fits the largest
// size, with empty backups and sharp drops marked in red.
const UNITS = [
  ['GiB', 1024 * 1024],
  ['MiB', 1024],
  ['KiB', 1],
];

export function chartTexts() {
  const t = document.getElementById('chart-texts');
  return {
    size: t?.dataset.size ?? 'Backup size',
    empty: t?.dataset.empty ?? 'Empty backup',
    drop: t?.dataset.drop ?? 'Size drop',
    date: t?.dataset.date ?? 'Backup date',
  };
}

function entryOf(e) {
  if (Array.isArray(e)) return { date: String(e[0] ?? ''), size_kb: Number(e[1]) || 0 };
  return e && typeof e === 'object' ? e : null;
}

export function drawSizeChart(canvas, series, texts, options = {}) {
  if (typeof window.Chart !== 'function') return null;
  const points = (Array.isArray(series) ? series : []).map(entryOf).filter((p) => p && p.date);
  const highlight = options.highlight !== false;
  const maxKb = Math.max(0, ...points.map((p) => Number(p.size_kb) || 0));
  const [unit, div] = UNITS.find(([, d]) => maxKb >= d * 10) || UNITS[UNITS.length - 1];
  const values = points.map((p) => Math.round(((Number(p.size_kb) || 0) / div) * 100) / 100);
  const anomaly = points.map((p) => highlight && Boolean(p.anomaly));
  const color = getComputedStyle(document.documentElement).getPropertyValue('--bs-primary').trim() || '#0d6efd';
  const danger = getComputedStyle(document.documentElement).getPropertyValue('--bs-danger').trim() || '#dc3545';
  return new window.Chart(canvas, {
    type: 'line',
    data: {
      labels: points.map((p) => p.date),
      datasets: [
        {
          label: `${texts.size} (${unit})`,
          data: values,
          borderColor: color,
          backgroundColor: color,
          tension: 0.2,
          pointRadius: anomaly.map((a) => (a ? 6 : points.length > 40 ? 0 : 3)),
          pointHoverRadius: 7,
          pointStyle: anomaly.map((a) => (a ? 'triangle' : 'circle')),
          pointBackgroundColor: anomaly.map((a) => (a ? danger : color)),
          pointBorderColor: anomaly.map((a) => (a ? danger : color)),
        },
      ],
    },
    options: {
      responsive: true,
      maintainAspectRatio: false,
      animation: false,
      plugins: {
        legend: { display: false },
        tooltip: {
          callbacks: {
            label: (ctx) => `${texts.size}: ${ctx.formattedValue} ${unit}`,
            afterLabel: (ctx) => {
              const p = points[ctx.dataIndex];
              if (!highlight || !p.anomaly) return '';
              if (p.anomaly_reason === 'zero') return texts.empty;
              return `${texts.drop}: ${p.drop_percent ?? '?'}%`;
            },
          },
        },
      },
      scales: {
        x: { title: { display: false, text: texts.date }, ticks: { maxTicksLimit: 6, autoSkip: true } },
        y: { beginAtZero: true, title: { display: true, text: unit } },
      },
    },
  });
}

export function drawAll(root, options = {}) {
  const texts = chartTexts();
  for (const fig of root.querySelectorAll('.size-chart')) {
    let series = [];
    try {
      series = JSON.parse(fig.dataset.series || '[]');
    } catch (err) {
      series = [];
    }
    const canvas = fig.querySelector('canvas');
    if (canvas) drawSizeChart(canvas, series, texts, options);
  }
}
