// The Backup / restore page tells, for a SQL Server server, that a restore brings back tables and
// rows only, and says nothing of the kind for a PostgreSQL server. A SQL Server server is added on
// the settings page of the manual-page test panel; screenshots at desktop and phone width in both
// languages.
import assert from 'node:assert/strict';
import test from 'node:test';

import { requireChromium, screenshotBothWidths, withE2E, testPanel } from '../../e2e/harness.mjs';

const panelOptions = testPanel('manual', { env: { KELTO_SKIP_BACKGROUND: '1' }, timeoutMs: 60000 });
requireChromium();

const notes = {
  en: /On SQL Server this restore brings back tables and rows only\..*keys, indexes, constraints, defaults, views, procedures and triggers/s,
  pl: /Na SQL Server to przywracanie odtwarza tylko tabele i wiersze\..*kluczy, indeksów, ograniczeń/s,
};

test('the restore card says what a SQL Server restore brings back', () =>
  withE2E(
    { name: 'restore-page', panel: panelOptions },
    async ({ page, panel, watch }) => {
      await page.goto(`${panel.url}/_test/sign_in?lang=en&next=/settings`, { waitUntil: 'load' });
      await page.fill('#as-name', 'Reports SQL');
      await page.selectOption('#as-engine', 'mssql');
      await page.fill('#as-host', '127.0.0.1');
      await page.fill('#as-port', '1');
      await page.fill('#as-user', 'panel');
      await page.fill('#as-pass', 'not-a-real-one');
      // No SQL Server answers here: the form's test says so, and the server is saved anyway.
      await page.click('#add-server-submit');
      await page.locator('#add-server-anyway:not([hidden])').waitFor();
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#add-server-anyway')]);

      await page.goto(`${panel.url}/multi_ui`, { waitUntil: 'load' });
      const ids = await page.$$eval('#server-select option', (os) =>
        Object.fromEntries(os.map((o) => [o.dataset.engine, o.value])),
      );
      assert.ok(ids.mssql, 'the SQL Server server is listed');
      assert.ok(ids.postgres, 'the PostgreSQL server is listed');

      for (const lang of ['en', 'pl']) {
        await page.goto(`${panel.url}/_test/sign_in?lang=${lang}&next=/multi_ui?server_id=${ids.mssql}`, {
          waitUntil: 'networkidle',
        });
        const note = page.locator('#restore-mssql-note');
        await note.waitFor({ state: 'visible' });
        assert.match(await note.innerText(), notes[lang]);
        await screenshotBothWidths(page, `restore-page-mssql-${lang}`);

        await page.goto(`${panel.url}/multi_ui?server_id=${ids.postgres}`, { waitUntil: 'networkidle' });
        assert.equal(await page.locator('#restore-mssql-note').isVisible(), false);
      }
      watch.assertClean();
    },
  ));
