import { describe, expect, it } from 'vitest';
import {
  INSTALL_STATUS_KEYS,
  INSTALLED_VERSION_KEYS,
  LAUNCH_LOG_SESSION_KEYS,
  LAUNCH_STATUS_KEYS,
  MOD_INSTALL_STATUS_KEYS,
  NOTIFICATION_KEYS,
  type CatalogState,
  type InstallNotification,
  type InstallStatus,
  type InstalledVersion,
  type LaunchLogSession,
  type LaunchStatus,
  type ModInstallStatus,
} from './records';
import {
  finishKey,
  sameCatalogState,
  sameInstallStatus,
  sameInstalledVersions,
  sameLaunchStatus,
  sameModInstallStatus,
  sameNotifications,
  sameSessions,
} from './sameness';

const version: InstalledVersion = {
  id: 'a',
  game_version: '1.21',
  loader_id: 'fabric',
  loader_version: '0.16',
  display_name: 'A',
  installed_at: '1',
  install_dir: '/a',
};
const status: InstallStatus = {
  active: true,
  profile_id: 'a',
  display_name: 'A',
  phase: 'downloading',
  progress: 0.5,
  step: 'x',
  downloaded_bytes: 1,
  total_bytes: null,
  finished_at: null,
  error: null,
  job_profile_id: 'a',
};
const catalog: CatalogState = {
  overview: {
    latest_release: '1.21',
    latest_snapshot: '25w01a',
    default_game_version: '1.21',
    loaders: [{ id: 'fabric', name: 'Fabric', latest_stable: '0.16' }],
  },
  loading: false,
  error: null,
};

describe('equality rules', () => {
  it('compares installed lists position by position', () => {
    expect(sameInstalledVersions([version], [{ ...version }])).toBe(true);
    expect(sameInstalledVersions([version], [{ ...version, install_dir: '/b' }])).toBe(false);
    expect(sameInstalledVersions([version], [version, version])).toBe(false);
  });

  it('compares install statuses field by field, null and absent alike', () => {
    expect(sameInstallStatus(status, { ...status })).toBe(true);
    expect(sameInstallStatus(status, { ...status, progress: 0.51 })).toBe(false);
    expect(sameInstallStatus(status, { ...status, total_bytes: undefined as unknown as null })).toBe(true);
    expect(sameInstallStatus(null, status)).toBe(false);
  });

  it.each<[string, CatalogState, boolean]>([
    ['a copy', JSON.parse(JSON.stringify(catalog)), true],
    ['another loading flag', { ...catalog, loading: true }, false],
    ['an error', { ...catalog, error: 'boom' }, false],
    ['another default', { ...catalog, overview: { ...catalog.overview!, default_game_version: '1.20' } }, false],
    ['another loader name', { ...catalog, overview: { ...catalog.overview!, loaders: [{ id: 'fabric', name: 'Fabric!', latest_stable: '0.16' }] } }, false],
    ['no overview', { ...catalog, overview: null }, false],
  ])('catalog with %s', (_name, other, same) => {
    expect(sameCatalogState(catalog, other)).toBe(same);
  });

  it('counts an absent overview as an empty loader list', () => {
    expect(sameCatalogState({ overview: null, loading: true, error: null }, { overview: null, loading: true, error: null })).toBe(true);
  });
});

// Each record's key list comes from its one field table; a field missing from
// the comparison would let a changed answer keep the old object on screen.
describe('every field of a record takes part in its sameness rule', () => {
  const launch: LaunchStatus = {
    active: true,
    profile_id: 'p',
    display_name: 'P',
    log_id: 'l',
    phase: 'running',
    progress: 0.5,
    step: 's',
    downloaded_bytes: 1,
    total_bytes: 2,
    pid: 3,
    error: null,
    notice: null,
    error_detail: null,
    sign_in_required: false,
  };
  const mod: ModInstallStatus = {
    active: true,
    profile_id: 'p',
    project_id: 'x',
    title: 'T',
    content_type: 'mod',
    phase: 'downloading',
    progress: 0.2,
    step: 's',
    downloaded_bytes: 1,
    total_bytes: 2,
    finished_at: null,
    error: null,
  };
  const note: InstallNotification = { id: 'n', title: 't', message: 'm', level: 'error', created_at: '1', read: false, retry: true };
  const session: LaunchLogSession = {
    id: 's',
    profile_id: 'p',
    display_name: 'P',
    game_version: '1.21',
    loader_id: 'fabric',
    started_at_ms: 1,
    finished_at_ms: null,
    status: 'running',
    exit_code: null,
    log_path: '/l',
    size_bytes: 4,
  };
  const changed = (value: unknown) => (typeof value === 'number' ? value + 7 : typeof value === 'boolean' ? !value : `${String(value)}-other`);
  const cases: [string, Record<string, unknown>, readonly string[], (a: never, b: never) => boolean][] = [
    ['installed version', version, INSTALLED_VERSION_KEYS, ((a: InstalledVersion, b: InstalledVersion) => sameInstalledVersions([a], [b])) as never],
    ['launch status', launch, LAUNCH_STATUS_KEYS, sameLaunchStatus as never],
    ['install status', status, INSTALL_STATUS_KEYS, sameInstallStatus as never],
    ['content install status', mod, MOD_INSTALL_STATUS_KEYS, sameModInstallStatus as never],
    ['notification', note, NOTIFICATION_KEYS, ((a: InstallNotification, b: InstallNotification) => sameNotifications([a], [b])) as never],
    ['launch log session', session, LAUNCH_LOG_SESSION_KEYS, ((a: LaunchLogSession, b: LaunchLogSession) => sameSessions([a], [b])) as never],
  ];
  it.each(cases)('%s', (_name, record, keys, same) => {
    expect(keys).toEqual(Object.keys(record));
    for (const key of keys) {
      const other = { ...record, [key]: changed(record[key]) };
      expect(same(record as never, other as never), key).toBe(false);
    }
    expect(same(record as never, { ...record } as never)).toBe(true);
  });
});

describe('finishKey', () => {
  it('tells finished jobs apart, also failures without a finish time', () => {
    const base = { active: false, phase: 'completed', finished_at: '100', project_id: 'p', profile_id: 'x', error: null };
    expect(finishKey(null)).toBeNull();
    expect(finishKey({ ...base, active: true })).toBeNull();
    expect(finishKey({ ...base, phase: 'idle', finished_at: null })).toBeNull();
    expect(finishKey(base)).not.toBe(finishKey({ ...base, finished_at: '101' }));
    expect(finishKey({ ...base, phase: 'error', finished_at: null, error: 'a' })).not.toBe(
      finishKey({ ...base, phase: 'error', finished_at: null, error: 'b' }),
    );
  });
});
