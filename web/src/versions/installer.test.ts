import { describe, expect, it } from 'vitest';
import {
  installEnded,
  vanillaBuilds,
  defaultLoaderId,
  filterGameVersions,
  installBlocked,
  installerStatusLine,
  isAlreadyInstalled,
  loaderAfterListChange,
  type InstallerFlags,
} from './installer';
import type { GameVersionEntry, LoaderSummary } from '../lib/records';

const loader = (id: string): LoaderSummary => ({ id, name: id, latest_stable: null });

describe('default loader', () => {
  it.each([
    [['vanilla', 'forge', 'fabric'], 'fabric'],
    [['forge', 'neoforge'], 'forge'],
    [[], 'vanilla'],
  ])('%j -> %s', (ids, expected) => {
    expect(defaultLoaderId(ids.map(loader))).toBe(expected);
  });

  it.each([
    // a fresh game version choice moves the loader to the default
    [
      { list: ['vanilla', 'forge', 'fabric'], selected: 'forge', game: '1.21', pending: '1.21' },
      { loader: 'fabric', clearPending: true },
    ],
    [
      { list: ['vanilla', 'forge'], selected: 'forge', game: '1.8', pending: '1.8' },
      { loader: 'vanilla', clearPending: true },
    ],
    [
      { list: ['vanilla', 'fabric'], selected: 'fabric', game: '1.21', pending: '1.21' },
      { loader: null, clearPending: true },
    ],
    // a list change not caused by a choice keeps the user's loader while offered
    [
      { list: ['vanilla', 'forge', 'fabric'], selected: 'forge', game: '1.21', pending: null },
      { loader: null, clearPending: false },
    ],
    [
      { list: ['vanilla', 'fabric'], selected: 'forge', game: '1.21', pending: null },
      { loader: 'fabric', clearPending: false },
    ],
    // a pending default of an older choice does not apply
    [
      { list: ['vanilla', 'forge', 'fabric'], selected: 'forge', game: '1.21', pending: '1.20' },
      { loader: null, clearPending: false },
    ],
  ])('%j', (c, expected) => {
    expect(loaderAfterListChange({ loaders: c.list.map(loader), selectedLoader: c.selected, selectedGameVersion: c.game, pendingDefault: c.pending })).toEqual(
      expected,
    );
  });
});

describe('game version filter', () => {
  const versions: GameVersionEntry[] = [
    { id: '1.21.4', kind: 'release', stable: true, release_time: '' },
    { id: '25w02a', kind: 'snapshot', stable: false, release_time: '' },
    { id: '1.21.4-pre1', kind: 'snapshot', stable: false, release_time: '' },
    { id: '1.20.1', kind: 'release', stable: true, release_time: '' },
  ];
  const ids = (search: string, snapshots: boolean) => filterGameVersions(versions, search, snapshots).map((v) => v.id);
  it.each([
    ['', false, ['1.21.4', '1.20.1']],
    ['', true, ['1.21.4', '25w02a', '1.21.4-pre1', '1.20.1']],
    ['snapshot', false, []],
    ['snapshot', true, ['25w02a', '1.21.4-pre1']],
    ['  1.21 ', true, ['1.21.4', '1.21.4-pre1']],
    ['VANILLA', true, ['1.21.4', '1.20.1']],
  ] as const)('search %j snapshots=%s', (search, snapshots, expected) => {
    expect(ids(search, snapshots)).toEqual(expected);
  });
});

describe('install button', () => {
  const ready: InstallerFlags = {
    submitting: false,
    installActive: false,
    catalogLoading: false,
    loadersLoading: false,
    loaderVersionsLoading: false,
    gameVersion: '1.21.4',
    loaderVersion: '0.16.10',
    alreadyInstalled: false,
  };
  it.each<[Partial<InstallerFlags>, boolean, string]>([
    [{}, false, 'Ready to install.'],
    [{ alreadyInstalled: true, submitting: true }, true, 'You already have this version installed.'],
    [{ submitting: true }, true, 'Installing this version...'],
    [{ installActive: true }, true, 'Installing this version...'],
    [{ loaderVersionsLoading: true }, true, 'Getting things ready...'],
    [{ loaderVersion: '' }, true, 'Choose a Minecraft version and mod loader.'],
    [{ gameVersion: '' }, true, 'Choose a Minecraft version and mod loader.'],
    [{ loaderVersion: '', noBuildsOf: 'Fabric' }, true, 'No Fabric builds for Minecraft 1.21.4. Choose another mod loader.'],
    [{ loaderVersion: '', gameVersion: '', noBuildsOf: 'Fabric' }, true, 'Choose a Minecraft version and mod loader.'],
    [{ noBuildsOf: 'Fabric' }, false, 'Ready to install.'],
    // A build list that could not be read claims no "no builds": its failure speaks.
    [{ loaderVersion: '', noBuildsOf: 'Fabric', buildsFailed: true }, true, ''],
  ])('%j', (over, blocked, line) => {
    const flags = { ...ready, ...over };
    expect(installBlocked(flags)).toBe(blocked);
    expect(installerStatusLine(flags)).toBe(line);
  });

  it('compares game version, loader and build with the library', () => {
    const installed = [
      { id: 'a', game_version: '1.21.4', loader_id: 'fabric', loader_version: '0.16.10', display_name: '', installed_at: '', install_dir: '' },
    ];
    expect(isAlreadyInstalled(installed, '1.21.4', 'fabric', '0.16.10')).toBe(true);
    expect(isAlreadyInstalled(installed, '1.21.4', 'quilt', '0.16.10')).toBe(false);
    expect(isAlreadyInstalled(installed, '1.21.4', 'fabric', '')).toBe(false);
  });
});

describe('installEnded', () => {
  it.each<[string, Parameters<typeof installEnded>[0], boolean]>([
    ['a job seen running, now inactive', { active: false, wasActive: true, submitting: true, startAcceptedBeforePoll: true }, true],
    ['a job that failed before any poll saw it', { active: false, wasActive: false, submitting: true, startAcceptedBeforePoll: true }, true],
    ['a poll sent before the start was accepted', { active: false, wasActive: false, submitting: true, startAcceptedBeforePoll: false }, false],
    ['a job still running', { active: true, wasActive: true, submitting: true, startAcceptedBeforePoll: true }, false],
    ['an install started elsewhere that ended', { active: false, wasActive: true, submitting: false, startAcceptedBeforePoll: false }, true],
    ['nothing started and nothing running', { active: false, wasActive: false, submitting: false, startAcceptedBeforePoll: false }, false],
  ])('%s', (_name, input, ended) => {
    expect(installEnded(input)).toBe(ended);
  });
});

describe('vanillaBuilds', () => {
  const versions: GameVersionEntry[] = [
    { id: '1.20.1', kind: 'release', stable: true, release_time: '' },
    { id: '23w31a', kind: 'snapshot', stable: false, release_time: '' },
  ];
  it.each<[string, boolean]>([
    ['1.20.1', true],
    ['23w31a', false],
    ['1.19', true],
  ])('%s is stable: %s', (game, stable) => {
    expect(vanillaBuilds(game, versions)).toEqual([{ id: game, game_version: game, stable }]);
  });
});
