// The Dictation page (page-home): greeting, key names, statistics, the
// history list and the try-it box; and the reload of the history and the
// usage, which every screen drawn from them hears as a change.
import { invoke, listen } from "../../bridge.js";
import { currentHotkey } from "../../lib/engine.js";
import { escapeHtml, formatCount } from "../../lib/format.js";
import {
  GAP,
  clampPage,
  computeStats,
  deleteMessage,
  entryMeta,
  entryTime,
  groupByDay,
  historyPageSize,
  matchingEntries,
  pageCount,
  pagerInfo,
  pagerPages,
  newDictation,
  practiceSpeed,
  searchQuery,
  timeFormatFor,
} from "../../lib/history.js";
import { confirmDialog } from "../confirm.js";
import { redrawOn, showPage, stateChanged } from "../shell.js";
import { UiState } from "../state.js";
import { showToast } from "../toast.js";

const PRACTICE_CHECK_DELAY_MS = 50;

const TRASH_ICON =
  '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M4 7h16M10 11v6M14 11v6M6 7l1 12a2 2 0 0 0 2 2h6a2 2 0 0 0 2-2l1-12M9 7V4h6v3"/></svg>';

// The history page on screen, from 0; clamped on every draw.
let historyPage = 0;

const byId = (id) => document.getElementById(id);

export function renderHome() {
  byId("greet-name").textContent = UiState.settings?.user_name || "there";
  const key = currentHotkey(UiState).short;
  for (const id of ["greet-key", "home-key-tip", "empty-key"]) byId(id).textContent = key;
  const stats = computeStats(UiState.history, Date.now());
  byId("home-words").textContent = formatCount(stats.words);
  byId("home-wpm").textContent = String(stats.wpm);
  byId("home-streak").textContent = String(stats.streak);
  renderHistory();
}

export function renderHistory() {
  const history = UiState.history;
  const query = searchQuery(byId("history-search").value);
  const matches = matchingEntries(history, query);
  byId("history-empty").hidden = history.length > 0;
  byId("history-bar").hidden = history.length === 0;
  historyPage = clampPage(historyPage, matches.length);
  const start = historyPage * historyPageSize;
  renderPager(matches.length);

  const groups = groupByDay(matches.slice(start, start + historyPageSize), Date.now());
  const list = byId("history-groups");
  if (groups.length > 0) {
    const timeFormat = timeFormatFor();
    list.innerHTML = groups
      .map(
        (group) =>
          `<div class="day-label">${escapeHtml(group.label)}</div><div class="day-list">${group.entries
            .map((entry) => entryMarkup(entry, timeFormat))
            .join("")}</div>`,
      )
      .join("");
  } else {
    list.innerHTML =
      history.length > 0 ? `<p class="hint">Nothing matches \u201c${escapeHtml(query)}\u201d.</p>` : "";
  }
  for (const button of list.querySelectorAll("[data-copy-at]")) {
    button.addEventListener("click", () => copyEntry(button.dataset.copyAt));
  }
}

function entryMarkup(entry, timeFormat) {
  const at = escapeHtml(String(entry.at));
  const text = entry.text
    ? `<div class="entry-text">${escapeHtml(entry.text)}</div>`
    : '<div class="entry-text missing">Transcript not saved</div>';
  const copy = entry.text
    ? `<button type="button" class="icon-btn" title="Copy" data-copy-at="${at}">\u29c9</button>`
    : "";
  return (
    `<div class="entry"><div class="entry-time">${escapeHtml(entryTime(entry.at, timeFormat))}</div>` +
    `<div>${text}<div class="entry-meta">${escapeHtml(entryMeta(entry))}</div></div>` +
    `<div class="entry-actions">${copy}<button type="button" class="icon-btn danger" title="Delete" ` +
    `aria-label="Delete this dictation" data-delete-at="${at}">${TRASH_ICON}</button></div></div>`
  );
}

// A failed clipboard write shows nothing, also where the web view offers no
// clipboard at all.
function copyEntry(atText) {
  const entry = UiState.history.find((e) => String(e.at) === atText);
  if (!entry) return;
  Promise.resolve()
    .then(() => navigator.clipboard.writeText(entry.text))
    .then(
      () => showToast("Copied"),
      () => {},
    );
}

