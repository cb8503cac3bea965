// The title bar's bell: running installs with pause, resume and cancel, and
// the install notifications.
import { Bell, Check, LoaderCircle, Pause, Play, RotateCcw, Trash2, X } from 'lucide-react';
import { AnimatePresence, motion } from 'motion/react';
import { useEffect, useMemo, useRef, useState } from 'react';
import {
  activityItems,
  bytesLine,
  dialogOpen,
  endedJobs,
  jobLook,
  notificationWords,
  itemEnterDelay,
  phaseLabel,
  rowEnterDelay,
  unreadBadge,
  type ActivityAction,
  type InstallActivityItem,
  type JobLooks,
} from './activity';
import { useDismiss } from '../lib/dismiss';
import { errorText } from '../lib/bridge';
import { FailureDetail } from '../lib/FailureNotice';
import { emitInstallEnded, INSTALL_ACTIVITY_REQUESTED_EVENT, onPageEvent } from '../lib/events';
import { percent, shortTimeFromUnixText } from '../lib/format';
import { activityPollDelay } from '../lib/intervals';
import { usePoll } from '../lib/poll';
import type { InstallNotification, InstallStatus, ModInstallStatus } from '../lib/records';
import { sameInstallStatus, sameModInstallStatus, sameNotifications } from '../lib/sameness';
import { useAppIdle, useDocumentVisibility, usePrefersReducedMotion } from '../lib/visibility';
import {
  clearInstallNotifications,
  controlInstall,
  getInstallNotifications,
  getInstallStatus,
  getModInstallStatus,
  markInstallNotificationRead,
  removeInstallNotification,
  retryVersionInstall,
} from '../lib/commands';

