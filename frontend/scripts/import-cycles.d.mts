// Types of import-cycles.mjs for the unit tests.
export interface ImportCycle {
  // Every module of the group, sorted.
  modules: string[];
  // One circle through the group, from its first module back to it.
  circle: string[];
}

export const defaultDirs: string[];
export function findImportCycles(dirs: string[], base?: string): ImportCycle[];
