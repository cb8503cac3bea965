// The phone controller page: a small page of its own, built beside the
// launcher's front end and served by the program's controller server from
// the folder next to it. Hashed assets go under "_next/static/", which the
// server lets phones cache for good.
import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';

const page = fileURLToPath(new URL('../resources/controller-ui', import.meta.url));
const out = fileURLToPath(new URL('./out-controller', import.meta.url));

export default defineConfig({
  root: page,
  base: './',
  build: {
    outDir: out,
    emptyOutDir: true,
    assetsDir: '_next/static',
    sourcemap: false,
  },
});
