import { describe, expect, it } from 'vitest';
import { activityItems, bytesLine, endedJobs, itemEnterDelay, jobLook, notificationWords, phaseLabel, rowEnterDelay, unreadBadge } from './activity';
import type { InstallStatus, ModInstallStatus } from '../lib/records';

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
  job_profile_id: null,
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

describe('notification words', () => {
  it.each([
    [
      {
        title: 'Content install failed',
        level: 'error',
        message: 'HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:4/v2/project/q/version)',
      },
      'Could not download the content from Modrinth (server error 503).',
      true,
    ],
    [
      {
        title: 'Install failed',
        level: 'error',
        message: 'error sending request for url (https://piston-meta.mojang.com/mc/game/version_manifest_v2.json): timed out',
      },
      'Mojang did not answer. Check your connection and try again.',
      true,
    ],
    [
      {
        title: 'Install failed',
        level: 'error',
        message:
          '1.20.1 Fabric 0.16.9: HTTP status client error (404 Not Found) for url (https://meta.fabricmc.net/v2/versions/loader/1.20.1/0.16.9/profile/json)',
      },
      'Could not download the version files from Fabric: Fabric does not have it (not found).',
      true,
    ],
    [
      { title: 'Mod update completed with errors', level: 'error', message: '1 mods updated, 1 failed. Open the mod manager for details.' },
      '1 mods updated, 1 failed. Open the mod manager for details.',
      false,
    ],
    [{ title: 'Quick Lamps installed', level: 'success', message: 'Installed into Fabric 1.20.1.' }, 'Installed into Fabric 1.20.1.', false],
  ])('%j', (n, text, hasDetail) => {
    const words = notificationWords(n);
    expect(words.text).toBe(text);
    expect(words.detail === n.message).toBe(hasDetail);
  });

  it('keeps the version a failed install asked for in sight, and nothing that is part of the error', () => {
    const http = 'HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:4/v1/packages/1.20.1.json)';
    const cases: [string, string, string | null][] = [
      ['Install failed', `1.20.1 Fabric 0.16.9: ${http}`, '1.20.1 Fabric 0.16.9'],
      // No name before the error: the address's own colons are not one.
      ['Install failed', 'error sending request for url (https://piston-meta.mojang.com/x.json): timed out', null],
      ['Content install failed', `Quick Lamps: ${http}`, null],
    ];
    for (const [title, message, subject] of cases) {
      const words = notificationWords({ title, message, level: 'error' });
      expect(words.subject, message).toBe(subject);
      expect(words.detail, message).toBe(message);
    }
    // A message without an address is shown whole, the name in it once.
    expect(notificationWords({ title: 'Install failed', message: '1.20.1 Vanilla: Minecraft version not found', level: 'error' })).toEqual({
      text: '1.20.1 Vanilla: Minecraft version not found',
      detail: null,
      subject: null,
    });
    expect(notificationWords({ title: 'Install failed', message: `1.20.1 Vanilla: ${http}`, level: 'error' }).text).toBe(
      'Could not download the version files (server error 503).',
    );
  });
});

describe('endedJobs', () => {
  const idle: InstallStatus = { ...version, active: false, phase: 'idle', step: null, progress: 0 };
  // A job's first status is labelled by the request; every later one by the profile it makes.
  const queued: InstallStatus = {
    ...version,
    profile_id: '1.20.1-vanilla',
    display_name: '1.20.1 Vanilla',
    job_profile_id: '1.20.1',
    phase: 'preparing',
    step: 'Queued installation',
    progress: 0.02,
  };
  const running: InstallStatus = { ...version, profile_id: '1.20.1', display_name: '1.20.1', job_profile_id: '1.20.1', phase: 'downloading' };
  const failed: InstallStatus = { ...running, active: false, phase: 'error', error: 'HTTP status server error (503)' };
  const done: InstallStatus = { ...running, active: false, phase: 'completed', progress: 1, finished_at: '1766000000' };
  const otherQueued: InstallStatus = {
    ...queued,
    profile_id: '1.20.1-fabric-0_16_9',
    display_name: '1.20.1 Fabric 0.16.9',
    job_profile_id: '1.20.1-0_16_9',
  };
  const other: InstallStatus = { ...running, profile_id: '1.20.1-0_16_9', display_name: '1.20.1 Fabric', job_profile_id: '1.20.1-0_16_9' };
  const modIdle: ModInstallStatus = { ...content, active: false, phase: 'idle' };
  const modDone: ModInstallStatus = { ...content, active: false, phase: 'completed', finished_at: '1766000001' };
  const looks = (v: InstallStatus, c: ModInstallStatus = modIdle) => ({ version: jobLook(v), content: jobLook(c) });

  it('names each job that ended since the last look, also one that started and ended between two looks', () => {
    const cases: [string, ReturnType<typeof looks> | null, ReturnType<typeof looks>, string[]][] = [
      ['a running install ends', looks(running), looks(done), ['version']],
      ['a running install fails', looks(running), looks(failed), ['version']],
      ['a retry after a failure starts and ends unseen', looks(failed), looks(done), ['version']],
      ['a first install starts and ends unseen', looks(idle), looks(done), ['version']],
      ['one queued install ends and the next one runs', looks(running), looks(other), ['version']],
      ['a content install ends unseen beside a running version install', looks(running, modIdle), looks(running, modDone), ['content']],
      ['both end', looks(running, content), looks(done, modDone), ['version', 'content']],
      ['the same ending seen again', looks(done), looks(done), []],
      ['still running', looks(running), looks({ ...running, progress: 0.9 }), []],
      ['still running under its final name', looks(running), looks({ ...running, display_name: '1.20.1 (renamed)' }), []],
      ['a job that starts is no ending', looks(idle), looks(running, content), []],
      ['a queued job that starts running under its own profile id is no ending', looks(queued), looks(running), []],
      ['a queued job paused before it runs is no ending', looks(queued), looks({ ...queued, phase: 'paused', step: 'Paused by user' }), []],
      [
        'a queued job that fails before it runs ends',
        looks(queued),
        looks({ ...queued, active: false, phase: 'error', error: 'Minecraft version not found' }),
        ['version'],
      ],
      ['a running job ends and the next one is queued', looks(running), looks(otherQueued), ['version']],
      ['a queued job ends unseen and the next one runs', looks(queued), looks(other), ['version']],
      ['the first look names none, whatever ended before it', null, looks(done, modDone), []],
    ];
    for (const [name, before, now, ended] of cases) expect(endedJobs(before, now), name).toEqual(ended);
  });

  it('tells exactly one ending for an install followed from queued through running to its end', () => {
    const seen = [idle, queued, { ...queued, phase: 'paused' }, running, { ...running, progress: 0.9 }, done, done].map((v) => looks(v));
    const told = seen.map((now, i) => endedJobs(i === 0 ? null : seen[i - 1], now));
    expect(told).toEqual([[], [], [], [], [], ['version'], []]);
  });
});
