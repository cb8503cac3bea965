import { describe, expect, it } from 'vitest';
import type { CatalogState, InstallStatus, InstalledVersion } from './records';
import { sameCatalogState, sameInstallStatus, sameInstalledVersions } from './sameness';

const version: InstalledVersion = { id: 'a', game_version: '1.21', loader_id: 'fabric', loader_version: '0.16', display_name: 'A', installed_at: '1', install_dir: '/a' };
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
};
const catalog: CatalogState = {
  overview: { latest_release: '1.21', latest_snapshot: '25w01a', default_game_version: '1.21', loaders: [{ id: 'fabric', name: 'Fabric', latest_stable: '0.16' }] },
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
