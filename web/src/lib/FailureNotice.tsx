// One failure on a page: the player's words in the error colour, a Retry
// where trying again can help, and the backend's text beneath.
import { RotateCcw, TriangleAlert } from 'lucide-react';
import type { Failure } from './failure';

export function FailureNotice({ failure, onRetry, testId }: { failure: Failure; onRetry?: () => void; testId?: string }) {
  return (
    <div className="failure-notice" role="alert" data-testid={testId ?? 'failure-notice'}>
      <TriangleAlert size={16} />
      <div className="failure-text">
        <strong data-testid="failure-text">{failure.text}</strong>
        {failure.detail && (
          <span className="failure-detail" data-testid="failure-detail" title={failure.detail}>
            {failure.detail}
          </span>
        )}
      </div>
      {onRetry && failure.retry && (
        <button type="button" className="btn small" data-testid="failure-retry" onClick={onRetry}>
          <RotateCcw size={13} /> Retry
        </button>
      )}
    </div>
  );
}
