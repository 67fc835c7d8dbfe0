// The Dictation page's logic over the history, in New York time (CTest sets
// TZ), where 8 March 2026 has 23 hours and 1 November 2026 has 25.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  GAP,
  clampPage,
  computeStats,
  deleteMessage,
  entryMeta,
  entryTime,
  groupByDay,
  matchingEntries,
  pagerInfo,
  pagerPages,
  newDictation,
  practiceSpeed,
  timeFormatFor,
} from "../../../ui/src/lib/history.js";
import { at, historyEntry as entry } from "./entries.js";

test("the New York time zone is in force", () => {
  assert.equal(new Date(at("2026-03-08T12:00:00Z")).getTimezoneOffset(), 240);
  assert.equal(new Date(at("2026-03-07T12:00:00Z")).getTimezoneOffset(), 300);
});

test("totals: words, speaking minutes and speed", () => {
  const now = at("2026-01-05T14:30:00-05:00");
  assert.deepEqual(computeStats([], now), { words: 0, speakingMins: 0, wpm: 0, streak: 0, longest: 0 });

  // 0 s of audio gives no speed rather than an infinite one.
  const silent = computeStats([entry("2026-01-05T09:00:00-05:00", { words: 12, audio_secs: 0 })], now);
  assert.equal(silent.wpm, 0);
  assert.equal(silent.words, 12);

  // A null length (the backend's form of a non-finite one) counts as 0 s.
  const stats = computeStats(
    [
      entry("2026-01-05T09:00:00-05:00", { words: 25, audio_secs: 10 }),
      entry("2026-01-05T09:10:00-05:00", { words: 7, audio_secs: null }),
      entry("2026-01-05T09:20:00-05:00", { words: 3, audio_secs: 2 }),
    ],
    now,
  );
  assert.equal(stats.words, 35);
  assert.equal(stats.speakingMins, 0.2);
  assert.equal(stats.wpm, 175);
  // Halves go up: 41 words in 0.4 minutes is 102.5.
  assert.equal(computeStats([entry("2026-01-05T09:00:00-05:00", { words: 41, audio_secs: 24 })], now).wpm, 103);
});

test("the current streak", () => {
  const cases = [
    ["23:59 yesterday and 00:01 today", "2026-01-05T00:01:30-05:00", ["2026-01-04T23:59:00-05:00", "2026-01-05T00:01:00-05:00"], 2],
    ["yesterday and the day before, none today", "2026-01-05T18:00:00-05:00", ["2026-01-03T10:00:00-05:00", "2026-01-04T10:00:00-05:00"], 2],
    ["the newest two days ago", "2026-01-05T18:00:00-05:00", ["2026-01-02T10:00:00-05:00", "2026-01-03T10:00:00-05:00"], 0],
    ["a gap breaks it", "2026-01-05T18:00:00-05:00", ["2026-01-02T10:00:00-05:00", "2026-01-04T10:00:00-05:00", "2026-01-05T10:00:00-05:00"], 2],
    // 00:30 after the 23-hour day: 24 hours back is still 7 March.
    ["yesterday across the March change", "2026-03-09T00:30:00-04:00", ["2026-03-07T12:00:00-05:00", "2026-03-08T12:00:00-04:00"], 2],
    ["through the November change", "2026-11-02T08:00:00-05:00", ["2026-10-31T12:00:00-04:00", "2026-11-01T12:00:00-05:00", "2026-11-02T07:00:00-05:00"], 3],
  ];
  for (const [what, now, times, streak] of cases) {
    assert.equal(computeStats(times.map((t) => entry(t)), at(now)).streak, streak, what);
  }
});

test("the longest streak counts calendar days across the daylight-saving changes", () => {
  const now = at("2026-12-01T12:00:00-05:00");
  const days = (...isos) => computeStats(isos.map((t) => entry(t)), now).longest;
  assert.equal(days("2026-03-07T23:30:00-05:00", "2026-03-08T00:10:00-05:00", "2026-03-09T23:50:00-04:00"), 3);
  assert.equal(days("2026-10-31T00:05:00-04:00", "2026-11-01T23:55:00-05:00", "2026-11-02T00:01:00-05:00"), 3);
  // Two runs, unsorted input, several entries a day.
  assert.equal(
    days(
      "2026-06-10T10:00:00-04:00",
      "2026-06-01T10:00:00-04:00",
      "2026-06-02T10:00:00-04:00",
      "2026-06-02T11:00:00-04:00",
      "2026-06-11T10:00:00-04:00",
      "2026-06-03T10:00:00-04:00",
    ),
    3,
  );
  assert.equal(days("2026-06-10T10:00:00-04:00"), 1);
});

