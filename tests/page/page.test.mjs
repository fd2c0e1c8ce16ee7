// The page in headless Chromium against the real server and real ffmpeg.
// The server binds the fixed port 5001: run inside a private network namespace
// (scripts/tests.d/40-page.sh does).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  FAKE_FFMPEG, ORIGIN, fakeConf, findOnPath, launchBrowser, makeClip, probe, startServer, tempDir,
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
  page.on('pageerror', (error) => {
    problems.push(error.message);
    if (process.env.TQ_PAGE_DEBUG) console.error('page error:', error);
  });
  await page.goto(`${ORIGIN}/`);
  return { context, page, requests, problems };
}

async function saveDownload(download, name) {
  const file = path.join(work, name);
  await download.saveAs(file);
  return file;
}

// The file chooser that `act` opens. The browser intercepts choosers only
// once it has heard of the listener: a round trip first, or a chooser opened
// at once may go unseen now and then.
async function chooserOf(page, act) {
  const chooser = page.waitForEvent('filechooser');
  await page.evaluate(() => 0);
  await act();
  return chooser;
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
    await page.getByText('변환할 준비가 되었습니다').waitFor();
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
    await page.getByRole('radio', { name: /720p/ }).check();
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

  it('refuses a name outside the formats with the formats message once, on its row, sending nothing', async () => {
    const { context, page, requests } = await openPage();
    const notes = path.join(work, '메모.txt');
    fs.writeFileSync(notes, 'not a video');
    await page.setInputFiles('input[name=file]', notes);
    const item = page.locator('#queue li[data-state="refused"]', { hasText: '메모.txt' });
    await item.waitFor();
    assert.match(await item.textContent(), new RegExp(`변환할 수 없음.*${FORMATS_MESSAGE}`));
    const text = await page.locator('body').innerText();
    assert.equal(text.split(FORMATS_MESSAGE).length - 1, 1, text);
    assert.equal(await page.isVisible('#file-error'), false);
    // Nothing has been converted, so there is nothing to tidy up yet.
    assert.equal(await page.isVisible('#clear-finished'), false);
    assert.equal(await page.getByRole('button', { name: '변환 시작' }).isEnabled(), false);
    await page.waitForTimeout(300);
    assert.equal(requests.filter((url) => url.endsWith('/api/convert')).length, 0);
    // Once the file is out of the list, so is the red line about it.
    await page.getByRole('button', { name: '메모.txt 목록에서 제외' }).click();
    assert.equal(await page.isVisible('#file-error'), false);
    assert.equal(await page.locator('#queue li').count(), 0);
    await context.close();
  });

  it('opens the file picker from the keyboard', async () => {
    const { context, page } = await openPage();
    await page.getByLabel('1. 동영상 파일').focus();
    const chooser = await chooserOf(page, () => page.keyboard.press('Space'));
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
    assert.match(await status.textContent(), /ffmpeg 프로그램이 없어 변환할 수 없습니다/);
    assert.ok(await page.isVisible('#ffmpeg-hint'));
    // Three numbered steps that name the program's folder and link to the
    // download page; the technical ways stay folded.
    const hint = page.locator('#ffmpeg-hint');
    assert.equal(await hint.locator('ol.steps > li').count(), 3);
    assert.match(await hint.locator('ol.steps').innerText(), /ffmpeg\.exe.*이 프로그램\(tarnquill\)이 있는 폴더/s);
    assert.equal(await hint.getByRole('link', { name: /ffmpeg 다운로드 페이지/ }).getAttribute('href'),
      'https://ffmpeg.org/download.html');
    assert.doesNotMatch(await hint.innerText(), /PATH/);
    await hint.getByText('자세히').click();
    assert.match(await hint.innerText(), /ffmpeg_bin/);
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
      // The keyboard is back on the button it left.
      assert.equal(await page.evaluate(() => document.activeElement.id), 'exit-button');
      assert.equal((await fetch(`${ORIGIN}/favicon.ico`)).status, 204);

      // An idle page elsewhere learns of the end by itself.
      const idle = await openPage();
      await idle.page.locator('#ffmpeg-status[data-state="ok"]').waitFor();

      await exitButton.click();
      await dialog.getByRole('button', { name: '종료' }).click();
      await page.getByRole('heading', { name: '프로그램이 종료되었습니다' }).waitFor();
      assert.deepEqual(await server.exited, { code: 0, signal: null });
      const gone = idle.page.locator('#ffmpeg-status[data-state="gone"]');
      await gone.waitFor({ timeout: 15000 });
      assert.match(await gone.textContent(), /프로그램이 종료되었습니다/);
      assert.equal(await idle.page.getByRole('button', { name: '변환 시작' }).isEnabled(), false);
      await idle.context.close();
      await context.close();
    } finally {
      await server.stop();
    }
  });

  it('says that the program has gone when it is not there at the start', async () => {
    const server = await startServer();
    try {
      const { context, page } = await openPage();
      await page.getByText('변환할 준비가 되었습니다').waitFor();
      await page.setInputFiles('input[name=file]', clip);
      await server.stop();
      await page.getByRole('button', { name: '변환 시작' }).click();
      await page.getByRole('heading', { name: '프로그램이 종료되었습니다' }).waitFor();
      assert.match(await page.textContent('#error-advice'), /프로그램을 실행한 뒤/);
      assert.equal(await page.locator('#ffmpeg-status').getAttribute('data-state'), 'gone');
      assert.doesNotMatch(await page.textContent('#ffmpeg-status'), /사용 가능/);
      await context.close();
    } finally {
      await server.stop();
    }
  });

  // A stub ffmpeg that takes its time and reports nothing holds the one
  // conversion slot open.
  it('while a conversion runs: time goes on, a second page sees it and warns before it ends the program', async () => {
    const server = await startServer({ ffmpegBeside: FAKE_FFMPEG, conf: 'sleep_ms=60000\n' });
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
      await second.page.getByRole('button', { name: '대기 취소' }).click();
      await second.page.getByRole('heading', { name: '대기를 취소했습니다' }).waitFor();
      assert.equal(second.requests.filter((url) => url.endsWith('/api/convert')).length, 0);

      // The page's own run: its dialog warns of it.
      const dialog = (p) => p.getByRole('dialog', { name: '프로그램을 종료할까요?' });
      await first.page.getByRole('button', { name: '프로그램 종료' }).click();
      await dialog(first.page).waitFor();
      assert.match(await first.page.textContent('#exit-running'), /이 페이지에서 변환이 진행 중/);
      await first.page.keyboard.press('Escape');

      // The other page asks the program, and warns of the first page's run.
      await second.page.getByRole('button', { name: '프로그램 종료' }).click();
      await dialog(second.page).waitFor();
      assert.ok(await second.page.isVisible('#exit-running'));
      assert.match(await second.page.textContent('#exit-running'), /다른 창이나 다른 컴퓨터에서 시작한 변환이 진행 중/);
      await dialog(second.page).getByRole('button', { name: '종료' }).click();
      await second.page.getByRole('heading', { name: '프로그램이 종료되었습니다' }).waitFor();
      assert.deepEqual(await server.exited, { code: 0, signal: null });

      // The first page says what happened, and its status line no longer says "ready".
      await first.page.locator('#error-box').getByRole('heading', { name: '프로그램이 종료되었습니다' }).waitFor();
      assert.match(await first.page.textContent('#error-message'), /여름 휴가\.mov/);
      assert.equal(await first.page.locator('#ffmpeg-status').getAttribute('data-state'), 'gone');
      assert.doesNotMatch(await first.page.textContent('#ffmpeg-status'), /사용 가능/);
      await second.context.close();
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
    await page.getByText('변환할 준비가 되었습니다').waitFor();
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

    const refused = page.locator('#queue li[data-state="refused"]');
    await refused.waitFor();
    assert.equal(await refused.count(), 1);
    assert.match(await refused.textContent(), /메모\.txt.*변환할 수 없음/);
    assert.equal(await page.locator('#queue li[data-state="waiting"]').count(), 2);

    await page.getByRole('button', { name: '두 번째.mkv 목록에서 제외' }).click();
    assert.equal(await page.locator('#queue li', { hasText: '두 번째.mkv' }).count(), 0);
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: '변환 시작' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), '여름 휴가-converted.mp4');
    await page.getByRole('region', { name: '변환 완료' }).waitFor();
    assert.equal(requests.filter((url) => url.endsWith('/api/convert')).length, 1);
    // The refused file stays listed and is counted; with nothing left to convert the button waits.
    assert.equal(await refused.count(), 1);
    assert.equal(await page.textContent('#result-summary'), '2개 중 1개를 변환했습니다 · 변환할 수 없음 1개.');
    assert.equal(await page.getByRole('button', { name: '변환 시작' }).isEnabled(), false);
    await context.close();
  });
});


