// A failure as a player reads it: what failed, in plain words, with the
// backend's own text kept as detail and a hint whether trying again can help.
import { errorText } from './bridge';
import { diskWords } from './errors';

export interface Failure {
  text: string;
  detail: string | null;
  retry: boolean;
}

// `what` opens the sentence ("Could not search Modrinth"); `service` names
// who did not answer ("Modrinth").
export function failureWords(error: unknown, what: string, service: string): Failure {
  const raw = (error === null || error === undefined ? '' : errorText(error)).trim();
  const detail = raw === '' ? null : raw;
  // A full or read-only disk is no server's fault: the launcher's words for
  // it lead, whatever else the text says.
  const disk = diskWords(raw);
  if (disk) return { text: disk, detail: raw === disk ? null : raw, retry: true };
  const lower = raw.toLowerCase();
  const status = /http status (?:client|server) error \((\d{3})/.exec(lower) ?? /unexpected http status \((\d{3})/.exec(lower);
  if (status) {
    const code = Number(status[1]);
    if (code >= 500) return { text: `${what} (server error ${code}).`, detail, retry: true };
    if (code === 404) return { text: `${what}: ${service} does not have it (not found).`, detail, retry: false };
    if (code === 429) return { text: `${what}: ${service} is busy (too many requests). Wait a moment and try again.`, detail, retry: true };
    return { text: `${what} (${service} refused the request, error ${code}).`, detail, retry: true };
  }
  if (
    /error sending request|timed out|connection refused|could not connect|couldn't connect|failed to connect|transfer stalled|could not resolve|no route to host|connection reset/.test(
      lower,
    )
  ) {
    return { text: `${service} did not answer. Check your connection and try again.`, detail, retry: true };
  }
  if (/you appear to be offline/.test(lower)) {
    return { text: `${what}: this PC is offline. Connect to the internet and try again.`, detail, retry: true };
  }
  if (/error decoding response body|unexpected answer|invalid json/.test(lower)) {
    return { text: `${what}: ${service} sent an answer the launcher cannot read.`, detail, retry: true };
  }
  // Anything else without an address in it is already the backend's own
  // sentence: it leads, nothing repeats it beneath.
  if (detail && !/https?:\/\/|\(os error \d+\)/.test(detail)) return { text: detail, detail: null, retry: true };
  return { text: `${what}.`, detail, retry: true };
}

// Who a failed download talked to, read from the address in its text: the
// host names the service; only a host that says nothing (a local mirror) lets
// the rest of the text and then the path tell.
export const MICROSOFT_SIGN_IN = 'Microsoft sign-in';
export const MINECRAFT_SERVICES = 'Minecraft services';
const SERVICE_NAMES: readonly [RegExp, string][] = [
  [/login\.live|xboxlive|microsoftonline/, MICROSOFT_SIGN_IN],
  [/minecraftservices/, MINECRAFT_SERVICES],
  [/modrinth/, 'Modrinth'],
  [/curseforge|forgecdn/, 'CurseForge'],
  [/fabricmc/, 'Fabric'],
  [/quiltmc/, 'Quilt'],
  [/neoforged/, 'NeoForge'],
  [/minecraftforge/, 'Forge'],
  [/mojang|minecraft\.net/, 'Mojang'],
];
const SERVICE_PATHS: readonly [RegExp, string][] = [
  [/\/oauth20_token\.srf|\/user\/authenticate|\/xsts\/authorize/, MICROSOFT_SIGN_IN],
  [/\/authentication\/login_with_xbox|\/minecraft\/profile/, MINECRAFT_SERVICES],
  [/\/v2\/(project|version|search)\b/, 'Modrinth'],
  [/\/v1\/mods/, 'CurseForge'],
  [/version_manifest/, 'Mojang'],
];

export function serviceOf(text: string): string {
  const t = text.toLowerCase();
  const named = (s: string) => SERVICE_NAMES.find(([name]) => name.test(s))?.[1];
  for (const [, host] of t.matchAll(/https?:\/\/([^/\s()?#]+)/g)) {
    const service = named(host);
    if (service) return service;
  }
  return named(t) ?? SERVICE_PATHS.find(([path]) => path.test(t))?.[1] ?? 'The download server';
}

// Sign-in and Minecraft services failures are never a download server's.
export function isSignInService(service: string): boolean {
  return service === MICROSOFT_SIGN_IN || service === MINECRAFT_SERVICES;
}