test("day labels: Today, Yesterday (the calendar day before), then the date", () => {
  // 00:30 on 9 March, after the 23-hour 8 March.
  const now = at("2026-03-09T00:30:00-04:00");
  const entries = [
    entry("2026-03-09T00:10:00-04:00"),
    entry("2026-03-08T12:00:00-04:00"),
    entry("2026-03-08T00:05:00-05:00"),
    entry("2026-03-07T23:00:00-05:00"),
    entry("2025-03-09T10:00:00-04:00"),
  ];
  const groups = groupByDay(entries, now, "en-US");
  assert.deepEqual(
    groups.map((g) => [g.label, g.entries.length]),
    [
      ["Today", 1],
      ["Yesterday", 2],
      ["Saturday, Mar 7", 1],
      ["Sunday, Mar 9", 1],
    ],
  );
  // 23:59 yesterday and 00:01 today.
  const midnight = groupByDay(
    [entry("2026-01-05T00:01:00-05:00"), entry("2026-01-04T23:59:00-05:00")],
    at("2026-01-05T00:02:00-05:00"),
    "en-US",
  );
  assert.deepEqual(midnight.map((g) => g.label), ["Today", "Yesterday"]);
  // Equal labels a year apart form one group, where the first entry put it.
  const yearApart = groupByDay(
    [entry("2026-01-07T10:00:00-05:00"), entry("2026-01-06T10:00:00-05:00"), entry("2015-01-07T10:00:00-05:00")],
    at("2026-03-01T12:00:00-05:00"),
    "en-US",
  );
  assert.deepEqual(yearApart.map((g) => [g.label, g.entries.length]), [
    ["Wednesday, Jan 7", 2],
    ["Tuesday, Jan 6", 1],
  ]);
});

test("one entry's time, meta line and delete question", () => {
  const format = timeFormatFor("en-US");
  assert.equal(entryTime(at("2026-01-05T15:07:00-05:00"), format), "3:07pm");
  assert.equal(entryTime(at("2026-01-05T09:30:00-05:00"), format), "9:30am");

  assert.equal(entryMeta(entry("2026-01-05T09:00:00-05:00", { app: "Slack", words: 1, latency_ms: 840, polished: true })), "Slack \u00b7 1 words \u00b7 840 ms \u00b7 polished");
  assert.equal(entryMeta(entry("2026-01-05T09:00:00-05:00", { app: "", words: 4, latency_ms: 0 })), "4 words \u00b7 0 ms");

  const tail = " will be removed from your history and Insights.";
  const eighty = "a".repeat(79) + "b";
  assert.equal(deleteMessage({ text: eighty }), `\u201c${eighty}\u201d${tail}`);
  assert.equal(deleteMessage({ text: `${eighty}c` }), `\u201c${eighty}\u2026\u201d${tail}`);
  // A character outside the BMP at the cut stays whole.
  const emoji = "x".repeat(79) + "\u{1F600}\u{1F600}";
  assert.equal(deleteMessage({ text: emoji }), `\u201c${"x".repeat(79)}\u{1F600}\u2026\u201d${tail}`);
  assert.equal(deleteMessage({ text: "" }), `This dictation${tail}`);
  assert.equal(deleteMessage(undefined), `This dictation${tail}`);
});

test("search, pages and the pager", () => {
  const history = [
    entry("2026-01-01T10:00:00-05:00", { text: "Buy MILK", app: "Notes" }),
    entry("2026-01-02T10:00:00-05:00", { text: "", app: "Slack" }),
    entry("2026-01-03T10:00:00-05:00", { text: "call mum", app: "Signal" }),
  ];
  const texts = (query) => matchingEntries(history, query).map((e) => e.app);
  assert.deepEqual(texts(""), ["Signal", "Slack", "Notes"]);
  assert.deepEqual(texts("milk"), ["Notes"]);
  assert.deepEqual(texts("s"), ["Signal", "Slack", "Notes"]);
  assert.deepEqual(texts("slack"), ["Slack"]);
  assert.deepEqual(texts("xyz"), []);

  // 10 pages, shown as index + 1: 1 2 … 10, 1 … 5 6 7 … 10, 1 … 9 10.
  assert.deepEqual(pagerPages(0, 10), [0, 1, GAP, 9]);
  assert.deepEqual(pagerPages(5, 10), [0, GAP, 4, 5, 6, GAP, 9]);
  assert.deepEqual(pagerPages(9, 10), [0, GAP, 8, 9]);
  assert.deepEqual(pagerPages(2, 10), [0, 1, 2, 3, GAP, 9]);
  assert.deepEqual(pagerPages(0, 2), [0, 1]);

  assert.equal(clampPage(0, 0), 0);
  assert.equal(clampPage(1, 20), 0);
  assert.equal(clampPage(1, 21), 1);
  assert.equal(clampPage(5, 41), 2);
  assert.equal(pagerInfo(0, 21, "en-US"), "1\u201320 of 21");
  assert.equal(pagerInfo(249, 5000, "en-US"), "4,981\u20135,000 of 5,000");
});

test("a reload brought a new dictation when the newest entry changed, also with a full history", () => {
  const e = (at) => ({ at, words: 3, audio_secs: 2 });
  const cases = [
    // [what, before, after, the new entry's at or null]
    ["the first one", [], [e(1)], 1],
    ["one more", [e(1)], [e(1), e(2)], 2],
    ["full: the oldest dropped as the new one came", [e(1), e(2), e(3)], [e(2), e(3), e(4)], 4],
    ["nothing new", [e(1), e(2)], [e(1), e(2)], null],
    ["still empty", [], [], null],
  ];
  for (const [what, before, after, at] of cases) {
    assert.equal(newDictation(before, after)?.at ?? null, at, what);
  }
});

test("the practice speed needs 1.5 s and 3 words", () => {
  assert.equal(practiceSpeed({ words: 30, audio_secs: 1.4 }), null);
  assert.equal(practiceSpeed({ words: 2, audio_secs: 10 }), null);
  assert.equal(practiceSpeed({ words: 3, audio_secs: 1.5 }), 120);
  assert.equal(practiceSpeed({ words: 25, audio_secs: 9 }), 25 / (9 / 60));
  assert.equal(practiceSpeed({ words: 25, audio_secs: null }), null);
});
