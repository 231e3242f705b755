// Byte strings on the wire: URL-safe base64 without padding.

export function b64url(buf) {
  return Buffer.from(buf).toString('base64url');
}

// The bytes of an unpadded base64url text, or null for any other text.
export function parseB64url(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) {
    return null;
  }
  return Buffer.from(text, 'base64url');
}
