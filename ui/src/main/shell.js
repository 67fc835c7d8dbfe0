// The core of the main window, below every screen: the redraws that follow a
// change of UiState, saving the settings, the two containers, navigation, and
// the refresh on focus. It knows no screen: the screens register here what
// they redraw, and main.js wires them, handing each the jobs of the others
// that it asks for, and starts the window.
import { invoke } from "../bridge.js";
import { isModelDownloaded } from "../lib/engine.js";
import { UiState } from "./state.js";
import { showToast } from "./toast.js";

const SAVE_DELAY_MS = 500;
const AUTH_REFRESH_SPACING_MS = 30_000;

let saveTimer = null;
let lastAuthRefresh = null; // performance.now() when the last refreshAuth began

// ---- Redraws and jobs, so that no screen imports another ----

// What can change, and so be heard by the screens drawn from it:
//   all          anything (renderAll): the settings, the models, the account
//   history      UiState.history was read again
//   usage        UiState.cloudUsage was read again
//   permissions  UiState.permissions was read again
//   downloads    a model download began or moved on (UiState.downloads)
//   practice     a new dictation arrived on the onboarding's practice step
const redraws = new Map(["all", "history", "usage", "permissions", "downloads", "practice"].map((c) => [c, []]));

function redrawsOf(change) {
  const list = redraws.get(change);
  if (list === undefined) throw new Error(`no such change: ${change}`);
  return list;
}

// A screen says once, when it is wired, which changes redraw what it draws.
export function redrawOn(changes, redraw) {
  for (const change of changes) redrawsOf(change).push(redraw);
}

// Redraws in the order of registration, which main.js's wiring order makes
// the order of renderAll.
export function stateChanged(change) {
  for (const redraw of redrawsOf(change)) redraw();
}

export function renderAll() {
  stateChanged("all");
}

// A job that one screen owns and another asks for (the status card opening
// the try-it box, the onboarding starting a model download) is handed to the
// asker by main.js when it wires it, so every such dependency is written
// there. The asker names what it takes: one not handed over fails the wiring
// at load, not the click that needs it.
export function takeJobs(screen, handed, names) {
  const jobs = {};
  for (const name of names) {
    if (typeof handed?.[name] !== "function") throw new Error(`${screen} is wired without ${name}`);
    jobs[name] = handed[name];
  }
  return Object.freeze(jobs);
}

// ---- Settings ----

export async function patchSettings(partial, options = {}) {
  UiState.settings = { ...UiState.settings, ...partial };
  renderAll();
  await persistSettings(options);
}

// Sends the whole settings object as it stands when the send runs, so a
// cancelled delayed send goes out with the later one.
async function sendSettings(quiet) {
  try {
    await invoke("save_settings", { settings: UiState.settings });
    if (!quiet) showToast("Saved");
  } catch (e) {
    showToast(String(e), true);
  }
}

export async function persistSettings({ quiet = false, debounce = false } = {}) {
  clearTimeout(saveTimer);
  saveTimer = null;
  if (debounce) {
    saveTimer = setTimeout(() => {
      saveTimer = null;
      sendSettings(quiet);
    }, SAVE_DELAY_MS);
    return;
  }
  await sendSettings(quiet);
}

// ---- The two containers ----

export function showAppShell() {
  document.getElementById("onboarding").hidden = true;
  document.getElementById("app").hidden = false;
  prepareHiddenPages();
}

export function appShellShown() {
  return !document.getElementById("app").hidden;
}

export function showOnboardingContainer() {
  document.getElementById("app").hidden = true;
  document.getElementById("onboarding").hidden = false;
}

// ---- Navigation ----

export function showPage(name, tab) {
  stopPreparing();
  for (const item of document.querySelectorAll(".nav-item[data-page]")) {
    item.classList.toggle("active", item.dataset.page === name);
  }
  for (const page of document.querySelectorAll(".page")) page.classList.toggle("active", page.id === `page-${name}`);
  if (tab) selectModelsTab(tab);
  document.getElementById("content").scrollTop = 0;
  if (name === "settings") refreshPermissions().catch(() => {});
  prepareHiddenPages();
}

