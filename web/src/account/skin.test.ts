import { describe, expect, it } from 'vitest';
import { buildSkinTextureUrl, getSkinTextureSources, playerHeadUrl } from './skin';

const services = { playerHead: 'http://heads.test/', skinRender: 'http://render-a.test', skinRenderFallback: 'http://render-b.test/api' };

describe('buildSkinTextureUrl', () => {
  it.each([
    [null, null],
    ['', null],
    ['http://tex.test/skin.png', 'http://tex.test/skin.png?t=7'],
    ['http://tex.test/skin.png?size=64', 'http://tex.test/skin.png?size=64&t=7'],
    ['blob:velmora://app/123', 'blob:velmora://app/123'],
    ['data:image/png;base64,AAA', 'data:image/png;base64,AAA'],
  ])('%s -> %s', (url, expected) => {
    expect(buildSkinTextureUrl(url, 7)).toBe(expected);
  });
});

describe('getSkinTextureSources', () => {
  it('lists the skin, then both render services, in order', () => {
    expect(getSkinTextureSources({ accountId: 'abc', skinUrl: 'http://tex.test/s.png', revision: 3 }, services)).toEqual([
      'http://tex.test/s.png?t=3',
      'http://render-a.test/skins/abc?t=3',
      'http://render-b.test/api/skin/abc?t=3',
    ]);
  });
  it('tries only the services without a skin address', () => {
    expect(getSkinTextureSources({ accountId: 'abc', revision: 0 }, services)).toEqual([
      'http://render-a.test/skins/abc?t=0',
      'http://render-b.test/api/skin/abc?t=0',
    ]);
  });
  it('lists an address once even when a service gives the same one', () => {
    expect(getSkinTextureSources({ accountId: 'abc', skinUrl: 'http://render-a.test/skins/abc', revision: 1 }, services)).toEqual([
      'http://render-a.test/skins/abc?t=1',
      'http://render-b.test/api/skin/abc?t=1',
    ]);
  });
  it('is empty without account and skin, or without configured services', () => {
    expect(getSkinTextureSources({ revision: 1 }, services)).toEqual([]);
    expect(getSkinTextureSources({ accountId: 'abc', revision: 1 }, { playerHead: '', skinRender: '', skinRenderFallback: '' })).toEqual([]);
  });
});

describe('playerHeadUrl', () => {
  it('builds /head/{id}/{size} with the stamp, or nothing without a service', () => {
    expect(playerHeadUrl('abc', 64, 5, services)).toBe('http://heads.test/head/abc/64?t=5');
    expect(playerHeadUrl('abc', 32, 5, { ...services, playerHead: '' })).toBeNull();
    expect(playerHeadUrl(null, 32, 5, services)).toBeNull();
  });
});
