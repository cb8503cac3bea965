// One failure on a page: the player's words in the error colour, a Retry
// where trying again can help, and the backend's text behind "Details".
import { RotateCcw, TriangleAlert } from 'lucide-react';
import type { Failure } from './failure';

// The backend's own text of a failure (addresses, transport errors): there
// for whoever asks, out of the player's way until then.
export function FailureDetail({ detail }: { detail: string }) {
  return (
    // Another failure's text starts closed again.
    <details key={detail} className="failure-details" data-testid="failure-details">
      <summary>Details</summary>
      <span className="failure-detail" data-testid="failure-detail">
        {detail}
      </span>
    </details>
  );
}

export function FailureNotice({ failure, onRetry, testId }: { failure: Failure; onRetry?: () => void; testId?: string }) {
  return (
    <div className="failure-notice" role="alert" data-testid={testId ?? 'failure-notice'}>
      <TriangleAlert size={16} />
      <div className="failure-text">
        <strong data-testid="failure-text">{failure.text}</strong>
        {failure.detail && <FailureDetail detail={failure.detail} />}
      </div>
      {onRetry && failure.retry && (
        <button type="button" className="btn small" data-testid="failure-retry" onClick={onRetry}>
          <RotateCcw size={13} /> Retry
        </button>
      )}
    </div>
  );
}
