// Settings > Privacy and Settings > About (data-spane "privacy" and "about");
// the update card of About is update-card.js.
import { invoke } from "../../bridge.js";
import { currentHotkey, effectiveProvider } from "../../lib/engine.js";
import { escapeHtml } from "../../lib/format.js";
import { engineName } from "../../lib/names.js";
import { patchSettings, redrawOn, takeJobs } from "../shell.js";
import { UiState } from "../state.js";
import { showToast } from "../toast.js";

let jobs = null; // of other screens, handed over when the Privacy pane is wired

const byId = (id) => document.getElementById(id);

function factsMarkup(engine, saveHistory) {
  const local = engine === "local";
  const audio = local
    ? "<strong>Audio never leaves this computer.</strong> Speech is transcribed on-device."
    : `<strong>Audio is sent to ${escapeHtml(engineName(UiState, engine))}</strong> to be transcribed. This app keeps no recordings.`;
  const text = saveHistory
    ? "Dictation text is saved on this computer for your history and Insights."
    : "Only word counts and timings are saved; the text isn't stored.";
  const analytics = local
    ? "No analytics or usage data is sent anywhere."
    : "No analytics are sent. Only the length of cloud audio is counted on Quillora's server.";
  return [audio, text, analytics].map((fact) => `<li>${fact}</li>`).join("");
}

function historyCountText(count) {
  if (count === 0) return "Nothing stored yet.";
  const n = count.toLocaleString();
  return count === 1 ? `${n} dictation stored on this computer.` : `${n} dictations stored on this computer.`;
}

export function renderPrivacyPane() {
  const settings = UiState.settings;
  if (!settings) return;
  const saveHistory = settings.save_history === true;
  byId("privacy-history").checked = saveHistory;
  byId("privacy-facts").innerHTML = factsMarkup(effectiveProvider(UiState), saveHistory);
  const count = UiState.history.length;
  byId("privacy-count").textContent = historyCountText(count);
  byId("clear-history").disabled = count === 0;
}

export function showAppInfo(info) {
  byId("about-version").textContent = `Quillora v${info.version}`;
  byId("about-folder-path").textContent = info.data_dir;
}

export function renderAboutHowto() {
  const short = escapeHtml(currentHotkey(UiState).short);
  byId("about-howto").innerHTML = `Hold <kbd class="kbd">${short}</kbd> and speak; double-tap for hands-free.`;
}

// The facts follow the engine in effect, which the usage can change; the count
// follows the history.
export function wirePrivacyPane(handed) {
  jobs = takeJobs("the Privacy pane", handed, ["confirmClearHistory"]);
  redrawOn(["all", "history", "usage"], renderPrivacyPane);
  byId("privacy-history").addEventListener("change", (e) => patchSettings({ save_history: e.target.checked }));
  // A reload that fails afterwards keeps the pane as it was.
  byId("clear-history").addEventListener("click", () => jobs.confirmClearHistory().catch(() => {}));
}

export function wireAboutPane() {
  redrawOn(["all"], renderAboutHowto);
  byId("about-folder").addEventListener("click", () => {
    // Opens the folder in the file manager; there is nothing to show back.
    invoke("reveal_data_folder").catch((e) => showToast(String(e), true));
  });
}
