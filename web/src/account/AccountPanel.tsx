// The account panel at the left of the title bar: active account, sign-in,
// switching and logout.
import { Check, ChevronDown, LoaderCircle, LogOut, Plus, ShieldCheck, User, X } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useEffect, useRef, useState } from 'react';
import { getErrorMessage, notice, type Notice } from '../lib/errors';
import { expectShape, isLoginStatus } from '../lib/shapes';
import { emitActiveAccountChanged, LAUNCHER_SETTINGS_CHANGED_EVENT, onPageEvent, SIGN_IN_REQUESTED_EVENT, SKIN_PROFILE_CHANGED_EVENT } from '../lib/events';
import { loginPollDelay } from '../lib/intervals';
import { usePoll, useLatest } from '../lib/poll';
import type { AccountSummary } from '../lib/records';
import { playerHeadUrl } from './skin';
import { useDocumentVisibility } from '../lib/visibility';
import {
  cancelMicrosoftLogin,
  getAccounts,
  getActiveAccount,
  getMicrosoftLoginStatus,
  logoutActiveAccount,
  setActiveAccount,
  startMicrosoftLogin,
  withDeadline,
} from '../lib/commands';

const LOGIN_FALLBACK = 'Microsoft login could not start.';
const LOGIN_TIMEOUT_MS = 60_000;
const SIGN_IN_FAILED = 'Microsoft sign-in failed.';

export function PlayerHead({ accountId, size, stamp, px }: { accountId: string | null | undefined; size: number; stamp: number; px: number }) {
  const [failed, setFailed] = useState(false);
  const url = playerHeadUrl(accountId, size, stamp);
  useEffect(() => setFailed(false), [url]);
  if (!url || failed) {
    return (
      <span className="head-fallback" style={{ width: px, height: px }}>
        <User size={Math.round(px * 0.55)} />
      </span>
    );
  }
  return <img className="player-head" src={url} alt="" width={px} height={px} onError={() => setFailed(true)} draggable={false} />;
}

