// A fake release host for the tunnel program: serves a shell script that
// prints a quick-tunnel address on standard error, as cloudflared does, and
// then stays up. The launcher runs it only when its SHA-256 is the setting.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';

export const TUNNEL_URL = 'https://quiet-river-e2e.trycloudflare.com';

export async function startFakeTunnelHost(root) {
  const pidFile = join(root, 'tunnel.pid');
  let script = `#!/bin/sh\necho "$$" > '${pidFile}'\necho '2026-12-17T07:00:00Z INF |  ${TUNNEL_URL}  |' >&2\nexec sleep 600\n#`;
  script = script.padEnd(1_100_000, 'x') + '\n';
  const sha256 = createHash('sha256').update(script).digest('hex');
  const server = createServer((req, res) => {
    if (req.url === '/dl/cloudflared-linux-amd64') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': Buffer.byteLength(script) });
      res.end(script);
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    env: { VELMORA_TUNNEL_RELEASE_URL: `http://127.0.0.1:${port}/dl`, VELMORA_TUNNEL_SHA256: sha256 },
    tunnelPid: () => {
      try {
        return Number(readFileSync(pidFile, 'utf8').trim());
      } catch {
        return null;
      }
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
