// The sidebar's status card and its two chips (update, account).
import { currentHotkey, effectiveProvider, isReadyToDictate } from "../lib/engine.js";
import { engineName } from "../lib/names.js";
import { fillAvatar } from "./avatar.js";
import { openTryIt } from "./screens/home.js";
import { showPage } from "./shell.js";
import { UiState } from "./state.js";

export function renderStatusCard() {
  const provider = effectiveProvider(UiState);
  const ready = isReadyToDictate(UiState);
  document.getElementById("status-dot").classList.toggle("warn", !ready);
  document.getElementById("status-title").textContent = ready ? "Ready to dictate" : "Setup needed";
  document.getElementById("status-sub").textContent = ready
    ? `Hold ${currentHotkey(UiState).short} \u00b7 ${engineName(UiState, provider)}`
    : "Download a speech model to start.";
  const button = document.getElementById("status-btn");
  button.textContent = ready ? "Try it" : "Finish setup";
  button.onclick = ready ? () => openTryIt() : () => showPage("models", provider === "local" ? "local" : "cloud");
}

export function renderAccountChip() {
  const user = UiState.auth?.user ?? null;
  const chip = document.getElementById("account-chip");
  chip.hidden = user === null;
  if (user === null) return;
  fillAvatar(document.getElementById("account-avatar"), user);
  document.getElementById("account-name").textContent = user.name || user.email;
}

export function renderUpdateChip() {
  document.getElementById("update-chip").hidden = UiState.updateState !== "available";
  document.getElementById("update-chip-text").textContent = UiState.updateInfo
    ? `Update available: ${UiState.updateInfo.version}`
    : "";
}
