// A stand-in for the local web server, for driving the real feedback page in
// Chromium: it renders templates/feedback.html with a rough template
// expansion, serves static/ (and marked/DOMPurify from node_modules) under
// /static/, answers the session and settings routes from a small state
// object, and speaks WebSocket on /ws with a hand-rolled frame codec, so the
// page's socket is a real socket with real close codes.
import http from 'node:http';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, STATIC_DIR, allLocales } from './harness.mjs';

const TEMPLATES_DIR = path.join(ROOT, 'templates');
const VENDOR = {
    'js/vendor/marked.min.js': path.join(ROOT, 'node_modules', 'marked', 'marked.min.js'),
    'js/vendor/purify.min.js': path.join(ROOT, 'node_modules', 'dompurify', 'dist', 'purify.min.js'),
};
const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

function escapeHtml(text) {
    return String(text)
        .replace(/&/g, '&amp;')
        .replace(/</g, '&lt;')
        .replace(/>/g, '&gt;')
        .replace(/"/g, '&quot;')
        .replace(/'/g, '&#39;');
}

function literal(text) {
    const m = /^\s*"((?:[^"\\]|\\.)*)"\s*$/.exec(text);
    return m ? m[1].replace(/\\"/g, '"') : null;
}

/**
 * Expands the few template constructs the page uses: comments, `set`
 * (with `| default(...)`), `include`, `if`/`else`/`endif` on a name or on
 * `==`/`!=` against a literal, `{{ name }}` / `{{ name | safe }}`, and the
 * settings-card macros (`macro`, nested `call` blocks, `caller()`).
 */
export function renderTemplate(name, context) {
    return renderText(fs.readFileSync(path.join(TEMPLATES_DIR, name), 'utf8'), context);
}

