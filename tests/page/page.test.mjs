// The page in headless Chromium against the real server and real ffmpeg.
// The server binds the fixed port 5001: run inside a private network namespace
// (scripts/tests.d/40-page.sh does).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  BUILD_DIR, ORIGIN, findOnPath, launchBrowser, makeClip, probe, startServer, tempDir,
} from './harness.mjs';

const CLIP_NAME = '여름 휴가.mov';
const FORMATS_MESSAGE = '지원 형식: WebM, MP4, MOV, AVI, MKV, M4V, OGV';

let browser;
let work;
let clip;

before(async () => {
  browser = await launchBrowser();
  work = tempDir('work');
  clip = makeClip(path.join(work, CLIP_NAME));
});

after(async () => {
  await browser?.close();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

// A fresh page with every request it makes recorded.
async function openPage(options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...options });
  const page = await context.newPage();
  const requests = [];
  const problems = [];
  page.on('request', (request) => requests.push(request.url()));
  page.on('pageerror', (error) => problems.push(error.message));
  await page.goto(`${ORIGIN}/`);
  return { context, page, requests, problems };
}

async function saveDownload(download, name) {
  const file = path.join(work, name);
  await download.saveAs(file);
  return file;
}

// Drops files onto the drop zone the way a file manager does.
async function dropFile(page, ...files) {
  const list = files.map((file) => ({ name: path.basename(file), bytes: fs.readFileSync(file).toString('base64') }));
  const transfer = await page.evaluateHandle((list) => {
    const dt = new DataTransfer();
    for (const { name, bytes } of list) {
      const data = Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0));
      dt.items.add(new File([data], name, { type: 'video/quicktime' }));
    }
    return dt;
  }, list);
  await page.dispatchEvent('#drop-zone', 'dragenter', { dataTransfer: transfer });
  await page.dispatchEvent('#drop-zone', 'drop', { dataTransfer: transfer });
}

