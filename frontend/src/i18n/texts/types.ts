// One text per language, in the order en, zh-CN, zh-TW, jp, nl, de, fr, es, pt, ru.
export type Texts = readonly [string, string, string, string, string, string, string, string, string, string];
export type TextGroup = Record<string, Texts>;
