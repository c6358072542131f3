import { Check, Copy } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { PanelHeader } from '../components/PanelHeader';
import { useLanguage } from '../i18n/LanguageProvider';
import { invoke } from '../lib/bridge';
import { logFailure } from '../lib/frontend-logger';
import { copyText } from '../lib/clipboard';
import { errorMessage } from '../lib/error-parser';
import { useToast } from '../providers/ToastProvider';
import { Switch } from '../views/main/AdvancedSettingsTab';
import type { PanelProps } from '../lib/types';

interface ProxyStatus {
  systemProxyEnabled?: boolean;
  tunEnabled?: boolean;
  mixedPort?: number;
  httpPort?: number;
  socksPort?: number;
  allowLan?: boolean;
}

export function proxyEndpoint(status: ProxyStatus | null, localIps: string[]) {
  const port = status?.mixedPort || 7890;
  const lan = !!status?.allowLan;
  const host = lan ? localIps[0] ?? '192.168.x.x' : '127.0.0.1';
  const http = `http://${host}:${port}`;
  const socks = `socks5://${host}:${port}`;
  const socksh = `socks5h://${host}:${port}`;
  const exports = [`export http_proxy=${http}`, `export https_proxy=${http}`, `export all_proxy=${socks}`];
  return { port, host, lan, http, socks, socksh, exports };
}

function CopyButton({ text, id, copied, onCopy }: { text: string; id: string; copied: string | null; onCopy(id: string, text: string): void }) {
  const { t } = useLanguage();
  const done = copied === id;
  return (
    <button className="icon-button" aria-label={t(done ? 'copied' : 'copy_all')} onClick={() => onCopy(id, text)} data-testid={`copy-${id}`} data-copied={done}>
      {done ? <Check size={14} /> : <Copy size={14} />}
    </button>
  );
}

export default function ProxyToolsPanel({ onClose }: PanelProps) {
  const { t } = useLanguage();
  const { toast } = useToast();
  const [status, setStatus] = useState<ProxyStatus | null>(null);
  const [localIps, setLocalIps] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);
  const [copied, setCopied] = useState<string | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout>>();

  const loadIps = useCallback(
    () =>
      invoke<string[]>('get_local_ip').then(
        (ips) => setLocalIps(Array.isArray(ips) ? ips : []),
        (e) => logFailure('get_local_ip', e),
      ),
    [],
  );
  const load = useCallback(async () => {
    setLoading(true);
    await Promise.all([invoke<ProxyStatus>('get_proxy_status').then(setStatus, (e) => logFailure('get_proxy_status', e)), loadIps()]);
    setLoading(false);
  }, [loadIps]);

  useEffect(() => {
    void load();
    return () => clearTimeout(copyTimer.current);
  }, [load]);

  const copy = async (id: string, text: string) => {
    if (!(await copyText(text))) {
      toast({ type: 'error', title: 'copy_failed' });
      return;
    }
    toast({ type: 'success', title: 'copied_to_clipboard' });
    setCopied(id);
    clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopied(null), 2000);
  };

  const toggleLan = async () => {
    const enable = !status?.allowLan;
    try {
      await invoke('toggle_allow_lan', { enable });
      setStatus((s) => ({ ...(s ?? {}), allowLan: enable }));
      if (enable) void loadIps();
      toast({ type: 'success', title: enable ? 'lan_enabled' : 'lan_disabled' });
    } catch (e) {
      toast({ type: 'error', title: `${t('toggle_failed')}: ${errorMessage(e)}` });
    }
  };

  const ep = proxyEndpoint(status, localIps);
  const entries = [
    { id: 'http', title: 'http_proxy', kind: 'HTTP/HTTPS', value: ep.http, desc: 'http_proxy_desc' },
    { id: 'socks5', title: 'socks5_proxy', kind: 'SOCKS5', value: ep.socks, desc: 'socks5_proxy_desc' },
    { id: 'socks5h', title: 'socks5h_proxy', kind: 'SOCKS5h', value: ep.socksh, desc: 'socks5h_proxy_desc' },
  ];
  const allLine = ep.exports.join(' && ');

  return (
    <div className="panel proxy-tools-panel">
      <PanelHeader title="proxy_tools_title" onClose={onClose} onRefresh={() => void load()} refreshing={loading} />
      <div className="panel-body custom-scrollbar">
        <section className="setting-card column">
          <div className="setting-title">{t('proxy_manual_config')}</div>
          <div className="muted small">{t('proxy_manual_desc')}</div>
          <div className="setting-card inner">
            <div className="setting-text">
              <div className="setting-title">{t('allow_lan')}</div>
              <div className="muted small" data-testid="lan-state">
                {ep.lan ? `${t('allow_lan')} ${ep.host}:${ep.port}` : t('lan_local_only')}
              </div>
            </div>
            <Switch checked={ep.lan} onChange={() => void toggleLan()} testId="lan-switch" label={t('allow_lan')} />
          </div>
        </section>
        <h3 className="section-title">{t('proxy_address')}</h3>
        {entries.map((e) => (
          <div key={e.id} className="address-row glass-card">
            <div className="setting-text">
              <div className="setting-title">
                {t(e.title)} <span className="muted small">{e.kind}</span>
              </div>
              <code data-testid={`address-${e.id}`}>{e.value}</code>
              <div className="muted small">{t(e.desc)}</div>
            </div>
            <CopyButton text={e.value} id={e.id} copied={copied} onCopy={(id, text) => void copy(id, text)} />
          </div>
        ))}
        <h3 className="section-title">{t('terminal_env')}</h3>
        <div className="address-row glass-card">
          <pre className="env-lines" data-testid="env-lines">{ep.exports.join('\n')}</pre>
          <button className="chip" onClick={() => void copy('all', allLine)} data-testid="copy-all">
            {copied === 'all' ? t('copied') : t('copy_all')}
          </button>
        </div>
        <div className="muted small">{t('copy_export_hint')}</div>
        <footer className="tools-footer muted small">
          <div>
            混合端口 (HTTP + SOCKS5): <b>{ep.port}</b>
          </div>
          <div>
            监听地址: <b>{ep.lan ? '0.0.0.0' : '127.0.0.1'}</b>
          </div>
          {ep.lan ? (
            <div>
              本机局域网 IP: <b>{localIps.join(', ')}</b>
            </div>
          ) : null}
          <div>局域网设备将代理地址设为上方 IP + 端口即可使用。如有多个网卡，请选择与目标设备同网段的 IP。</div>
        </footer>
      </div>
    </div>
  );
}
