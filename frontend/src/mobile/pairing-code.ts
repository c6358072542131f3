// The six one-digit fields of the pairing code.
export const CODE_LENGTH = 6;

// A paste keeps up to six digits, filling from the first field.
export function pastedDigits(text: string): string[] {
  return text.replace(/\D/g, '').slice(0, CODE_LENGTH).split('');
}

export function applyPaste(current: string[], text: string): { digits: string[]; focus: number } {
  const pasted = pastedDigits(text);
  const digits = Array.from({ length: CODE_LENGTH }, (_, i) => pasted[i] ?? current[i] ?? '');
  const empty = digits.findIndex((d) => d === '');
  return { digits, focus: empty < 0 ? CODE_LENGTH - 1 : empty };
}
