// The title bar's phone button: a link and QR code that open the phone
// controller page, and whether a phone is connected.
import { CircleCheck, LoaderCircle, ShieldCheck, Smartphone } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import QRCode from 'qrcode';
import { useEffect, useMemo, useRef, useState } from 'react';
import {
  LOCAL_SCAN_TEXT,
  NO_ADDRESS_DELAY_MS,
  NO_LOCAL_ADDRESS_TEXT,
  SECURE_TOOLTIP,
  TUNNEL_OFF_TEXT,
  addConnected,
  buttonLabel,
  controllerLink,
  controllerSessionId,
  panelBody,
  removeConnected,
  type LocalAddress,
} from './controller';
import { listen, type UnlistenFn } from '../lib/bridge';
import { getControllerLanAddress, getControllerTunnelUrl, registerControllerSession } from '../lib/commands';
import { useDismiss } from '../lib/dismiss';
import { usePrefersReducedMotion } from '../lib/visibility';

function ControllerQrCode({ link }: { link: string }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    QRCode.toDataURL(link, { width: 144, margin: 1, errorCorrectionLevel: 'M', color: { dark: '#000000', light: '#ffffff' } })
      .then((url) => {
        if (alive) setSrc(url);
      })
      .catch(() => {});
    return () => {
      alive = false;
    };
  }, [link]);
  return (
    <div className="controller-qr" role="img" aria-label="Controller QR code" data-link={link}>
      {src && <img src={src} width={144} height={144} alt="" />}
    </div>
  );
}

export function PhoneControllerPanel() {
  const reduced = usePrefersReducedMotion();
  const sessionId = useMemo(() => controllerSessionId(), []);
  const [address, setAddress] = useState<string | null>(null);
  const [connected, setConnected] = useState<string[]>([]);
  const [open, setOpen] = useState(false);
  const [showQr, setShowQr] = useState(false);
  const [noAddress, setNoAddress] = useState(false);
  const [local, setLocal] = useState<LocalAddress | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);

  const fetchAddress = () => {
    getControllerTunnelUrl()
      .then((url) => {
        if (url) {
          setAddress(url);
          setNoAddress(false);
        }
      })
      .catch(() => {});
    getControllerLanAddress()
      .then((answer) => {
        if (answer && typeof answer.tunnel_configured === 'boolean') setLocal(answer);
      })
      .catch(() => {});
  };

  useEffect(() => {
    registerControllerSession(sessionId).catch(() => {});
    let alive = true;
    const offs: UnlistenFn[] = [];
    const keep = (p: Promise<UnlistenFn>) =>
      p
        .then((off) => {
          if (alive) offs.push(off);
          else off();
        })
        .catch(() => {});
    keep(
      listen<string>('tunnel-url', (url) => {
        if (typeof url === 'string' && url) {
          setAddress(url);
          setNoAddress(false);
        }
      }),
    );
    keep(
      listen<string>('controller-ready', (id) => {
        setConnected((list) => addConnected(list, String(id)));
        setShowQr(false);
      }),
    );
    keep(listen<string>('controller-disconnected', (id) => setConnected((list) => removeConnected(list, String(id)))));
    fetchAddress();
    const timer = setTimeout(() => setNoAddress(true), NO_ADDRESS_DELAY_MS);
    return () => {
      alive = false;
      clearTimeout(timer);
      for (const off of offs) off();
    };
  }, [sessionId]);

  useEffect(() => {
    if (connected.length === 0) setShowQr(false);
  }, [connected.length]);

  useDismiss(open, rootRef, () => setOpen(false));

  const toggle = () => {
    if (!open) fetchAddress();
    setOpen(!open);
  };

  const link = controllerLink(address, sessionId);
  const localLink = controllerLink(local?.address ?? null, sessionId);
  const phones = connected.length;
  const body = panelBody(phones, showQr, link, noAddress && !address, local);
  return (
    <div className="controller-center" ref={rootRef}>
      <button type="button" className={`icon-btn title-btn ${open ? 'pressed' : ''}`} aria-label={buttonLabel(phones)} aria-expanded={open} onClick={toggle}>
        <Smartphone size={17} />
        {phones > 0 && <span className="controller-dot" />}
      </button>
      <AnimatePresence>
        {open && (
          <motion.div
            className="controller-panel"
            role="dialog"
            aria-label="Phone controller"
            initial={{ opacity: 0, y: -8, scale: 0.97 }}
            animate={{ opacity: 1, y: 0, scale: 1 }}
            exit={{ opacity: 0, y: -6, scale: 0.97 }}
            transition={reduced ? { duration: 0.12 } : { type: 'spring', stiffness: 320, damping: 28, mass: 0.8 }}
          >
            <header className="controller-head">
              <div>
                <h3>Phone controller</h3>
                <span className="controller-sub">Connect and play</span>
              </div>
              {phones > 0 ? (
                <span className="controller-badge connected">Connected</span>
              ) : (
                address?.startsWith('https://') && (
                  <span className="controller-badge" title={SECURE_TOOLTIP}>
                    <ShieldCheck size={12} /> Secure
                  </span>
                )
              )}
            </header>
            {body === 'connected' && (
              <div className="controller-body">
                <CircleCheck size={34} className="accent" />
                <strong>Phone connected</strong>
                <p>Your virtual controller is active and ready to play.</p>
                <ul className="controller-phones" aria-label="Connected phones">
                  {connected.map((id) => (
                    <li key={id}>
                      <Smartphone size={12} /> Phone {id.slice(0, 8)}
                    </li>
                  ))}
                </ul>
                <button type="button" className="btn" onClick={() => setShowQr(true)}>
                  Show QR
                </button>
              </div>
            )}
            {body === 'qr' && link && (
              <div className="controller-body">
                <ControllerQrCode link={link} />
                <p>Scan to connect a virtual controller from your phone.</p>
                {phones > 0 && (
                  <button type="button" className="btn" onClick={() => setShowQr(false)}>
                    Back
                  </button>
                )}
              </div>
            )}
            {body === 'local-qr' && localLink && (
              <div className="controller-body" data-testid="controller-local">
                <p className="controller-note">{TUNNEL_OFF_TEXT}</p>
                <ControllerQrCode link={localLink} />
                <p>{LOCAL_SCAN_TEXT}</p>
                <code className="controller-address">{localLink}</code>
                {phones > 0 && (
                  <button type="button" className="btn" onClick={() => setShowQr(false)}>
                    Back
                  </button>
                )}
              </div>
            )}
            {body === 'no-local-address' && (
              <div className="controller-body" role="status" data-testid="controller-local">
                <p className="controller-note">{TUNNEL_OFF_TEXT}</p>
                <p>{NO_LOCAL_ADDRESS_TEXT}</p>
              </div>
            )}
            {body === 'no-address' && (
              <div className="controller-body" role="status">
                <p>No network address found. Check your network connection.</p>
              </div>
            )}
            {body === 'preparing' && (
              <div className="controller-body" role="status">
                <LoaderCircle size={22} className="spin accent" />
                <p>Preparing secure controller link...</p>
              </div>
            )}
          </motion.div>
        )}
      </AnimatePresence>
    </div>
  );
}
