// The single toast line at the bottom of the window; a newer toast replaces
// the older one at once and stays its own full time.
const TOAST_MS = 1400;
const ERROR_TOAST_MS = 4000;

let toastTimer = null;

export function showToast(text, error = false) {
  const toast = document.getElementById("toast");
  toast.textContent = text;
  toast.classList.toggle("error", error);
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    toast.hidden = true;
  }, error ? ERROR_TOAST_MS : TOAST_MS);
}
