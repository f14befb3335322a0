// Turns the picture a user picked into the banner image to upload: refused early when the agent
// or the browser could not cope with it, scaled down and re-encoded otherwise.
import { imageDimensions, sniffImageKind } from './image-header.js';

const MIB = 1024 * 1024;
export const MAX_PICKED_MIB = 40;
export const MAX_PIXELS = 120_000_000;
export const MAX_SIDE = 2048;
const HEADER_WINDOW = 65_536;

export class BannerRefusal extends Error {}

function checkPixels(width, height) {
  if (width * height > MAX_PIXELS) {
    const megapixels = Math.round((width * height) / 1_000_000);
    throw new BannerRefusal(
      `That image is ${width}x${height} (${megapixels} megapixels), which is too large to process. Please resize it first.`,
    );
  }
}

// Longer side at most MAX_SIDE, never below one pixel a side.
export function scaledSize(width, height) {
  const scale = Math.min(1, MAX_SIDE / Math.max(width, height));
  return {
    width: Math.max(1, Math.round(width * scale)),
    height: Math.max(1, Math.round(height * scale)),
  };
}

const toBlob = (canvas, type, quality) =>
  new Promise((resolve) => canvas.toBlob(resolve, type, quality));

// Resolves to the encoded Blob (WebP, or PNG where the browser cannot write WebP); rejects with a
// BannerRefusal whose message is for the user.
export async function prepareBannerImage(file) {
  if (file.size > MAX_PICKED_MIB * MIB) {
    throw new BannerRefusal(
      `That image is ${Math.floor(file.size / MIB)} MB. Please use one under ${MAX_PICKED_MIB} MB.`,
    );
  }
  const head = new Uint8Array(await file.slice(0, HEADER_WINDOW).arrayBuffer());
  const headerSize = imageDimensions(sniffImageKind(head), head);
  if (headerSize) checkPixels(headerSize.width, headerSize.height);

  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new BannerRefusal('That file could not be read as an image.');
  }
  try {
    if (!headerSize) checkPixels(bitmap.width, bitmap.height);
    const { width, height } = scaledSize(bitmap.width, bitmap.height);
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d');
    if (!context) throw new BannerRefusal('Could not prepare the image for upload.');
    context.drawImage(bitmap, 0, 0, width, height);
    // A browser without a WebP encoder hands back PNG, as canvas encoding does for unknown types.
    const blob = await toBlob(canvas, 'image/webp', 0.9);
    if (!blob) throw new BannerRefusal('Could not encode the image.');
    return blob;
  } finally {
    bitmap.close();
  }
}
