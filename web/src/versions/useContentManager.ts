// The content manager's controller: the state of the dialog, its calls to
// the backend and the content install status poll.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  controlInstall,
  getContentSourceOptions,
  getModInstallStatus,
  getProfileInstalledMods,
  removeProfileMod,
  searchProfileMods,
  startProfileModInstall,
  toggleProfileMod,
  updateProfileInstalledMods,
} from '../lib/commands';
import { failureWords, type Failure } from '../lib/failure';
import { requestInstallActivityPanel } from '../lib/events';
import { usePoll } from '../lib/poll';
import { finishKey } from '../lib/sameness';
import type { ContentSearchResult, ContentSourceOption, InstalledMod, InstalledVersion, ModInstallStatus } from '../lib/records';
import { useDocumentVisibility } from '../lib/visibility';
import { type ContentType, keepOrder, passPause, pickSource, sourceName, updatePasses } from './contentManager';

export interface UpdateProgress {
  current: number;
  total: number;
  item: string;
}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

export function useContentManager(onModpackInstalled: () => void) {
  const visible = useDocumentVisibility();
  const [open, setOpen] = useState(false);
  const [profile, setProfile] = useState<InstalledVersion | null>(null);
  const [sources, setSources] = useState<ContentSourceOption[]>([]);
  const [source, setSourceState] = useState('modrinth');
  const [contentType, setContentType] = useState<ContentType>('mod');
  const [query, setQuery] = useState('');
  const [results, setResults] = useState<ContentSearchResult[]>([]);
  const [installed, setInstalled] = useState<InstalledMod[]>([]);
  const [status, setStatus] = useState<ModInstallStatus | null>(null);
  const [searching, setSearching] = useState(false);
  const [loadingInstalled, setLoadingInstalled] = useState(false);
  const [updating, setUpdating] = useState(false);
  const [progress, setProgress] = useState<UpdateProgress | null>(null);
  const [togglingId, setTogglingId] = useState<string | null>(null);
  const [removingId, setRemovingId] = useState<string | null>(null);
  const [error, setFailure] = useState<(Failure & { onRetry?: () => void; tone?: 'info' }) | null>(null);
  // The search whose answer is held failed: the list shows why, not "no results".
  const [searchFailed, setSearchFailed] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const sequence = useRef(0);
  // The finished job already acted on (its list reload done), by finishKey.
  const handledFinish = useRef<string | null>(null);
  const cancelRequested = useRef(false);
  const lastInstall = useRef<ContentSearchResult | null>(null);

  const setError = (text: string | null, detail: unknown = null, onRetry?: () => void) =>
    setFailure(text === null ? null : { text, detail: detail === null ? null : String(detail), retry: !!onRetry, onRetry });
  const fail = (e: unknown, what: string, src: string, onRetry?: () => void) => {
    const words = failureWords(e, what, sourceName(src));
    setFailure({ ...words, retry: words.retry && !!onRetry, onRetry });
  };

  useEffect(() => {
    getContentSourceOptions()
      .then((options) => {
        setSources(options);
        setSourceState((held) => pickSource(held, options));
      })
      .catch((e) => console.error('Failed to load content sources:', e));
    getModInstallStatus()
      .then((s) => {
        setStatus(s);
        // A job that ended before the dialog existed is not this dialog's to act on.
        handledFinish.current = finishKey(s);
      })
      .catch((e) => console.error('Failed to load content install status:', e));
  }, []);

  // A finished "completed" status is dropped after a moment.
  useEffect(() => {
    if (!status || status.active || status.phase !== 'completed') return;
    const timer = setTimeout(() => setStatus(null), 2200);
    return () => clearTimeout(timer);
  }, [status]);
  const dropCompleted = () => setStatus((s) => (s && !s.active && s.phase === 'completed' ? null : s));

  const loadInstalled = useCallback(async (p: InstalledVersion, type: ContentType) => {
    setLoadingInstalled(true);
    try {
      const next = await getProfileInstalledMods(p.id, type);
      setInstalled((held) => keepOrder(held, Array.isArray(next) ? next : []));
    } catch (e) {
      setFailure({ text: 'Could not read what this profile has installed.', detail: String(e), retry: true, onRetry: () => void loadInstalled(p, type) });
    } finally {
      setLoadingInstalled(false);
    }
  }, []);

  useEffect(() => {
    if (!open || !profile) return;
    setError(null);
    void loadInstalled(profile, contentType);
  }, [open, profile, contentType, loadInstalled]);

  const runSearch = useCallback(async (p: InstalledVersion, q: string, src: string, type: ContentType) => {
    const mine = ++sequence.current;
    setSearching(true);
    setError(null);
    try {
      const found = await searchProfileMods(p.id, src, q, type);
      if (mine === sequence.current) {
        setResults(found);
        setSearchFailed(false);
      }
    } catch (e) {
      if (mine === sequence.current) {
        setResults([]);
        setSearchFailed(true);
        fail(e, `Could not search ${sourceName(src)}`, src, () => void runSearch(p, q, src, type));
      }
    } finally {
      if (mine === sequence.current) setSearching(false);
    }
  }, []);

  useEffect(() => {
    if (!open || !profile) return;
    const timer = setTimeout(() => void runSearch(profile, query, source, contentType), query.trim() === '' ? 0 : 180);
    return () => clearTimeout(timer);
  }, [open, profile, query, source, contentType, runSearch]);

  // Acts once on each finished job, whatever readings came before it: a
  // fast job may be over before the first reading sees it running.
  const onStatus = (next: ModInstallStatus) => {
    setStatus(next);
    if (next.active) return;
    const key = finishKey(next);
    if (key === null || key === handledFinish.current) return;
    handledFinish.current = key;
    if (next.phase === 'completed') {
      if (next.project_id) setResults((list) => list.map((r) => (r.project_id === next.project_id ? { ...r, installed: true } : r)));
      if (contentType === 'modpack') {
        onModpackInstalled();
        setOpen(false);
      } else if (profile && next.profile_id === profile.id) {
        void loadInstalled(profile, contentType);
      }
    } else if (next.phase === 'error' && next.project_id) {
      const again = lastInstall.current?.project_id === next.project_id ? lastInstall.current : null;
      fail(next.error || null, `Could not install ${next.title || 'this content'}`, again?.source ?? source, again ? () => void install(again) : undefined);
      if (profile && next.profile_id === profile.id) void loadInstalled(profile, contentType);
    }
  };

  usePoll(
    async (alive) => {
      try {
        const next = await getModInstallStatus();
        if (!alive()) return null;
        onStatus(next);
        return next.active ? (visible ? 850 : 2500) : null;
      } catch (e) {
        console.error('Failed to poll content install status:', e);
        return visible ? 850 : 2500;
      }
    },
    !!status?.active,
    [visible, status?.active, profile?.id, contentType],
  );

  // What one opening of the dialog showed; none of it outlives the opening.
  const clearView = () => {
    setQuery('');
    setResults([]);
    setInstalled([]);
    setTogglingId(null);
    setRemovingId(null);
    setError(null);
    setSearchFailed(false);
  };

  const openFor = (p: InstalledVersion) => {
    dropCompleted();
    setProfile(p);
    setSourceState((held) => pickSource(held, sources));
    setContentType('mod');
    clearView();
    setOpen(true);
  };

  const close = () => {
    sequence.current += 1;
    setOpen(false);
    setSearching(false);
    clearView();
  };

  const setSource = (id: string) => {
    if (sources.some((o) => o.id === id && o.enabled)) setSourceState(id);
  };

  const install = async (r: ContentSearchResult) => {
    if (!profile) return;
    dropCompleted();
    setError(null);
    lastInstall.current = r;
    // Whatever this job ends with is news, even when it ends like the last one.
    handledFinish.current = null;
    requestInstallActivityPanel('content-install');
    try {
      await startProfileModInstall({
        profile_id: profile.id,
        source: r.source,
        project_id: r.project_id,
        title: r.title,
        description: r.description,
        author: r.author,
        icon_url: r.icon_url,
        content_type: contentType,
      });
      onStatus(await getModInstallStatus());
    } catch (e) {
      fail(e, `Could not start installing ${r.title}`, r.source, () => void install(r));
    }
  };

  const toggle = async (item: InstalledMod) => {
    if (!profile) return;
    setTogglingId(item.id);
    setError(null);
    try {
      await toggleProfileMod(profile.id, item.id, !item.enabled);
      await loadInstalled(profile, contentType);
    } catch (e) {
      setError(`Could not turn ${item.title} ${item.enabled ? 'off' : 'on'}.`, e);
    } finally {
      setTogglingId(null);
    }
  };

  const remove = async (item: InstalledMod) => {
    if (!profile) return;
    setRemovingId(item.id);
    setError(null);
    try {
      await removeProfileMod(profile.id, item.id);
      setInstalled((list) => list.filter((i) => i.id !== item.id));
      setResults((list) => list.map((r) => (r.project_id === item.project_id ? { ...r, installed: false } : r)));
    } catch (e) {
      setError(`Could not remove ${item.title}.`, e);
    } finally {
      setRemovingId(null);
    }
  };

  // One backend update checks every tracked item of the type; the passes
  // only pace the progress shown, so it is called once, on the first pass.
  const updateAll = async () => {
    if (!profile || contentType === 'modpack') return;
    const items = installed;
    if (items.length === 0) {
      setError('No mods to update.');
      return;
    }
    const { batch, passes } = updatePasses(items.length);
    dropCompleted();
    setUpdating(true);
    setCancelling(false);
    cancelRequested.current = false;
    setError(null);
    let updated = 0;
    let failed = 0;
    const failures: string[] = [];
    let cancelledText: string | null = null;
    try {
      await getModInstallStatus()
        .then(setStatus)
        .catch(() => undefined);
      for (let r = 1; r <= passes; r += 1) {
        if (cancelRequested.current && r > 1) break;
        const slice = items.slice((r - 1) * batch, Math.min(r * batch, items.length));
        setProgress({ current: r, total: passes, item: slice[0]?.title ?? 'Processing...' });
        if (r === 1) {
          requestInstallActivityPanel('content-update');
          try {
            const summary = await updateProfileInstalledMods(profile.id, contentType);
            updated += summary.updated;
            failed += summary.failed;
            failures.push(...summary.failures);
          } catch (e) {
            const st = await getModInstallStatus().catch(() => null);
            // A cancel ends the job as cancelled: the backend's own words say so.
            if (st && !st.active && st.phase === 'cancelled') {
              cancelledText = typeof e === 'string' && e.trim() !== '' ? e : st.step || 'Update cancelled';
            } else {
              console.error(`Batch ${r} failed:`, e);
              failed += items.length;
              failures.push(typeof e === 'string' ? e : items.map((i) => i.title).join(', '));
            }
          }
          await getModInstallStatus()
            .then((s) => {
              setStatus(s);
              handledFinish.current = finishKey(s);
            })
            .catch(() => undefined);
          await loadInstalled(profile, contentType);
          if (cancelledText) break;
        }
        await sleep(passPause(batch));
      }
      if (cancelledText) setFailure({ text: cancelledText, detail: null, retry: false, tone: 'info' });
      else if (failed > 0) setError('Some items could not be updated.', failures.length > 0 ? failures.join('\n') : null);
    } catch (e) {
      setError('Could not update installed items.', e);
    } finally {
      setUpdating(false);
      setProgress(null);
      setCancelling(false);
      cancelRequested.current = false;
    }
    return { updated, failed };
  };

  // The update is the backend's content job: cancelling it is the job's cancel.
  const cancelUpdate = async () => {
    cancelRequested.current = true;
    setCancelling(true);
    try {
      await controlInstall('content', 'cancel');
    } catch (e) {
      setCancelling(false);
      setError('Could not cancel the update.', e);
    }
  };

  const installingProjectId = status?.active ? (status.project_id ?? null) : null;

  return {
    open,
    profile,
    sources,
    source,
    contentType,
    query,
    results,
    installed,
    status,
    searching,
    loadingInstalled,
    updating,
    progress,
    togglingId,
    removingId,
    error,
    searchFailed,
    cancelling,
    installingProjectId,
    openFor,
    close,
    setSource,
    setContentType,
    setQuery,
    searchNow: () => profile && void runSearch(profile, query, source, contentType),
    install,
    toggle,
    remove,
    updateAll,
    cancelUpdate,
  };
}

export type ContentManager = ReturnType<typeof useContentManager>;
