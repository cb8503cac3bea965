// Stand-ins for the version metadata services (Mojang, Fabric, Quilt, Forge,
// NeoForge) on one local port, with just enough for the catalog.
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

// `extra(base)` may add routes (path -> {type, body}) that need the base URL.
export function startFakeMeta({ extra } = {}) {
  const requests = [];
  // Paths that answer a status instead (path -> status).
  const failing = new Map();
  // Paths whose answers wait until released (path -> the waiting answers).
  const holding = new Map();
  let base = '';
  const json = (value) => ({ type: 'application/json', body: JSON.stringify(value) });
  // The manifest publishes the SHA-1 of a version document the caller serves,
  // as the real one does; the launcher checks a document against it.
  const published = (path) => {
    const doc = extra ? extra(base)[path] : undefined;
    return doc ? createHash('sha1').update(doc.body).digest('hex') : '0'.repeat(40);
  };
  const routes = () => ({
    '/mc/game/version_manifest_v2.json': json({
      latest: { release: '1.20.1', snapshot: '23w31a' },
      versions: [
        {
          id: '23w31a',
          type: 'snapshot',
          url: `${base}/v1/packages/23w31a.json`,
          time: '2023-08-01T12:00:00+00:00',
          releaseTime: '2023-08-01T12:00:00+00:00',
          sha1: published('/v1/packages/23w31a.json'),
          complianceLevel: 1,
        },
        {
          id: '1.20.1',
          type: 'release',
          url: `${base}/v1/packages/1.20.1.json`,
          time: '2023-06-12T13:25:51+00:00',
          releaseTime: '2023-06-12T13:25:51+00:00',
          sha1: published('/v1/packages/1.20.1.json'),
          complianceLevel: 1,
        },
      ],
    }),
    '/v2/versions/game': json([
      { version: '23w31a', stable: false },
      { version: '1.20.1', stable: true },
    ]),
    '/v2/versions/loader': json([{ version: '0.16.10', stable: true }]),
    '/v2/versions/loader/1.20.1': json([{ loader: { version: '0.16.10', stable: true } }, { loader: { version: '0.16.9', stable: true } }]),
    '/v3/versions/game': json([{ version: '1.20.1' }]),
    '/v3/versions/loader': json([{ version: '0.27.1' }]),
    '/v3/versions/loader/1.20.1': json([{ loader: { version: '0.27.1' } }]),
    '/net/minecraftforge/forge/promotions_slim.json': json({ promos: { '1.20.1-recommended': '47.3.0', '1.20.1-latest': '47.3.0' } }),
    '/net/minecraftforge/forge/maven-metadata.xml': {
      type: 'application/xml',
      body: '<metadata><versioning><versions><version>1.20.1-47.3.0</version></versions></versioning></metadata>',
    },
    '/releases/net/neoforged/neoforge/maven-metadata.xml': {
      type: 'application/xml',
      body: '<metadata><versioning><versions><version>20.4.237</version></versions></versioning></metadata>',
    },
  });
  const server = createServer((req, res) => {
    const path = (req.url ?? '/').split('?')[0];
    requests.push(path);
    if (holding.has(path)) holding.get(path).push(() => respond(path, res));
    else respond(path, res);
  });
  const respond = (path, res) => {
    if (failing.has(path)) {
      res.writeHead(failing.get(path), { 'content-type': 'text/plain' });
      res.end('unavailable');
      return;
    }
    const answer = { ...routes(), ...(extra ? extra(base) : {}) }[path];
    if (!answer) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': answer.type });
    res.end(answer.body);
  };
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      base = `http://127.0.0.1:${port}`;
      resolve({
        base,
        port,
        requests,
        // `path` answers `status` from now on (null: its document again).
        fail: (path, status) => (status === null ? failing.delete(path) : failing.set(path, status)),
        // `path` is answered only once released, then as usual again.
        hold: (path) => holding.set(path, holding.get(path) ?? []),
        release: (path) => {
          const waiting = holding.get(path) ?? [];
          holding.delete(path);
          for (const answer of waiting) answer();
        },
        env: {
          VELMORA_MOJANG_META_URL: base,
          VELMORA_FABRIC_META_URL: base,
          VELMORA_QUILT_META_URL: base,
          VELMORA_FORGE_FILES_URL: base,
          VELMORA_FORGE_MAVEN_URL: base,
          VELMORA_NEOFORGE_MAVEN_URL: base,
          VELMORA_LIBRARIES_URL: base,
          VELMORA_RESOURCES_URL: base,
          // The probe only needs a port that accepts connections.
          VELMORA_PROBE_TARGETS: `127.0.0.1:${port}`,
        },
        close: () =>
          new Promise((r) => {
            server.closeAllConnections();
            server.close(r);
          }),
      });
    });
  });
}

// The version document of vanilla 1.20.1 and its client jar, served beside
// the catalog: what an install of that version downloads.
export const VERSION_DOC = '/v1/packages/1.20.1.json';
export const CLIENT_JAR = 'stand-in client jar of Minecraft 1.20.1';
export const oneVersion = (base) => ({
  [VERSION_DOC]: {
    type: 'application/json',
    body: JSON.stringify({
      id: '1.20.1',
      type: 'release',
      mainClass: 'net.minecraft.client.main.Main',
      javaVersion: { component: 'java-runtime-gamma', majorVersion: 17 },
      downloads: { client: { url: `${base}/client/1.20.1.jar`, sha1: createHash('sha1').update(CLIENT_JAR).digest('hex'), size: CLIENT_JAR.length } },
    }),
  },
  '/client/1.20.1.jar': { type: 'application/java-archive', body: CLIENT_JAR },
});