export function selectModelsTab(tab) {
  for (const el of document.querySelectorAll("[data-tab]")) el.classList.toggle("active", el.dataset.tab === tab);
  document.getElementById("models-local").hidden = tab !== "local";
  document.getElementById("models-cloud").hidden = tab !== "cloud";
}

// The pane is chosen by a click on its tab, as the user would.
export function openSettingsPane(pane) {
  showPage("settings");
  document.querySelector(`[data-stab="${pane}"]`)?.click();
}

export function openAboutPane() {
  openSettingsPane("about");
}

// ---- Pages drawn ahead of their first visit ----
//
// The first visit to a page lays it out and draws it for the first time: for
// Settings about a tenth of a second of style and layout before anything
// shows, and, composited, the graphics driver's programs for what it draws and
// for the panel turned scroll container, the better part of a second in
// software rendering. So once the app shell shows, each page not yet seen is
// drawn once out of sight: beneath the page shown, laid over by the panel's
// own background, and a pixel taller than the panel, which then scrolls as for
// a long page, without its scroll bar. Going to a page stops it; it goes on
// with the pages left once that page is shown.

const drawnPages = new Set(); // ids of the pages shown or drawn ahead
let preparing = null; // the run in progress: { stopped }

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));

async function prepareHiddenPages() {
  if (preparing || !appShellShown()) return;
  const run = { stopped: false };
  preparing = run;
  const panel = document.getElementById("content");
  try {
    await nextFrame(); // the page shown comes first
    for (const page of document.querySelectorAll(".page")) {
      if (run.stopped) return;
      if (page.classList.contains("active")) drawnPages.add(page.id);
      if (drawnPages.has(page.id)) continue;
      panel.classList.add("preparing");
      page.classList.add("preparing");
      await nextFrame();
      await nextFrame();
      if (run.stopped) return;
      page.classList.remove("preparing");
      panel.classList.remove("preparing");
      drawnPages.add(page.id);
    }
  } finally {
    if (preparing === run) preparing = null;
  }
}

function stopPreparing() {
  if (!preparing) return;
  preparing.stopped = true;
  preparing = null;
  for (const el of document.querySelectorAll(".preparing")) el.classList.remove("preparing");
}

// ---- Refresh on focus ----

export async function refreshPermissions() {
  UiState.permissions = await invoke("get_permissions");
  stateChanged("permissions");
}

export async function refreshModels() {
  const models = await invoke("local_models");
  if (models.some((m) => m.downloaded !== isModelDownloaded(UiState, m.id))) {
    UiState.models = models;
    renderAll();
  }
}

export async function refreshAuth() {
  if (UiState.auth?.user == null) return;
  const now = performance.now();
  if (lastAuthRefresh !== null && now - lastAuthRefresh < AUTH_REFRESH_SPACING_MS) return;
  lastAuthRefresh = now; // before the await: focus events meanwhile start no second call
  UiState.auth = await invoke("auth_status");
  if (UiState.auth?.user == null) renderAll();
}

function refreshOnFocus() {
  const quietly = () => {};
  refreshPermissions().catch(quietly);
  refreshModels().catch(quietly);
  refreshAuth().catch(quietly);
}

// ---- Wiring, once at load ----

export function wireShell() {
  document.addEventListener("click", (e) => {
    const target = e.target instanceof Element ? e.target : null;
    if (!target) return;
    const goto = target.closest("[data-goto]");
    if (goto) {
      e.preventDefault();
      const [page, tab] = goto.dataset.goto.split(":");
      showPage(page, tab);
      return;
    }
    const navItem = target.closest(".nav-item[data-page]");
    if (navItem) {
      showPage(navItem.dataset.page);
      return;
    }
    const modelsTab = target.closest("[data-tab]");
    if (modelsTab) {
      selectModelsTab(modelsTab.dataset.tab);
      return;
    }
    const settingsTab = target.closest("[data-stab]");
    if (settingsTab) {
      const pane = settingsTab.dataset.stab;
      for (const el of document.querySelectorAll("[data-stab]")) el.classList.toggle("active", el === settingsTab);
      for (const el of document.querySelectorAll("[data-spane]")) el.hidden = el.dataset.spane !== pane;
    }
  });
  window.addEventListener("focus", refreshOnFocus);
}
