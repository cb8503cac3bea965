// Stand-ins for the Microsoft, Xbox Live, XSTS and Minecraft services of the
// sign-in chain, on one local port; also the skin and cape calls of the
// Minecraft services and a launcher capes service, keeping their state.
import { createServer } from 'node:http';

export const PLAYER = { id: '0f1e2d3c4b5a69788796a5b4c3d2e1f0', name: 'E2EPlayer' };

// A plain 64 x 64 skin texture.
const SKIN_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAEAAAABACAYAAACqaXHeAAAABGdBTUEAALGPC/xhBQAAACBjSFJNAAB6JgAAgIQAAPoAAACA6AAAdTAAAOpgAAA6mAAAF3CculE8AAAABmJLR0QA/wD/AP+gvaeTAAAAB3RJTUUH6gwRAy4ug8n1BQAAANJJREFUeNrt2KENAkEUAFGOXANQAh6BpipaoAE8TSHOUwIkCCx0AALxSG7G7iZ/dvLVDpvp9lpArtv1IOcv5fB/oABaQFMALaApgBbQjN8uXO6nj+e71UG/4SdmvwEF0AKaAmgBTQG0gGbYH5/0P0Az+w0ogBbQFEALaAqgBTQF0AKaAmgBTQG0gKYAWkAzTo+zdqDMfgMKoAU0BdACmgJoAU0BtICmAFpAUwAtoCmAFtAUQAtoCqAFNAXQApoCaAFNAbSApgBaQFMALaApgBbQvAGJ5wyU2LBfqQAAACV0RVh0ZGF0ZTpjcmVhdGUAMjAyNi0xMi0xN1QwMzo0Njo0NiswMDowMPJ2ZjgAAAAldEVYdGRhdGU6bW9kaWZ5ADIwMjYtMTItMTdUMDM6NDY6NDYrMDA6MDCDK96EAAAAAElFTkSuQmCC',
  'base64',
);

