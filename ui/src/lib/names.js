// Display names of on-device models and engines, from the main window's state.
import { cloudProviders, effectiveLocalModel } from "./engine.js";

export function modelName(state, id) {
  return (state.models ?? []).find((m) => m.id === id)?.name ?? "On-device model";
}

export function engineName(state, id) {
  if (id === "local") return modelName(state, effectiveLocalModel(state));
  return cloudProviders.find((p) => p.id === id)?.name ?? id;
}
