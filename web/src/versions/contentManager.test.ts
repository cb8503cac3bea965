import { describe, expect, it } from 'vitest';
import {
  emptySearchText,
  installDisabled,
  keepOrder,
  sourceName,
  installLabel,
  isRequiredItem,
  passPause,
  pickSource,
  shortNumber,
  updatePasses,
} from './contentManager';
import type { ContentSearchResult, InstalledMod } from '../lib/records';

const result = (over: Partial<ContentSearchResult> = {}): ContentSearchResult => ({
  id: 'p',
  project_id: 'p',
  slug: 's',
  title: 'T',
  description: '',
  author: 'a',
  icon_url: null,
  source: 'modrinth',
  downloads: 0,
  followers: 0,
  categories: [],
  latest_game_version: null,
  installed: false,
  content_type: 'mod',
  install_supported: true,
  supported_for_profile: true,
  support_message: null,
  ...over,
});

describe('content manager rules', () => {
  it.each([
    [10, 10, 1],
    [11, 5, 3],
    [52, 3, 18],
    [101, 2, 51],
    [0, 0, 0],
  ])('%i installed items make passes of %i, %i of them', (n, batch, passes) => {
    expect(updatePasses(n)).toEqual({ batch, passes });
  });

  it('pauses longer after small batches', () => {
    expect([passPause(3), passPause(4), passPause(5), passPause(6), passPause(10)]).toEqual([50, 30, 30, 16, 16]);
  });

  it('names the action of a result card', () => {
    expect(installLabel(result({ installed: true }), null)).toBe('Installed');
    expect(installLabel(result({ supported_for_profile: false }), null)).toBe('Not for this version');
    expect(installLabel(result({ install_supported: false }), null)).toBe("Can't install");
    expect(installLabel(result(), 'p')).toBe('Installing');
    expect(installLabel(result({ content_type: 'shader' }), null)).toBe('Install shader');
    expect(installLabel(result({ content_type: 'resourcepack' }), null)).toBe('Install pack');
    expect(installLabel(result(), null)).toBe('Install mod');
    expect(installDisabled(result(), null, true)).toBe(true);
    expect(installDisabled(result(), null, false)).toBe(false);
  });

  it('writes short numbers', () => {
    expect([shortNumber(999), shortNumber(1500), shortNumber(1_234_567)]).toEqual(['999', '1.5K', '1.2M']);
  });

  it('texts of empty lists', () => {
    expect(emptySearchText('mod', ' ', null)).toBe('No mods found for this Minecraft version.');
    expect(emptySearchText('shader', 'x', null)).toBe('No shader packs matched that search.');
    expect(emptySearchText('modpack', '', null)).toBe('No modpacks found for Minecraft this version. Try another version.');
  });

  it('keeps an enabled source, else takes the first enabled one', () => {
    const options = [
      { id: 'modrinth', enabled: true },
      { id: 'curseforge', enabled: false },
    ];
    expect(pickSource('curseforge', options)).toBe('modrinth');
    expect(pickSource('modrinth', options)).toBe('modrinth');
    expect(pickSource('x', [])).toBe('modrinth');
  });

  it('knows the launcher required item only by its launcher source', () => {
    const item = { source: 'launcher', project_id: 'velmora-cosmetics', file_name: 'x' } as InstalledMod;
    expect(isRequiredItem(item)).toBe(true);
    expect(isRequiredItem({ ...item, source: 'local' })).toBe(false);
  });
});

describe('content manager list order and finished jobs', () => {
  const mod = (id: string, project: string, enabled = true): InstalledMod =>
    ({ id, project_id: project, source: 'modrinth', title: project, enabled }) as unknown as InstalledMod;

  it('keeps the order the player sees when the backend answers another one', () => {
    const held = [mod('a:1', 'a'), mod('b:1', 'b'), mod('c:1', 'c')];
    // Switched off, b comes back last; updated, c has a new id.
    const next = [mod('a:1', 'a'), mod('c:2', 'c'), mod('d:1', 'd'), mod('b:1', 'b', false)];
    expect(keepOrder(held, next).map((m) => m.id)).toEqual(['a:1', 'b:1', 'c:2', 'd:1']);
    expect(keepOrder([], next)).toEqual(next);
  });

  it('names the stores', () => {
    expect([sourceName('modrinth'), sourceName('curseforge'), sourceName('')]).toEqual(['Modrinth', 'CurseForge', 'The store']);
  });
});