export function InstallActivityCenter() {
  const visible = useDocumentVisibility();
  const idle = useAppIdle();
  const reduced = usePrefersReducedMotion();
  const [open, setOpen] = useState(false);
  const [version, setVersion] = useState<InstallStatus | null>(null);
  const [content, setContent] = useState<ModInstallStatus | null>(null);
  const [notifications, setNotifications] = useState<InstallNotification[]>([]);
  const [pending, setPending] = useState<string | null>(null);
  // The notification whose Retry is being sent, and a refused Retry's text.
  const [retrying, setRetrying] = useState<string | null>(null);
  const [retryError, setRetryError] = useState<{ id: string; text: string } | null>(null);
  const pendingRef = useRef<string | null>(null);
  const previousActive = useRef(0);
  const requestTimers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const rootRef = useRef<HTMLDivElement>(null);
  // What the last refresh saw of each job, to tell the page when one ends.
  const lastLook = useRef<JobLooks | null>(null);

  const items = useMemo(() => activityItems(version, content), [version, content]);
  const unread = notifications.filter((n) => !n.read).length;
  const installing = items.length > 0;

  const refresh = async (): Promise<boolean> => {
    try {
      const [v, c, list] = await Promise.all([getInstallStatus(), getModInstallStatus(), getInstallNotifications()]);
      setVersion((held) => (sameInstallStatus(held, v) ? held : v));
      setContent((held) => (sameModInstallStatus(held, c) ? held : c));
      const nextList = Array.isArray(list) ? list : [];
      setNotifications((held) => (sameNotifications(held, nextList) ? held : nextList));
      const now = { version: jobLook(v), content: jobLook(c) };
      for (const kind of endedJobs(lastLook.current, now)) emitInstallEnded(kind);
      lastLook.current = now;
      return now.version.active || now.content.active;
    } catch (error) {
      console.error('Failed to load install activity:', error);
      throw error;
    }
  };

  usePoll(
    async () => {
      try {
        const active = await refresh();
        return activityPollDelay({ busy: active || open, visible, idle });
      } catch {
        return activityPollDelay({ busy: false, visible, idle });
      }
    },
    true,
    [open, idle, visible],
  );

  // Opens by itself when an install starts, unless a dialog is open: the
  // panel would cover it, and the spinning bell already says it.
  useEffect(() => {
    if (previousActive.current === 0 && items.length > 0 && !dialogOpen()) setOpen(true);
    previousActive.current = items.length;
  }, [items.length]);

  useEffect(() => {
    // A dialog that closes as its job starts (the installer) is gone by the
    // later refreshes: the panel opens then. One that stays open keeps it shut.
    const openIfFree = () => {
      if (!dialogOpen()) setOpen(true);
    };
    const off = onPageEvent(INSTALL_ACTIVITY_REQUESTED_EVENT, () => {
      openIfFree();
      void refresh().catch(() => {});
      for (const t of requestTimers.current) clearTimeout(t);
      requestTimers.current = [180, 700].map((ms) =>
        setTimeout(() => {
          openIfFree();
          void refresh().catch(() => {});
        }, ms),
      );
    });
    return () => {
      off();
      for (const t of requestTimers.current) clearTimeout(t);
    };
  }, []);

  useDismiss(open, rootRef, () => setOpen(false));

  const toggle = () => {
    if (open) {
      setOpen(false);
      return;
    }
    const unreadOnes = notifications.filter((n) => !n.read);
    for (const n of unreadOnes) markInstallNotificationRead(n.id).catch(() => {});
    if (unreadOnes.length > 0) setNotifications((list) => list.map((n) => (n.read ? n : { ...n, read: true })));
    setOpen(true);
  };

  const act = async (item: InstallActivityItem, action: ActivityAction) => {
    const key = `${item.kind}:${action}`;
    pendingRef.current = key;
    setPending(key);
    try {
      await controlInstall(item.kind, action);
    } catch (error) {
      console.error(`Failed to ${action} ${item.kind} install:`, error);
    }
    await refresh().catch(() => {});
    if (pendingRef.current === key) {
      pendingRef.current = null;
      setPending(null);
    }
  };

  const markRead = (n: InstallNotification) => {
    markInstallNotificationRead(n.id).catch((error) => console.error('Failed to mark install notification as read:', error));
    setNotifications((list) => list.map((x) => (x.id === n.id ? { ...x, read: true } : x)));
  };
  const remove = (n: InstallNotification) => {
    removeInstallNotification(n.id).catch((error) => console.error('Failed to remove install notification:', error));
    setNotifications((list) => list.filter((x) => x.id !== n.id));
  };
  const retry = async (n: InstallNotification) => {
    if (retrying) return;
    setRetrying(n.id);
    setRetryError(null);
    try {
      await retryVersionInstall(n.id);
    } catch (error) {
      setRetryError({ id: n.id, text: errorText(error) });
    }
    await refresh().catch(() => {});
    setRetrying(null);
  };
  const clearAll = () => {
    clearInstallNotifications().catch((error) => console.error('Failed to clear install notifications:', error));
    setNotifications([]);
  };

  const badge = open ? null : unreadBadge(unread);
  return (
    <div className="activity-center" ref={rootRef}>
      <button
        type="button"
        className={`icon-btn title-btn bell ${reduced ? '' : 'swing'} ${open ? 'pressed' : ''}`}
        aria-label="Open install activity center"
        aria-expanded={open}
        onClick={toggle}
      >
        {installing ? <LoaderCircle size={17} className="spin accent" /> : <Bell size={17} className="bell-icon" />}
        {badge && <span className="bell-badge">{badge}</span>}
      </button>
      <AnimatePresence>
        {open && (
          <motion.div
            className="activity-panel"
            role="dialog"
            aria-label="Install activity and notifications"
            initial={{ opacity: 0, y: -8, scale: 0.98 }}
            animate={{ opacity: 1, y: 0, scale: 1 }}
            exit={{ opacity: 0, y: -6, scale: 0.98 }}
            transition={{ duration: 0.18 }}
          >
            <header className="activity-head">
              <h3>Install activity</h3>
              <span className="activity-counts">
                {items.length} active · {unread} unread
              </span>
            </header>
            <div className="activity-items">
              {items.length === 0 && <p className="activity-empty">Nothing is installing right now.</p>}
              {items.map((item, n) => {
                const busy = pending?.startsWith(`${item.kind}:`) ?? false;
                const pct = percent(item.progress);
                return (
                  <motion.article
                    key={`${item.kind}-${item.id}`}
                    className="activity-item"
                    data-kind={item.kind}
                    initial={{ opacity: 0, y: 6 }}
                    animate={{ opacity: 1, y: 0 }}
                    transition={{ delay: itemEnterDelay(n) / 1000 }}
                  >
                    <div className="activity-item-top">
                      <div className="activity-item-text">
                        <span className="eyebrow">{item.kind === 'version' ? 'Minecraft version' : 'Content'}</span>
                        <strong>{item.title}</strong>
                        {item.step && <span className="muted small">{item.step}</span>}
                      </div>
                      <div className="activity-buttons">
                        <button
                          type="button"
                          className="icon-btn small"
                          title={item.paused ? 'Resume install' : 'Pause install'}
                          aria-label={item.paused ? 'Resume install' : 'Pause install'}
                          disabled={busy}
                          onClick={() => void act(item, item.paused ? 'resume' : 'pause')}
                        >
                          {item.paused ? <Play size={13} /> : <Pause size={13} />}
                        </button>
                        <button
                          type="button"
                          className="icon-btn small danger"
                          title="Cancel install"
                          aria-label="Cancel install"
                          disabled={busy}
                          onClick={() => void act(item, 'cancel')}
                        >
                          <X size={13} />
                        </button>
                      </div>
                    </div>
                    <div className="progress-track thin">
                      <div className={`progress-fill ${item.paused ? 'tone-paused' : 'tone-loading'}`} style={{ width: `${pct}%` }} />
                    </div>
                    <div className="activity-item-meta">
                      <span>{busy ? 'Updating...' : phaseLabel(item)}</span>
                      <span>{pct}%</span>
                    </div>
                    <div className="activity-bytes">{bytesLine(item.downloadedBytes, item.totalBytes)}</div>
                    {item.error && <p className="activity-error">{item.error}</p>}
                  </motion.article>
                );
              })}
            </div>
            <div className="activity-notes-head">
              <h4>Recent notifications</h4>
              <button type="button" className="link-btn" disabled={notifications.length === 0} onClick={clearAll}>
                Clear all
              </button>
            </div>
            <div className="activity-notes">
              {notifications.length === 0 && <p className="activity-empty">No notifications yet. New install completions and failures will appear here.</p>}
              {notifications.map((n, i) => {
                const words = notificationWords(n);
                return (
                  <motion.div
                    key={n.id}
                    className={`note-row ${n.read ? '' : 'unread'} ${n.level === 'success' ? 'ok' : 'bad'}`}
                    initial={{ opacity: 0, x: 6 }}
                    animate={{ opacity: 1, x: 0 }}
                    transition={{ delay: rowEnterDelay(i) / 1000 }}
                  >
                    <div className="note-body">
                      <button type="button" className="note-main" onClick={() => markRead(n)}>
                        <span className="note-icon">{n.level === 'success' ? <Check size={13} /> : <X size={13} />}</span>
                        <span className="note-text">
                          <span className="note-title">
                            <strong title={n.title}>{n.title}</strong>
                            <time>{shortTimeFromUnixText(n.created_at)}</time>
                          </span>
                          {words.subject && (
                            <span className="note-subject" data-testid="note-subject" title={words.subject}>
                              {words.subject}
                            </span>
                          )}
                          <span className="note-message" data-testid="note-message">
                            {words.text}
                          </span>
                        </span>
                      </button>
                      {(words.detail || n.retry) && (
                        <div className="note-extra">
                          {words.detail && <FailureDetail detail={words.detail} />}
                          {n.retry && (
                            <button
                              type="button"
                              className="btn small"
                              data-testid="note-retry"
                              disabled={retrying !== null || !!version?.active}
                              title={version?.active ? 'Wait for the running install to finish' : 'Install this version again'}
                              onClick={() => void retry(n)}
                            >
                              {retrying === n.id ? <LoaderCircle size={13} className="spin" /> : <RotateCcw size={13} />} Retry
                            </button>
                          )}
                        </div>
                      )}
                      {retryError?.id === n.id && (
                        <p className="note-retry-error" role="alert">
                          {retryError.text}
                        </p>
                      )}
                    </div>
                    <button
                      type="button"
                      className="icon-btn small"
                      aria-label={n.read ? 'Delete notification' : 'Dismiss notification'}
                      title={n.read ? 'Delete notification' : 'Dismiss notification'}
                      onClick={() => remove(n)}
                    >
                      {n.read ? <Trash2 size={13} /> : <X size={13} />}
                    </button>
                  </motion.div>
                );
              })}
            </div>
          </motion.div>
        )}
      </AnimatePresence>
    </div>
  );
}
