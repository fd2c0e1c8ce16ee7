// Writes docs/screenshot.png: the page after a conversion, against the real
// server. Run inside a private network namespace, like the tests:
//   unshare -n bash -c 'ip link set lo up; node screenshot.mjs [out.png] [light|dark] [width]'
import fs from 'node:fs';
import path from 'node:path';
import { ORIGIN, SOURCE_DIR, launchBrowser, makeClip, startServer, tempDir } from './harness.mjs';

const out = path.resolve(process.argv[2] || path.join(SOURCE_DIR, 'docs', 'screenshot.png'));
const colorScheme = process.argv[3] || 'light';
const width = Number(process.argv[4] || 760);

const work = tempDir('shot');
const server = await startServer();
const browser = await launchBrowser();
try {
  const clip = makeClip(path.join(work, '여름 휴가.mov'), { seconds: 3, size: '320x180' });
  const context = await browser.newContext({ viewport: { width, height: 900 }, colorScheme });
  const page = await context.newPage();
  await page.goto(`${ORIGIN}/`);
  await page.getByText('ffmpeg 사용 가능').waitFor();
  await page.setInputFiles('input[name=file]', clip);
  await page.locator('#file-meta', { hasText: '320×180' }).waitFor();
  await Promise.all([page.waitForEvent('download'), page.click('#convert-button')]);
  await page.waitForFunction(() => document.getElementById('result-video').readyState >= 2);
  await page.evaluate(() => { document.activeElement.blur(); window.scrollTo(0, 0); });
  fs.mkdirSync(path.dirname(out), { recursive: true });
  await page.screenshot({ path: out, fullPage: true });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  await server.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
