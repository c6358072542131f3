// The node list as get_nodes_grouped_by_country answers it, and the
// sidebar's filter over it.
export interface ProxyNode {
  name: string;
  protocol: string;
  server: string;
  port: number;
  countryCode: string;
}

export interface Country {
  code: string;
  name: string;
  flag: string;
}

export interface GroupedNodes {
  countries: Country[];
  nodesByCountry: Record<string, ProxyNode[]>;
  totalCount: number;
  protocolStats: { protocol: string; count: number }[];
}

export interface CountryRow {
  country: Country;
  nodes: ProxyNode[];
}

// Per country the nodes of the chosen protocol; a country is listed when it
// matches and has nodes, or when any node matches. A country that matches by
// its shown name or code lists all its nodes (a search for a country is a
// search for its nodes); otherwise only the matching nodes are listed.
export function filterCountries(grouped: GroupedNodes | null, search: string, protocol: string): CountryRow[] {
  if (!grouped) return [];
  const q = search.trim().toLowerCase();
  const proto = protocol.toLowerCase();
  const rows: CountryRow[] = [];
  for (const country of grouped.countries) {
    const all = grouped.nodesByCountry[country.code] ?? [];
    const nodes = proto === 'all' ? all : all.filter((n) => (n.protocol ?? '').toLowerCase() === proto);
    const countryMatches = q === '' || country.name.toLowerCase().includes(q) || country.code.toLowerCase().includes(q);
    const matching = q === '' ? nodes : nodes.filter((n) => n.name.toLowerCase().includes(q) || (n.server ?? '').toLowerCase().includes(q));
    if ((countryMatches && nodes.length > 0) || matching.length > 0) {
      rows.push({ country, nodes: countryMatches ? nodes : matching });
    }
  }
  return rows;
}

export function allNodes(grouped: GroupedNodes | null): ProxyNode[] {
  if (!grouped) return [];
  return grouped.countries.flatMap((c) => grouped.nodesByCountry[c.code] ?? []);
}
