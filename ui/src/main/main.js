// Placeholder script of the main window: it only proves the bridge is loaded.
import { listen } from "../bridge.js";

listen("check-updates", () => {
  document.getElementById("status").textContent = "Checking for updates…";
});