export function AccountPanel() {
  const visible = useDocumentVisibility();
  const [active, setActive] = useState<AccountSummary | null>(null);
  const [accounts, setAccounts] = useState<AccountSummary[]>([]);
  const [running, setRunning] = useState(false);
  const [message, setNotice] = useState<Notice | null>(null);
  const setMessage = (text: string | null, detail: unknown = null) => setNotice(text === null ? null : notice(text, detail));
  const [headStamp, setHeadStamp] = useState(() => Date.now());
  const [menuOpen, setMenuOpen] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const busy = useRef(false);
  const refreshes = useLatest();
  const activeId = useRef<string | null>(null);
  const runningRef = useRef(false);
  runningRef.current = running;
  const rootRef = useRef<HTMLDivElement>(null);

  const refresh = async () => {
    const n = refreshes.next();
    try {
      const [account, list] = await Promise.all([getActiveAccount(), getAccounts()]);
      if (!refreshes.isLatest(n)) return;
      const next = account ?? null;
      setActive(next);
      setAccounts(Array.isArray(list) ? list : []);
      if ((next?.id ?? null) !== activeId.current) {
        activeId.current = next?.id ?? null;
        emitActiveAccountChanged(next);
      }
    } catch {
      // A failed refresh keeps what is shown.
    }
  };

  useEffect(() => {
    void refresh();
    const offSettings = onPageEvent(LAUNCHER_SETTINGS_CHANGED_EVENT, () => void refresh());
    const offSkin = onPageEvent(SKIN_PROFILE_CHANGED_EVENT, () => setHeadStamp(Date.now()));
    // Another page found the saved sign-in refused: sign in again from here,
    // where the sign-in's progress shows.
    const offSignIn = onPageEvent(SIGN_IN_REQUESTED_EVENT, () => {
      if (!runningRef.current) void startLater.current();
    });
    return () => {
      offSettings();
      offSkin();
      offSignIn();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    if (!menuOpen) return;
    const onDown = (event: MouseEvent) => {
      if (!rootRef.current?.contains(event.target as Node)) setMenuOpen(false);
    };
    window.addEventListener('mousedown', onDown);
    return () => window.removeEventListener('mousedown', onDown);
  }, [menuOpen]);

  const cancel = () => {
    cancelMicrosoftLogin().catch((error) => setMessage(getErrorMessage(error, LOGIN_FALLBACK)));
    setRunning(false);
    setMessage(null);
  };

  // Sign-in poll, with the panel's own 60 s limit.
  usePoll(
    async (alive) => {
      try {
        const delay = loginPollDelay(visible);
        const status = expectShape(await withDeadline(getMicrosoftLoginStatus(), delay * 4), isLoginStatus);
        if (!alive()) return null;
        if (status.message) setMessage(status.message);
        if (status.phase === 'success' || status.phase === 'error' || status.phase === 'cancelled') {
          setRunning(false);
          // A failed sign-in says why, in the place the user is looking.
          setMessage(status.phase === 'error' ? SIGN_IN_FAILED : null, status.phase === 'error' ? status.message : null);
          if (status.phase === 'success') void refresh();
          return null;
        }
      } catch (error) {
        if (!alive()) return null;
        setRunning(false);
        setMessage('Authentication status update failed.', error);
        return null;
      }
      return loginPollDelay(visible);
    },
    running,
    [visible],
  );
  // The 60 s limit restarts with the poll (visibility), not with each render.
  const cancelLater = useRef(cancel);
  cancelLater.current = cancel;
  useEffect(() => {
    if (!running) return;
    const timer = setTimeout(() => cancelLater.current(), LOGIN_TIMEOUT_MS);
    return () => clearTimeout(timer);
  }, [running, visible]);

  const start = async () => {
    runningRef.current = true;
    setRunning(true);
    setMessage('Opening Microsoft sign-in...');
    try {
      await startMicrosoftLogin();
    } catch (error) {
      setRunning(false);
      setMessage(getErrorMessage(error, LOGIN_FALLBACK));
    }
  };

  const startLater = useRef(start);
  startLater.current = start;

  const switchTo = async (account: AccountSummary) => {
    if (busy.current || account.id === active?.id) return;
    busy.current = true;
    setMenuOpen(false);
    setActive(account);
    try {
      await setActiveAccount(account.id);
      activeId.current = account.id;
      emitActiveAccountChanged(account);
    } catch (error) {
      setMessage(getErrorMessage(error, LOGIN_FALLBACK));
    } finally {
      busy.current = false;
      void refresh();
    }
  };

  const logout = async () => {
    if (busy.current) return;
    busy.current = true;
    setMenuOpen(false);
    try {
      await logoutActiveAccount();
    } catch {
      // The refresh shows the real state.
    } finally {
      busy.current = false;
      void refresh();
    }
  };

  if (!active) {
    return (
      <div className="account-panel" ref={rootRef}>
        <button
          type="button"
          className={`account-signin ${running ? 'pending' : ''}`}
          onClick={running ? cancel : () => void start()}
          data-testid="account-signin"
        >
          {running ? <X size={16} /> : <ShieldCheck size={16} />}
          <span className={running ? 'pulse-text' : undefined}>{running ? 'Auth Pending' : 'Sign In'}</span>
        </button>
        {message && (
          <span className="account-message" data-testid="account-message" title={message.detail ? `${message.text}\n${message.detail}` : message.text}>
            <span className="account-message-text">{message.text}</span>
            {message.detail && <span className="account-message-detail">{message.detail}</span>}
          </span>
        )}
      </div>
    );
  }

  const visibleRows = expanded ? accounts : [];
  return (
    <div className="account-panel" ref={rootRef}>
      <button type="button" className={`account-button ${menuOpen ? 'open' : ''}`} onClick={() => setMenuOpen((o) => !o)} aria-expanded={menuOpen}>
        <PlayerHead accountId={active.id} size={64} stamp={headStamp} px={30} />
        <span className="account-text">
          <span className="account-name">{active.username}</span>
          <span className="account-sub">Active Account</span>
        </span>
        <ChevronDown size={15} className={`chevron ${menuOpen ? 'up' : ''}`} />
      </button>
      <AnimatePresence>
        {menuOpen && (
          <motion.div
            className="account-menu"
            initial={{ opacity: 0, y: -6 }}
            animate={{ opacity: 1, y: 0 }}
            exit={{ opacity: 0, y: -6 }}
            transition={{ duration: 0.16 }}
          >
            <p className="menu-heading">Authorized Users</p>
            {accounts.length > 0 && (
              <button type="button" className="menu-group" onClick={() => setExpanded((e) => !e)} aria-expanded={expanded}>
                <span>Accounts ({accounts.length})</span>
                <ChevronDown size={14} className={`chevron ${expanded ? 'up' : ''}`} />
              </button>
            )}
            {visibleRows.map((account) => (
              <button
                key={account.id}
                type="button"
                className={`account-row ${account.id === active.id ? 'active' : ''}`}
                onClick={() => void switchTo(account)}
              >
                <PlayerHead accountId={account.id} size={32} stamp={headStamp} px={32} />
                <span className="account-row-name">{account.username}</span>
                {account.id === active.id && <Check size={15} />}
              </button>
            ))}
            {accounts.length === 0 && <p className="menu-empty">No accounts available</p>}
            <div className={`account-action ${running ? 'running' : ''}`}>
              {running ? (
                <button type="button" className="action-icon" aria-label="Cancel account link" onClick={cancel}>
                  <X size={16} />
                </button>
              ) : (
                <span className="action-icon" aria-label="Account action icon" role="img">
                  <Plus size={16} />
                </span>
              )}
              <button type="button" className="action-main" disabled={running} onClick={() => void start()}>
                <span>{running ? 'Connecting Account' : 'Link New Account'}</span>
                <small>{running ? 'Tap left icon to cancel auth' : 'Microsoft sign-in flow'}</small>
              </button>
            </div>
            <button type="button" className="account-logout" onClick={() => void logout()}>
              <LogOut size={15} />
              <span>
                <span>Log Out</span>
                <small>Disconnect active account</small>
              </span>
            </button>
          </motion.div>
        )}
      </AnimatePresence>
      {running && <LoaderCircle size={14} className="spin account-running" />}
    </div>
  );
}
