import { Mail } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Input } from '../../components/Input';
import { useLanguage } from '../../i18n/LanguageProvider';
import type { OssConfig } from '../../lib/types';

// The site's allowed e-mail suffixes: a list, or a text of comma-separated ones.
export function emailSuffixes(config: OssConfig | null): string[] {
  const raw = config?.emailWhitelistSuffix;
  const list = Array.isArray(raw) ? raw : typeof raw === 'string' ? raw.split(',') : [];
  return list.map((s) => String(s).trim()).filter((s) => s !== '');
}

export function joinEmail(name: string, suffix: string): string {
  if (name === '') return '';
  return suffix.startsWith('@') ? name + suffix : `${name}@${suffix}`;
}

// The e-mail entry: a plain address, or, with a suffix list, a user name
// (every "@" dropped as it is typed) and a suffix from the list.
export function EmailField({
  config,
  value,
  onChange,
  autoFocus,
  testId = 'email',
}: {
  config: OssConfig | null;
  value: string;
  onChange(email: string): void;
  autoFocus?: boolean;
  testId?: string;
}) {
  const { t } = useLanguage();
  const suffixes = emailSuffixes(config);
  const [name, setName] = useState('');
  const [suffix, setSuffix] = useState(suffixes[0] ?? '');
  useEffect(() => {
    if (suffixes.length > 0 && !suffixes.includes(suffix)) setSuffix(suffixes[0]);
  }, [suffixes, suffix]);
  useEffect(() => {
    if (value === '') setName('');
  }, [value]);

  if (suffixes.length === 0) {
    return (
      <Input
        type="email"
        data-testid={testId}
        value={value}
        onChange={(e) => onChange(e.target.value.trim())}
        startIcon={<Mail size={16} />}
        placeholder={t('email')}
        autoComplete="username"
        autoFocus={autoFocus}
      />
    );
  }
  return (
    <div className="email-suffix-row">
      <Input
        type="text"
        data-testid={testId}
        value={name}
        onChange={(e) => {
          const n = e.target.value.replace(/@/g, '').trim();
          setName(n);
          onChange(joinEmail(n, suffix));
        }}
        startIcon={<Mail size={16} />}
        placeholder={t('email_username')}
        autoComplete="username"
        autoFocus={autoFocus}
      />
      <select
        className="input suffix-select"
        data-testid={`${testId}-suffix`}
        value={suffix}
        onChange={(e) => {
          setSuffix(e.target.value);
          onChange(joinEmail(name, e.target.value));
        }}
      >
        {suffixes.map((s) => (
          <option key={s} value={s}>
            {s.startsWith('@') ? s : `@${s}`}
          </option>
        ))}
      </select>
    </div>
  );
}
