// Hashing and nonces for the commit–reveal of blind throws, over the platform's WebCrypto (the
// page's secure scheme and node both provide it).

/** SHA-256 of the text's UTF-8 bytes, as 64 lowercase hexadecimal digits. */
export async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

/** A random version 4 UUID in its usual text form. */
export function randomUuid(): string {
  return crypto.randomUUID();
}
