// Bundles the page sources into the four generated files of the page set:
// the two page scripts (ES modules that import the shell's bridge module by
// its relative path) and the two style sheets (the logo and other page files
// stay absolute references). Usage: node ui/build.mjs <output folder>
import { build } from "esbuild";
import { fileURLToPath } from "node:url";
import path from "node:path";

const outdir = process.argv[2];
if (!outdir) {
  console.error("usage: node build.mjs <output folder>");
  process.exit(2);
}

await build({
  absWorkingDir: path.dirname(fileURLToPath(import.meta.url)),
  entryPoints: [
    { in: "src/main/main.js", out: "assets/main-BEjdeCTh" },
    { in: "src/overlay/overlay.js", out: "assets/overlay-KM_bV_lW" },
    { in: "src/styles/main.css", out: "assets/main-BLsfffIn" },
    { in: "src/styles/overlay.css", out: "assets/overlay-t5SjskAg" },
  ],
  outdir: path.resolve(outdir),
  bundle: true,
  format: "esm",
  // The bridge is served by the shell beside the scripts; the logo by the page set.
  external: ["./event-RshfDNcB.js", "/assets/*"],
  charset: "utf8",
  legalComments: "none",
  logLevel: "warning",
});
