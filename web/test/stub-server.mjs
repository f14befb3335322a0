// A stand-in for the agent's portal server: it serves the built page the way the agent's router
// does and answers /apps, /state and /device-assets/header-logo from state that a test sets.
// Every request is recorded, body included, before it is answered.
//
// Alone it serves a demo device:  node test/stub-server.mjs [port]
import { createHash } from 'node:crypto';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const CONTENT_TYPES = {
  js: 'application/javascript',
  css: 'text/css',
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  html: 'text/html',
  json: 'application/json',
};

export const DEFAULT_DIST = fileURLToPath(new URL('../dist/', import.meta.url));

export function freshStubState() {
  return {
    apps: { deviceName: 'Test device', list: [] },
    appsReply: null, // { status, text } to answer /apps with instead of the list
    holdApps: false, // leave /apps requests unanswered
    agentState: 'online',
    logo: null, // { bytes, mime, sha256 }
    uploadReply: null, // { status, text } to refuse uploads with
    removeReply: null, // { status, text } to refuse removals with
  };
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

function plain(res, status, text) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end(text);
}

export async function startStubServer({ distDir = DEFAULT_DIST, port = 0 } = {}) {
  const root = resolve(distDir) + sep;
  const stub = { state: freshStubState(), requests: [], held: [] };

  const serveApps = (req, res) => {
    const { state } = stub;
    if (state.holdApps) {
      stub.held.push(res);
      return;
    }
    if (state.appsReply) {
      plain(res, state.appsReply.status, state.appsReply.text);
      return;
    }
    const body = JSON.stringify({ apps: { deviceName: state.apps.deviceName, list: state.apps.list } });
    const tag = `"${sha256(body)}"`;
    const match = (req.headers['if-none-match'] ?? '')
      .split(',')
      .map((part) => part.trim())
      .some((part) => part === '*' || part.replace(/^(W\/)+/, '') === tag);
    if (match) {
      res.writeHead(304, { 'Cache-Control': 'no-cache', ETag: tag });
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-cache', ETag: tag });
    res.end(body);
  };

  const serveLogo = (req, res, body) => {
    const { state } = stub;
    if (req.method === 'GET' || req.method === 'HEAD') {
      if (!state.logo) return plain(res, 404, 'No header logo set');
      const tag = `"${state.logo.sha256}"`;
      if (req.headers['if-none-match'] === tag) {
        res.writeHead(304, { ETag: tag });
        return res.end();
      }
      res.writeHead(200, {
        'Content-Type': state.logo.mime,
        'X-Content-Type-Options': 'nosniff',
        'Content-Disposition': 'inline',
        'Cache-Control': 'no-cache',
        ETag: tag,
      });
      return res.end(req.method === 'HEAD' ? undefined : state.logo.bytes);
    }
    if (req.method === 'POST' || req.method === 'PUT') {
      if (state.uploadReply) return plain(res, state.uploadReply.status, state.uploadReply.text);
      const mime = req.headers['content-type'];
      state.logo = { bytes: body, mime, sha256: sha256(body) };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(
        JSON.stringify({ bytes: body.length, mime, ok: true, sha256: state.logo.sha256, uploadedAt: new Date().toISOString() }),
      );
    }
    if (req.method === 'DELETE') {
      if (state.removeReply) return plain(res, state.removeReply.status, state.removeReply.text);
      const removed = state.logo !== null;
      state.logo = null;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      return res.end(JSON.stringify({ ok: true, removed }));
    }
    return plain(res, 405, 'Method not allowed');
  };

  // Pages that tiles link to: a small document that names itself.
  const serveSampleApp = (path, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><title>${path}</title><body style="font:16px sans-serif;margin:2em"><h1>${path}</h1></body>`);
  };

  const serveFile = (path, res) => {
    const relative = path.startsWith('/') ? path.slice(1) : path;
    const file = normalize(join(root, relative));
    if (!relative || !file.startsWith(root) || !existsSync(file) || statSync(file).isDirectory()) {
      res.writeHead(404);
      return res.end('Not Found');
    }
    const extension = path.includes('.') ? path.slice(path.lastIndexOf('.') + 1) : '';
    res.writeHead(200, { 'Content-Type': CONTENT_TYPES[extension] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  };

  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const path = new URL(req.url, 'http://stub').pathname;
      stub.requests.push({ method: req.method, path, url: req.url, headers: req.headers, body });
      if (path === '/') {
        res.writeHead(200);
        return res.end(readFileSync(join(root, 'index.html')));
      }
      if (path === '/apps') return serveApps(req, res);
      if (path === '/state') {
        res.writeHead(200);
        return res.end(JSON.stringify({ state: stub.state.agentState }));
      }
      if (path === '/device-assets/header-logo') return serveLogo(req, res, body);
      if (path.startsWith('/sample-app/')) return serveSampleApp(path, res);
      return serveFile(path, res);
    });
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  stub.url = `http://127.0.0.1:${server.address().port}`;
  stub.requestsTo = (path, method) =>
    stub.requests.filter((r) => r.path === path && (!method || r.method === method));
  stub.releaseHeldApps = () => {
    stub.state.holdApps = false;
    for (const res of stub.held.splice(0)) serveApps({ headers: {} }, res);
  };
  stub.reset = () => {
    stub.state = freshStubState();
    stub.requests.length = 0;
    for (const res of stub.held.splice(0)) res.destroy();
  };
  stub.close = () =>
    new Promise((resolve) => {
      for (const res of stub.held.splice(0)) res.destroy();
      server.closeAllConnections?.();
      server.close(resolve);
    });
  return stub;
}

export function demoApps(count) {
  const names = ['Line monitor', 'Vision QA', 'Energy meter', 'Conveyor', 'Packaging', 'Maintenance', 'Edge MQTT', 'Labeller'];
  return Array.from({ length: count }, (_, i) => ({
    appIcon: 'none',
    appUrl: `/sample-app/${i + 1}`,
    isVisible: true,
    name: names[i % names.length] + (i >= names.length ? ` ${Math.floor(i / names.length) + 1}` : ''),
  }));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const stub = await startStubServer({ port: Number(process.argv[2] ?? 8523) });
  stub.state.apps = { deviceName: 'Assembly line 4', list: demoApps(11) };
  console.log(`portal stand-in on ${stub.url}`);
}
