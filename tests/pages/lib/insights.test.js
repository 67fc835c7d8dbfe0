// The Insights page's figures, in New York time (CTest sets TZ).
import { test } from "node:test";
import assert from "node:assert/strict";
import { computeStats } from "../../../ui/src/lib/history.js";
import { appRows, gaugeGeometry, heatmap, insightsTexts } from "../../../ui/src/lib/insights.js";
import { at, historyEntry } from "./entries.js";

const entry = (iso, fields = {}) => historyEntry(iso, { app: "Notes", ...fields });
const textsOf = (history, now) => insightsTexts(history, computeStats(history, now), now, "en-US");

test("figure texts: fixes, today, time saved, streaks", () => {
  const now = at("2026-01-05T14:30:00-05:00");
  const one = textsOf([entry("2026-01-05T09:00:00-05:00", { dictionary_fixes: 1, words: 1 })], now);
  assert.equal(one.dictFixes, "1 dictionary fix");
  assert.equal(one.streakTitle, "1 day streak");
  assert.equal(one.longest, "Longest streak | 1 day");
  assert.equal(one.today, "1 words");

  const history = [
    entry("2026-01-03T09:00:00-05:00", { words: 9000, audio_secs: 1800, dictionary_fixes: 12000 }),
    entry("2026-01-04T23:59:00-05:00", { words: 800, audio_secs: 300, dictionary_fixes: null }),
    entry("2026-01-05T00:01:00-05:00", { words: 1200, audio_secs: 300 }),
  ];
  const t = textsOf(history, now);
  assert.deepEqual(t, {
    wpm: "275", // 11,000 words in 40 minutes
    fixes: "12K",
    dictFixes: "12000 dictionary fixes",
    words: "11K",
    today: "1,200 words",
    saved: "3h 55m", // 275 minutes of typing less 40 of speaking
    streakTitle: "3 day streak",
    longest: "Longest streak | 3 days",
  });
  // No words: zero minutes saved, in seconds; never below zero when speaking was slower than typing.
  assert.equal(textsOf([entry("2026-01-05T09:00:00-05:00", { words: 0 })], now).saved, "0s");
  assert.equal(textsOf([entry("2026-01-05T09:00:00-05:00", { words: 10, audio_secs: 60 })], now).saved, "0s");
  assert.equal(textsOf([entry("2026-01-05T09:00:00-05:00", { words: 0 })], now).dictFixes, "0 dictionary fixes");
});

test("the speed gauge", () => {
  assert.deepEqual(gaugeGeometry(0), { ratio: "0.0", fill: 0, x: "20.0", y: "86.0" });
  // 2.5 times typing fills half: the arc ends at the top of the circle.
  assert.deepEqual(gaugeGeometry(100), { ratio: "2.5", fill: 0.5, x: "90.0", y: "16.0" });
  assert.deepEqual(gaugeGeometry(200), { ratio: "5.0", fill: 1, x: "160.0", y: "86.0" });
  assert.deepEqual(gaugeGeometry(400), { ratio: "10.0", fill: 1, x: "160.0", y: "86.0" });
  assert.equal(gaugeGeometry(150).ratio, "3.8");
});

test("apps: six rows of seven, shares of all words, an empty name as Unknown app", () => {
  const words = { A: 100, B: 50, "": 30, D: 30, E: 20, F: 10, G: 10 };
  const history = [];
  // Each app in two entries, G first so that ties keep the order of first use.
  for (const name of ["G", "A", "B", "", "D", "E", "F"]) {
    history.push(entry("2026-01-05T09:00:00-05:00", { app: name, words: words[name] / 2 }));
  }
  for (const name of ["A", "B", "", "D", "E", "F", "G"]) {
    history.push(entry("2026-01-05T10:00:00-05:00", { app: name, words: words[name] / 2 }));
  }
  const { count, rows } = appRows(history);
  assert.equal(count, "Apps used | 7");
  assert.deepEqual(
    rows.map((r) => [r.name, r.total, r.width, r.share]),
    [
      ["A", 100, 100, "40%"],
      ["B", 50, 50, "20%"],
      ["Unknown app", 30, 30, "12%"],
      ["D", 30, 30, "12%"],
      ["E", 20, 20, "8%"],
      ["G", 10, 10, "4%"],
    ],
  );
  assert.deepEqual(appRows([entry("2026-01-05T09:00:00-05:00", { app: "X", words: 0 })]).rows, [
    { name: "X", total: 0, width: 0, share: "0%" },
  ]);
});

