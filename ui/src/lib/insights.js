// The Insights page's figures over the dictation history: the fixes, today's
// words, the time saved, the applications dictated into, the speed gauge and
// the twenty-week activity grid. No DOM: now (ms) and the locale are
// arguments; days are calendar days of the runtime's time zone.
import { dayKey, formatCount, formatMinutes } from "./format.js";
import { localDay, orZero } from "./history.js";

// The typing speed that speaking is compared with, in words per minute.
export const typingWpm = 40;

export const UNKNOWN_APP = "Unknown app";
const SHOWN_APPS = 6;
const GAUGE_FULL_RATIO = 5;
export const HEAT_WEEKS = 20;

// The texts of the three figure cards and the streak card; `stats` is what
// computeStats answers for the same history.
export function insightsTexts(history, stats, now, locale) {
  let fixes = 0;
  let today = 0;
  const todayKey = dayKey(now);
  for (const entry of history) {
    fixes += orZero(entry.dictionary_fixes);
    if (dayKey(entry.at) === todayKey) today += orZero(entry.words);
  }
  return {
    wpm: String(stats.wpm),
    fixes: formatCount(fixes, locale),
    dictFixes: `${fixes} dictionary fix${fixes === 1 ? "" : "es"}`,
    words: formatCount(stats.words, locale),
    today: `${formatCount(today, locale)} words`,
    saved: formatMinutes(Math.max(0, stats.words / typingWpm - stats.speakingMins)),
    streakTitle: `${stats.streak} day streak`,
    longest: `Longest streak | ${stats.longest} day${stats.longest === 1 ? "" : "s"}`,
  };
}

// Words per application, largest first; equal totals keep the order in which
// the applications first occur. An empty name counts as "Unknown app".
export function appTotals(history) {
  const totals = new Map();
  for (const entry of history) {
    const name = entry.app || UNKNOWN_APP;
    totals.set(name, (totals.get(name) ?? 0) + orZero(entry.words));
  }
  // Array.prototype.sort is stable, so ties keep the map's order.
  return [...totals].map(([name, total]) => ({ name, total })).sort((a, b) => b.total - a.total);
}

// The note "Apps used | n" and the first six rows: the bar's width against the
// largest app, the share of all words (the apps not shown included).
export function appRows(history) {
  const totals = appTotals(history);
  const all = totals.reduce((sum, app) => sum + app.total, 0) || 1;
  const top = totals[0]?.total || 1;
  return {
    count: `Apps used | ${totals.length}`,
    rows: totals.slice(0, SHOWN_APPS).map(({ name, total }) => ({
      name,
      total,
      width: (total / top) * 100,
      share: `${Math.round((total / all) * 100)}%`,
    })),
  };
}

// The speed gauge: a half circle of radius 70 around (90, 86), filled to
// wpm / (5 × typing speed). ratio, x and y carry one decimal.
export function gaugeGeometry(wpm) {
  const ratio = wpm / typingWpm;
  const fill = Math.min(1, ratio / GAUGE_FULL_RATIO);
  const angle = Math.PI * (1 - fill);
  return {
    ratio: ratio.toFixed(1),
    fill,
    x: (90 + 70 * Math.cos(angle)).toFixed(1),
    y: (86 - 70 * Math.sin(angle)).toFixed(1),
  };
}

// The activity grid: 20 weeks of 7 days, Sunday on top, the current week on
// the right. Answers { months: [{ column, label }], cells: [{ future } or
// { level, tip }] } with the cells column by column. The level scale is set by
// the busiest day of the whole history; the weeks are counted in calendar
// days.
export function heatmap(history, now, locale) {
  const totals = new Map();
  for (const entry of history) {
    const key = dayKey(entry.at);
    totals.set(key, (totals.get(key) ?? 0) + orZero(entry.words));
  }
  const peak = Math.max(1, ...totals.values());
  const tipDate = new Intl.DateTimeFormat(locale, { weekday: "short", month: "short", day: "numeric" });
  const monthName = new Intl.DateTimeFormat(locale, { month: "short" });

  // Day offsets from today: the Sunday nineteen weeks before this week's.
  const first = -(new Date(now).getDay() + 7 * (HEAT_WEEKS - 1));
  const months = [];
  const cells = [];
  let month = null;
  let labelColumn = -9;
  for (let column = 0; column < HEAT_WEEKS; column += 1) {
    const sunday = new Date(localDay(now, first + 7 * column));
    if (sunday.getMonth() !== month) {
      month = sunday.getMonth();
      if (column - labelColumn >= 3) {
        labelColumn = column;
        months.push({ column, label: monthName.format(sunday) });
      }
    }
    for (let row = 0; row < 7; row += 1) {
      const offset = first + 7 * column + row;
      if (offset > 0) {
        cells.push({ future: true });
        continue;
      }
      const day = localDay(now, offset);
      const words = totals.get(dayKey(day)) ?? 0;
      const level = words === 0 ? 0 : Math.min(4, Math.ceil((words / peak) * 4));
      cells.push({ level, tip: `${tipDate.format(day)} \u00b7 ${words} words` });
    }
  }
  return { months, cells };
}
