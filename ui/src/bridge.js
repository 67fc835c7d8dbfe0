// The pages' only way to the program: the shell's bridge module, served beside
// the bundled scripts and kept out of the bundle. `invoke(cmd, args)` resolves
// with the command's answer or rejects with its error text (a string);
// `listen(event, handler)` calls handler({ payload }) for every event;
// `heldUntilReady` and `ready()` let a page the shell keeps off the screen say
// when it may be seen; `motionFrameRate` is how often it may move (null: as
// often as the display draws).
export { heldUntilReady, invoke, listen, motionFrameRate, ready } from "./event-RshfDNcB.js";
