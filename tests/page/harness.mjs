// Shared pieces of the page tests: the real server started from a private copy
// of the build directory, headless Chromium, clips made by ffmpeg, ffprobe.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '..', '..');
export const BUILD_DIR = path.resolve(process.env.TQ_BUILD_DIR || path.join(SOURCE_DIR, 'build'));
export const ORIGIN = 'http://127.0.0.1:5001';

export function findOnPath(name, pathValue = process.env.PATH || '') {
  for (const dir of pathValue.split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      if (fs.statSync(candidate).isFile()) return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

export function tempDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tq-page-${tag}-`));
}

export async function launchBrowser() {
  const executablePath = findOnPath('chromium');
  if (!executablePath) throw new Error('chromium not found on PATH (scripts/packages/page.txt installs it)');
  return chromium.launch({ executablePath });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Starts build/tarnquill from a copy of its own in a fresh directory, so that
// nothing beside the executable (ffmpeg_bin/, ffmpeg) is shared between tests and
// the template is the one in the source tree.
//   pathValue: PATH for the server (and so for the ffmpeg it finds)
//   ffmpegBeside: an executable to place as ffmpeg_bin/ffmpeg, with an optional
//                 conf text beside it (for the stub ffmpeg)
export async function startServer({ pathValue = process.env.PATH, ffmpegBeside, conf } = {}) {
  const dir = tempDir('server');
  const exe = path.join(dir, 'tarnquill');
  fs.copyFileSync(path.join(BUILD_DIR, 'tarnquill'), exe);
  fs.chmodSync(exe, 0o755);
  fs.cpSync(path.join(SOURCE_DIR, 'templates'), path.join(dir, 'templates'), { recursive: true });
  const server = {
    dir,
    stderr: '',
    placeFfmpeg(source, confText) {
      const bin = path.join(dir, 'ffmpeg_bin');
      fs.mkdirSync(bin, { recursive: true });
      fs.copyFileSync(source, path.join(bin, 'ffmpeg'));
      fs.chmodSync(path.join(bin, 'ffmpeg'), 0o755);
      if (confText !== undefined) fs.writeFileSync(path.join(bin, 'ffmpeg.conf'), confText);
    },
    // The stub's behaviour for the runs that start from now on.
    setConf(confText) {
      fs.writeFileSync(path.join(dir, 'ffmpeg_bin', 'ffmpeg.conf'), confText);
    },
  };
  if (ffmpegBeside) server.placeFfmpeg(ffmpegBeside, conf);

  // Its own process group, so that stopping it also ends any ffmpeg it left running.
  const proc = spawn(exe, [], {
    cwd: dir,
    env: { ...process.env, PATH: pathValue },
    detached: true,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  proc.stderr.on('data', (chunk) => { server.stderr += chunk; });
  server.proc = proc;
  server.exited = new Promise((resolve) => {
    proc.on('exit', (code, signal) => resolve({ code, signal }));
  });
  let done = null;
  server.exited.then((how) => { done = how; });
  server.stop = async () => {
    try { process.kill(-proc.pid, 'SIGKILL'); } catch { /* already gone */ }
    await server.exited;
    fs.rmSync(dir, { recursive: true, force: true });
  };

  for (let i = 0; i < 200; i++) {
    if (done) throw new Error(`server exited (${JSON.stringify(done)}): ${server.stderr}`);
    try {
      const res = await fetch(`${ORIGIN}/favicon.ico`);
      if (res.status === 204) return server;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  await server.stop();
  throw new Error(`server did not start: ${server.stderr}`);
}

// rate 15 keeps long clips quick to make; converting them to WebM still takes
// many seconds, which is what the progress tests need. streamed: Matroska
// written to a pipe, so that its header holds no length.
export function makeClip(file, { seconds = 1, size = '160x120', rate = 15, streamed = false } = {}) {
  const args = [
    '-v', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=${rate}:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`,
    '-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
  ];
  if (streamed) {
    fs.writeFileSync(file, execFileSync('ffmpeg', [...args, '-f', 'matroska', 'pipe:1'], { maxBuffer: 1 << 30 }));
  } else {
    execFileSync('ffmpeg', [...args, file]);
  }
  return file;
}

export const FAKE_FFMPEG = path.join(BUILD_DIR, 'tests', 'fake_ffmpeg');

const escape = (text) => text.replace(/\\/g, '\\\\').replace(/\n/g, '\\n');

// A conf for the stub ffmpeg that writes its log and reports its progress as
// ffmpeg does: the input's length in the log (none: "N/A"), then a block every
// blockMs, each position step seconds further at the given speed, then holds
// for holdMs. Other keys (exit, output, output_bytes, ...) are passed on.
export function fakeConf({ duration = null, speed = 1, step = 1, blocks = 0, blockMs = 300, holdMs = 0,
  log = '', ...rest } = {}) {
  const clock = (s) => {
    const h = String(Math.floor(s / 3600)).padStart(2, '0');
    const m = String(Math.floor((s % 3600) / 60)).padStart(2, '0');
    return `${h}:${m}:${(s % 60).toFixed(2).padStart(5, '0')}`;
  };
  let stderr = "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '{input}':\n" +
    `  Duration: ${duration === null ? 'N/A' : clock(duration)}, start: 0.000000, bitrate: 1200 kb/s\n` +
    '  Stream #0:0(und): Video: h264 (High), yuv420p, 1280x720, 30 fps\n' + log;
  const progress = [];
  for (let i = 1; i <= blocks; i++) {
    progress.push(`out_time_us=${Math.round(i * step * 1e6)}`, `speed=${speed}x`, 'progress=continue');
  }
  const lines = {
    stderr,
    progress: progress.join('\n'),
    progress_interval_ms: String(Math.round(blockMs / 3)),
    hold_ms: String(holdMs),
    ...rest,
  };
  return Object.entries(lines).map(([key, value]) => `${key}=${escape(String(value))}`).join('\n') + '\n';
}

export function probe(file) {
  const out = execFileSync('ffprobe', [
    '-v', 'error', '-show_entries', 'format=format_name,duration:stream=codec_type,codec_name',
    '-of', 'json', file,
  ]);
  const data = JSON.parse(out);
  const codec = (type) => data.streams.find((s) => s.codec_type === type)?.codec_name;
  return {
    format: data.format.format_name,
    duration: Number(data.format.duration),
    video: codec('video'),
    audio: codec('audio'),
  };
}
