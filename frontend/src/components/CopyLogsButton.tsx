import { useEffect, useRef, useState } from 'react';
import { invoke } from '../lib/bridge';
import { copyText } from '../lib/clipboard';
import { errorMessage } from '../lib/error-parser';
import { useLanguage } from '../i18n/LanguageProvider';
import { Button } from './Button';

export function CopyLogsButton() {
  const { t } = useLanguage();
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const onClick = async () => {
    setBusy(true);
    try {
      const text = await invoke<string>('copy_recent_logs', { maxLines: 200 });
      if (!(await copyText(String(text ?? '')))) throw new Error('clipboard unavailable');
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 2000);
    } catch (e) {
      window.alert(`${t('copy_logs_failed')}: ${errorMessage(e)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Button variant="outline" onClick={onClick} disabled={busy} data-testid="copy-logs">
      {copied ? t('logs_copied') : t('copy_logs')}
    </Button>
  );
}
