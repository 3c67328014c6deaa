// What the Peers page costs at rest: the main thread's task time over 10 s while the page is shown
// and refreshes every 2 s with answers that change nothing, with 250 peers against 3. A long list
// must cost about the same as a short one. The two runs go one after the other, each in a page of
// its own, and the figures go to the test's output and to the artifacts folder.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { FakeNative } from './support/fake_native.mjs';
import { artifactPath, barrier, until, useBrowserSuite } from './support/harness.mjs';

const suite = useBrowserSuite(before, after);

const REST_MS = 10_000;

function peerList(count) {
  return Array.from({ length: count }, (_, index) => ({
    connectionType: index % 3 === 0 ? 'Relay' : 'Direct',
    deviceName: `device-${String(index + 1).padStart(3, '0')}`,
    vpnIp: `10.10.${1 + Math.floor((index + 3) / 250)}.${(index + 3) % 250}`,
  }));
}

// Connects through the form, opens the Peers page with all cards drawn, lets it settle, and then
// measures the task time of the page's main thread over REST_MS.
async function costAtRest(t, count) {
  const native = new FakeNative({ peers: peerList(count) });
  const { page, context } = await suite.open(t, { fake: native });
  await native.waitForCalls('get_my_device_name');
  await page.getByLabel('Network Name').fill('lab');
  await page.getByLabel('Password').fill('pw');
  await page.getByRole('button', { name: 'Connect securely' }).click();
  await page.getByText('Click to Disconnect', { exact: true }).waitFor();
  await page.locator('aside nav a', { hasText: 'Peers' }).click();
  await until(async () => (await page.locator('main li').count()) === count + 1, `${count + 1} cards`);
  await barrier(page);
  await page.waitForTimeout(2_500);  // the first refreshes and the drawing of the cards are behind us

  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
    }).observe({ type: 'longtask' });
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const taskSeconds = async () => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    return metrics.find((m) => m.name === 'TaskDuration').value;
  };
  const syncsBefore = native.count('sync_peers');
  const start = await taskSeconds();
  await page.waitForTimeout(REST_MS);
  const taskMs = (await taskSeconds() - start) * 1000;
  const longTasks = await page.evaluate(() => window.__longTasks);
  return {
    peers: count,
    taskMsPer10s: Math.round(taskMs),
    refreshes: native.count('sync_peers') - syncsBefore,
    longTasks: longTasks.length,
    longestTaskMs: Math.round(Math.max(0, ...longTasks)),
  };
}

describe('Peers page at rest', () => {
  test('250 peers cost about what 3 peers cost', async (t) => {
    const few = await costAtRest(t, 3);
    const many = await costAtRest(t, 250);
    const ratio = many.taskMsPer10s / Math.max(few.taskMsPer10s, 1);
    const figures = { few, many, ratio: Number(ratio.toFixed(2)) };
    t.diagnostic(JSON.stringify(figures));
    writeFileSync(artifactPath('peers-cost.json'), JSON.stringify(figures, null, 2) + '\n');
    // Both pages refreshed on their 2 s timer the whole time.
    assert.ok(few.refreshes >= 4 && many.refreshes >= 4, JSON.stringify(figures));
    // Generous: a loaded machine stretches both runs, and 3 peers cost little. The list's own
    // cost used to be eight times the short one's.
    assert.ok(many.taskMsPer10s <= 2.5 * few.taskMsPer10s + 100, `250 peers: ${JSON.stringify(figures)}`);
  });
});
