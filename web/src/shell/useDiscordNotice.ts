// The one-time desktop notice that Discord Rich Presence is configured but
// not connected.
import { useEffect } from 'react';
import { currentWindow } from '../lib/bridge';
import { requestPageTransition } from '../lib/events';
import { DISCORD_NOTIFIED_KEY } from '../lib/storageKeys';
import { getDiscordRpcStatus } from '../lib/commands';

export function useDiscordNotice(navigate: (path: string) => void): void {
  useEffect(() => {
    const timer = setTimeout(async () => {
      try {
        const status = await getDiscordRpcStatus();
        if (!status?.enabled || !status.configured || !status.notify_when_unavailable || status.connected) return;
        if (localStorage.getItem(DISCORD_NOTIFIED_KEY) === 'true') return;
        if (typeof Notification === 'undefined') return;
        let permission = Notification.permission;
        if (permission === 'default') permission = await Notification.requestPermission();
        if (permission !== 'granted') return;
        localStorage.setItem(DISCORD_NOTIFIED_KEY, 'true');
        const notice = new Notification('Discord Rich Presence is not connected', {
          body: 'Open Discord, or change Rich Presence privacy from Settings.',
        });
        notice.onclick = () => {
          window.focus();
          (currentWindow() as unknown as { setFocus?: () => Promise<void> })?.setFocus?.().catch(() => {});
          if (!requestPageTransition('/setting')) navigate('/setting');
        };
      } catch (error) {
        console.error('Failed to check Discord Rich Presence:', error);
      }
    }, 7000);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
