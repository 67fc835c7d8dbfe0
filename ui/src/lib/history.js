// The dictation history as the Dictation page shows it: running totals and
// streaks, the search, the pages of twenty, the day groups and the texts of
// one entry. No DOM: now (ms since the epoch) and the locale (undefined means
// the webview's default) are arguments; days are calendar days of the
// runtime's time zone.
import { dayKey } from "./format.js";

export const historyPageSize = 20;

// A gap between two page numbers of the pager.
export const GAP = "gap";

const DAY_MS = 86_400_000;
const DELETE_QUOTE_CHARS = 80;

// The backend writes null for a recording of no finite length.
export const orZero = (value) => (Number.isFinite(value) ? value : 0);

// Local midnight, in ms, of the calendar day `offset` days from the day of `ms`.
// Counting by the calendar keeps 23- and 25-hour days whole.
export function localDay(ms, offset = 0) {
  const d = new Date(ms);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + offset).getTime();
}

// { words, speakingMins, wpm, streak, longest } over the whole history.
export function computeStats(history, now) {
  let words = 0;
  let secs = 0;
  const days = new Set();
  const midnights = new Set();
  for (const entry of history) {
    words += orZero(entry.words);
    secs += orZero(entry.audio_secs);
    days.add(dayKey(entry.at));
    midnights.add(localDay(entry.at));
  }
  const speakingMins = secs / 60;
  const wpm = speakingMins > 0 ? Math.round(words / speakingMins) : 0;

  // A streak stays alive through today until midnight: without a dictation
  // today it is counted from yesterday.
  const start = days.has(dayKey(now)) ? 0 : -1;
  let streak = 0;
  while (days.has(dayKey(localDay(now, start - streak)))) streak += 1;

  let longest = 0;
  let run = 0;
  let previous = null;
  for (const midnight of [...midnights].sort((a, b) => a - b)) {
    run = previous !== null && Math.round((midnight - previous) / DAY_MS) === 1 ? run + 1 : 1;
    longest = Math.max(longest, run);
    previous = midnight;
  }
  return { words, speakingMins, wpm, streak, longest };
}

export function searchQuery(fieldValue) {
  return fieldValue.trim().toLowerCase();
}

// The entries that match a (trimmed, lower-cased) query, newest first.
export function matchingEntries(history, query) {
  const matches = [];
  for (let i = history.length - 1; i >= 0; i -= 1) {
    const entry = history[i];
    if (
      query === "" ||
      (entry.text ?? "").toLowerCase().includes(query) ||
      (entry.app ?? "").toLowerCase().includes(query)
    ) {
      matches.push(entry);
    }
  }
  return matches;
}

export function pageCount(matchCount) {
  return Math.ceil(matchCount / historyPageSize);
}

// The page on screen, moved back onto the last page that has matches.
export function clampPage(page, matchCount) {
  return Math.max(0, Math.min(page, pageCount(matchCount) - 1));
}

// Page indexes to offer around the current one, with GAP between two that
// are not neighbours.
export function pagerPages(current, count) {
  const indexes = [...new Set([0, count - 1, current - 1, current, current + 1])]
    .filter((i) => i >= 0 && i < count)
    .sort((a, b) => a - b);
  const items = [];
  for (const [n, index] of indexes.entries()) {
    if (n > 0 && index - indexes[n - 1] > 1) items.push(GAP);
    items.push(index);
  }
  return items;
}

// "1–20 of 21" for the page on screen.
export function pagerInfo(page, matchCount, locale) {
  const first = page * historyPageSize + 1;
  const last = Math.min(matchCount, first + historyPageSize - 1);
  const n = (value) => value.toLocaleString(locale);
  return `${n(first)}\u2013${n(last)} of ${n(matchCount)}`;
}

// Entries grouped under "Today", "Yesterday" or their date; equal labels form
// one group, in the order of their first entry. Yesterday is the calendar day
// before today, whatever the length of the day between.
export function groupByDay(entries, now, locale) {
  const today = dayKey(now);
  const yesterday = dayKey(localDay(now, -1));
  const dateFormat = new Intl.DateTimeFormat(locale, { weekday: "long", month: "short", day: "numeric" });
  const groups = new Map();
  for (const entry of entries) {
    const key = dayKey(entry.at);
    const label = key === today ? "Today" : key === yesterday ? "Yesterday" : dateFormat.format(entry.at);
    if (!groups.has(label)) groups.set(label, []);
    groups.get(label).push(entry);
  }
  return [...groups].map(([label, list]) => ({ label, entries: list }));
}

// The local time of an entry, "3:07pm" in English. Recent ICU data puts a
// narrow no-break space before the day period, which goes the same way.
export function entryTime(at, timeFormat) {
  return timeFormat.format(at).toLowerCase().replace(/[ \u202f]/, "");
}

export function timeFormatFor(locale) {
  return new Intl.DateTimeFormat(locale, { hour: "numeric", minute: "2-digit" });
}

// "Slack · 12 words · 840 ms · polished"; counts are never made singular.
export function entryMeta(entry) {
  return [entry.app, `${entry.words} words`, `${entry.latency_ms} ms`, entry.polished ? "polished" : ""]
    .filter((item) => item)
    .join(" \u00b7 ");
}

// The question before one entry is deleted; a long transcript is cut to its
// first 80 characters (whole code points).
export function deleteMessage(entry) {
  let subject = "This dictation";
  if (entry?.text) {
    const chars = Array.from(entry.text);
    const cut = chars.length > DELETE_QUOTE_CHARS ? `${chars.slice(0, DELETE_QUOTE_CHARS).join("")}\u2026` : entry.text;
    subject = `\u201c${cut}\u201d`;
  }
  return `${subject} will be removed from your history and Insights.`;
}

// The entry a reload of the history brought, or null: told by the newest
// entry rather than by the length, which stays put once the history is full
// (the oldest entry then drops off as the new one comes in).
export function newDictation(previous, next) {
  const newest = next.at(-1);
  return newest !== undefined && newest.at !== previous.at(-1)?.at ? newest : null;
}

// The speaking speed of one practice dictation, or null when it is too short
// to measure.
export function practiceSpeed(entry) {
  const secs = orZero(entry?.audio_secs);
  const words = orZero(entry?.words);
  return secs >= 1.5 && words >= 3 ? words / (secs / 60) : null;
}
