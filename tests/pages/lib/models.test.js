// The Models page's figures: memory fit, cloud usage, timer and result line.
import { test } from "node:test";
import assert from "node:assert/strict";
import { downloadingText, modelFit, transcriptionMeta, tryTimerText, usageNote, usageRows } from "../../../ui/src/lib/models.js";

const pro = { id: "small", name: "Quillora Pro", size_mb: 466, min_ram_gb: 8 };

test("the fit line of an 8 GB model", () => {
  const warning = "Needs 8 GB+ RAM. On this computer it may be slow or fail to load; Quillora Lite is used if it does.";
  const fine = "Runs well with 8 GB+ RAM.";
  const cases = [
    [7.4, { warn: true, text: warning }], // 7.9 is below 8
    [7.5, { warn: false, text: fine }], // 8.0 is not
    [7.6, { warn: false, text: fine }],
    [0, { warn: false, text: fine }], // memory unknown
    [2, { warn: true, text: warning }],
  ];
  for (const [ram, expected] of cases) assert.deepEqual(modelFit(pro, ram), expected, `${ram} GB`);
});

const status = (fields) => ({
  window_used_secs: 0, window_limit_secs: 1800, period_used_secs: 0, period_limit_secs: 36000,
  available: true, available_at: null, ...fields,
});

test("the usage rows", () => {
  const rows = (fields) => usageRows(status(fields)).map((r) => [r.label, r.figures, r.value]);
  assert.deepEqual(rows({ window_used_secs: 720, period_used_secs: 5400 }), [
    ["Last 3 hours", "12 min / 30 min", 0.4],
    ["Last 30 days", "1.5 h / 10.0 h", 0.15],
  ]);
  // Halves up: 90 s is 2 min, 180 s is 0.05 h.
  assert.deepEqual(rows({ window_used_secs: 90, period_used_secs: 180 }).map((r) => r[1]), ["2 min / 30 min", "0.1 h / 10.0 h"]);
  // Over the limit the bar stays full.
  assert.deepEqual(rows({ window_used_secs: 2400, period_used_secs: 40000 }).map((r) => r[2]), [1, 1]);
  // A limit of 0: full with use, empty (not NaN) without.
  assert.deepEqual(rows({ window_limit_secs: 0, window_used_secs: 30, period_limit_secs: 0 }), [
    ["Last 3 hours", "1 min / 0 min", 1],
    ["Last 30 days", "0.0 h / 0.0 h", 0],
  ]);
  // The backend may report a negative use; the bar does not go below empty.
  assert.equal(rows({ window_used_secs: -60, window_limit_secs: 0 })[0][2], 0);
});

test("the usage note", () => {
  assert.equal(usageNote(status({}), "en-US"), "When a limit is reached, your on-device model takes over automatically.");
  const at = Date.parse("2026-01-05T15:45:00-05:00");
  assert.equal(usageNote(status({ available: false, available_at: at }), "en-US"), "Limit reached: your on-device model is used until Mon 3:45 PM.");
});

test("timer, progress and result texts", () => {
  assert.equal(tryTimerText(7.9, 20 * 60), "0:07 / 20:00");
  assert.equal(tryTimerText(0, 60), "0:00 / 1:00");
  assert.equal(downloadingText(0), "Downloading\u2026 0%");
  assert.equal(downloadingText(0.455), "Downloading\u2026 46%");
  assert.equal(downloadingText(1), "Downloading\u2026 100%");
  assert.equal(transcriptionMeta({ text: "", audio_secs: 65.4, transcribe_ms: 1250 }), "1:05 of audio \u2192 transcribed in 1.3 s");
  assert.equal(transcriptionMeta({ text: "", audio_secs: 2, transcribe_ms: 0 }), "0:02 of audio \u2192 transcribed in 0.0 s");
  assert.equal(transcriptionMeta({ text: "", audio_secs: null, transcribe_ms: 40 }), "0:00 of audio \u2192 transcribed in 0.0 s");
});
