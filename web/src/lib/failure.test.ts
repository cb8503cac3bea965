import { describe, expect, it } from 'vitest';
import { failureWords, serviceOf } from './failure';

describe('failure words', () => {
  const url = 'http://127.0.0.1:9/v2/search?query=x';
  it.each<[unknown, string, boolean]>([
    [`HTTP status server error (503 Service Unavailable) for url (${url})`, 'Could not search Modrinth (server error 503).', true],
    [`HTTP status client error (404 Not Found) for url (${url})`, 'Could not search Modrinth: Modrinth does not have it (not found).', false],
    [`error sending request for url (${url}): Connection refused`, 'Modrinth did not answer. Check your connection and try again.', true],
    [`transfer stalled for url (${url}): no data received for 30 seconds`, 'Modrinth did not answer. Check your connection and try again.', true],
    ['error decoding response body: expected value at line 1', 'Could not search Modrinth: Modrinth sent an answer the launcher cannot read.', true],
    ['CurseForge is not configured for this launcher build.', 'CurseForge is not configured for this launcher build.', true],
    ['No active account found', 'No active account found', true],
    ['Permission denied (os error 13)', 'Could not search Modrinth.', true],
    [null, 'Could not search Modrinth.', true],
  ])('%j', (error, text, retry) => {
    const words = failureWords(error, 'Could not search Modrinth', 'Modrinth');
    expect(words.text).toBe(text);
    expect(words.retry).toBe(retry);
    // The backend's own text stays reachable beneath, never repeated.
    if (typeof error === 'string' && words.text !== error) expect(words.detail).toBe(error);
    else expect(words.detail).toBeNull();
  });

  // A full or read-only disk is said as such, never as a server's failure,
  // also when the text around it names an address.
  it.each<[string, string, string | null]>([
    [
      'The disk holding /data/minecraft/versions/1.20.1 is full: free some space and try again.',
      'The disk holding /data/minecraft/versions/1.20.1 is full: free some space and try again.',
      null,
    ],
    [
      'Retrying download of x.jar (attempt 2 of 3) after: The disk holding /data/assets is read-only: make it writable and try again. (http://127.0.0.1:5/x.jar)',
      'The disk holding /data/assets is read-only: make it writable and try again.',
      'Retrying download of x.jar (attempt 2 of 3) after: The disk holding /data/assets is read-only: make it writable and try again. (http://127.0.0.1:5/x.jar)',
    ],
  ])('disk: %s', (error, text, detail) => {
    for (const what of ['Could not download the version files', 'Minecraft could not be started']) {
      expect(failureWords(error, what, serviceOf(error))).toEqual({ text, detail, retry: true });
    }
  });

  it.each([
    ['error sending request for url (https://api.modrinth.com/v2/project/x/version): timed out', 'Modrinth'],
    ['HTTP status server error (503) for url (http://127.0.0.1:5/v2/project/abc/version)', 'Modrinth'],
    ['HTTP status client error (403) for url (https://api.curseforge.com/v1/mods/1/files)', 'CurseForge'],
    ['HTTP status server error (503) for url (https://piston-meta.mojang.com/mc/game/version_manifest_v2.json)', 'Mojang'],
    ['disk full', 'The download server'],
    // The host names the service whatever its path looks like.
    ['HTTP status client error (404 Not Found) for url (https://meta.fabricmc.net/v2/versions/loader/1.20.1/0.16.9/profile/json)', 'Fabric'],
    ['HTTP status client error (404 Not Found) for url (https://meta.quiltmc.org/v3/versions/loader/1.20.1/0.26.0/profile/json)', 'Quilt'],
    ['HTTP status client error (404 Not Found) for url (https://api.modrinth.com/v2/version/AbC123)', 'Modrinth'],
    ['HTTP status client error (404 Not Found) for url (https://maven.neoforged.net/releases/net/neoforged/neoforge/20.4.190/x.jar)', 'NeoForge'],
    // A local mirror says nothing by its host: the path tells, and only a path that is the service's own.
    ['HTTP status client error (404 Not Found) for url (http://127.0.0.1:5/v2/version/AbC123)', 'Modrinth'],
    ['HTTP status client error (404 Not Found) for url (http://127.0.0.1:5/v1/mods/1/files)', 'CurseForge'],
    ['HTTP status client error (404 Not Found) for url (http://127.0.0.1:5/v2/versions/loader/1.20.1/0.16.9/profile/json)', 'The download server'],
    // A sign-in step is never a download server's.
    ['error sending request for url (https://login.live.com/oauth20_token.srf): Connection refused', 'Microsoft sign-in'],
    ['error sending request for url (http://127.0.0.1:5/oauth20_token.srf): operation timed out', 'Microsoft sign-in'],
    ['HTTP status server error (503 Service Unavailable) for url (https://xsts.auth.xboxlive.com/xsts/authorize)', 'Microsoft sign-in'],
    ['HTTP status client error (429 Too Many Requests) for url (http://127.0.0.1:5/authentication/login_with_xbox)', 'Minecraft services'],
    ['HTTP status server error (500) for url (https://api.minecraftservices.com/minecraft/profile)', 'Minecraft services'],
  ])('service of %s', (text, service) => {
    expect(serviceOf(text)).toBe(service);
  });
});