// Macro arguments: "text", true/false, or a name of the context.
function parseArgs(text, context) {
    const positional = [];
    const named = {};
    for (const part of text.match(/(?:[^,"]|"(?:[^"\\]|\\.)*")+/g) || []) {
        const m = /^\s*(?:(\w+)\s*=\s*)?([\s\S]*?)\s*$/.exec(part);
        const raw = m[2];
        const value = literal(raw) ?? (raw === 'true' ? true : raw === 'false' ? false : context[raw]);
        if (m[1]) named[m[1]] = value;
        else positional.push(value);
    }
    return { positional, named };
}

// The end of the block opened just before `from`: the matching `{% end<kind> %}`.
function blockEnd(text, from, kind) {
    const re = new RegExp(`{%-?\\s*(${kind}|end${kind})\\b[\\s\\S]*?-?%}`, 'g');
    re.lastIndex = from;
    let depth = 1;
    let m;
    while ((m = re.exec(text)) !== null) {
        depth += m[1] === kind ? 1 : -1;
        if (depth === 0) return { bodyEnd: m.index, after: re.lastIndex };
    }
    throw new Error(`no end${kind}`);
}

function renderText(source, context) {
    let text = source.replace(/{#[\s\S]*?#}/g, '');
    text = text.replace(/{%-?\s*include\s+"([^"]+)"\s*-?%}/g, (_, inc) =>
        fs.existsSync(path.join(TEMPLATES_DIR, inc)) ? `{%@include ${inc}%}` : '');
    const macros = (context.__macros = context.__macros || {});
    const out = [];
    const stack = [];
    const active = () => stack.every(Boolean);
    const re = /{%-?\s*([\s\S]*?)\s*-?%}|{{\s*([\s\S]*?)\s*}}/g;
    let last = 0;
    let m;
    while ((m = re.exec(text)) !== null) {
        if (active()) out.push(text.slice(last, m.index));
        last = re.lastIndex;
        if (m[2] !== undefined) {
            if (!active()) continue;
            if (m[2] === 'caller()') {
                out.push(context.__caller ?? '');
                continue;
            }
            const [expr, filter] = m[2].split('|').map((s) => s.trim());
            const value = context[expr] ?? '';
            out.push(filter === 'safe' ? String(value) : escapeHtml(value));
            continue;
        }
        const stmt = m[1];
        let s;
        if ((s = /^@include (.+)$/.exec(stmt))) {
            if (active()) out.push(renderTemplate(s[1], context));
        } else if ((s = /^macro\s+(\w+)\(([\s\S]*)\)$/.exec(stmt))) {
            const end = blockEnd(text, re.lastIndex, 'macro');
            const params = s[2].split(',').map((p) => p.trim()).filter(Boolean).map((p) => {
                const [param, def] = p.split('=').map((x) => x.trim());
                return [param, def === undefined ? undefined : parseArgs(def, {}).positional[0]];
            });
            macros[s[1]] = { params, body: text.slice(re.lastIndex, end.bodyEnd) };
            re.lastIndex = last = end.after;
        } else if ((s = /^call\s+(\w+)\(([\s\S]*)\)$/.exec(stmt))) {
            const end = blockEnd(text, re.lastIndex, 'call');
            if (active()) {
                const macro = macros[s[1]];
                if (!macro) throw new Error('call of an unknown macro: ' + s[1]);
                const { positional, named } = parseArgs(s[2], context);
                const scope = { ...context, __macros: macros, __caller: renderText(text.slice(re.lastIndex, end.bodyEnd), context) };
                macro.params.forEach(([param, def], i) => {
                    scope[param] = i < positional.length ? positional[i] : param in named ? named[param] : def;
                });
                out.push(renderText(macro.body, scope));
            }
            re.lastIndex = last = end.after;
        } else if ((s = /^set\s+(\w+)\s*=\s*\w+\s*\|\s*default\(([\s\S]*)\)$/.exec(stmt))) {
            if (active() && context[s[1]] === undefined) context[s[1]] = literal(s[2]);
        } else if ((s = /^set\s+(\w+)\s*=\s*([\s\S]*)$/.exec(stmt))) {
            if (active()) context[s[1]] = literal(s[2]);
        } else if ((s = /^if\s+(\w+)\s*(==|!=)\s*("[^"]*")$/.exec(stmt))) {
            const equal = String(context[s[1]]) === literal(s[3]);
            stack.push(s[2] === '==' ? equal : !equal);
        } else if ((s = /^if\s+(\w+)$/.exec(stmt))) {
            stack.push(!!context[s[1]]);
        } else if (stmt === 'else') {
            stack.push(!stack.pop());
        } else if (stmt === 'endif') {
            stack.pop();
        } else {
            throw new Error('template statement not understood: ' + stmt);
        }
    }
    out.push(text.slice(last));
    return out.join('');
}

/** Places extra script tags before or after one of the page's scripts (paths relative to static/). */
function addScripts(html, extra) {
    let out = html;
    for (const { src, before, after } of extra) {
        const anchor = before || after;
        const re = new RegExp('<script src="/static/' + anchor.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&') + '[^"]*"></script>');
        const m = re.exec(out);
        if (!m) throw new Error('no script tag for ' + anchor);
        const tag = `<script src="/static/${src}"></script>`;
        const at = before ? m.index : m.index + m[0].length;
        out = out.slice(0, at) + (before ? tag + '\n' : '\n' + tag) + out.slice(at);
    }
    return out;
}

// ---- WebSocket ----

function encodeFrame(opcode, payload) {
    const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload, 'utf8');
    let header;
    if (body.length < 126) {
        header = Buffer.from([0x80 | opcode, body.length]);
    } else if (body.length < 65536) {
        header = Buffer.alloc(4);
        header[0] = 0x80 | opcode;
        header[1] = 126;
        header.writeUInt16BE(body.length, 2);
    } else {
        header = Buffer.alloc(10);
        header[0] = 0x80 | opcode;
        header[1] = 127;
        header.writeBigUInt64BE(BigInt(body.length), 2);
    }
    return Buffer.concat([header, body]);
}

class SocketPeer {
    constructor(socket, request, onText) {
        this.socket = socket;
        this.url = request.url;
        this.headers = request.headers;
        this.onText = onText;
        this.buffer = Buffer.alloc(0);
        this.fragments = [];
        this.closed = false;
        socket.on('data', (chunk) => this._data(chunk));
        socket.on('close', () => {
            this.closed = true;
        });
        socket.on('error', () => {
            this.closed = true;
        });
    }

    _data(chunk) {
        this.buffer = Buffer.concat([this.buffer, chunk]);
        for (;;) {
            if (this.buffer.length < 2) return;
            const b0 = this.buffer[0];
            const b1 = this.buffer[1];
            let len = b1 & 0x7f;
            let offset = 2;
            if (len === 126) {
                if (this.buffer.length < 4) return;
                len = this.buffer.readUInt16BE(2);
                offset = 4;
            } else if (len === 127) {
                if (this.buffer.length < 10) return;
                len = Number(this.buffer.readBigUInt64BE(2));
                offset = 10;
            }
            const masked = (b1 & 0x80) !== 0;
            const maskOffset = offset;
            if (masked) offset += 4;
            if (this.buffer.length < offset + len) return;
            const payload = Buffer.from(this.buffer.subarray(offset, offset + len));
            if (masked) {
                const mask = this.buffer.subarray(maskOffset, maskOffset + 4);
                for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
            }
            this.buffer = this.buffer.subarray(offset + len);
            this._frame(b0 & 0x80, b0 & 0x0f, payload);
        }
    }

    _frame(fin, opcode, payload) {
        if (opcode === 0x8) {
            if (!this.closed) {
                try {
                    this.socket.write(encodeFrame(0x8, payload.subarray(0, 2)));
                } catch (e) {
                    // gone already
                }
            }
            this.closed = true;
            this.socket.end();
            return;
        }
        if (opcode === 0x9) {
            this.socket.write(encodeFrame(0xa, payload));
            return;
        }
        if (opcode === 0x1 || opcode === 0x0) {
            this.fragments.push(payload);
            if (fin) {
                const text = Buffer.concat(this.fragments).toString('utf8');
                this.fragments = [];
                this.onText(this, text);
            }
        }
    }

    send(value) {
        if (this.closed) return false;
        this.socket.write(encodeFrame(0x1, typeof value === 'string' ? value : JSON.stringify(value)));
        return true;
    }

    /** Closes with a code and reason, as a server-initiated close. */
    close(code = 1000, reason = '') {
        if (this.closed) return;
        const r = Buffer.from(reason, 'utf8');
        const payload = Buffer.alloc(2 + r.length);
        payload.writeUInt16BE(code, 0);
        r.copy(payload, 2);
        this.socket.write(encodeFrame(0x8, payload));
        this.closed = true;
        this.socket.end();
    }

    /** Drops the TCP connection without a close frame (the page sees code 1006). */
    drop() {
        this.closed = true;
        this.socket.destroy();
    }
}

/**
 * Starts the stand-in server on a free loopback port.
 *  options.session: the current session {session_id, project_directory, summary, feedback_completed} or null
 *  options.greet: send connection_established and the session sync on connect (default true)
 *  options.omitScripts: static paths answered 404, to simulate a missing script
 *  options.settings: reply of /api/load-settings
 *  options.addScripts: [{ src, before | after }] extra script tags placed around a script of the page
 */
export async function startPageServer(options = {}) {
    const state = {
        session: options.session === undefined ? null : options.session,
        greet: options.greet !== false,
        refuseSockets: false,
        settings: options.settings || {},
        saved: [],
        requests: [],
        peers: [],
        messages: [],
        waiters: [],
    };

    function currentSessionReply() {
        const s = state.session;
        const common = { continuation_recommended: false, economy_level: 'low', interaction_count: 1, standalone_mode: false, ws_connections: state.peers.filter((p) => !p.closed).length };
        if (!s) return { ...common, feedback_completed: false, has_session: false };
        return {
            ...common,
            command_logs: '',
            feedback_completed: Boolean(s.feedback_completed),
            has_session: true,
            project_directory: s.project_directory,
            session_id: s.session_id,
            summary: s.summary,
            timeout: 600,
        };
    }

    function onText(peer, text) {
        let message = null;
        try {
            message = JSON.parse(text);
        } catch (e) {
            message = { unparsed: text };
        }
        state.messages.push(message);
        if (message && message.type === 'heartbeat') {
            peer.send({ type: 'heartbeat_response', timestamp: new Date().toISOString() });
        } else if (message && message.type === 'ping') {
            peer.send({ type: 'pong', timestamp: new Date().toISOString() });
        }
        state.waiters = state.waiters.filter((w) => {
            if (w.test(message)) {
                w.resolve(message);
                return false;
            }
            return true;
        });
    }

    function sessionSync() {
        const s = state.session;
        if (!s) return { type: 'session_updated', session_info: null };
        return {
            action: 'session_sync',
            message: '会话状态同步',
            session_info: { project_directory: s.project_directory, session_id: s.session_id, summary: s.summary },
            type: 'session_updated',
        };
    }

    const omit = new Set(options.omitScripts || []);
    const server = http.createServer((req, res) => {
        const url = new URL(req.url, 'http://localhost');
        state.requests.push({ method: req.method, path: url.pathname, search: url.search });
        const json = (body) => {
            res.writeHead(200, { 'Content-Type': 'application/json' });
            res.end(JSON.stringify(body));
        };
        if (url.pathname === '/') {
            const s = state.session || { session_id: '', project_directory: '', summary: '' };
            const html = renderTemplate('feedback.html', {
                title: 'MCP AI Tovik',
                layout_mode: 'combined-horizontal',
                project_directory: s.project_directory,
                project_dir_short: path.basename(s.project_directory || ''),
                summary: s.summary,
                version: '2.0.30',
                session_id: s.session_id,
                has_session: true,
            });
            res.writeHead(200, { 'Content-Type': 'text/html' });
            res.end(addScripts(html, options.addScripts || []));
            return;
        }
        if (url.pathname === '/waiting') {
            res.writeHead(200, { 'Content-Type': 'text/html' });
            res.end(renderTemplate('index.html', { title: 'MCP AI Tovik' }));
            return;
        }
        if (url.pathname.startsWith('/static/')) {
            const rel = decodeURIComponent(url.pathname.slice('/static/'.length));
            const file = VENDOR[rel] || path.join(STATIC_DIR, rel);
            if (omit.has(rel) || !file.startsWith(ROOT) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
                res.writeHead(404);
                res.end();
                return;
            }
            const type = rel.endsWith('.js') ? 'text/javascript' : rel.endsWith('.css') ? 'text/css' : 'application/octet-stream';
            res.writeHead(200, { 'Content-Type': type });
            res.end(fs.readFileSync(file));
            return;
        }
        if (url.pathname === '/api/current-session') return json(currentSessionReply());
        if (url.pathname === '/api/translations') return json(allLocales());
        if (url.pathname === '/api/load-settings') return json(state.settings);
        if (url.pathname === '/api/summary-history') {
            return json({ current_feedback: '', current_images: [], current_summary: state.session ? state.session.summary : null, history: [], total: 0 });
        }
        if (url.pathname === '/api/save-settings' || url.pathname === '/api/save-session-history') {
            let body = '';
            req.on('data', (c) => (body += c));
            req.on('end', () => {
                state.saved.push({ path: url.pathname, body });
                json({ status: 'success' });
            });
            return;
        }
        if (url.pathname === '/api/load-session-history') return json({ sessions: [] });
        if (url.pathname === '/api/all-sessions') {
            return json({ sessions: state.session ? [{ ...state.session, status: state.session.feedback_completed ? 'completed' : 'active' }] : [] });
        }
        res.writeHead(404);
        res.end();
    });

    server.on('upgrade', (req, socket) => {
        const url = new URL(req.url, 'http://localhost');
        if (url.pathname !== '/ws' || state.refuseSockets) {
            socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
            return;
        }
        const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + WS_GUID).digest('base64');
        socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
            + `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
        socket.setNoDelay(true);
        const peer = new SocketPeer(socket, req, onText);
        state.peers.push(peer);
        if (state.greet) {
            peer.send({ messageCode: 'system.connectionEstablished', type: 'connection_established' });
            peer.send(sessionSync());
        }
    });

    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    const origin = `http://127.0.0.1:${port}`;

    return {
        origin,
        state,
        /** Sends a message to every open page socket. */
        broadcast(message) {
            state.peers.filter((p) => !p.closed).forEach((p) => p.send(message));
        },
        sessionSync,
        openPeers: () => state.peers.filter((p) => !p.closed),
        /** Resolves with the first page message (already received or coming) that passes the test. */
        waitForMessage(test, timeoutMs = 120000) {
            const seen = state.messages.find(test);
            if (seen) return Promise.resolve(seen);
            return new Promise((resolve, reject) => {
                const waiter = { test, resolve };
                state.waiters.push(waiter);
                setTimeout(() => {
                    state.waiters = state.waiters.filter((w) => w !== waiter);
                    reject(new Error('no matching page message within ' + timeoutMs + ' ms'));
                }, timeoutMs).unref();
            });
        },
        async close() {
            state.peers.forEach((p) => p.drop());
            await new Promise((resolve) => server.close(resolve));
        },
    };
}

export const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

/**
 * Puts the page's timers on a clock that stands still until the test moves
 * it (call before the first navigation), so that delays, countdowns and
 * back-offs cannot run out while a slow machine is busy elsewhere.
 */
export async function pausePageClock(page) {
    // Paused from the start: an installed clock would run with the wall
    // clock until the pause, which on a loaded machine may have passed it.
    await page.clock.pauseAt(Date.now() + 1000);
}

/**
 * Helpers that move the paused page clock and wait for what follows.
 * `barrier()` resolves once everything the page sent on its socket before
 * the call has reached `server` (a marker goes out on the same socket).
 */
export function clockControls(page, server) {
    let barriers = 0;
    const barrier = async () => {
        const n = ++barriers;
        const sent = await page.evaluate((n) => window.feedbackApp.webSocketManager.send({ type: 'ping', barrier: n }), n);
        if (!sent) throw new Error('the page socket is not open for the barrier');
        await server.waitForMessage((m) => m && m.barrier === n, 30000);
    };
    /** Moves the clock on by `ms`, then waits as `barrier` does. */
    const advance = async (ms) => {
        await page.clock.runFor(ms);
        await barrier();
    };
    /**
     * Moves the clock on in `step` ms steps until `fn` holds in the page.
     * Page time spent before an awaited message arrives depends on the
     * machine: use it where no countdown under test is running yet.
     */
    const advanceUntil = async (fn, arg, step = 100) => {
        for (let spent = 0; spent < 600000; spent += step) {
            if (await page.evaluate(fn, arg)) return;
            await page.clock.runFor(step);
        }
        throw new Error('page state not reached: ' + fn);
    };
    /** Moves the clock on until the page has sent a message that passes `test`. */
    const advanceUntilSent = async (test, step = 250) => {
        for (let spent = 0; spent < 600000; spent += step) {
            const seen = server.state.messages.find(test);
            if (seen) return seen;
            await page.clock.runFor(step);
            await barrier().catch(() => {});
        }
        throw new Error('no such page message');
    };
    return { barrier, advance, advanceUntil, advanceUntilSent };
}
