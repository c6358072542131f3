import DOMPurify from 'dompurify';

// Notice content with mark-up: a "<" followed by a letter, and a ">" later.
export function looksLikeHtml(content: string): boolean {
  return /<[a-zA-Z][\s\S]*>/.test(content);
}

// Scripts, event-handler attributes and other active content removed.
export function sanitizeHtml(content: string): string {
  return DOMPurify.sanitize(content, {
    FORBID_TAGS: ['script', 'style', 'iframe', 'object', 'embed', 'form', 'base', 'meta', 'link'],
    FORBID_ATTR: ['style'],
  });
}
