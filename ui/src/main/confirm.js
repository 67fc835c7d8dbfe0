// The confirmation dialog (the webview shows no system confirm box). Resolves
// true for OK and false for Cancel, Escape or a click on the backdrop.
import { onBackdropClick } from "./backdrop.js";

let finishOpen = null;

export function confirmDialog(title, message, okText) {
  finishOpen?.(false); // one dialog at a time: a new question dismisses the old
  const modal = document.getElementById("confirm-modal");
  const cancel = document.getElementById("confirm-cancel");
  const ok = document.getElementById("confirm-ok");
  document.getElementById("confirm-title").textContent = title;
  document.getElementById("confirm-message").textContent = message;
  ok.textContent = okText;
  modal.hidden = false;
  cancel.focus();

  return new Promise((resolve) => {
    const onKey = (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        finish(false);
      }
    };
    const onClick = (e) => {
      if (cancel.contains(e.target)) finish(false);
      else if (ok.contains(e.target)) finish(true);
    };
    const finish = (answer) => {
      finishOpen = null;
      modal.hidden = true;
      document.removeEventListener("keydown", onKey, true);
      modal.removeEventListener("click", onClick);
      stopBackdrop();
      resolve(answer);
    };
    finishOpen = finish;
    document.addEventListener("keydown", onKey, true);
    modal.addEventListener("click", onClick);
    const stopBackdrop = onBackdropClick(modal, () => finish(false));
  });
}
