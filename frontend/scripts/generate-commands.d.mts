// Types of generate-commands.mjs for the unit tests.
export interface CommandParam {
  kind: string;
  key: string;
  optional: boolean;
  record: string;
}

export interface CommandRow {
  name: string;
  params: CommandParam[];
}

export const defaultTable: string;
export const defaultOut: string;
export function readCommandTable(source: string, header?: string): CommandRow[];
export function commandModule(rows: CommandRow[]): string;
export function writeIfChanged(file: string, text: string): boolean;
