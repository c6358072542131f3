import { AppIcon } from './AppIcon';

// The waiting mark shown while the first view's code loads. index.html holds
// the same markup as its start page, so the page paints it before the entry
// script has run and the first render takes over without a visible change.
export function SuspenseFallback() {
  return (
    <div className="suspense-fallback">
      <AppIcon size={48} className="pulse" />
    </div>
  );
}
