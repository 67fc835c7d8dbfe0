// The Models page (page-models): on-device models in #models-local, the cloud
// engine card in #models-cloud; the tabs themselves belong to the shell.

export function renderModelsPage() {}

export function renderCloudCard() {}

// Subscribes to "model-download" and wires the page's controls; once, at load.
export function wireModels() {}
