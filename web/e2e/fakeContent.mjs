// A stand-in for the Modrinth API (v2) and its file host on one local port:
// a search, project versions filtered by the launcher's query, real jars
// with their published hashes.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';

// A real zip of the given entries (name -> text).
export function zip(entries) {
  const script = `import io,sys,json,zipfile
b=io.BytesIO()
z=zipfile.ZipFile(b,'w')
for k,v in json.loads(sys.argv[1]).items(): z.writestr(k,v)
z.close()
sys.stdout.buffer.write(b.getvalue())`;
  return execFileSync('python3', ['-c', script, JSON.stringify(entries)]);
}

// A real mod jar: a zip holding a fabric.mod.json for `modId`.
export const jar = (modId) => zip({ 'fabric.mod.json': JSON.stringify({ schemaVersion: 1, id: modId, version: '1.0.0' }) });

// A store description as long as real ones get (600 characters).
export const LONG_DESCRIPTION = (
  'Cozy Valley brings farming, cooking and decoration together: crops that change with the seasons, ' +
  'a hundred new blocks for cottages and barns, kitchen appliances that actually cook, animals that follow you home, ' +
  'festivals every in-game week, a bulletin board with villager requests, fishing ponds and greenhouses, ' +
  'friendship levels with every villager, hand-painted textures that fit vanilla, full compatibility with shader packs, ' +
  'configurable difficulty, a guide book with recipes and tips, and much more waiting to be found in the valley. Enjoy!'
)
  .padEnd(600, ' Enjoy!')
  .slice(0, 600);

export function startFakeContent() {
  const requests = [];
  // What the store does now: 'ok', a status code such as 503, or 'drop'
  // (the connection closes without an answer).
  let searchMode = 'ok';
  const failingFiles = new Map();
  let fileDelay = 1500;
  let versionDelay = 0;
  const files = new Map();
  const projects = new Map();
  let base = '';

  const hit = (id, slug, title, description, downloads) => ({
    slug,
    title,
    description,
    categories: ['fabric', 'decoration'],
    client_side: 'required',
    server_side: 'optional',
    project_type: 'mod',
    downloads,
    icon_url: null,
    color: 3355443,
    project_id: id,
    author: 'lampmaker',
    display_categories: ['decoration'],
    versions: ['1.20.1'],
    follows: 120,
    date_created: '2024-01-01T00:00:00Z',
    date_modified: '2024-06-01T00:00:00Z',
    latest_version: '1.20.1',
    license: 'MIT',
    gallery: [],
  });

  const addVersion = (projectId, versionId, name, date, deps = []) => {
    const fileName = `${projectId}-${versionId}.jar`;
    const bytes = jar(`${projectId}_${versionId}`);
    files.set(`/files/${fileName}`, bytes);
    const version = {
      game_versions: ['1.20.1'],
      loaders: ['fabric'],
      id: versionId,
      project_id: projectId,
      author_id: 'AUTHOR',
      featured: false,
      name,
      version_number: versionId,
      changelog: '',
      date_published: date,
      downloads: 10,
      version_type: 'release',
      status: 'listed',
      files: [
        {
          hashes: { sha1: createHash('sha1').update(bytes).digest('hex'), sha512: createHash('sha512').update(bytes).digest('hex') },
          url: `${base}/files/${fileName}`,
          filename: fileName,
          primary: true,
          size: bytes.length,
          file_type: null,
        },
      ],
      dependencies: deps.map((p) => ({ version_id: null, project_id: p, file_name: null, dependency_type: 'required' })),
    };
    projects.set(projectId, [version, ...(projects.get(projectId) ?? [])]);
  };

  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    requests.push({ path: url.pathname, query: url.search });
    const send = (status, body, type = 'application/json') => {
      res.writeHead(status, { 'content-type': type });
      res.end(body);
    };
    if (url.pathname === '/v2/search') {
      if (searchMode === 'drop') return req.socket.destroy();
      if (typeof searchMode === 'number') return send(searchMode, '{"error":"unavailable"}');
      const q = (url.searchParams.get('query') ?? '').toLowerCase();
      if (q.startsWith('bulk')) {
        const many = Array.from({ length: 25 }, (_, i) => hit(`bulk${String(i).padStart(4, '0')}`, `bulk-${i}`, `Bulk Mod ${i + 1}`, 'One of many.', 100 + i));
        return send(200, JSON.stringify({ hits: many, offset: 0, limit: 25, total_hits: 25 }));
      }
      const hits = [
        hit('qlamps01', 'quick-lamps', 'Quick Lamps', 'Lamps that light up quickly.', 1_234_567),
        hit('lamplib1', 'lamp-lib', 'Lamp Lib', 'The library Quick Lamps needs.', 45_000),
        hit('cozyval1', 'cozy-valley', 'Cozy Valley [1.20.1 Fabric] Farming, Cooking & Decorations Expanded Edition', LONG_DESCRIPTION, 88_000),
      ];
      return send(
        200,
        JSON.stringify({
          hits: hits.filter((h) => q === '' || h.title.toLowerCase().includes(q.split(' ')[0]) || h.slug.includes(q)),
          offset: 0,
          limit: 24,
          total_hits: 2,
        }),
      );
    }
    const m = url.pathname.match(/^\/v2\/project\/([^/]+)\/version$/);
    if (m) {
      const list = projects.get(decodeURIComponent(m[1]));
      if (!list) return send(404, '{"error":"not_found"}');
      if (versionDelay > 0) return void setTimeout(() => send(200, JSON.stringify(list)), versionDelay);
      return send(200, JSON.stringify(list));
    }
    for (const [part, status] of failingFiles) if (url.pathname.includes(part)) return send(status, 'unavailable', 'text/plain');
    const file = files.get(url.pathname);
    // The requested mod's jar comes slowly, so its install is seen running.
    if (file && url.pathname.includes('qlamps01-ql-1') && fileDelay > 0) {
      setTimeout(() => send(200, file, 'application/java-archive'), fileDelay);
      return;
    }
    if (file) return send(200, file, 'application/java-archive');
    send(404, '{"error":"not_found"}');
  });

  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      base = `http://127.0.0.1:${port}`;
      addVersion('lamplib1', 'lib-1', 'Lamp Lib 1.0', '2024-01-01T00:00:00Z');
      addVersion('qlamps01', 'ql-1', 'Quick Lamps 1.0', '2024-01-01T00:00:00Z', ['lamplib1']);
      addVersion('cozyval1', 'cv-1', 'Cozy Valley 1.0', '2024-01-01T00:00:00Z');
      resolve({
        requests,
        port,
        // A newer build for the update.
        publish: (projectId, versionId, name, date, deps) => addVersion(projectId, versionId, name, date, deps),
        setSearch: (mode) => {
          searchMode = mode;
        },
        // Files whose path holds `part` answer `status` (null: serve them again).
        failFiles: (part, status) => (status === null ? failingFiles.delete(part) : failingFiles.set(part, status)),
        setFileDelay: (ms) => {
          fileDelay = ms;
        },
        setVersionDelay: (ms) => {
          versionDelay = ms;
        },
        env: { VELMORA_MODRINTH_API_URL: `${base}/v2` },
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}