describe('with ffmpeg available', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server?.stop(); });

  it('loads nothing from other origins and reports ffmpeg as usable', async () => {
    const { context, page, requests, problems } = await openPage();
    await page.getByText('ffmpeg 사용 가능').waitFor();
    assert.deepEqual(requests.filter((url) => !url.startsWith(`${ORIGIN}/`)), []);
    assert.deepEqual(problems, []);
    // Nothing to convert yet.
    assert.equal(await page.getByRole('button', { name: '변환 시작' }).isEnabled(), false);
    await page.setInputFiles('input[name=file]', clip);
    assert.equal(await page.getByRole('button', { name: '변환 시작' }).isEnabled(), true);
    await context.close();
  });

  // The plain form is the API's contract: field names, values and encoding.
  it('converts through the plain form with script disabled', async () => {
    const { context, page } = await openPage({ javaScriptEnabled: false });
    await page.setInputFiles('input[type=file][name=file]', clip);
    await page.getByRole('radio', { name: /WebM/ }).check();
    await page.getByRole('radio', { name: /작은 파일/ }).check();
    await page.getByRole('radio', { name: /96 kbps/ }).check();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: '변환 시작' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), '여름 휴가-converted.webm');
    const media = probe(await saveDownload(download, 'plain.webm'));
    assert.match(media.format, /webm/);
    assert.equal(media.video, 'vp9');
    assert.equal(media.audio, 'opus');
    await context.close();
  });

  const cases = [
    { format: 'MP4', choose: 'drop', name: '여름 휴가-converted.mp4', container: /mp4/, video: 'h264', audio: 'aac' },
    { format: 'WebM', choose: 'picker', name: '여름 휴가-converted.webm', container: /webm/, video: 'vp9', audio: 'opus' },
  ];
  for (const c of cases) {
    it(`converts a Korean-named clip to ${c.format} (file by ${c.choose}) and downloads it`, async () => {
      const { context, page, problems } = await openPage();
      if (c.choose === 'drop') await dropFile(page, clip);
      else await page.setInputFiles('input[name=file]', clip);
      const item = page.locator('#queue li', { hasText: CLIP_NAME });
      await item.waitFor();
      // Duration and resolution are read locally by the browser.
      await item.locator('.meta', { hasText: '160×120' }).waitFor();
      assert.match(await item.locator('.meta').textContent(), /길이 0:01/);

      await page.evaluate(() => {
        window.phases = [];
        const box = document.getElementById('progress');
        new MutationObserver(() => window.phases.push(box.dataset.phase))
          .observe(box, { attributes: true, attributeFilter: ['data-phase'] });
      });
      await page.getByRole('radio', { name: new RegExp(`^${c.format}`) }).check();
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.getByRole('button', { name: '변환 시작' }).click(),
      ]);
      assert.equal(download.suggestedFilename(), c.name);
      const file = await saveDownload(download, `result-${c.format}`);
      const media = probe(file);
      assert.match(media.format, c.container);
      assert.equal(media.video, c.video);
      assert.equal(media.audio, c.audio);
      assert.ok(Math.abs(media.duration - 1) < 0.3, `duration ${media.duration}`);

      assert.deepEqual(await page.evaluate(() => window.phases), ['upload', 'convert', 'download']);
      const result = page.getByRole('region', { name: '변환 완료' });
      await result.waitFor();
      const sizes = await page.textContent('#result-sizes');
      const outKb = (fs.statSync(file).size / 1024).toFixed(1);
      assert.ok(sizes.includes(`→ ${outKb} KB`), `${sizes} should end in ${outKb} KB`);
      // The preview plays the converted bytes.
      await page.waitForFunction(() => document.getElementById('result-video').readyState >= 1);
      assert.ok(await page.isVisible('#result-video'));
      assert.deepEqual(problems, []);
      await context.close();
    });
  }

  it('refuses a name outside the formats with the formats message, sending nothing', async () => {
    const { context, page, requests } = await openPage();
    const notes = path.join(work, '메모.txt');
    fs.writeFileSync(notes, 'not a video');
    await page.setInputFiles('input[name=file]', notes);
    await page.getByRole('alert').filter({ hasText: FORMATS_MESSAGE }).waitFor();
    assert.match(await page.textContent('#file-error'), /메모\.txt/);
    const item = page.locator('#queue li[data-state="refused"]', { hasText: '메모.txt' });
    assert.match(await item.textContent(), new RegExp(`변환할 수 없음.*${FORMATS_MESSAGE}`));
    assert.equal(await page.getByRole('button', { name: '변환 시작' }).isEnabled(), false);
    await page.waitForTimeout(300);
    assert.equal(requests.filter((url) => url.endsWith('/api/convert')).length, 0);
    await context.close();
  });

  it("shows ffmpeg's failure in plain words with its log folded away", async () => {
    const { context, page } = await openPage();
    const broken = path.join(work, '깨진 영상.mp4');
    fs.writeFileSync(broken, 'this is no video at all\n'.repeat(20));
    await page.setInputFiles('input[name=file]', broken);
    await page.getByRole('button', { name: '변환 시작' }).click();
    const box = page.locator('#error-box');
    await box.waitFor();
    const message = await page.textContent('#error-message');
    // The last line of the log, naming the user's file rather than the server's copy.
    assert.equal(message, 'ffmpeg가 이 파일을 변환하지 못했습니다: 깨진 영상.mp4: Invalid data found when processing input');
    const details = page.locator('#error-details');
    assert.equal(await details.isVisible(), true);
    assert.equal(await details.evaluate((d) => d.open), false);
    const log = await page.locator('#error-log').textContent();
    assert.ok(log.split('\n').length > 1 && log.includes('Invalid data found'), log);
    // The form is usable again for the next file; the failed one stays listed.
    assert.equal(await page.locator('#file-input').isEnabled(), true);
    assert.equal(await page.isVisible('#drop-zone'), true);
    assert.match(await page.locator('#queue li[data-state="failed"]').textContent(), /실패 — 깨진 영상\.mp4: Invalid data/);
    await context.close();
  });

  it('shows the real upload percentage of a big file', async () => {
    const { context, page } = await openPage();
    // Sparse: big for the upload, nothing on the disk. ffmpeg refuses it after.
    const big = path.join(work, '큰 파일.mkv');
    fs.closeSync(fs.openSync(big, 'w'));
    fs.truncateSync(big, 256 * 1024 * 1024);
    await page.setInputFiles('input[name=file]', big);
    await page.evaluate(() => {
      window.uploaded = [];
      const bar = document.getElementById('progress-bar');
      new MutationObserver(() => {
        if (document.getElementById('progress').dataset.phase === 'upload') {
          window.uploaded.push(Number(bar.getAttribute('aria-valuenow')));
        }
      }).observe(bar, { attributes: true, attributeFilter: ['aria-valuenow'] });
    });
    await page.getByRole('button', { name: '변환 시작' }).click();
    await page.locator('#error-box').waitFor({ timeout: 120000 });
    const seen = await page.evaluate(() => window.uploaded);
    assert.ok(seen.some((pct) => pct > 0 && pct < 100), `percentages: ${seen}`);
    assert.deepEqual(seen, [...seen].sort((a, b) => a - b));
    assert.equal(seen.at(-1), 100);
    fs.rmSync(big);
    await context.close();
  });

  it('opens the file picker from the keyboard', async () => {
    const { context, page } = await openPage();
    await page.getByLabel('1. 동영상 파일').focus();
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Space')]);
    await chooser.setFiles(clip);
    await page.locator('#queue li', { hasText: CLIP_NAME }).waitFor();
    await context.close();
  });
});

