import { describe, expect, it } from 'vitest';
import { activityItems, bytesLine, failedInstallNames, itemEnterDelay, phaseLabel, rowEnterDelay, unreadBadge } from './activity';
import type { InstallNotification, InstallStatus, ModInstallStatus } from '../lib/records';

const version: InstallStatus = {
  active: true,
  profile_id: null,
  display_name: null,
  phase: 'paused',
  progress: 0.5,
  step: 'Downloading libraries',
  downloaded_bytes: 10,
  total_bytes: 20,
  finished_at: null,
  error: null,
};
const content: ModInstallStatus = {
  active: true,
  profile_id: 'p',
  project_id: 'sodium',
  title: 'Sodium',
  content_type: 'mod',
  phase: 'downloading',
  progress: 0.1,
  step: null,
  downloaded_bytes: 0,
  total_bytes: null,
  finished_at: null,
  error: null,
};

describe('activityItems', () => {
  it('lists the version install first with its fallbacks', () => {
    const items = activityItems(version, content);
    expect(items.map((i) => [i.id, i.kind, i.title, i.paused])).toEqual([
      ['version-install', 'version', 'Installing version', true],
      ['sodium', 'content', 'Sodium', false],
    ]);
  });
  it('skips inactive statuses', () => {
    expect(activityItems({ ...version, active: false }, null)).toEqual([]);
    expect(activityItems(null, { ...content, project_id: null, title: '' })[0]).toMatchObject({ id: 'content-install', title: 'Installing content' });
  });
});

describe('labels', () => {
  it.each([
    [true, 'downloading', 'Paused'],
    [false, 'queued', 'Waiting'],
    [false, 'resolving', 'Getting files ready'],
    [false, 'finalizing', 'Finishing up'],
    [false, 'checking', 'Checking for updates'],
    [false, 'downloading', 'Downloading'],
    [false, 'installing_loader', 'Installing'],
  ])('paused=%s phase=%s -> %s', (paused, phase, label) => {
    expect(phaseLabel({ paused, phase })).toBe(label);
  });

  it.each([
    [0, null, 'Preparing files'],
    [1536, null, '1.5 KB downloaded'],
    [1536, 200 * 1024 * 1024, '1.5 KB / 200 MB'],
    [0, 2048, '0 B / 2.0 KB'],
  ])('bytes %s of %s -> %s', (downloaded, total, line) => {
    expect(bytesLine(downloaded, total)).toBe(line);
  });

  it('caps the unread badge and staggers entries', () => {
    expect([unreadBadge(0), unreadBadge(3), unreadBadge(9), unreadBadge(12)]).toEqual([null, '3', '9', '9+']);
    expect([0, 1, 3, 5].map(itemEnterDelay)).toEqual([60, 100, 180, 180]);
    expect([0, 2, 4, 9].map(rowEnterDelay)).toEqual([0, 70, 140, 140]);
  });
});

describe('failedInstallNames', () => {
  const failed: InstallStatus = {
    active: false,
    profile_id: '1.20.1-fabric-0_16_9',
    display_name: '1.20.1 Fabric 0.16.9',
    phase: 'error',
    progress: 0.02,
    step: 'Install failed',
    downloaded_bytes: 0,
    total_bytes: null,
    finished_at: null,
    error: 'Minecraft version not found',
  };
  const note = (id: string, message: string, level = 'error'): InstallNotification => ({
    id,
    title: 'Install failed',
    message,
    level,
    created_at: '1',
    read: false,
  });
  it.each<[string, InstallStatus | null, InstallNotification[], Map<string, string>, [string, string][]]>([
    [
      'the newest failure with the status’s words',
      failed,
      [note('b', 'Minecraft version not found'), note('a', 'x')],
      new Map(),
      [['b', '1.20.1 Fabric 0.16.9']],
    ],
    ['an older failure with the same words', failed, [note('c', 'other'), note('b', 'Minecraft version not found')], new Map(), []],
    [
      'a success notification first',
      failed,
      [note('ok', 'ready', 'success'), note('b', 'Minecraft version not found')],
      new Map(),
      [['b', '1.20.1 Fabric 0.16.9']],
    ],
    ['a status still running', { ...failed, active: true }, [note('b', 'Minecraft version not found')], new Map(), []],
    ['a cancelled install', { ...failed, phase: 'cancelled', error: null }, [note('b', 'Minecraft version not found')], new Map(), []],
    ['no status', null, [note('b', 'Minecraft version not found')], new Map(), []],
    [
      'a pair made earlier stays when the status moves on',
      { ...failed, display_name: '1.19.4', error: 'Client download is unavailable for this version' },
      [note('c', 'Client download is unavailable for this version'), note('b', 'Minecraft version not found')],
      new Map([['b', '1.20.1 Fabric 0.16.9']]),
      [
        ['b', '1.20.1 Fabric 0.16.9'],
        ['c', '1.19.4'],
      ],
    ],
  ])('%s', (_name, status, notes, known, expected) => {
    expect([...failedInstallNames(known, status, notes)].sort()).toEqual(expected.sort());
  });
});
