import { describe, expect, it } from 'vitest';
import { gyroFromRotation, reconnectDelay, restingPad, sessionFromLocation, socketUrl, stateMessage, stickFromOffset, textMessage } from './pad';

describe('phone pad', () => {
  it.each([
    [0, -50, 50, { x: 0, y: -1 }],
    [0, -100, 50, { x: 0, y: -1 }],
    [30, 40, 50, { x: 0.6, y: 0.8 }],
    [300, 400, 50, { x: 0.6, y: 0.8 }],
    [5, 0, 0, { x: 0, y: 0 }],
  ])('stick offset (%s, %s) r=%s', (dx, dy, r, stick) => {
    expect(stickFromOffset(dx, dy, r)).toEqual(stick);
  });

  it('scales and clamps rotation to the gyro range', () => {
    expect(gyroFromRotation(-90, 360)).toEqual({ x: 0.5, y: -1, z: 0 });
    expect(gyroFromRotation(Number.NaN, 0)).toEqual({ x: 0, y: 0, z: 0 });
  });

  it('writes messages the launcher reads', () => {
    const pad = restingPad();
    pad.buttons.A = true;
    expect(JSON.parse(stateMessage('s', pad, 12.7))).toEqual({ type: 'state', session: 's', payload: pad, timestamp: 12 });
    expect(textMessage('s', 'hi', true)).toBe('{"type":"text","session":"s","text":"hi","submit":true}');
  });

  it('takes the session from the address and connects to the same host', () => {
    const id = '0f8fad5b-d9cb-469f-a165-70867728950e';
    expect(sessionFromLocation(`?a=1&session=${id}`)).toBe(id);
    expect(sessionFromLocation('?session=short')).toBeNull();
    expect(sessionFromLocation('')).toBeNull();
    expect(socketUrl({ protocol: 'https:', host: 'a.trycloudflare.com' }, id)).toBe(`wss://a.trycloudflare.com/?session=${id}`);
    expect(socketUrl({ protocol: 'http:', host: '192.168.1.5:3001' }, id)).toBe(`ws://192.168.1.5:3001/?session=${id}`);
  });

  it('backs off reconnects up to 8 s', () => {
    expect([0, 1, 2, 3, 4, 5].map(reconnectDelay)).toEqual([500, 1000, 2000, 4000, 8000, 8000]);
  });
});
