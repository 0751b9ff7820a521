import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vitest/config";

// The shell reads the same file, so the dev address and the output folder live in one place.
const webSettingsPath = fileURLToPath(new URL("../app/web.json", import.meta.url));
const webSettings = JSON.parse(readFileSync(webSettingsPath, "utf8")) as {
  devUrl: string;
  distDir: string;
};
const devUrl = new URL(webSettings.devUrl);
const outDir = fileURLToPath(new URL(webSettings.distDir, new URL("../app/", import.meta.url)));

// The page is served from the shell's own scheme; a `crossorigin` attribute would make WebKit
// treat same-scheme assets as CORS requests, which a custom scheme answers without the headers.
function dropCrossOrigin(): Plugin {
  return {
    name: "orvel-drop-crossorigin",
    enforce: "post",
    transformIndexHtml(html) {
      return html.replace(/\s+crossorigin(?:="[^"]*")?/g, "");
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss(), dropCrossOrigin()],
  server: {
    host: devUrl.hostname,
    port: Number(devUrl.port),
    strictPort: true,
  },
  build: {
    outDir,
    emptyOutDir: true,
    // The popover's page starts with one script and one stylesheet; each other window's view and
    // each of the popover's dialogs is a script of its own (see views/RootView.tsx and
    // components/OnceOpened.tsx), fetched when first wanted, which the asset table embeds beside it.
    modulePreload: false,
    assetsInlineLimit: 100_000,
    target: "es2022",
    rolldownOptions: {
      // One character past Latin-1 (an ellipsis, an emoji) makes the engine hold a script's whole
      // source as two bytes a character, for as long as the page lives; escaped, it stays one.
      output: { charset: "ascii" },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    restoreMocks: true,
  },
});
