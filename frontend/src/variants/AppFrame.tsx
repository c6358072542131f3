import type { ReactNode } from 'react';
import { ImportantNoticeDialog } from '../components/ImportantNoticeDialog';
import { UpdateDialog } from '../components/UpdateDialog';
import type { AppInit } from '../hooks/useAppInit';
import { PaymentPollingProvider } from '../hooks/usePaymentPolling';
import { useStartupNotices } from '../hooks/useStartupNotices';
import type { OssConfig } from '../lib/types';

// What the desktop and phone variants put around their current view: the
// payment poll (which refreshes the signed-in user when an order is paid) and
// the start-up notice and update dialogs.
export function AppFrame({ init, config, children }: { init: Pick<AppInit, 'view' | 'setUser'>; config: OssConfig | null; children: ReactNode }) {
  const notices = useStartupNotices(init.view, config);
  return (
    <PaymentPollingProvider onUserUpdated={init.setUser} signedIn={init.view === 'loading' ? null : init.view === 'app'}>
      <div className="app-root" data-current-view={init.view}>
        {children}
        {notices.notice ? <ImportantNoticeDialog notice={notices.notice} onClose={notices.closeNotice} /> : null}
        {notices.update ? <UpdateDialog offer={notices.update} onClose={notices.closeUpdate} /> : null}
      </div>
    </PaymentPollingProvider>
  );
}
