// The user's own rules around the subscription's, and the active rules as
// the core reports them.
export interface CustomRules {
  prepend: string[];
  append: string[];
  delete: string[];
}

export interface ActiveRule {
  type: string;
  payload: string;
  proxy: string;
}

export type RuleSource = { kind: 'subscription' } | { kind: 'prepend' | 'append'; index: number };

export interface ShownRule extends ActiveRule {
  source: RuleSource;
  text: string;
}

export const emptyRules = (): CustomRules => ({ prepend: [], append: [], delete: [] });

export const ruleTypeGroups: { label: string; types: { value: string; example: string }[] }[] = [
  {
    label: 'rule_group_domain',
    types: [
      { value: 'DOMAIN', example: 'www.example.com' },
      { value: 'DOMAIN-SUFFIX', example: 'example.com' },
      { value: 'DOMAIN-KEYWORD', example: 'google' },
      { value: 'DOMAIN-REGEX', example: '^ads\\..*' },
    ],
  },
  {
    label: 'rule_group_ip',
    types: [
      { value: 'IP-CIDR', example: '192.168.1.0/24' },
      { value: 'IP-CIDR6', example: '2001:db8::/32' },
      { value: 'SRC-IP-CIDR', example: '192.168.1.100/32' },
      { value: 'GEOIP', example: 'CN' },
    ],
  },
  { label: 'rule_group_port', types: [{ value: 'SRC-PORT', example: '8080' }, { value: 'DST-PORT', example: '443' }] },
  { label: 'rule_group_process', types: [{ value: 'PROCESS-NAME', example: 'chrome' }, { value: 'PROCESS-PATH', example: '/usr/bin/curl' }] },
  { label: 'rule_group_other', types: [{ value: 'GEOSITE', example: 'google' }, { value: 'MATCH', example: '' }] },
];

export const builtinPolicies = [
  { value: 'DIRECT', label: 'policy_direct' },
  { value: 'REJECT', label: 'policy_reject' },
  { value: 'REJECT-DROP', label: 'policy_reject_drop' },
];

export function ruleTypeLabel(type: string): string {
  if (type === 'SRC-IP-CIDR') return 'rule_type_src_ip';
  return `rule_type_${type.toLowerCase().replace(/-/g, '_')}`;
}

export function ruleText(type: string, payload: string, policy: string): string {
  return type === 'MATCH' ? `MATCH,${policy}` : `${type},${payload.trim()},${policy}`;
}

// The core names rule types its own way (DomainSuffix, IPCIDR, Match); the
// text is compared in the form the user's rules are written in.
const coreTypeNames: Record<string, string> = {
  domain: 'DOMAIN',
  domainsuffix: 'DOMAIN-SUFFIX',
  domainkeyword: 'DOMAIN-KEYWORD',
  domainregex: 'DOMAIN-REGEX',
  ipcidr: 'IP-CIDR',
  ipcidr6: 'IP-CIDR6',
  srcipcidr: 'SRC-IP-CIDR',
  geoip: 'GEOIP',
  srcport: 'SRC-PORT',
  dstport: 'DST-PORT',
  processname: 'PROCESS-NAME',
  processpath: 'PROCESS-PATH',
  geosite: 'GEOSITE',
  match: 'MATCH',
};

function canonicalType(type: string): string {
  return coreTypeNames[type.toLowerCase().replace(/[-_]/g, '')] ?? type.toUpperCase();
}

export function activeRuleText(rule: ActiveRule): string {
  const type = canonicalType(rule.type);
  return type === 'MATCH' ? `MATCH,${rule.proxy}` : `${type},${rule.payload},${rule.proxy}`;
}

// Each active rule with its source: a custom list when its text is there.
export function withSources(rules: ActiveRule[], custom: CustomRules): ShownRule[] {
  const prepend = new Map(custom.prepend.map((r, i) => [r, i] as const));
  const append = new Map(custom.append.map((r, i) => [r, i] as const));
  return rules.map((rule) => {
    const text = activeRuleText(rule);
    const p = prepend.get(text);
    const a = append.get(text);
    const source: RuleSource = p !== undefined ? { kind: 'prepend', index: p } : a !== undefined ? { kind: 'append', index: a } : { kind: 'subscription' };
    return { ...rule, source, text };
  });
}

export function filterRules<T extends ActiveRule>(rules: T[], search: string): T[] {
  const q = search.trim().toLowerCase();
  if (!q) return rules;
  return rules.filter((r) => r.type.toLowerCase().includes(q) || (r.payload ?? '').toLowerCase().includes(q) || (r.proxy ?? '').toLowerCase().includes(q));
}

export function addRule(rules: CustomRules, text: string, position: 'prepend' | 'append'): CustomRules {
  return position === 'prepend' ? { ...rules, prepend: [text, ...rules.prepend] } : { ...rules, append: [...rules.append, text] };
}

export function deleteRule(rules: CustomRules, list: 'prepend' | 'append', index: number): CustomRules {
  return { ...rules, [list]: rules[list].filter((_, i) => i !== index) };
}

export function blockPayload(rules: CustomRules, payload: string): CustomRules {
  return rules.delete.includes(payload) ? rules : { ...rules, delete: [...rules.delete, payload] };
}

export function normaliseRules(value: unknown): CustomRules {
  const v = (value ?? {}) as Partial<CustomRules>;
  const list = (x: unknown) => (Array.isArray(x) ? x.filter((s): s is string => typeof s === 'string') : []);
  return { prepend: list(v.prepend), append: list(v.append), delete: list(v.delete) };
}