export function renderPager(matchCount) {
  const pager = byId("history-pager");
  const count = pageCount(matchCount);
  if (count <= 1) {
    pager.hidden = true;
    return;
  }
  pager.hidden = false;
  const button = (to, label, { current = false, disabled = false, aria = "" } = {}) =>
    `<button type="button" class="pager-btn${current ? " current" : ""}" data-page-to="${to}"` +
    `${aria ? ` aria-label="${aria}"` : ""}${current ? ' aria-current="page"' : ""}${disabled ? " disabled" : ""}>${label}</button>`;
  const pages = pagerPages(historyPage, count)
    .map((item) =>
      item === GAP ? '<span class="pager-gap">\u2026</span>' : button(item, String(item + 1), { current: item === historyPage }),
    )
    .join("");
  pager.innerHTML =
    `<span class="pager-info">${escapeHtml(pagerInfo(historyPage, matchCount))}</span><div class="pager-nav">` +
    button(historyPage - 1, "\u2039 Prev", { aria: "Previous page", disabled: historyPage === 0 }) +
    pages +
    button(historyPage + 1, "Next \u203a", { aria: "Next page", disabled: historyPage === count - 1 }) +
    "</div>";
  for (const el of pager.querySelectorAll("[data-page-to]")) {
    el.addEventListener("click", () => {
      historyPage = Number(el.dataset.pageTo);
      renderHistory();
      byId("history-search").scrollIntoView({ block: "start", behavior: "smooth" });
    });
  }
}

export async function confirmDeleteDictation(at) {
  const entry = UiState.history.find((e) => e.at === at);
  if (!(await confirmDialog("Delete this dictation?", deleteMessage(entry), "Delete"))) return;
  try {
    await invoke("delete_dictation", { at });
    showToast("Deleted");
  } catch (e) {
    showToast(String(e), true);
  }
  await reloadHistory();
}

export async function confirmClearHistory() {
  const confirmed = await confirmDialog(
    "Delete all dictation history?",
    "Your dictations and Insights will start over. This can't be undone.",
    "Delete history",
  );
  if (!confirmed) return;
  try {
    await invoke("clear_history");
    showToast("History cleared");
  } catch (e) {
    showToast(String(e), true);
  }
  await reloadHistory();
}

export function openTryIt() {
  showPage("home");
  byId("scratch").hidden = false;
  byId("scratch-text").focus();
}

// Every answer is a whole snapshot, so overlapping reloads need no lock: the
// last answer to arrive wins. What the history gives is drawn at once; the
// usage can take a network request (up to 10 s for a signed-in user), and
// what depends on it is drawn when it comes.
export async function reloadHistory() {
  const previous = UiState.history;
  UiState.history = await invoke("get_history");
  const fresh = newDictation(previous, UiState.history);
  if (UiState.onboardingStep === "practice" && fresh !== null) {
    const speed = practiceSpeed(fresh);
    if (speed !== null) UiState.practiceWpm = speed;
    setTimeout(() => stateChanged("practice"), PRACTICE_CHECK_DELAY_MS);
  }
  stateChanged("history");
  UiState.cloudUsage = await invoke("cloud_usage");
  stateChanged("usage");
}

// A failed reload keeps the views as they were.
const quietly = (promise) => promise.catch(() => {});

// Subscribes to "history-changed" and wires the page's controls; once, at load.
export function wireHome() {
  redrawOn(["all", "history"], renderHome);
  listen("history-changed", () => quietly(reloadHistory()));
  byId("history-groups").addEventListener("click", (e) => {
    const target = e.target instanceof Element ? e.target.closest("[data-delete-at]") : null;
    if (target) quietly(confirmDeleteDictation(Number(target.dataset.deleteAt)));
  });
  byId("history-clear").addEventListener("click", () => quietly(confirmClearHistory()));
  byId("history-search").addEventListener("input", () => {
    historyPage = 0;
    renderHistory();
  });
  byId("hero-try").addEventListener("click", () => openTryIt());
}