describe('with ffmpeg missing', () => {
  let server;
  let empty;
  before(async () => {
    // A PATH with nothing on it; the server needs nothing from PATH but ffmpeg.
    empty = tempDir('nopath');
    server = await startServer({ pathValue: empty });
  });
  after(async () => {
    await server?.stop();
    fs.rmSync(empty, { recursive: true, force: true });
  });

  it('shows the install hint, and the re-check finds ffmpeg once it is there', async () => {
    const { context, page } = await openPage();
    const status = page.locator('#ffmpeg-status[data-state="missing"]');
    await status.waitFor();
    assert.match(await status.textContent(), /ffmpeg가 설치되어 있지 않습니다/);
    assert.ok(await page.isVisible('#ffmpeg-hint'));
    assert.match(await page.textContent('#ffmpeg-hint'), /ffmpeg_bin/);
    await page.setInputFiles('input[name=file]', clip);
    assert.equal(await page.getByRole('button', { name: '변환 시작' }).isEnabled(), false);

    server.placeFfmpeg(findOnPath('ffmpeg'));
    await page.getByRole('button', { name: '다시 확인' }).click();
    await page.locator('#ffmpeg-status[data-state="ok"]').waitFor();
    assert.equal(await page.isVisible('#ffmpeg-hint'), false);
    assert.equal(await page.getByRole('button', { name: '변환 시작' }).isEnabled(), true);
    await context.close();
  });
});

