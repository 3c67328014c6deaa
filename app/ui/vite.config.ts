/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The program embeds exactly three files of this build under fixed names: the start page, one
// script and one style sheet. Everything that could add a file (code splitting, source maps, a
// public folder, hashed names) is switched off here.
const scriptFile = 'assets/index-e0e7f8c8.js';
const styleFile = 'assets/index-b4adbed7.css';

export default defineConfig({
  plugins: [react()],
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: scriptFile,
        chunkFileNames: scriptFile,
        // Any asset other than the one style sheet keeps its own name, so the build's file check fails on it.
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith('.css')) ? styleFile : 'assets/[name]-[hash][extname]',
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/setup.ts'],
    restoreMocks: true,
    // The suite runs beside the native tests under ctest -j: a few workers, each given time to start.
    maxWorkers: 2,
    testTimeout: 30000,
    hookTimeout: 30000,
  },
});
