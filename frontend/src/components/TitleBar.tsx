import { useEffect, useState } from 'react';
import { invoke } from '../lib/bridge';
import { loadPlatformInfo, type PlatformInfo } from '../lib/platform';
import { useLanguage } from '../i18n/LanguageProvider';
import { useFailureToast } from '../hooks/useFailureToast';

export function TitleBar({ panelOpen, onClosePanel }: { panelOpen: boolean; onClosePanel(): void }) {
  const { t } = useLanguage();
  const reportFailure = useFailureToast();
  const [info, setInfo] = useState<PlatformInfo | undefined>();
  useEffect(() => {
    let live = true;
    void loadPlatformInfo().then((i) => live && setInfo(i));
    return () => {
      live = false;
    };
  }, []);
  if (!info?.isDesktop) return null;
  if (info.os === 'macos') return <div className="titlebar drag-region" />;
  const close = () => {
    if (panelOpen) onClosePanel();
    else invoke('plugin:window|close', { label: 'main' }).catch((e) => reportFailure(e));
  };
  const minimize = () => invoke('plugin:window|minimize', { label: 'main' }).catch((e) => reportFailure(e));
  return (
    <div className="titlebar">
      <div className="titlebar-buttons">
        <button className="dot dot-close" title={t('close')} aria-label={t('close')} onClick={close} />
        <button className="dot dot-minimize" title={t('minimize')} aria-label={t('minimize')} onClick={minimize} />
        <span className="dot dot-idle" title={t('unavailable')} />
      </div>
      <div className="titlebar-drag drag-region" />
    </div>
  );
}
