// Checks that an answer has the shape a page relies on before it is stored:
// a backend of another version, or a broken answer, must leave the page
// usable with words rather than throw inside a render.
import type { InstallStatus, LaunchStatus, LauncherMeta, LoginStatus } from './records';

export const UNEXPECTED_ANSWER_TEXT = 'The launcher gave an answer this page does not understand.';

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);
const optionalText = (value: unknown) => value === undefined || value === null || typeof value === 'string';
const optionalNumber = (value: unknown) => value === undefined || value === null || typeof value === 'number';

export function isLaunchStatus(value: unknown): value is LaunchStatus {
  return (
    isObject(value) &&
    typeof value.active === 'boolean' &&
    typeof value.phase === 'string' &&
    optionalNumber(value.pid) &&
    optionalNumber(value.progress) &&
    optionalText(value.error) &&
    optionalText(value.step)
  );
}

export function isInstallStatus(value: unknown): value is InstallStatus {
  return (
    isObject(value) &&
    typeof value.active === 'boolean' &&
    typeof value.phase === 'string' &&
    optionalText(value.finished_at) &&
    optionalText(value.error) &&
    optionalText(value.display_name)
  );
}

export function isLoginStatus(value: unknown): value is LoginStatus {
  return isObject(value) && typeof value.phase === 'string' && optionalText(value.message);
}

export function isLauncherMeta(value: unknown): value is LauncherMeta {
  return isObject(value) && typeof value.product_name === 'string' && typeof value.version === 'string' && value.version.trim() !== '';
}

// The answer itself, or a rejection with the text above, so that callers
// handle a wrong shape on the same path as a failed call.
export function expectShape<T>(value: unknown, check: (value: unknown) => value is T): T {
  if (!check(value)) throw UNEXPECTED_ANSWER_TEXT;
  return value;
}