describe('stopping and losing the program', () => {
  it('the exit button asks first, then ends the process', async () => {
    const server = await startServer();
    try {
      const { context, page } = await openPage();
      const exitButton = page.getByRole('button', { name: '프로그램 종료' });
      await exitButton.click();
      const dialog = page.getByRole('dialog', { name: '프로그램을 종료할까요?' });
      await dialog.waitFor();
      assert.equal(await page.isVisible('#exit-running'), false);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'hidden' });
      assert.equal((await fetch(`${ORIGIN}/favicon.ico`)).status, 204);

      await exitButton.click();
      await dialog.getByRole('button', { name: '종료' }).click();
      await page.getByRole('heading', { name: '프로그램이 종료되었습니다' }).waitFor();
      assert.deepEqual(await server.exited, { code: 0, signal: null });
      await context.close();
    } finally {
      await server.stop();
    }
  });

  it('explains a lost connection', async () => {
    const server = await startServer();
    try {
      const { context, page } = await openPage();
      await page.getByText('ffmpeg 사용 가능').waitFor();
      await page.setInputFiles('input[name=file]', clip);
      await server.stop();
      await page.getByRole('button', { name: '변환 시작' }).click();
      await page.getByRole('heading', { name: '프로그램에 연결할 수 없습니다' }).waitFor();
      assert.match(await page.textContent('#error-advice'), /실행 중인지 확인/);
      await context.close();
    } finally {
      await server.stop();
    }
  });

  // A stub ffmpeg that takes its time and reports nothing holds the one
  // conversion slot open.
  it('while a conversion runs: time goes on, a second page sees it, exit warns', async () => {
    const stub = path.join(BUILD_DIR, 'tests', 'fake_ffmpeg');
    const server = await startServer({ ffmpegBeside: stub, conf: 'sleep_ms=60000\n' });
    try {
      const first = await openPage();
      await first.page.setInputFiles('input[name=file]', clip);
      await first.page.getByRole('button', { name: '변환 시작' }).click();
      await first.page.locator('#progress[data-phase="convert"]').waitFor();
      await first.page.locator('#progress-side', { hasText: /0:0[2-9] 경과/ }).waitFor();
      // No length known: no share is made up.
      assert.equal(await first.page.locator('#progress-bar').getAttribute('aria-valuenow'), null);

      // A second visit shows that conversion, not "ready", and sends nothing.
      const second = await openPage();
      const card = second.page.locator('#progress[data-mode="other"]');
      await card.getByRole('heading', { name: '다른 변환이 진행 중입니다' }).waitFor();
      await card.locator('#progress-side', { hasText: '경과' }).waitFor();
      assert.match(await second.page.textContent('#ffmpeg-text'), /다른 변환이 진행 중/);
      await second.page.setInputFiles('input[name=file]', clip);
      await second.page.getByRole('button', { name: '변환 시작' }).click();
      await second.page.locator('#progress-note', { hasText: '저절로 시작' }).waitFor();
      await second.page.getByRole('button', { name: '기다리지 않기' }).click();
      await second.page.getByRole('heading', { name: '기다리지 않기로 했습니다' }).waitFor();
      assert.equal(second.requests.filter((url) => url.endsWith('/api/convert')).length, 0);
      await second.context.close();

      await first.page.getByRole('button', { name: '프로그램 종료' }).click();
      assert.ok(await first.page.isVisible('#exit-running'));
      await first.page.getByRole('dialog').getByRole('button', { name: '종료' }).click();
      await first.page.getByRole('heading', { name: '프로그램이 종료되었습니다' }).waitFor();
      assert.deepEqual(await server.exited, { code: 0, signal: null });
      await first.context.close();
    } finally {
      await server.stop();
    }
  });
});

describe('several files', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(async () => { await server?.stop(); });

  it('converts three files one after another into three downloads under their own names', async () => {
    const { context, page, problems, requests } = await openPage();
    const names = ['첫째.mov', '둘째 clip.mp4', '셋째.mkv'];
    const files = names.map((name) => makeClip(path.join(work, name)));
    const downloads = [];
    page.on('download', (download) => downloads.push(download));
    await page.getByText('ffmpeg 사용 가능').waitFor();
    await page.setInputFiles('input[name=file]', files);
    assert.equal(await page.locator('#queue li[data-state="waiting"]').count(), 3);
    await page.getByRole('button', { name: '변환 시작' }).click();
    await page.getByRole('region', { name: '변환 완료' }).waitFor({ timeout: 60000 });
    assert.equal(await page.textContent('#result-summary'), '3개 중 3개를 변환했습니다.');
    while (downloads.length < 3) await page.waitForTimeout(50);

    const expected = ['첫째-converted.mp4', '둘째 clip-converted.mp4', '셋째-converted.mp4'];
    assert.deepEqual(downloads.map((d) => d.suggestedFilename()), expected);
    for (const [i, download] of downloads.entries()) {
      const media = probe(await saveDownload(download, `queue-${i}.mp4`));
      assert.equal(media.video, 'h264');
    }
    // Each result keeps its own link for another download.
    const links = await page.locator('#queue li a.save').evaluateAll((as) => as.map((a) => a.download));
    assert.deepEqual(links, expected);
    assert.equal(requests.filter((url) => url.endsWith('/api/convert')).length, 3);
    assert.match(await page.title(), /^완료/);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('keeps a refused file among several dropped as refused, and a waiting one can be taken out', async () => {
    const { context, page, requests } = await openPage();
    const notes = path.join(work, '메모.txt');
    fs.writeFileSync(notes, 'not a video');
    const other = makeClip(path.join(work, '두 번째.mkv'));
    await dropFile(page, notes, clip, other);

    await page.getByRole('alert').filter({ hasText: FORMATS_MESSAGE }).waitFor();
    const refused = page.locator('#queue li[data-state="refused"]');
    assert.equal(await refused.count(), 1);
    assert.match(await refused.textContent(), /메모\.txt.*변환할 수 없음/);
    assert.equal(await page.locator('#queue li[data-state="waiting"]').count(), 2);

    await page.getByRole('button', { name: '두 번째.mkv 빼기' }).click();
    assert.equal(await page.locator('#queue li', { hasText: '두 번째.mkv' }).count(), 0);
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: '변환 시작' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), '여름 휴가-converted.mp4');
    await page.getByRole('region', { name: '변환 완료' }).waitFor();
    assert.equal(requests.filter((url) => url.endsWith('/api/convert')).length, 1);
    // The refused file stays listed; with nothing left to convert the button waits.
    assert.equal(await refused.count(), 1);
    assert.equal(await page.getByRole('button', { name: '변환 시작' }).isEnabled(), false);
    await context.close();
  });
});

