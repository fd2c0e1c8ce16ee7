// Records WebM files with headless Chromium's MediaRecorder, as a browser or
// screen recorder writes them: a canvas animation (and a tone) captured live.
// Usage: node record.mjs OUT_DIR   (playwright-core from tests/page)
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'page', 'package.json'));
const { chromium } = require('playwright-core');

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir, name);
    if (fs.existsSync(file)) return file;
  }
  return null;
}

const out = process.argv[2];
const browser = await chromium.launch({ executablePath: findOnPath('chromium') });
try {
  const page = await browser.newPage();
  await page.setContent('<canvas id="c" width="320" height="240"></canvas>');
  for (const [name, mimeType] of [['recorder-vp8.webm', 'video/webm;codecs=vp8,opus'],
                                  ['recorder-vp9.webm', 'video/webm;codecs=vp9,opus']]) {
    const data = await page.evaluate(async ({ mimeType }) => {
      const canvas = document.getElementById('c');
      const g = canvas.getContext('2d');
      let frame = 0;
      // Grey bars at known levels, and a moving square so every frame differs.
      const draw = () => {
        const levels = [0, 16, 64, 128, 192, 235, 255];
        levels.forEach((v, i) => { g.fillStyle = `rgb(${v},${v},${v})`; g.fillRect(i * 46, 0, 46, 240); });
        g.fillStyle = 'red';
        g.fillRect((frame * 7) % 300, 200, 20, 20);
        frame++;
      };
      draw();
      const timer = setInterval(draw, 33);
      const audio = new AudioContext();
      const tone = audio.createOscillator();
      const sink = audio.createMediaStreamDestination();
      tone.connect(sink);
      tone.start();
      const stream = new MediaStream([...canvas.captureStream(30).getVideoTracks(),
                                      ...sink.stream.getAudioTracks()]);
      const recorder = new MediaRecorder(stream, { mimeType });
      const chunks = [];
      recorder.ondataavailable = (e) => chunks.push(e.data);
      const stopped = new Promise((resolve) => { recorder.onstop = resolve; });
      recorder.start(500);
      await new Promise((r) => setTimeout(r, 2500));
      recorder.stop();
      await stopped;
      clearInterval(timer);
      const bytes = new Uint8Array(await new Blob(chunks).arrayBuffer());
      let text = '';
      for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return btoa(text);
    }, { mimeType });
    fs.writeFileSync(path.join(out, name), Buffer.from(data, 'base64'));
  }
} finally {
  await browser.close();
}