// Wednesday 10 June 2026: the first column's Sunday is 25 January, so 1 February
// falls one column after the January label; 8 March (23 hours) is inside.
const JUNE_10 = at("2026-06-10T12:00:00-04:00");

test("heatmap: twenty weeks of calendar days ending with today", () => {
  const { cells } = heatmap([], JUNE_10, "en-US");
  assert.equal(cells.length, 140);
  assert.equal(cells[0].tip, "Sun, Jan 25 \u00b7 0 words");
  assert.equal(cells[6 * 7].tip, "Sun, Mar 8 \u00b7 0 words");
  assert.equal(cells[6 * 7 + 1].tip, "Mon, Mar 9 \u00b7 0 words");
  assert.equal(cells[19 * 7].tip, "Sun, Jun 7 \u00b7 0 words");
  // Today (a Wednesday) is the last filled cell; the rest of its week is empty.
  assert.equal(cells[19 * 7 + 3].tip, "Wed, Jun 10 \u00b7 0 words");
  assert.deepEqual(cells.slice(19 * 7 + 4), [{ future: true }, { future: true }, { future: true }]);
  assert.equal(cells.filter((c) => c.future).length, 3);

  // On a Saturday the whole grid is filled; on a Sunday six cells are future.
  assert.equal(heatmap([], at("2026-06-13T23:59:00-04:00"), "en-US").cells.filter((c) => c.future).length, 0);
  const sunday = heatmap([], at("2026-06-14T00:00:00-04:00"), "en-US").cells;
  assert.equal(sunday.filter((c) => c.future).length, 6);
  assert.equal(sunday[19 * 7].tip, "Sun, Jun 14 \u00b7 0 words");
});

test("heatmap levels: the busiest day of the whole history sets the scale", () => {
  const history = [
    entry("2025-06-01T10:00:00-04:00", { words: 800 }), // outside the twenty weeks
    entry("2026-06-01T10:00:00-04:00", { words: 150 }),
    entry("2026-06-01T11:00:00-04:00", { words: 50 }), // the same day: 200, a quarter of the peak
    entry("2026-06-02T10:00:00-04:00", { words: 201 }),
    entry("2026-06-03T10:00:00-04:00", { words: 800 }),
    entry("2026-06-04T10:00:00-04:00", { words: 1 }),
  ];
  const { cells } = heatmap(history, JUNE_10, "en-US");
  const cellOf = (monthDay) => cells.find((c) => c.tip?.includes(monthDay));
  assert.deepEqual(cellOf("Jun 1 "), { level: 1, tip: "Mon, Jun 1 \u00b7 200 words" });
  assert.equal(cellOf("Jun 2 ").level, 2);
  assert.equal(cellOf("Jun 3 ").level, 4);
  assert.equal(cellOf("Jun 4 ").level, 1);
  assert.equal(cellOf("Jun 5 ").level, 0);
});

test("heatmap month labels skip a month that starts one or two columns after the last label", () => {
  const labels = (now) => heatmap([], now, "en-US").months.map((m) => `${m.column}:${m.label}`);
  // 1 February one column after January.
  assert.deepEqual(labels(JUNE_10), ["0:Jan", "5:Mar", "10:Apr", "14:May", "19:Jun"]);
  // A week earlier the first Sunday is 18 January: 1 February two columns after.
  assert.deepEqual(labels(at("2026-06-03T12:00:00-04:00")), ["0:Jan", "6:Mar", "11:Apr", "15:May"]);
  // Three columns after is enough: first Sunday 11 January.
  assert.deepEqual(labels(at("2026-05-27T12:00:00-04:00")), ["0:Jan", "3:Feb", "7:Mar", "12:Apr", "16:May"]);
});
