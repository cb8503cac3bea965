import { describe, expect, it } from 'vitest';
import { importBlocked, importErrorText, importedNotice, pickedPath } from './profileImport';
import type { InstalledVersion } from '../lib/records';

describe('import dialog rules', () => {
  it.each([
    ['', false, true],
    ['   \t', false, true],
    ['/home/p/pack', true, true],
    ['/home/p/pack', false, false],
    ['  /home/p/pack  ', false, false],
  ])('path %j importing %s -> blocked %s', (path, importing, blocked) => {
    expect(importBlocked(path, importing)).toBe(blocked);
  });

  it('shows plain-text rejections unchanged and Error messages as they are', () => {
    const text =
      'Could not detect the Minecraft version. Export from the old client first, or choose a folder with manifest.json, mmc-pack.json, or instance.cfg.';
    expect(importErrorText(text)).toBe(text);
    expect(importErrorText(new Error('boom'))).toBe('boom');
    expect(importErrorText(42)).toBe('42');
  });

  it('keeps the path unless the picker answered a text', () => {
    expect(pickedPath('/new', '/old')).toBe('/new');
    expect(pickedPath(null, '/old')).toBe('/old');
    expect(pickedPath(undefined, '/old')).toBe('/old');
  });

  it('names the imported profile', () => {
    const v = { display_name: 'Old Pack' } as InstalledVersion;
    expect(importedNotice(v)).toBe('Imported Old Pack. You can choose it from your version list.');
  });
});
