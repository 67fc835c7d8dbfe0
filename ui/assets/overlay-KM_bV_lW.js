// Placeholder script of the overlay: shows the status state as plain text.
import { listen } from "./event-RshfDNcB.js";

const pill = document.getElementById("pill");
listen("hud", ({ payload }) => {
  const hidden = !payload || payload.state === "hidden";
  pill.hidden = hidden;
  pill.textContent = hidden ? "" : payload.state;
});
