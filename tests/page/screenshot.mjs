// Writes docs/screenshot.png: the page while it converts the second of three
// files, against the real server and real ffmpeg. Run inside a private network
// namespace, like the tests:
//   unshare -n bash -c 'ip link set lo up; node screenshot.mjs [out.png] [light|dark] [width] [height]'
// With a height the picture is that viewport (what a person sees without
// scrolling); without one it is the whole page.
import fs from 'node:fs';
import path from 'node:path';
import { ORIGIN, SOURCE_DIR, launchBrowser, makeClip, startServer, tempDir } from './harness.mjs';

const out = path.resolve(process.argv[2] || path.join(SOURCE_DIR, 'docs', 'screenshot.png'));
const colorScheme = process.argv[3] || 'light';
const width = Number(process.argv[4] || 760);
const height = process.argv[5] ? Number(process.argv[5]) : 0;

const work = tempDir('shot');
const server = await startServer();
const browser = await launchBrowser();
try {
  const clips = [
    makeClip(path.join(work, '여름 휴가.mov'), { seconds: 2, size: '320x180' }),
    makeClip(path.join(work, '가족 모임 2026.mp4'), { seconds: 90, size: '640x360' }),
    makeClip(path.join(work, '강아지 산책.mkv'), { seconds: 3, size: '320x180' }),
  ];
  const context = await browser.newContext({
    viewport: { width, height: height || 900 }, colorScheme, acceptDownloads: true,
  });
  const page = await context.newPage();
  await page.goto(`${ORIGIN}/`);
  await page.getByText('변환할 준비가 되었습니다').waitFor();
  await page.setInputFiles('input[name=file]', clips);
  await page.locator('#queue li .meta', { hasText: '640×360' }).waitFor();
  await page.getByRole('radio', { name: /^WebM/ }).check();
  await page.click('#convert-button');
  // The notification is asked of each new visitor once; this picture answers no.
  const offer = page.locator('#notify-offer');
  if (await offer.isVisible()) await offer.getByRole('button', { name: '괜찮습니다' }).click();
  // The long second file, well into its conversion.
  await page.locator('#progress-count', { hasText: '2 / 3' }).waitFor({ timeout: 60000 });
  await page.locator('#progress[data-phase="convert"]').waitFor({ timeout: 60000 });
  await page.waitForFunction(() => {
    const now = Number(document.getElementById('progress-bar').getAttribute('aria-valuenow'));
    return now >= 20 && /남음/.test(document.getElementById('progress-side').textContent) &&
      /남음/.test(document.getElementById('queue-side').textContent);
  }, null, { timeout: 60000 });
  await page.evaluate(() => { document.activeElement.blur(); window.scrollTo(0, 0); });
  fs.mkdirSync(path.dirname(out), { recursive: true });
  await page.screenshot({ path: out, fullPage: !height, animations: 'disabled' });
  console.log(`wrote ${out}`);
} finally {
  await browser.close();
  await server.stop();
  fs.rmSync(work, { recursive: true, force: true });
}
