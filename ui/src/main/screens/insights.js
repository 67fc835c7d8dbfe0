// The Insights page (page-insights): speaking statistics, top applications,
// streaks and the activity heat map, all drawn from the history in UiState.
import { escapeHtml } from "../../lib/format.js";
import { computeStats } from "../../lib/history.js";
import { HEAT_WEEKS, appRows, gaugeGeometry, heatmap, insightsTexts, typingWpm } from "../../lib/insights.js";
import { redrawOn } from "../shell.js";
import { UiState } from "../state.js";

const byId = (id) => document.getElementById(id);

export function renderInsights() {
  // A tip left up would keep the figure of a cell that is gone.
  byId("heat-tip").hidden = true;
  const history = UiState.history;
  byId("insights-empty").hidden = history.length > 0;
  byId("insights-body").hidden = history.length === 0;
  if (history.length === 0) return;

  const now = Date.now();
  const stats = computeStats(history, now);
  const texts = insightsTexts(history, stats, now);
  byId("ins-wpm").textContent = texts.wpm;
  renderSpeedGauge(stats.wpm);
  byId("ins-fixes").textContent = texts.fixes;
  byId("ins-dict-fixes").textContent = texts.dictFixes;
  byId("ins-words").textContent = texts.words;
  byId("ins-today").textContent = texts.today;
  byId("ins-saved").textContent = texts.saved;
  renderTopApps();
  byId("ins-streak-title").textContent = texts.streakTitle;
  byId("ins-longest").textContent = texts.longest;
  renderHeatmap();
}

export function renderSpeedGauge(wpm) {
  const { ratio, fill, x, y } = gaugeGeometry(wpm);
  const arc =
    fill > 0
      ? `<path class="gauge-arc" d="M20 86 A70 70 0 0 1 ${x} ${y}">` +
        `<title>${wpm} wpm, ${ratio}\u00d7 typing at ${typingWpm} wpm</title></path>`
      : "";
  byId("ins-gauge").innerHTML =
    `<svg viewBox="0 0 180 100" width="200" role="img" aria-label="${ratio} times typing speed">` +
    '<path class="gauge-track" d="M20 86 A70 70 0 0 1 160 86"/>' +
    arc +
    '<text class="gauge-note" x="90" y="62">vs typing</text>' +
    `<text class="gauge-ratio" x="90" y="84">${ratio}\u00d7</text></svg>`;
}

export function renderTopApps() {
  const { count, rows } = appRows(UiState.history);
  byId("ins-apps-count").textContent = count;
  byId("ins-apps").innerHTML = rows
    .map(
      (row) =>
        `<div class="app-row" title="${escapeHtml(`${row.name}: ${row.total} words`)}">` +
        `<span class="app-name">${escapeHtml(row.name)}</span>` +
        `<div class="app-track"><div class="app-fill" style="width: ${row.width}%"></div></div>` +
        `<span class="app-val">${row.share}</span></div>`,
    )
    .join("");
}

export function renderHeatmap() {
  const { months, cells } = heatmap(UiState.history, Date.now());
  const labels = months
    .map((m) => `<span style="left: ${(m.column / HEAT_WEEKS) * 100}%">${escapeHtml(m.label)}</span>`)
    .join("");
  const grid = cells
    .map((cell) => {
      if (cell.future) return '<i class="future"></i>';
      const tip = escapeHtml(cell.tip);
      return `<i${cell.level > 0 ? ` class="h${cell.level}"` : ""} data-tip="${tip}" aria-label="${tip}"></i>`;
    })
    .join("");
  const box = byId("ins-heatmap");
  box.innerHTML =
    `<div></div><div class="heat-months">${labels}</div>` +
    '<div class="heat-days"><span>Sun</span><span></span><span>Tue</span><span></span><span>Thu</span><span></span><span>Sat</span></div>' +
    `<div class="heat-grid">${grid}</div>`;

  const tipBox = byId("heat-tip");
  for (const cell of box.querySelectorAll("[data-tip]")) {
    cell.addEventListener("mouseenter", () => {
      const rect = cell.getBoundingClientRect();
      tipBox.textContent = cell.dataset.tip;
      tipBox.style.left = `${rect.left + rect.width / 2}px`;
      tipBox.style.top = `${rect.top}px`;
      tipBox.hidden = false;
    });
    cell.addEventListener("mouseleave", () => {
      tipBox.hidden = true;
    });
  }
}

// The page calls no command and subscribes to no event: it is drawn from the
// history alone.
export function wireInsights() {
  redrawOn(["all", "history"], renderInsights);
}
