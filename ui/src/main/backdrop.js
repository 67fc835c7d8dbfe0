// A click on a dialog's backdrop, outside its box. Only a press and a release
// that both land on the backdrop itself count: a press inside the box that is
// let go over the backdrop (selecting the message text and dragging out), or
// the other way round, closes nothing. Answers a function that removes the
// listeners.
export function onBackdropClick(backdrop, handler) {
  let pressed = false;
  let released = false;
  const onPress = (e) => {
    pressed = e.target === backdrop;
  };
  const onRelease = (e) => {
    released = e.target === backdrop;
  };
  const onClick = (e) => {
    const counts = pressed && released && e.target === backdrop;
    pressed = released = false;
    if (counts) handler();
  };
  backdrop.addEventListener("pointerdown", onPress);
  backdrop.addEventListener("pointerup", onRelease);
  backdrop.addEventListener("click", onClick);
  return () => {
    backdrop.removeEventListener("pointerdown", onPress);
    backdrop.removeEventListener("pointerup", onRelease);
    backdrop.removeEventListener("click", onClick);
  };
}
