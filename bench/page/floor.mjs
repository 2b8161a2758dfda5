// The floor page of the page benchmarks: what any page showing a summary
// must do, and nothing else.
import http from 'node:http';
import { withToken } from '../../tests/lib/index.mjs';

const escapeHtml = (text) => text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

// The floor page's server: the summary as the template writes it, and one
// script that draws it with the page's own libraries (then sets
// `window.__drawn`). `summaries` maps a path's name to its summary.
export async function startFloor(base, summaries) {
  const library = async (path) => {
    const r = await fetch(withToken(base + path));
    if (!r.ok) throw new Error(`${path}: ${r.status}`);
    return r.text();
  };
  const script = [await library('/static/js/vendor/marked.min.js'), await library('/static/js/vendor/purify.min.js'),
    `(function () {
  var el = document.getElementById('combinedSummaryContent');
  el.innerHTML = DOMPurify.sanitize(marked.parse(el.textContent, { breaks: true }));
  window.__drawn = true;
})();`].join('\n;\n');
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/floor.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8' });
      res.end(script);
      return;
    }
    const summary = summaries[url.pathname.slice(1)];
    if (summary === undefined) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><html><head><meta charset="utf-8"><title>floor</title></head><body style="background:#1e1e1e;color:#ddd">
<div id="combinedSummaryContent">${escapeHtml(summary)}</div><script src="/floor.js"></script></body></html>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }) };
}
