import { describe, expect, it } from 'vitest';
import { addConnected, buttonLabel, controllerLink, controllerSessionId, panelBody, removeConnected } from './controller';
import { CONTROLLER_SESSION_KEY } from '../lib/storageKeys';

function memoryStore() {
  const map = new Map<string, string>();
  return {
    getItem: (k: string) => map.get(k) ?? null,
    setItem: (k: string, v: string) => void map.set(k, v),
    map,
  };
}

describe('controller link', () => {
  it.each([
    ['https://a.trycloudflare.com/', 'https://a.trycloudflare.com/?session=id-1'],
    ['https://a.trycloudflare.com', 'https://a.trycloudflare.com/?session=id-1'],
    ['https://a.trycloudflare.com//', 'https://a.trycloudflare.com//?session=id-1'],
  ])('%s', (address, link) => {
    expect(controllerLink(address, 'id-1')).toBe(link);
  });

  it('encodes the id and needs both parts', () => {
    expect(controllerLink('https://x', 'a b&c')).toBe('https://x/?session=a%20b%26c');
    expect(controllerLink(null, 'id')).toBeNull();
    expect(controllerLink('https://x', null)).toBeNull();
  });
});

describe('session id', () => {
  it('is created once and then reused', () => {
    const store = memoryStore();
    const first = controllerSessionId(store);
    expect(first).toMatch(/^[0-9a-f-]{36}$/);
    expect(store.map.get(CONTROLLER_SESSION_KEY)).toBe(first);
    expect(controllerSessionId(store)).toBe(first);
  });

  it('is new on every load when storage fails', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {},
    };
    const a = controllerSessionId(broken);
    const b = controllerSessionId(broken);
    expect(a).not.toBe(b);
    expect(controllerLink('https://x', a)).not.toBe(controllerLink('https://x', b));
  });
});

describe('connected phones and the menu body', () => {
  it('counts a session once and waits for every phone to leave', () => {
    let list = addConnected([], 's1');
    list = addConnected(list, 's1');
    expect(list).toEqual(['s1']);
    list = addConnected(list, 's2');
    list = removeConnected(list, 's1');
    expect(panelBody(list.length, false, 'https://x/?session=s', false)).toBe('connected');
    list = removeConnected(list, 's2');
    expect(panelBody(list.length, false, 'https://x/?session=s', false)).toBe('qr');
  });

  it.each([
    [1, true, 'link', false, 'qr'],
    [0, false, null, true, 'no-address'],
    [0, false, 'link', true, 'qr'],
    [0, false, null, false, 'preparing'],
  ] as const)('connected %s showQr %s link %s noAddress %s → %s', (n, show, link, none, body) => {
    expect(panelBody(n, show, link, none)).toBe(body);
  });

  it.each([
    ['no tunnel, a local address', { tunnel_configured: false, address: 'http://192.168.1.20:3001' }, null, 'local-qr'],
    ['no tunnel, no local address', { tunnel_configured: false, address: null }, null, 'no-local-address'],
    ['a tunnel still on its way', { tunnel_configured: true, address: 'http://192.168.1.20:3001' }, null, 'preparing'],
    ['a tunnel address', { tunnel_configured: true, address: null }, 'https://x/?session=s', 'qr'],
    ['the backend has not answered', null, null, 'preparing'],
  ] as const)('%s', (_, local, link, body) => {
    expect(panelBody(0, false, link, false, local)).toBe(body);
  });

  it('shows the local link rather than the no-address text when the tunnel is off', () => {
    expect(panelBody(0, false, null, true, { tunnel_configured: false, address: 'http://10.0.0.2:3001' })).toBe('local-qr');
    expect(panelBody(1, false, null, true, { tunnel_configured: false, address: 'http://10.0.0.2:3001' })).toBe('connected');
    expect(panelBody(1, true, null, true, { tunnel_configured: false, address: 'http://10.0.0.2:3001' })).toBe('local-qr');
    expect(controllerLink('http://10.0.0.2:3001', 'id-1')).toBe('http://10.0.0.2:3001/?session=id-1');
  });

  it('labels the button by the connection', () => {
    expect(buttonLabel(0)).toBe('Open mobile controller menu');
    expect(buttonLabel(2)).toBe('Open mobile controller menu, phone linked');
  });
});
