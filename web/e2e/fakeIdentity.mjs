// Stand-ins for the Microsoft, Xbox Live, XSTS and Minecraft services of the
// sign-in chain, on one local port.
import { createServer } from 'node:http';

export const PLAYER = { id: '0f1e2d3c4b5a69788796a5b4c3d2e1f0', name: 'E2EPlayer' };

// A plain 64 x 64 skin texture.
const SKIN_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAEAAAABACAYAAACqaXHeAAAABGdBTUEAALGPC/xhBQAAACBjSFJNAAB6JgAAgIQAAPoAAACA6AAAdTAAAOpgAAA6mAAAF3CculE8AAAABmJLR0QA/wD/AP+gvaeTAAAAB3RJTUUH6gwRAy4ug8n1BQAAANJJREFUeNrt2KENAkEUAFGOXANQAh6BpipaoAE8TSHOUwIkCCx0AALxSG7G7iZ/dvLVDpvp9lpArtv1IOcv5fB/oABaQFMALaApgBbQjN8uXO6nj+e71UG/4SdmvwEF0AKaAmgBTQG0gGbYH5/0P0Az+w0ogBbQFEALaAqgBTQF0AKaAmgBTQG0gKYAWkAzTo+zdqDMfgMKoAU0BdACmgJoAU0BtICmAFpAUwAtoCmAFtAUQAtoCqAFNAXQApoCaAFNAbSApgBaQFMALaApgBbQvAGJ5wyU2LBfqQAAACV0RVh0ZGF0ZTpjcmVhdGUAMjAyNi0xMi0xN1QwMzo0Njo0NiswMDowMPJ2ZjgAAAAldEVYdGRhdGU6bW9kaWZ5ADIwMjYtMTItMTdUMDM6NDY6NDYrMDA6MDCDK96EAAAAAElFTkSuQmCC',
  'base64',
);

export function startFakeIdentity() {
  const requests = [];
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
  // Set by a test: the next token request gets its connection dropped, as a
  // sign-in service that cannot be reached.
  const faults = { dropNextToken: false };
  const server = createServer((req, res) => {
    const path = (req.url ?? '/').split('?')[0];
    requests.push(`${req.method} ${path}`);
    if (faults.dropNextToken && path === '/oauth20_token.srf') {
      faults.dropNextToken = false;
      req.socket.destroy();
      return;
    }
    req.resume();
    req.on('end', () => {
      if (req.method === 'GET' && path === '/textures/e2e-skin.png') {
        res.writeHead(200, { 'content-type': 'image/png', 'access-control-allow-origin': '*' });
        res.end(SKIN_PNG);
        return;
      }
      if (req.method === 'GET' && path === '/minecraft/profile') {
        const skins = [{ id: 'e2e-skin', state: 'ACTIVE', url: `${base}/textures/e2e-skin.png`, variant: 'CLASSIC' }];
        res.writeHead(200, { 'content-type': 'application/json' });
        res.end(JSON.stringify({ ...PLAYER, skins, capes: [] }));
        return;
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