// Where the real ffmpeg adds nothing: the stand-in reports a length, progress
// and speed, fails, or holds the conversion open, as each case needs.
describe('with the stand-in ffmpeg', () => {
  let server;
  before(async () => { server = await startServer({ ffmpegBeside: FAKE_FFMPEG, conf: '' }); });
  after(async () => { await server?.stop(); });

  const serverBusy = async () => (await (await fetch(`${ORIGIN}/api/progress`)).json()).busy;
  async function untilFree() {
    for (const end = Date.now() + 10000; await serverBusy();) {
      assert.ok(Date.now() < end, 'the program is still busy');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
  const percentOf = (page) => page.evaluate(() => {
    const value = document.getElementById('progress-bar').getAttribute('aria-valuenow');
    return document.getElementById('progress').dataset.phase === 'convert' && value !== null ? Number(value) : -1;
  });
  async function waitForPercent(page, above) {
    for (const end = Date.now() + 30000; Date.now() < end; await page.waitForTimeout(100)) {
      const pct = await percentOf(page);
      if (pct > above) return pct;
    }
    throw new Error(`no percent above ${above}`);
  }
  // What the page itself says in words that have since been replaced.
  const OLD_WORDS = /받기|받는 중|「|」|\((은|는|을|를)\)|빼기|다시 넣기|기다리지 않기|::/;

  it("shows the program's explanation of a broken file, or its own words, with ffmpeg's log folded away", async () => {
    const log = '[mov,mp4,m4a,3gp,3g2,mj2 @ 0x55d0c2a4a2c0] moov atom not found\n' +
      '{input}: Invalid data found when processing input\n';
    server.setConf(fakeConf({ stderr: log, exit: 1, output: 'none' }));
    const broken = path.join(work, 'random bytes.mp4');
    fs.writeFileSync(broken, 'this is no video at all\n'.repeat(20));
    // The reply the page gets, asked for directly with the same upload.
    const form = new FormData();
    form.append('file', new Blob([fs.readFileSync(broken)]), 'random bytes.mp4');
    const reply = await (await fetch(`${ORIGIN}/api/convert`, { method: 'POST', body: form })).json();
    assert.equal(reply.success, false);

    const { context, page } = await openPage();
    await page.setInputFiles('input[name=file]', broken);
    await page.getByRole('button', { name: '변환 시작' }).click();
    await page.locator('#error-box').waitFor();
    const message = await page.textContent('#error-message');
    if (reply.explanation) assert.equal(message, reply.explanation);
    // Korean of its own, no line of ffmpeg's log, no "...: name: Invalid data" chain.
    assert.match(message, /[가-힣]/);
    assert.doesNotMatch(message, /Invalid data|moov|random bytes\.mp4:|:.*:/);
    const details = page.locator('#error-details');
    assert.equal(await details.isVisible(), true);
    assert.equal(await details.evaluate((d) => d.open), false);
    assert.match(await page.locator('#error-log').textContent(), /Invalid data found when processing input/);
    // The row says the same, and the form is usable again.
    const row = page.locator('#queue li[data-state="failed"]');
    assert.doesNotMatch(await row.locator('.state').textContent(), /Invalid|:.*:/);
    assert.equal(await page.locator('#file-input').isEnabled(), true);
    assert.doesNotMatch(await page.locator('body').innerText(), OLD_WORDS);
    await context.close();
  });

  it('warns of the hour limit as soon as the speed tells, and switches to MP4 on request', async () => {
    // 36 minutes at half real time: 72 minutes, past the hour.
    server.setConf(fakeConf({ duration: 36 * 60, speed: 0.5, step: 5, blocks: 6, holdMs: 60000 }));
    const { context, page } = await openPage();
    await page.setInputFiles('input[name=file]', clip);
    await page.getByRole('radio', { name: /^WebM/ }).check();
    await page.getByRole('button', { name: '변환 시작' }).click();
    const warning = page.locator('#limit-live');
    await warning.waitFor();
    assert.match(await warning.textContent(), /약 1시간 1\d분이 더 걸립니다.*1시간을 넘기면 자동으로 멈추고.*MP4로 변환하면 몇 배 빠릅니다/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'limit-mp4');
    // One estimate: the warning and the line above it tell the same time left.
    const minutes = (text) => { const m = /약 (\d+)시간 (\d+)분/.exec(text); return m ? Number(m[1]) * 60 + Number(m[2]) : NaN; };
    const [said, side] = await page.evaluate(() => [document.getElementById('limit-live-text').textContent,
      document.getElementById('progress-side').textContent]);
    assert.ok(Math.abs(minutes(said) - minutes(side)) <= 1, `${said} | ${side}`);

    // Going on keeps the conversion and the warning away.
    await page.getByRole('button', { name: '그래도 계속' }).click();
    await warning.waitFor({ state: 'hidden' });
    await page.waitForTimeout(1200);
    assert.equal(await warning.isVisible(), false);
    assert.equal(await serverBusy(), true);
    await page.getByRole('button', { name: '변환 취소' }).click();
    await page.getByRole('heading', { name: '변환을 취소했습니다' }).waitFor();
    await untilFree();

    // Again, and this time to MP4: the same file goes again at once as MP4.
    await page.getByRole('button', { name: `${CLIP_NAME} 다시 시도` }).click();
    await page.getByRole('button', { name: '변환 시작' }).click();
    await warning.waitFor();
    server.setConf(fakeConf({ duration: 1, blocks: 1 }));
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: '취소하고 MP4로 다시 변환' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), '여름 휴가-converted.mp4');
    assert.equal(await page.getByRole('radio', { name: /^MP4/ }).isChecked(), true);
    // The switch is kept as a choice of the user's.
    const kept = await page.evaluate(() => JSON.parse(localStorage.getItem('tarnquill.choices')));
    assert.equal(kept.output_format, 'mp4');
    await context.close();
    await untilFree();
  });

  it('guesses the hour limit before the upload from the last speed, cautiously, and remembers the choices', async () => {
    // A slow first run teaches the page the speed: 0.02 times real time.
    server.setConf(fakeConf({ duration: 1, speed: 0.02, step: 0.1, blocks: 6 }));
    const { context, page } = await openPage();
    // Each choice is kept the moment it is made, run or no run.
    await page.getByRole('radio', { name: /^WebM/ }).check();
    await page.getByRole('radio', { name: /^480p/ }).check();
    await page.reload();
    assert.equal(await page.getByRole('radio', { name: /^WebM/ }).isChecked(), true);
    assert.equal(await page.getByRole('radio', { name: /^480p/ }).isChecked(), true);
    await page.getByRole('radio', { name: /^원본 그대로/ }).check();
    await page.setInputFiles('input[name=file]', clip);
    await page.getByRole('radio', { name: /작은 파일/ }).check();
    await page.getByRole('radio', { name: /96 kbps/ }).check();
    await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: '변환 시작' }).click()]);
    await page.getByRole('region', { name: '변환 완료' }).waitFor();

    // A later visit: the same choices, and a 90-second video of the same size
    // would take 75 minutes at that speed.
    await page.reload();
    assert.equal(await page.getByRole('radio', { name: /^WebM/ }).isChecked(), true);
    assert.equal(await page.getByRole('radio', { name: /작은 파일/ }).isChecked(), true);
    assert.equal(await page.getByRole('radio', { name: /96 kbps/ }).isChecked(), true);
    const long = makeClip(path.join(work, '긴 영상.mp4'), { seconds: 90, rate: 2 });
    await page.setInputFiles('input[name=file]', long);
    const warning = page.locator('#limit-warning');
    await warning.waitFor();
    assert.match(await warning.textContent(), /긴 영상\.mp4.*약 1시간 15분/);
    // Each file named with its own time; a picture four times larger counts
    // more than four times slower (by pixels alone: 100 minutes); and from
    // half the hour on a file is warned of.
    const large = makeClip(path.join(work, '큰 화면.mp4'), { seconds: 30, size: '320x240', rate: 2 });
    const half = makeClip(path.join(work, '반 시간.mp4'), { seconds: 40, rate: 2 });
    await page.setInputFiles('input[name=file]', [large, half]);
    await warning.locator('#limit-warning-text', { hasText: '반 시간' }).waitFor();
    await warning.locator('#limit-warning-text', { hasText: '큰 화면' }).waitFor();
    assert.match(await warning.textContent(),
      /파일마다 ‘긴 영상\.mp4’ 약 1시간 15분, ‘큰 화면\.mp4’ 약 3시간 20분, ‘반 시간\.mp4’ 약 34분이 걸릴/);
    await page.getByRole('button', { name: 'MP4로 바꾸기' }).click();
    await warning.waitFor({ state: 'hidden' });
    assert.equal(await page.getByRole('radio', { name: /^MP4/ }).isChecked(), true);
    await context.close();
  });

  it('says that a result grew and what shrinks it; estimates each choice from the last result', async () => {
    const size = fs.statSync(clip).size;
    server.setConf(fakeConf({ duration: 1, blocks: 1, output: 'fill', output_bytes: String(size * 2) }));
    const { context, page } = await openPage();
    for (const value of ['18', '23', '28']) {
      const label = await page.locator(`input[name=quality][value="${value}"]`).evaluate((input) => input.parentNode.textContent);
      assert.doesNotMatch(label, /CRF|\d/, label);
    }
    // The real settings are there, folded.
    assert.equal(await page.isVisible('#quality-note'), false);
    assert.match(await page.textContent('#quality-note'), /MP4는 18 · 23 · 28, WebM은 30 · 35 · 40/);
    const estimates = () => page.locator('.choice .estimate').evaluateAll((els) => els.map((e) => e.textContent));
    await page.setInputFiles('input[name=file]', clip);
    await page.locator('#queue li .meta', { hasText: '길이' }).waitFor();
    // Nothing converted yet on this machine: no figure made up.
    assert.deepEqual((await estimates()).filter(Boolean), []);
    await page.getByRole('button', { name: '변환 시작' }).click();
    await page.getByRole('region', { name: '변환 완료' }).waitFor();
    assert.match(await page.textContent('#result-sizes'), /원본의 200%/);
    assert.match(await page.textContent('#result-bigger'), /커졌습니다.*더 작게 고르면 줄어듭니다/);
    assert.match(await page.locator('#queue li[data-state="done"]').textContent(), /원본보다 커졌습니다/);
    assert.doesNotMatch(await page.locator('body').innerText(), /강하게 압축/);

    // The same clip again: beside "보통" and "원본 그대로" (the choices made),
    // a range around what the last one gave; nothing beside the others.
    await page.setInputFiles('input[name=file]', clip);
    await page.locator('input[name=quality][value="23"] + span .estimate', { hasText: '약' }).waitFor();
    const out = size * 2;
    const kb = (bytes) => Number((bytes / 1024).toFixed(1));
    const near = await page.locator('input[name=quality][value="23"] + span .estimate').textContent();
    const m = /^약 ([\d.]+) KB–([\d.]+) KB$/.exec(near);
    assert.ok(m, near);
    assert.ok(Number(m[1]) <= kb(out) && kb(out) <= Number(m[2]), `${near} for ${kb(out)} KB`);
    assert.equal(await page.locator('input[name=max_size][value=""] + span .estimate').textContent(), near);
    assert.equal((await estimates()).filter(Boolean).length, 2);
    assert.ok(await page.isVisible('#estimate-note'));
    await context.close();
  });

  it('shows a download\'s notes on its row, and offers no retry where the program says none can help', async () => {
    // Four of ten seconds converted: the program's note that the input is damaged.
    server.setConf(fakeConf({ duration: 10, step: 4, blocks: 1 }));
    const { context, page } = await openPage();
    await page.setInputFiles('input[name=file]', clip);
    await page.getByRole('button', { name: '변환 시작' }).click();
    await page.getByRole('region', { name: '변환 완료' }).waitFor();
    const done = page.locator('#queue li[data-state="done"]');
    assert.match(await done.textContent(), /원본 파일이 손상되어 앞부분 4초만 변환했습니다 \(원본 길이 10초\)\./);

    // A picture under a video's name cannot convert on another try; a failure
    // the program cannot explain may.
    const failures = [
      { conf: { stderr: "[png_pipe @ 0x1] Format not on whitelist 'mov'\n{input}: Invalid argument\n" },
        says: /이름은 \.mov지만 실제로는 사진\(PNG\) 파일입니다/, retry: false },
      { conf: { stderr: 'Conversion failed!\n' }, says: /변환하지 못했습니다/, retry: true },
    ];
    for (const f of failures) {
      server.setConf(fakeConf({ ...f.conf, exit: 1, output: 'none' }));
      await page.getByRole('button', { name: `${CLIP_NAME} 목록에서 제외` }).click();
      await page.setInputFiles('input[name=file]', clip);
      await page.getByRole('button', { name: '변환 시작' }).click();
      const row = page.locator('#queue li[data-state="failed"]');
      await row.waitFor();
      assert.match(await page.locator('#error-box').textContent(), f.says);
      assert.equal(await row.getByRole('button', { name: `${CLIP_NAME} 다시 시도` }).isVisible(), f.retry);
    }
    await context.close();
  });

  it('shows a growing percent, a countdown of the time left and the speed; cancel frees the program', async () => {
    // A minute of video at real time, one report a second.
    server.setConf(fakeConf({ duration: 60, speed: 1, step: 1, blocks: 50, blockMs: 1000, holdMs: 60000 }));
    const { context, page } = await openPage({ viewport: { width: 390, height: 844 } });
    await page.setInputFiles('input[name=file]', clip);
    await page.getByRole('button', { name: '변환 시작' }).click();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'progress');
    const first = await waitForPercent(page, 0);
    const later = await waitForPercent(page, first);
    assert.ok(later > first && later < 100, `${first} then ${later}`);
    assert.match(await page.textContent('#progress-main'), /^변환 중 \d+%$/);
    assert.match(await page.title(), /^\d+% · 변환 중/);

    // The time left runs down second by second.
    const seen = [];
    for (let i = 0; i < 16; i++) {
      const side = await page.textContent('#progress-side');
      const m = /^(?:(\d+)분 )?(\d+)초 남음 · 1\.0배속$/.exec(side);
      assert.ok(m, side);
      seen.push(Number(m[1] || 0) * 60 + Number(m[2]));
      await page.waitForTimeout(250);
    }
    const distinct = [...new Set(seen)];
    assert.ok(distinct.length >= 3, `time left: ${seen}`);
    assert.deepEqual(seen, [...seen].sort((a, b) => b - a), `time left: ${seen}`);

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
    await untilFree();
    assert.ok(Date.now() - clicked < 3000, 'the program was busy for 3 s after the cancel');
    assert.equal(await page.locator('#queue li[data-state="cancelled"]').count(), 1);
    assert.doesNotMatch(await page.title(), /%/);
    await context.close();
  });

  it('with an unknown length shows how much is converted and the speed, and no percent', async () => {
    server.setConf(fakeConf({ duration: null, speed: 2.5, step: 2, blocks: 20, holdMs: 60000 }));
    const { context, page } = await openPage();
    await page.setInputFiles('input[name=file]', clip);
    await page.getByRole('button', { name: '변환 시작' }).click();
    await page.locator('#progress-main', { hasText: '까지 변환함' }).waitFor();
    assert.match(await page.textContent('#progress-main'), /^변환 중 · \d+:\d\d까지 변환함$/);
    await page.locator('#progress-side', { hasText: '2.5배속' }).waitFor();
    assert.equal(await page.locator('#progress-bar').getAttribute('aria-valuenow'), null);
    await page.getByRole('button', { name: '변환 취소' }).click();
    await page.getByRole('heading', { name: '변환을 취소했습니다' }).waitFor();
    await untilFree();
    await context.close();
  });

  it('cancel in a queue asks whether to go on, and the rest is converted', async () => {
    server.setConf(fakeConf({ duration: 60, blocks: 50, holdMs: 60000 }));
    const other = makeClip(path.join(work, '두 번째.mkv'));
    const { context, page } = await openPage();
    await page.setInputFiles('input[name=file]', [clip, other]);
    await page.getByRole('button', { name: '변환 시작' }).click();
    await waitForPercent(page, 0);
    server.setConf(fakeConf({ duration: 1, blocks: 1 }));
    await page.getByRole('button', { name: '변환 취소' }).click();
    await page.locator('#ask-text', { hasText: '변환을 취소했습니다. 남은 파일 1개를 계속 변환할까요?' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'continue-button');
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: '나머지 계속 변환' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), '두 번째-converted.mp4');
    await page.getByRole('region', { name: '변환 끝 · 1개 완료, 1개 취소' }).waitFor();
    assert.match(await page.textContent('#result-summary'), /2개 중 1개를 변환했습니다 · 취소 1개/);
    await page.getByRole('button', { name: `${CLIP_NAME} 다시 시도` }).click();
    assert.equal(await page.getByRole('button', { name: '변환 시작' }).isEnabled(), true);
    await context.close();
  });

  it('a second page shows the first one\'s conversion, sends nothing meanwhile and starts by itself after', async () => {
    // Long enough for the idle page's next look (every 5 s).
    server.setConf(fakeConf({ duration: 20, step: 0.5, blocks: 24, blockMs: 300 }));
    // Open before the first one starts: the idle page notices by itself.
    const second = await openPage();
    await second.page.locator('#ffmpeg-status[data-state="ok"]').waitFor();
    const first = await openPage();
    await first.page.setInputFiles('input[name=file]', clip);
    const firstDone = first.page.waitForEvent('download');
    await first.page.getByRole('button', { name: '변환 시작' }).click();
    await waitForPercent(first.page, 0);

    const card = second.page.locator('#progress[data-mode="other"]');
    await card.getByRole('heading', { name: '다른 변환이 진행 중입니다' }).waitFor({ timeout: 8000 });
    await second.page.waitForFunction(() => Number(document.getElementById('progress-bar').getAttribute('aria-valuenow')) > 0);
    const other = makeClip(path.join(work, '다른 창.mkv'));
    await second.page.setInputFiles('input[name=file]', other);
    const secondDone = second.page.waitForEvent('download');
    await second.page.getByRole('button', { name: '변환 시작' }).click();
    await second.page.locator('#progress-note', { hasText: '저절로 시작' }).waitFor();
    assert.equal(second.requests.filter((url) => url.endsWith('/api/convert')).length, 0);
    server.setConf(fakeConf({ duration: 1, blocks: 1 }));

    assert.equal((await firstDone).suggestedFilename(), '여름 휴가-converted.mp4');
    assert.equal((await secondDone).suggestedFilename(), '다른 창-converted.mp4');
    // One request: it waited instead of being refused.
    assert.equal(second.requests.filter((url) => url.endsWith('/api/convert')).length, 1);
    await first.context.close();
    await second.context.close();
  });

  it('a file sent back to wait after a 429 reads only "waiting", then goes through', async () => {
    server.setConf(fakeConf({ duration: 1, blocks: 1 }));
    const { context, page } = await openPage();
    let refusals = 0;
    await page.route('**/api/convert', async (route) => {
      if (refusals++ === 0) {
        await route.fulfill({
          status: 429, contentType: 'application/json',
          body: JSON.stringify({ success: false, error: '다른 변환이 진행 중입니다. 잠시 후 다시 시도해주세요.' }),
        });
      } else {
        await route.continue();
      }
    });
    await page.setInputFiles('input[name=file]', clip);
    await page.evaluate(() => {
      window.states = [];
      new MutationObserver(() => {
        document.querySelectorAll('#queue .state').forEach((p) => window.states.push(p.textContent));
      }).observe(document.getElementById('queue'), { subtree: true, childList: true, characterData: true });
    });
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: '변환 시작' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), '여름 휴가-converted.mp4');
    const states = await page.evaluate(() => window.states);
    assert.ok(states.includes('대기 중'), states.join(' | '));
    assert.deepEqual(states.filter((s) => /^대기 중./.test(s)), []);
    assert.equal(refusals, 2);
    await context.close();
  });

  // Replies the program gives only after an hour, or for a name the page
  // itself already refuses: the page's words for them, from the reply alone.
  const replies = [
    { status: 500, error: '변환 시간이 초과되었습니다.', title: '1시간 안에 끝나지 않아 변환이 중단되었습니다',
      advice: /1시간을 넘기면 자동으로 멈춥니다\. MP4는 WebM보다 몇 배 빠르니/ },
    { status: 400, error: '지원 형식: WebM, MP4, MOV, AVI, MKV, M4V, OGV', title: '변환할 수 없는 파일입니다',
      message: /^‘여름 휴가\.mov’ 파일은 지원하지 않는 형식이라 프로그램이 받지 않았습니다\. 지원 형식:/ },
  ];
  for (const r of replies) {
    it(`explains the reply ${r.status} "${r.error}"`, async () => {
      const { context, page } = await openPage();
      await page.route('**/api/convert', (route) => route.fulfill({
        status: r.status, contentType: 'application/json', body: JSON.stringify({ success: false, error: r.error }),
      }));
      await page.setInputFiles('input[name=file]', clip);
      await page.getByRole('button', { name: '변환 시작' }).click();
      await page.locator('#error-box').getByRole('heading', { name: r.title }).waitFor();
      if (r.advice) assert.match(await page.textContent('#error-advice'), r.advice);
      if (r.message) assert.match(await page.textContent('#error-message'), r.message);
      assert.doesNotMatch(await page.locator('body').innerText(), OLD_WORDS);
      await context.close();
    });
  }

  it('shows the real percentage, speed and time left of a big upload', async () => {
    server.setConf(fakeConf({ stderr: '{input}: Invalid data found when processing input\n', exit: 1, output: 'none' }));
    const { context, page } = await openPage();
    // Sparse: big for the upload, nothing on the disk.
    const big = path.join(work, '큰 파일.mkv');
    fs.closeSync(fs.openSync(big, 'w'));
    fs.truncateSync(big, 512 * 1024 * 1024);
    await page.setInputFiles('input[name=file]', big);
    await page.evaluate(() => {
      window.uploaded = [];
      window.sides = [];
      window.titles = [];
      const bar = document.getElementById('progress-bar');
      new MutationObserver(() => {
        if (document.getElementById('progress').dataset.phase === 'upload') {
          window.uploaded.push(Number(bar.getAttribute('aria-valuenow')));
          window.sides.push(document.getElementById('progress-side').textContent);
          window.titles.push(document.title);
        }
      }).observe(bar, { attributes: true, attributeFilter: ['aria-valuenow'] });
    });
    await page.getByRole('button', { name: '변환 시작' }).click();
    await page.locator('#error-box').waitFor({ timeout: 120000 });
    const seen = await page.evaluate(() => window.uploaded);
    assert.ok(seen.some((pct) => pct > 0 && pct < 100), `percentages: ${seen}`);
    assert.deepEqual(seen, [...seen].sort((a, b) => a - b));
    assert.equal(seen.at(-1), 100);
    const sides = await page.evaluate(() => window.sides);
    assert.ok(sides.some((side) => /^[\d.]+ MB \/ 512 MB · [\d.]+ (MB|GB)\/초 · .+ 남음$/.test(side)), sides.join(' | '));
    // The tab tells the share sent too, and nothing of an earlier conversion.
    const titles = await page.evaluate(() => window.titles);
    assert.ok(titles.some((t) => /^보내는 중 ([1-9]|[1-9]\d)% · /.test(t)), titles.join(' | '));
    assert.deepEqual(titles.filter((t) => /변환 중/.test(t)), []);
    fs.rmSync(big);
    await context.close();
  });

  it('keeps every row removable, the counts true to the list and the start button in view', async () => {
    server.setConf(fakeConf({ duration: 1, blocks: 1 }));
    const { context, page } = await openPage({ viewport: { width: 1280, height: 800 } });
    // The stand-in copies whatever it gets: one clip under four names.
    const names = ['clip720.mkv', 'clip720.webm', '셋째.mov', '넷째.mp4'];
    const files = names.map((name) => {
      fs.copyFileSync(clip, path.join(work, name));
      return path.join(work, name);
    });
    const notes = path.join(work, '메모.txt');
    fs.writeFileSync(notes, 'not a video');
    await page.setInputFiles('input[name=file]', [...files, notes]);
    assert.equal(await page.locator('#queue li').count(), 5);
    const start = await page.getByRole('button', { name: '변환 시작' }).boundingBox();
    assert.ok(start.y >= 0 && start.y + start.height <= 800, `start button at ${start.y}`);
    assert.equal(await page.textContent('#queue-count'), '파일 5개 · 변환할 수 없음 1개 · 대기 중 4개');
    assert.equal(await page.isVisible('#clear-finished'), false);
    // A waiting file moves up past another; the first has no way up, the last none down.
    assert.equal(await page.isVisible('#queue li:first-child .up'), false);
    assert.equal(await page.locator('#queue li[data-state="waiting"]').last().locator('.down').isVisible(), false);
    await page.getByRole('button', { name: '넷째.mp4 위로 이동' }).click();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '넷째.mp4 위로 이동');
    assert.deepEqual(await page.locator('#queue li .name').allTextContents(),
      ['clip720.mkv', 'clip720.webm', '넷째.mp4', '셋째.mov', '메모.txt']);
    // Below the list, the choices are not left under the button: scrolled to
    // as the keyboard's focus scrolls (no further than needed), one stops above it.
    const [choice, bar] = await page.evaluate(() => {
      window.scrollTo(0, 0);
      const span = document.querySelector('input[name=audio_bitrate][value="192"] + span');
      span.scrollIntoView({ block: 'nearest' });
      return [span.getBoundingClientRect().bottom, document.querySelector('.start-bar').getBoundingClientRect().top];
    });
    assert.ok(choice <= bar, `choice ends at ${choice}, the button's strip starts at ${bar}`);
    await page.getByRole('radio', { name: /높은 화질/ }).check();
    await page.locator('input[name=quality][value="23"]').check();

    const downloads = [];
    page.on('download', (download) => downloads.push(download));
    await page.getByRole('button', { name: '변환 시작' }).click();
    assert.match(await page.textContent('#form-summary'), /^목록의 5개 중 4개 변환 · /);
    await page.getByRole('region', { name: '변환 완료' }).waitFor();
    assert.equal(await page.textContent('#result-summary'), '5개 중 4개를 변환했습니다 · 변환할 수 없음 1개.');
    assert.equal(await page.textContent('#queue-count'), '파일 5개 · 완료 4개 · 변환할 수 없음 1개');
    while (downloads.length < 4) await page.waitForTimeout(50);
    // The same base name twice: two names.
    assert.deepEqual(downloads.map((d) => d.suggestedFilename()),
      ['clip720-converted.mp4', 'clip720-converted (2).mp4', '넷째-converted.mp4', '셋째-converted.mp4']);

    // A done row goes on its own; the rest of the finished ones at once.
    await page.getByRole('button', { name: '셋째.mov 목록에서 제외' }).click();
    assert.equal(await page.locator('#queue li').count(), 4);
    assert.equal(await page.textContent('#queue-count'), '파일 4개 · 완료 3개 · 변환할 수 없음 1개');
    await page.getByRole('button', { name: '목록 정리' }).click();
    assert.equal(await page.locator('#queue li').count(), 0);
    assert.equal(await page.isVisible('#queue-tools'), false);
    assert.equal(await page.isVisible('#file-error'), false);
    assert.doesNotMatch(await page.locator('body').innerText(), OLD_WORDS);
    await context.close();
  });

  it('the queue: an overall bar and time left, files added and moved during a run, a heading that counts failures', async () => {
    // Each conversion about 4 s long: a minute of video at 15 times real time.
    server.setConf(fakeConf({ duration: 60, speed: 15, step: 5, blocks: 12, blockMs: 330 }));
    const { context, page, problems } = await openPage();
    const second = makeClip(path.join(work, '둘째.mkv'));
    const third = makeClip(path.join(work, '셋째 파일.mp4'));
    // The third fails for good; the second comes back with a note of the program's.
    const note = '자막 트랙 1개는 MP4에 넣을 수 없어 뺐습니다.';
    const sizes = [];
    await page.route('**/api/convert', async (route) => {
      const body = route.request().postDataBuffer() || Buffer.alloc(0);
      sizes.push(/name="max_size"\r\n\r\n(\d+)\r\n/.exec(body.toString('latin1'))?.[1]);
      if (body.includes(Buffer.from('셋째 파일'))) {
        await route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({
          success: false, error: 'Encoder not found', explanation: '이 ffmpeg 프로그램에는 필요한 인코더가 없습니다.', retry: false }) });
      } else if (body.includes(Buffer.from('둘째'))) {
        await route.fulfill({ status: 200, contentType: 'video/mp4', body: 'MP4 bytes',
          headers: { 'Content-Disposition': 'attachment; filename="second-converted.mp4"',
            'X-Tarnquill-Note': encodeURIComponent(note) } });
      } else {
        await route.continue();
      }
    });
    await page.setInputFiles('input[name=file]', [clip, second]);
    await page.locator('#queue li .meta', { hasText: '길이' }).nth(1).waitFor();
    await page.getByRole('radio', { name: /^480p/ }).check();
    await page.getByRole('button', { name: '변환 시작' }).click();
    await waitForPercent(page, 0);
    const overall = page.locator('#queue-progress');
    await overall.locator('#queue-main', { hasText: /^전체 1 \/ 2개 · \d+%$/ }).waitFor();
    // Both files' lengths and the speed measured: the time left for all of them.
    await overall.locator('#queue-side', { hasText: /^전체 .+ 남음$/ }).waitFor();

    // A file added while one converts joins the run; it can move up.
    const chooser = await chooserOf(page, () => page.getByRole('button', { name: '파일 추가' }).click());
    await chooser.setFiles(third);
    await overall.locator('#queue-main', { hasText: /^전체 1 \/ 3개/ }).waitFor();
    await page.getByRole('button', { name: '셋째 파일.mp4 위로 이동' }).click();
    assert.deepEqual(await page.locator('#queue li .name').allTextContents(), [CLIP_NAME, '셋째 파일.mp4', '둘째.mkv']);

    const result = page.getByRole('region', { name: '변환 끝 · 2개 완료, 1개 실패' });
    await result.waitFor({ timeout: 30000 });
    assert.match(await result.textContent(), /다운로드 폴더에 저장되었습니다/);
    assert.match(await page.locator('#result-failed').textContent(), /셋째 파일\.mp4 — 이 ffmpeg 프로그램에는 필요한 인코더가 없습니다/);
    // A failure that a retry cannot mend is not offered again.
    const failed = page.locator('#queue li[data-state="failed"]');
    assert.equal(await failed.locator('.retry').isVisible(), false);
    assert.match(await page.locator('#queue li', { hasText: '둘째.mkv' }).locator('.notes').textContent(), new RegExp(note));
    assert.equal(await page.isVisible('#error-box'), false);
    // The size chosen went with every file.
    assert.deepEqual(sizes, ['480', '480', '480']);
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('offers the done notification once, in words, and takes no for an answer', async () => {
    server.setConf(fakeConf({ duration: 1, blocks: 1 }));
    const context = await browser.newContext({ acceptDownloads: true });
    await context.addInitScript(() => {
      window.asked = 0;
      window.Notification = class {
        static get permission() { return 'default'; }
        static requestPermission() { window.asked++; return Promise.resolve('default'); }
      };
    });
    const page = await context.newPage();
    await page.goto(`${ORIGIN}/`);
    await page.setInputFiles('input[name=file]', [clip, makeClip(path.join(work, '알림.mkv'), { seconds: 1 })]);
    const offer = page.locator('#notify-offer');
    await page.route('**/api/convert', async (route) => {
      // Held until the offer has been answered.
      while (await offer.isVisible()) await new Promise((resolve) => setTimeout(resolve, 50));
      await route.continue();
    });
    await page.getByRole('button', { name: '변환 시작' }).click();
    await offer.waitFor();
    assert.match(await offer.textContent(), /끝나면.*알림/);
    await offer.getByRole('button', { name: '괜찮습니다' }).click();
    await page.getByRole('region', { name: '변환 완료' }).waitFor();
    await page.reload();
    await page.unroute('**/api/convert');
    await page.setInputFiles('input[name=file]', clip);
    await page.getByRole('button', { name: '변환 시작' }).click();
    await page.getByRole('region', { name: '변환 완료' }).waitFor();
    assert.equal(await offer.isVisible(), false);
    assert.equal(await page.evaluate(() => window.asked), 0);
    await context.close();
  });

  it('"다른 파일 변환" opens the picker; a long run ends with a notification when allowed', async () => {
    server.setConf(fakeConf({ duration: 1, blocks: 1 }));
    const context = await browser.newContext({ acceptDownloads: true });
    // A granted permission, and a page out of view when the run ends.
    await context.addInitScript(() => {
      window.shown = [];
      window.Notification = class {
        constructor(title, options) { window.shown.push({ title, body: options.body }); }
        close() {}
        static get permission() { return 'granted'; }
        static requestPermission() { return Promise.resolve('granted'); }
      };
      Object.defineProperty(document, 'hidden', { get: () => window.pretendHidden === true });
    });
    const page = await context.newPage();
    await page.goto(`${ORIGIN}/`);
    await page.setInputFiles('input[name=file]', clip);
    await page.evaluate(() => { window.pretendHidden = true; });
    await page.getByRole('button', { name: '변환 시작' }).click();
    await page.getByRole('region', { name: '변환 완료' }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.shown), [{ title: '변환이 끝났습니다', body: '변환 1개 완료 — Tarnquill' }]);
    await page.evaluate(() => { window.pretendHidden = false; });
    const chooser = await chooserOf(page, () => page.getByRole('button', { name: '다른 파일 변환' }).click());
    assert.equal(chooser.isMultiple(), true);
    await context.close();
  });

  it('on a phone: tap words, touch targets of 44 px, outlines and the disabled button visible, focus shown', async () => {
    server.setConf(fakeConf({ duration: 1, blocks: 1 }));
    for (const colorScheme of ['light', 'dark']) {
      const { context, page } = await openPage({
        viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, colorScheme,
      });
      const lead = await page.locator('#drop-lead').innerText();
      assert.match(lead, /눌러서/);
      assert.doesNotMatch(lead, /끌어다/);
      // Contrast of an unselected choice's outline against the card; the
      // disabled start button unlike the enabled one.
      const looks = await page.evaluate(() => {
        const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number);
        const lum = (c) => {
          const [r, g, b] = c.map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
          return 0.2126 * r + 0.7152 * g + 0.0722 * b;
        };
        const ratio = (a, b) => { const [x, y] = [lum(rgb(a)), lum(rgb(b))].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
        const span = document.querySelector('input[name=quality][value="18"] + span');
        const card = getComputedStyle(document.getElementById('convert-form')).backgroundColor;
        const secondary = getComputedStyle(document.getElementById('clear-finished')).borderTopColor;
        const button = document.getElementById('convert-button');
        const disabled = getComputedStyle(button);
        const result = {
          outline: ratio(getComputedStyle(span).borderTopColor, card),
          drop: ratio(getComputedStyle(document.getElementById('drop-zone')).borderTopColor, card),
          button: ratio(secondary, card),
          disabledBg: disabled.backgroundColor,
        };
        button.disabled = false;
        result.enabledBg = getComputedStyle(button).backgroundColor;
        button.disabled = true;
        return result;
      });
      assert.ok(looks.outline >= 3, `${colorScheme}: outline ${looks.outline.toFixed(2)}:1`);
      assert.ok(looks.drop >= 3, `${colorScheme}: drop zone ${looks.drop.toFixed(2)}:1`);
      assert.ok(looks.button >= 3, `${colorScheme}: a button's edge ${looks.button.toFixed(2)}:1`);
      assert.notEqual(looks.disabledBg, looks.enabledBg, colorScheme);

      // Keyboard focus on the drop zone draws a ring, not only a border.
      await page.getByLabel('1. 동영상 파일').focus();
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'file-input');
      assert.equal(await page.locator('#drop-zone').evaluate((el) => getComputedStyle(el).outlineStyle), 'solid');

      if (colorScheme === 'light') {
        const other = makeClip(path.join(work, '두 번째.mkv'));
        await page.setInputFiles('input[name=file]', clip);
        await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: '변환 시작' }).click()]);
        await page.getByRole('region', { name: '변환 완료' }).waitFor();
        await page.setInputFiles('input[name=file]', other);
        const targets = page.locator('#queue li .tools > :not([hidden]), #queue-tools button:not([hidden])');
        assert.ok(await targets.count() >= 3);
        for (const box of await targets.evaluateAll((els) => els.map((el) => el.getBoundingClientRect().toJSON()))) {
          assert.ok(box.width >= 44 && box.height >= 44, `${box.width}x${box.height}`);
        }
      }
      await context.close();
    }
  });
});
