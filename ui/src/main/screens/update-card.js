// The software update card of the About pane and the sidebar's update chip,
// which every redraw of the card redraws too.
import { invoke, listen } from "../../bridge.js";
import { updateCardView } from "../../lib/update.js";
import { appShellShown, openAboutPane } from "../shell.js";
import { UiState } from "../state.js";
import { showToast } from "../toast.js";

const byId = (id) => document.getElementById(id);

export function renderUpdateCard() {
  const view = updateCardView(UiState);
  byId("update-status").textContent = view.status;
  byId("update-sub").textContent = view.sub;
  const button = byId("update-btn");
  button.hidden = view.button === null;
  button.textContent = view.button ?? "";
  button.disabled = view.disabled;
  button.classList.toggle("btn-black", view.primary);
  button.classList.toggle("btn-soft", !view.primary);
  const bar = byId("update-progress");
  bar.hidden = view.progress === null;
  bar.value = view.progress ?? 0;
  // The chip announces an offer from any page.
  byId("update-chip").hidden = UiState.updateState !== "available";
  byId("update-chip-text").textContent = UiState.updateInfo ? `Update available: ${UiState.updateInfo.version}` : "";
}

const busy = () => UiState.updateState === "checking" || UiState.updateState === "installing";

export async function checkForUpdates() {
  if (busy()) return;
  if (!UiState.updatesConfigured) {
    tellOutcome();
    return;
  }
  UiState.updateState = "checking";
  renderUpdateCard();
  let answer;
  try {
    answer = { info: await invoke("check_update") };
  } catch (e) {
    answer = { error: String(e) };
  }
  // An install begun meanwhile (from the background check's offer) owns the
  // card until it ends; a late answer must not take it out of installing.
  if (UiState.updateState === "installing") return;
  if (answer.error === undefined) {
    UiState.updateInfo = answer.info;
    UiState.updateState = answer.info ? "available" : "latest";
  } else {
    UiState.updateError = answer.error;
    UiState.updateState = "error";
  }
  renderUpdateCard();
  tellOutcome();
}

// Where the card cannot be seen (onboarding, the sign-in step alone), the
// outcome of a check is told in a toast; the card keeps it for later.
function tellOutcome() {
  if (appShellShown()) return;
  const view = updateCardView(UiState);
  if (!UiState.updatesConfigured) showToast(view.sub);
  else if (UiState.updateState === "error") showToast(`${view.status}: ${UiState.updateError}`, true);
  else showToast(view.status);
}

export async function startUpdateInstall() {
  UiState.updateState = "installing";
  UiState.updateProgress = 0;
  renderUpdateCard();
  try {
    // A success ends the program, so only a failure ever answers.
    await invoke("install_update");
  } catch (e) {
    UiState.updateState = "available";
    renderUpdateCard();
    showToast(`Update failed: ${String(e)}`, true);
  }
}

// Subscribes to "update-available", "update-progress" and "check-updates"; once, at load.
export function wireUpdateCard() {
  byId("update-chip").addEventListener("click", () => openAboutPane());
  byId("update-btn").addEventListener("click", () => {
    if (UiState.updateState === "available") startUpdateInstall();
    else checkForUpdates();
  });
  listen("update-available", ({ payload }) => {
    if (UiState.updateState === "installing") return;
    UiState.updateInfo = payload;
    UiState.updateState = "available";
    renderUpdateCard();
  });
  listen("update-progress", ({ payload }) => {
    UiState.updateProgress = payload;
    renderUpdateCard();
  });
  listen("check-updates", () => {
    if (appShellShown()) openAboutPane();
    checkForUpdates();
  });
}
