// Offline render speed of the browser build in headless Chromium: the page
// renders the demo signal (stereo, 48 kHz) through every class, several
// times with each module, and the medians and the best runs are printed as
// multiples of real time, with the modules' sizes. Run by hand, never as a
// test (it needs tests/web/install's playwright-core):
//
//   node bench/web/speed.mjs build/web [SECONDS] [REPEATS]
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium, serve } from '../../tests/web/browser_support.mjs';

const [webDir, seconds = '10', repeats = '7'] = process.argv.slice(2);
const server = await serve(webDir);
const browser = await launchChromium();
const page = await browser.newPage();
const classes = JSON.parse(fs.readFileSync(path.join(webDir, 'classes.json'), 'utf8')).map(c => c.name);

for (const module of ['plusfx.wasm', 'plusfx-simd.wasm']) {
  console.log(`${module}: ${fs.statSync(path.join(webDir, module)).size} bytes`);
  await page.goto(`${server.url}/index.html?module=${module}`);
  await page.waitForSelector('body[data-ready=yes]');
  await page.selectOption('#signal', 'demo');
  await page.selectOption('#seconds', seconds);
  for (const name of classes) {
    await page.selectOption('#class', name);
    const speeds = [];
    for (let k = 0; k < Number(repeats); ++k) {
      await page.$eval('#status', s => { s.dataset.state = ''; });
      await page.click('#render');
      await page.waitForSelector('#status[data-state=rendered]');
      speeds.push(Number(await page.$eval('#status', s => s.dataset.speed)));
    }
    speeds.sort((a, b) => a - b);
    console.log(`  ${name}: median ${speeds[speeds.length >> 1].toFixed(0)}x, best ${speeds.at(-1).toFixed(0)}x real time`);
  }
}
await browser.close();
server.close();
