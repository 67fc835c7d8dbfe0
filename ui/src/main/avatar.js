// Puts a user's avatar into an element: the picture, which gives way to the
// initial as plain text when it cannot be loaded.
import { avatarMarkup } from "../lib/account.js";

export function fillAvatar(element, user) {
  element.innerHTML = avatarMarkup(user);
  const picture = element.querySelector("img");
  picture?.addEventListener("error", () => picture.replaceWith(picture.dataset.initial ?? "?"), { once: true });
}