export function startFakeIdentity() {
  const requests = [];
  // Bodies of the skin and cape calls, in order.
  const bodies = [];
  const state = {
    variant: 'CLASSIC',
    skinUrl: '/textures/e2e-skin.png',
    capes: [
      { id: 'mc-cape-1', alias: 'Migrator' },
      { id: 'mc-cape-2', alias: 'Vanilla' },
    ],
    activeCape: null,
    launcherCapes: [{ id: 'velmora-ember', name: 'Ember' }],
    activeLauncherCape: 'velmora-ember',
    failNext: null,
    // The PNG served for every texture (a test may paint its own).
    texture: SKIN_PNG,
  };
  const json = (value) => ({ status: 200, body: JSON.stringify(value) });
  const claims = { xui: [{ uhs: 'e2e-user-hash' }] };
  const routes = {
    'POST /oauth20_token.srf': json({ token_type: 'bearer', access_token: 'e2e-ms-token', refresh_token: 'e2e-ms-refresh', expires_in: 3600 }),
    'POST /user/authenticate': json({ Token: 'e2e-xbl-token', DisplayClaims: claims }),
    'POST /xsts/authorize': json({ Token: 'e2e-xsts-token', DisplayClaims: claims }),
    'POST /authentication/login_with_xbox': json({ username: 'e2e', access_token: 'e2e-mc-token', token_type: 'Bearer', expires_in: 86400 }),
  };
  // Filled in once the port is known: the profile names the skin's address.
  let base = '';
  const profile = () => ({
    ...PLAYER,
    skins: state.skinUrl ? [{ id: 'e2e-skin', state: 'ACTIVE', url: `${base}${state.skinUrl}`, variant: state.variant }] : [],
    capes: state.capes.map((c) => ({ ...c, state: c.id === state.activeCape ? 'ACTIVE' : 'INACTIVE', url: `${base}/textures/${c.id}.png` })),
  });
  const launcherCapes = () => ({
    capes: state.launcherCapes.map((c) => ({ ...c, textureUrl: `${base}/textures/${c.id}.png` })),
    activeCapeId: state.activeLauncherCape,
  });
  // Set by a test: the next token request gets its connection dropped, as a
  // sign-in service that cannot be reached; `hangProfile` leaves every
  // profile request unanswered (a hung service; `hanging` counts those still
  // open), `hangToken` every token request; `refuseToken` refuses every
  // refresh token as spent.
  const faults = { dropNextToken: false, hangProfile: false, hangToken: false, refuseToken: false, hanging: 0 };
  const server = createServer((req, res) => {
    const path = (req.url ?? '/').split('?')[0];
    const key = `${req.method} ${path}`;
    requests.push(key);
    if (faults.dropNextToken && path === '/oauth20_token.srf') {
      faults.dropNextToken = false;
      req.socket.destroy();
      return;
    }
    const hangs = (faults.hangProfile && req.method === 'GET' && path === '/minecraft/profile') || (faults.hangToken && path === '/oauth20_token.srf');
    if (hangs) {
      faults.hanging += 1;
      res.on('close', () => {
        faults.hanging -= 1;
      });
      return;
    }
    if (faults.refuseToken && path === '/oauth20_token.srf') {
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end(
        JSON.stringify({
          error: 'invalid_grant',
          error_description: "AADSTS70000: The provided value for the input parameter 'refresh_token' or 'assertion' is not valid.",
        }),
      );
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const send = (value) => {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method === 'GET' && path.startsWith('/textures/')) {
        res.writeHead(200, { 'content-type': 'image/png', 'access-control-allow-origin': '*' });
        res.end(state.texture);
        return;
      }
      if (req.method === 'GET' && path === '/minecraft/profile') return send(profile());
      const mutation = key.startsWith('POST /minecraft/profile/skins') || key === 'DELETE /minecraft/profile/skins/active' || key.includes('/capes/active');
      if (mutation) {
        bodies.push({ call: key, type: req.headers['content-type'] ?? '', body: body.toString('latin1') });
        if (state.failNext === key) {
          state.failNext = null;
          res.writeHead(500, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ errorMessage: 'The skin service is down for maintenance.' }));
          return;
        }
      }
      if (key === 'POST /minecraft/profile/skins') {
        const text = body.toString('latin1');
        const json = (req.headers['content-type'] ?? '').includes('json') ? JSON.parse(text) : null;
        const variant = json ? json.variant : /name="variant"\r\n\r\n(\w+)/.exec(text)?.[1];
        state.variant = String(variant ?? 'classic').toUpperCase();
        if (!json) state.skinUrl = '/textures/uploaded-skin.png';
        return send(profile());
      }
      if (key === 'DELETE /minecraft/profile/skins/active') {
        state.skinUrl = null;
        return send(profile());
      }
      if (key === 'PUT /minecraft/profile/capes/active') {
        state.activeCape = JSON.parse(body.toString() || '{}').capeId ?? null;
        return send(profile());
      }
      if (key === 'DELETE /minecraft/profile/capes/active') {
        state.activeCape = null;
        return send(profile());
      }
      if (key === 'GET /capes/account/capes') return send(launcherCapes());
      if (key === 'PUT /capes/account/capes/active') {
        state.activeLauncherCape = JSON.parse(body.toString() || '{}').capeId ?? null;
        return send({});
      }
      if (key === 'DELETE /capes/account/capes/active') {
        state.activeLauncherCape = null;
        return send({});
      }
      const answer = routes[`${req.method} ${path}`];
      res.writeHead(answer ? answer.status : 404, { 'content-type': 'application/json' });
      res.end(answer ? answer.body : '{}');
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      base = `http://127.0.0.1:${server.address().port}`;
      resolve({
        base,
        requests,
        faults,
        bodies,
        state,
        capesEnv: { VELMORA_CAPES_URL: `${base}/capes` },
        env: {
          VELMORA_MICROSOFT_LOGIN_URL: base,
          VELMORA_XBOX_USER_AUTH_URL: base,
          VELMORA_XSTS_URL: base,
          VELMORA_MINECRAFT_SERVICES_URL: base,
          VELMORA_MICROSOFT_CLIENT_ID: 'e2e-client',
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
