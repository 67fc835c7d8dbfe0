// The main window's moving parts move only while the user can see them.
// While the window is hidden or minimized every animation stands still (the
// root carries `window-hidden`), and a part that loops for ever also while it
// lies outside the visible part of its page, scrolled away or clipped (it
// carries `out-of-view`); the style sheet pauses both. A demo that runs on a
// timer asks windowVisible() and listens with onWindowVisibility().
const LOOPING = ".hero-art, .mock-pill, .mock-caret, .spinner, .try-timer";

export function windowVisible() {
  return document.visibilityState !== "hidden";
}

export function onWindowVisibility(listener) {
  document.addEventListener("visibilitychange", () => listener(windowVisible()));
}

export function wireMotion() {
  const root = document.documentElement;
  const follow = () => root.classList.toggle("window-hidden", !windowVisible());
  onWindowVisibility(follow);
  follow();

  const watcher = new IntersectionObserver((entries) => {
    for (const entry of entries) entry.target.classList.toggle("out-of-view", !entry.isIntersecting);
  });
  for (const part of document.querySelectorAll(LOOPING)) watcher.observe(part);
}
