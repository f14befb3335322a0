// Image type and pixel size read from a file's first bytes, by the same rules as the agent's
// upload check, so that a picture the agent would refuse is refused here before it is decoded.

const startsWith = (bytes, offset, ascii) =>
  bytes.length >= offset + ascii.length &&
  [...ascii].every((char, i) => bytes[offset + i] === char.charCodeAt(0));

export function sniffImageKind(bytes) {
  const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  if (bytes.length >= 8 && png.every((value, i) => bytes[i] === value)) return 'png';
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return 'jpeg';
  if (bytes.length >= 12 && startsWith(bytes, 0, 'RIFF') && startsWith(bytes, 8, 'WEBP')) return 'webp';
  return null;
}

const be16 = (b, at) => (b[at] << 8) | b[at + 1];
const be32 = (b, at) => ((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]) >>> 0;
const le16 = (b, at) => b[at] | (b[at + 1] << 8);
const le24 = (b, at) => b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
const le32 = (b, at) => (le24(b, at) | (b[at + 3] << 24)) >>> 0;

function pngSize(b) {
  if (b.length < 24 || !startsWith(b, 12, 'IHDR')) return null;
  return { width: be32(b, 16), height: be32(b, 20) };
}

function webpSize(b) {
  if (b.length < 30 || !startsWith(b, 12, 'VP8')) return null;
  switch (String.fromCharCode(b[15])) {
    case ' ':
      if (b[23] !== 0x9d || b[24] !== 0x01 || b[25] !== 0x2a) return null;
      return { width: le16(b, 26) & 0x3fff, height: le16(b, 28) & 0x3fff };
    case 'L': {
      if (b[20] !== 0x2f) return null;
      const bits = le32(b, 21);
      return { width: (bits & 0x3fff) + 1, height: ((bits >>> 14) & 0x3fff) + 1 };
    }
    case 'X':
      return { width: le24(b, 24) + 1, height: le24(b, 27) + 1 };
    default:
      return null;
  }
}

const isStartOfFrame = (marker) =>
  marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;

function jpegSize(b) {
  if (b.length < 6) return null;
  let p = 2;
  while (p + 3 < b.length) {
    if (b[p] !== 0xff) {
      p += 1;
      continue;
    }
    while (p < b.length && b[p] === 0xff) p += 1;
    if (p >= b.length) return null;
    const marker = b[p];
    if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd9)) {
      p += 1;
      continue;
    }
    if (p + 2 >= b.length) return null;
    if (isStartOfFrame(marker)) {
      if (p + 8 > b.length) return null;
      return { width: be16(b, p + 6), height: be16(b, p + 4) };
    }
    p += 1 + be16(b, p + 1);
  }
  return null;
}

// { width, height } from the header of a PNG, JPEG or WebP, or null when it is not there.
export function imageDimensions(kind, bytes) {
  if (kind === 'png') return pngSize(bytes);
  if (kind === 'webp') return webpSize(bytes);
  if (kind === 'jpeg') return jpegSize(bytes);
  return null;
}
