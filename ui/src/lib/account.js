// Account rules of the main window, from an AuthStatus ({ configured, user }).
import { escapeHtml } from "./format.js";

// Whether the build has an account backend: a build without one answers
// `configured` false, and nobody can sign in or use the cloud engine there.
export function hasAccountBackend(auth) {
  return auth?.configured === true;
}

// Sign-in is asked for only where the build has an account backend: a build
// without one must not wait for a sign-in that can never happen.
export function needsSignIn(auth) {
  return hasAccountBackend(auth) && auth.user == null;
}

// The avatar of a user as markup: the picture when there is one, else the
// initial of the name (or e-mail, or "?"). The picture carries its escaped
// initial in `data-initial`; the page puts that back as plain text when the
// picture fails to load (fillAvatar of the account screen), never through an
// inline handler.
export function avatarMarkup(user) {
  const source = user?.name || user?.email || "?";
  const initial = escapeHtml(([...source][0] ?? "?").toUpperCase());
  if (!user?.avatar_url) return initial;
  return `<img src="${escapeHtml(user.avatar_url)}" alt="" referrerpolicy="no-referrer" data-initial="${initial}">`;
}
