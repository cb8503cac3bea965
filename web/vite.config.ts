/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import { routeDocuments as documentsOfRoutes } from './src/lib/routes';

// Every route gets its own document so the window shell can serve
// "/versions" from "/versions.html" on a reload; all of them mount the same
// application, which picks the route from the location. The list comes from
// the app's route table.
const ROUTE_DOCUMENTS = documentsOfRoutes();

function routeDocuments(): Plugin {
  return {
    name: 'velmora-route-documents',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const index = bundle['index.html'];
      if (!index || index.type !== 'asset') {
        this.error('index.html is missing from the bundle');
      }
      for (const fileName of ROUTE_DOCUMENTS) {
        this.emitFile({ type: 'asset', fileName, source: index.source });
      }
    },
  };
}

// Image service addresses are deployment settings read at build time; only
// these names are passed on, never the rest of the environment.
declare const process: { env: Record<string, string | undefined> };
const serviceSetting = (name: string) => JSON.stringify((process.env[name] ?? '').trim());

export default defineConfig({
  plugins: [react(), routeDocuments()],
  define: {
    __VELMORA_PLAYER_HEAD_URL__: serviceSetting('VELMORA_PLAYER_HEAD_URL'),
    __VELMORA_SKIN_RENDER_URL__: serviceSetting('VELMORA_SKIN_RENDER_URL'),
    __VELMORA_SKIN_RENDER_FALLBACK_URL__: serviceSetting('VELMORA_SKIN_RENDER_FALLBACK_URL'),
  },
  server: { port: 3000, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: 'out',
    emptyOutDir: true,
    // The table is embedded in the program; no need for maps in it.
    sourcemap: false,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', '../resources/controller-ui/src/**/*.test.ts'],
  },
});
