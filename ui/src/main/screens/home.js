// The Dictation page (page-home): greeting, key names, statistics, the
// history list and the try-it box.

export function renderHome() {}

export function openTryIt() {}

// Subscribes to "history-changed" and wires the page's controls; once, at load.
export function wireHome() {}
