import { WifiOff } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { networkPollDelay } from '../lib/intervals';
import { usePoll } from '../lib/poll';
import type { NetworkStatus } from '../lib/records';
import { useAppIdle, useDocumentVisibility } from '../lib/visibility';
import { getNetworkStatus } from '../lib/commands';

export const ONLINE: NetworkStatus = { online: true, message: 'Online' };
export const OFFLINE_MESSAGE = 'Offline mode. Downloads, login, search, and updates need an internet connection.';

function fromWebView(): NetworkStatus {
  return navigator.onLine ? ONLINE : { online: false, message: OFFLINE_MESSAGE };
}

export function NetworkStatusPill() {
  const visible = useDocumentVisibility();
  const idle = useAppIdle();
  const [status, setStatus] = useState<NetworkStatus>(ONLINE);
  const [kick, setKick] = useState(0);

  const keep = useCallback((next: NetworkStatus) => {
    setStatus((held) => (held.online === next.online && held.message === next.message ? held : next));
  }, []);

  usePoll(
    async (alive) => {
      try {
        const answer = await getNetworkStatus();
        if (alive()) keep({ online: !!answer?.online, message: String(answer?.message ?? '') });
      } catch {
        if (alive()) keep(fromWebView());
      }
      return networkPollDelay(visible, idle);
    },
    true,
    [visible, idle, kick],
  );

  useEffect(() => {
    const onOnline = () => {
      keep(ONLINE);
      setKick((n) => n + 1);
    };
    const onOffline = () => keep({ online: false, message: OFFLINE_MESSAGE });
    window.addEventListener('online', onOnline);
    window.addEventListener('offline', onOffline);
    return () => {
      window.removeEventListener('online', onOnline);
      window.removeEventListener('offline', onOffline);
    };
  }, [keep]);

  if (status.online) return null;
  return (
    <div className="network-pill" role="status" title={status.message} data-testid="network-pill">
      <WifiOff size={14} />
      <span className="network-pill-title">Offline</span>
      <span className="network-pill-sub">Local play only</span>
    </div>
  );
}
