// A small static file server for the player and the CDN files: each mount maps a URL prefix
// to a folder; paths are resolved inside their folder and nothing outside it is served.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

const kTypes = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.png': 'image/png', '.json': 'application/json' };

// mounts: { '/web/': '/path/to/web', '/data/': '/path/to/fixture' }. Resolves to { server, port, close() }.
export function serve(mounts) {
  const server = http.createServer((req, res) => {
    let pathname;
    try { pathname = decodeURIComponent(new URL(req.url, 'http://localhost').pathname); } catch { res.writeHead(400).end(); return; }
    for (const [prefix, root] of Object.entries(mounts)) {
      if (!pathname.startsWith(prefix)) continue;
      const file = path.resolve(root, '.' + pathname.slice(prefix.length - 1));
      if (file !== root && !file.startsWith(path.resolve(root) + path.sep)) break;
      fs.stat(file, (err, st) => {
        if (err || !st.isFile()) { res.writeHead(404).end('not found'); return; }
        res.writeHead(200, { 'Content-Type': kTypes[path.extname(file)] || 'application/octet-stream', 'Content-Length': st.size,
          'Cache-Control': 'no-store' });
        fs.createReadStream(file).pipe(res);
      });
      return;
    }
    res.writeHead(404).end('not found');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    server, port: server.address().port, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  })));
}
