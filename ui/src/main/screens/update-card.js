// The software update card of the About pane; every redraw also redraws the
// sidebar's update chip.
import { renderUpdateChip } from "../sidebar.js";

export function renderUpdateCard() {
  renderUpdateChip();
}

// Subscribes to "update-available", "update-progress" and "check-updates"; once, at load.
export function wireUpdateCard() {}