// The program reports each conversion at /api/progress; these need real
// conversions long enough to watch: a minute and a half of video to WebM.
describe('progress and cancel', () => {
  let server;
  let long;
  before(async () => {
    server = await startServer();
    long = makeClip(path.join(work, '긴 영상.mp4'), { seconds: 90, size: '320x240' });
  });
  after(async () => { await server?.stop(); });

  const percentOf = (page) => page.evaluate(() => {
    const value = document.getElementById('progress-bar').getAttribute('aria-valuenow');
    return document.getElementById('progress').dataset.phase === 'convert' && value !== null ? Number(value) : -1;
  });
  async function waitForPercent(page, above) {
    for (const end = Date.now() + 90000; Date.now() < end; await page.waitForTimeout(100)) {
      const pct = await percentOf(page);
      if (pct > above) return pct;
    }
    throw new Error(`no percent above ${above}`);
  }
  const serverBusy = async () => (await (await fetch(`${ORIGIN}/api/progress`)).json()).busy;

  it('shows a growing percent, the time left and the speed; cancel stops the conversion', async () => {
    const { context, page } = await openPage({ viewport: { width: 390, height: 844 } });
    await page.setInputFiles('input[name=file]', long);
    await page.getByRole('radio', { name: /^WebM/ }).check();
    await page.getByRole('button', { name: '변환 시작' }).click();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'progress');

    const first = await waitForPercent(page, 0);
    const later = await waitForPercent(page, first);
    assert.ok(later > first && later < 100, `${first} then ${later}`);
    assert.match(await page.textContent('#progress-main'), new RegExp(`^변환 중 ${later}%$`));
    await page.locator('#progress-side', { hasText: '남음' }).waitFor();
    assert.match(await page.textContent('#progress-side'), /^(약 \d+(초|분)|몇 초) 남음 · [\d.]+배속$/);
    assert.match(await page.title(), /^\d+% · 변환 중/);
    // On a phone the card and its cancel button are in view without scrolling.
    const cancel = page.getByRole('button', { name: '변환 취소' });
    const box = await cancel.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 844, `cancel at ${box.y}`);

    // Leaving asks first.
    const asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.type()); d.dismiss(); }));
    await page.close({ runBeforeUnload: true });
    assert.equal(await asked, 'beforeunload');
    assert.equal(page.isClosed(), false);

    assert.equal(await serverBusy(), true);
    const clicked = Date.now();
    await cancel.click();
    await page.getByRole('heading', { name: '변환을 취소했습니다' }).waitFor();
    while (await serverBusy()) {
      assert.ok(Date.now() - clicked < 3000, 'the program is still busy 3 s after the cancel');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    assert.equal(await page.locator('#queue li[data-state="cancelled"]').count(), 1);
    assert.equal(await page.isVisible('#drop-zone'), true);
    assert.doesNotMatch(await page.title(), /%/);
    await context.close();
  });

  it('cancel in a queue asks whether to go on, and the rest is converted', async () => {
    const { context, page } = await openPage();
    await page.setInputFiles('input[name=file]', [long, clip]);
    await page.getByRole('radio', { name: /^WebM/ }).check();
    await page.getByRole('button', { name: '변환 시작' }).click();
    await waitForPercent(page, 0);
    await page.getByRole('button', { name: '변환 취소' }).click();
    await page.locator('#ask-text', { hasText: '변환을 취소했습니다. 남은 파일 1개를 계속 변환할까요?' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'continue-button');
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 60000 }),
      page.getByRole('button', { name: '나머지 계속 변환' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), '여름 휴가-converted.webm');
    await page.getByRole('region', { name: '변환 완료' }).waitFor();
    assert.match(await page.textContent('#result-summary'), /2개 중 1개를 변환했습니다 · 취소 1개/);
    // The cancelled file can go back into the list.
    await page.getByRole('button', { name: '긴 영상.mp4 다시 넣기' }).click();
    assert.equal(await page.getByRole('button', { name: '변환 시작' }).isEnabled(), true);
    await context.close();
  });

  it('with an unknown length shows how much is converted and the speed, and no percent', async () => {
    const streamed = makeClip(path.join(work, '길이 모름.mkv'), { seconds: 40, size: '320x240', streamed: true });
    const { context, page } = await openPage();
    await page.setInputFiles('input[name=file]', streamed);
    await page.getByRole('radio', { name: /^WebM/ }).check();
    await page.getByRole('button', { name: '변환 시작' }).click();
    await page.locator('#progress-main', { hasText: '분량 변환됨' }).waitFor({ timeout: 60000 });
    assert.match(await page.textContent('#progress-main'), /^변환 중 · \d+:\d\d 분량 변환됨$/);
    await page.locator('#progress-side', { hasText: '배속' }).waitFor();
    assert.equal(await page.locator('#progress-bar').getAttribute('aria-valuenow'), null);
    await page.getByRole('button', { name: '변환 취소' }).click();
    await page.getByRole('heading', { name: '변환을 취소했습니다' }).waitFor();
    while (await serverBusy()) await new Promise((resolve) => setTimeout(resolve, 50));
    await context.close();
  });

  it('a second page shows the first one\'s conversion, sends nothing meanwhile and starts by itself after', async () => {
    const first = await openPage();
    await first.page.setInputFiles('input[name=file]', long);
    await first.page.getByRole('radio', { name: /^WebM/ }).check();
    const firstDone = first.page.waitForEvent('download', { timeout: 180000 });
    await first.page.getByRole('button', { name: '변환 시작' }).click();
    await waitForPercent(first.page, 0);

    const second = await openPage();
    const card = second.page.locator('#progress[data-mode="other"]');
    await card.getByRole('heading', { name: '다른 변환이 진행 중입니다' }).waitFor();
    await second.page.waitForFunction(() => Number(document.getElementById('progress-bar').getAttribute('aria-valuenow')) > 0);
    await second.page.setInputFiles('input[name=file]', clip);
    const secondDone = second.page.waitForEvent('download', { timeout: 180000 });
    await second.page.getByRole('button', { name: '변환 시작' }).click();
    await second.page.locator('#progress-note', { hasText: '저절로 시작' }).waitFor();
    assert.equal(second.requests.filter((url) => url.endsWith('/api/convert')).length, 0);

    assert.equal((await firstDone).suggestedFilename(), '긴 영상-converted.webm');
    assert.equal((await secondDone).suggestedFilename(), '여름 휴가-converted.mp4');
    // One request: it waited instead of being refused.
    assert.equal(second.requests.filter((url) => url.endsWith('/api/convert')).length, 1);
    await first.context.close();
    await second.context.close();
  });
});
