// What the About pane's update card shows in each state of the self-update:
// a pure function of the update fields of the main window's UiState
// ({ updateState, updateInfo, updateProgress, updateError, appVersion,
// updatesConfigured }).

const ERROR_SHOWN_CHARS = 160;

// The first `count` characters, never half of a surrogate pair.
function firstChars(text, count) {
  return Array.from(String(text ?? "")).slice(0, count).join("");
}

// The answer: status, sub (plain text, line breaks kept by the sheet), button
// (its text, or null for no button), disabled, primary (btn-black rather than
// btn-soft), progress (the bar's value, or null when the bar is hidden).
export function updateCardView(state) {
  const app = state.appVersion ?? "";
  const version = state.updateInfo?.version ?? "";
  const view = { status: "", sub: "", button: "Check for Updates", disabled: false, primary: false, progress: null };
  // A build that cannot update itself offers no check that could only fail.
  if (state.updatesConfigured === false) {
    return { ...view, status: `Quillora ${app}`, sub: "Updates aren't set up in this build.", button: null };
  }
  switch (state.updateState) {
    case "checking":
      return { ...view, status: "Checking for updates\u2026", button: "Checking\u2026", disabled: true };
    case "latest":
      return { ...view, status: "Quillora is up to date", sub: `Version ${app}` };
    case "available":
      return {
        ...view,
        status: `Quillora ${version} is available`,
        sub: state.updateInfo?.notes || `You have version ${app}.`,
        button: "Install & Restart",
        primary: true,
      };
    case "installing": {
      const fraction = state.updateProgress ?? 0;
      return {
        ...view,
        status: `Installing Quillora ${version}\u2026`,
        sub: fraction < 1 ? `Downloading\u2026 ${Math.round(fraction * 100)}%` : "Restarting\u2026",
        button: "Installing\u2026",
        disabled: true,
        progress: fraction,
      };
    }
    case "error":
      return {
        ...view,
        status: "Couldn't check for updates",
        sub: `Check your internet connection, then try again. (${firstChars(state.updateError, ERROR_SHOWN_CHARS)})`,
        button: "Try Again",
      };
    default:
      return { ...view, status: `Quillora ${app}`, sub: "Quillora checks for updates automatically." };
  }
}
