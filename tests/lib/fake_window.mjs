// Loads page scripts into a fresh node:vm context that stands in for a
// browser window: enough of `window`, `document` and `fetch` for the
// scripts' logic, with small stand-ins for the settings and session
// scripts' controls and routes. Behaviour that needs real layout or
// events is checked in Chromium, on the page the real binary serves (the
// helpers of page.mjs).
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const STATIC_DIR = path.join(ROOT, 'static');
export const LOCALES_DIR = path.join(ROOT, 'locales');
export const LANGUAGES = ['zh-CN', 'zh-TW', 'en'];

// The shared helpers every page script takes at its load.
export const BASE_SCRIPT = 'js/modules/utils/base.js';

// The order in which the feedback page loads these scripts.
export const PAGE_SCRIPTS = [
    'js/modules/utils/base.js',
    'js/i18n.js',
    'js/modules/logger.js',
    'js/modules/utils/dom-utils.js',
    'js/modules/utils/time-utils.js',
    'js/modules/utils/status-utils.js',
    'js/modules/utils.js',
    'js/modules/constants/message-codes.js',
    'js/modules/tab-manager.js',
];

export function readLocale(lang) {
    return JSON.parse(fs.readFileSync(path.join(LOCALES_DIR, lang, 'translation.json'), 'utf8'));
}

export function allLocales() {
    return Object.fromEntries(LANGUAGES.map((lang) => [lang, readLocale(lang)]));
}

/** Flattens nested sections into { "a.b.c": text }. */
export function flatten(obj, prefix = '', out = {}) {
    for (const [name, value] of Object.entries(obj)) {
        const key = prefix ? prefix + '.' + name : name;
        if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
            flatten(value, key, out);
        } else {
            out[key] = value;
        }
    }
    return out;
}

class FakeClassList {
    constructor(el) {
        this.el = el;
    }
    _set() {
        return new Set(String(this.el.className || '').split(/\s+/).filter(Boolean));
    }
    _store(set) {
        this.el.className = [...set].join(' ');
    }
    add(...names) {
        const set = this._set();
        names.forEach((n) => set.add(n));
        this._store(set);
    }
    remove(...names) {
        const set = this._set();
        names.forEach((n) => set.delete(n));
        this._store(set);
    }
    contains(name) {
        return this._set().has(name);
    }
    toggle(name, force) {
        const set = this._set();
        const on = force === undefined ? !set.has(name) : force;
        if (on) set.add(name);
        else set.delete(name);
        this._store(set);
        return on;
    }
}

export class FakeElement {
    constructor(tag) {
        this.tagName = String(tag).toUpperCase();
        this.className = '';
        this.id = '';
        this.style = {};
        this.attributes = {};
        this.children = [];
        this.parentNode = null;
        this.textContent = '';
        this.classList = new FakeClassList(this);
    }
    setAttribute(name, value) {
        this.attributes[name] = String(value);
    }
    getAttribute(name) {
        return Object.prototype.hasOwnProperty.call(this.attributes, name) ? this.attributes[name] : null;
    }
    removeAttribute(name) {
        delete this.attributes[name];
    }
    appendChild(child) {
        child.parentNode = this;
        this.children.push(child);
        return child;
    }
    removeChild(child) {
        this.children = this.children.filter((c) => c !== child);
        child.parentNode = null;
        return child;
    }
    get firstChild() {
        return this.children[0] || null;
    }
    addEventListener() {}
    removeEventListener() {}
    focus() {}
    select() {}
}

export function fakeDocument() {
    const body = new FakeElement('body');
    const documentElement = new FakeElement('html');
    return {
        readyState: 'complete',
        body,
        documentElement,
        hidden: false,
        createElement: (tag) => new FakeElement(tag),
        getElementById: () => null,
        querySelector: () => null,
        querySelectorAll: () => [],
        addEventListener() {},
        removeEventListener() {},
        execCommand: () => false,
    };
}

/** A fetch stand-in that answers from a table of path -> handler and records calls. */
export function fakeFetch(routes = {}) {
    const calls = [];
    const fn = async (url, init = {}) => {
        const parsed = new URL(url, 'http://127.0.0.1:8765');
        calls.push({ url: String(url), path: parsed.pathname, search: parsed.search, method: init.method || 'GET', body: init.body });
        const route = routes[parsed.pathname];
        if (!route) {
            return { ok: false, status: 404, json: async () => { throw new SyntaxError('not json'); } };
        }
        const answer = typeof route === 'function' ? await route(parsed, init) : route;
        if (answer instanceof Error) {
            throw answer;
        }
        const status = answer.status || 200;
        return {
            ok: status >= 200 && status < 300,
            status,
            json: async () => {
                if (answer.raw !== undefined) return JSON.parse(answer.raw);
                return JSON.parse(JSON.stringify(answer.body));
            },
        };
    };
    fn.calls = calls;
    return fn;
}

/**
 * Creates a window-like context and runs the given scripts (paths relative
 * to static/) in it. Timers go through the host's globals at call time, so
 * node:test's mock timers control them.
 */
export function loadScripts(scripts, options = {}) {
    const location = new URL(options.url || 'http://127.0.0.1:8765/');
    const context = {
        console: options.console || console,
        setTimeout: (...a) => globalThis.setTimeout(...a),
        clearTimeout: (...a) => globalThis.clearTimeout(...a),
        setInterval: (...a) => globalThis.setInterval(...a),
        clearInterval: (...a) => globalThis.clearInterval(...a),
        URL,
        URLSearchParams,
        location: {
            href: location.href,
            origin: location.origin,
            protocol: location.protocol,
            host: location.host,
            hostname: location.hostname,
            search: location.search,
        },
        document: options.document || fakeDocument(),
        navigator: options.navigator || {},
        localStorage: options.localStorage,
        addEventListener() {},
        removeEventListener() {},
    };
    if (options.fetch) {
        context.fetch = options.fetch;
    }
    if (options.globals) {
        Object.assign(context, options.globals);
    }
    context.window = context;
    vm.createContext(context);
    // Every page script takes the shared helpers at its load, as the pages load them first.
    const all = scripts.includes(BASE_SCRIPT) ? scripts : [BASE_SCRIPT, ...scripts];
    for (const script of all) {
        const file = path.join(STATIC_DIR, script);
        vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
    }
    return context;
}

/** A console that records what it is given. */
export function recordingConsole() {
    const lines = [];
    const record = (method) => (...args) => lines.push({ method, args });
    return { lines, error: record('error'), warn: record('warn'), info: record('info'), log: record('log'), debug: record('debug') };
}

/** The page's translations route, answered from the locale files. */
export function translationsRoute() {
    return { '/api/translations': { body: allLocales() } };
}

/** Copies a value out of the script context, so strict deep comparison works. */
export function plain(value) {
    return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

// ---- Stand-ins for the settings and session scripts ----

// Small stand-ins for the settings and session scripts: a document that
// finds elements by id and by the few selectors those scripts use, and a
// fetch whose routes can hold their answer until the test releases it.

export const SETTINGS_SCRIPTS = [...PAGE_SCRIPTS, 'js/modules/settings-manager.js', 'js/modules/settings-controls.js', 'js/modules/textarea-height-manager.js'];
// The auto-submit script and its parts, in the page's order.
export const AUTO_SUBMIT_SCRIPTS = ['js/modules/auto-submit/countdown.js', 'js/modules/auto-submit/commands.js', 'js/modules/auto-submit.js'];
export const SESSION_SCRIPTS = [
    ...PAGE_SCRIPTS,
    'js/modules/session/session-records.js',
    'js/modules/session/session-store.js',
    'js/modules/session/session-data-manager.js',
    'js/modules/session/session-ui-renderer.js',
    'js/modules/session/session-details-modal.js',
    'js/modules/session-manager.js',
    'js/modules/settings-manager.js',
    'js/modules/settings-controls.js',
];

export class El extends FakeElement {
    constructor(tag, props = {}) {
        super(tag);
        this.listeners = {};
        this.value = '';
        this.checked = false;
        Object.assign(this, props);
    }
    addEventListener(type, fn) {
        (this.listeners[type] = this.listeners[type] || []).push(fn);
    }
    removeEventListener(type, fn) {
        this.listeners[type] = (this.listeners[type] || []).filter((f) => f !== fn);
    }
    /** What a user's action does: the listeners run with a trusted-looking event. */
    fire(type) {
        for (const fn of this.listeners[type] || []) {
            fn({ type, target: this, isTrusted: true, preventDefault() {} });
        }
    }
    querySelector(selector) {
        const all = [];
        const walk = (node) => node.children.forEach((c) => {
            all.push(c);
            walk(c);
        });
        walk(this);
        if (selector.startsWith('.')) {
            return all.find((c) => c.classList.contains(selector.slice(1))) || null;
        }
        return all.find((c) => c.tagName === selector.toUpperCase()) || null;
    }
    closest(selector) {
        let node = this.parentNode;
        while (node) {
            if (selector.startsWith('.') && node.classList && node.classList.contains(selector.slice(1))) return node;
            node = node.parentNode;
        }
        return null;
    }
    get innerHTML() {
        return this._html || '';
    }
    set innerHTML(html) {
        this._html = html;
    }
}

/** A document holding the Settings tab's controls (ids as in feedback.html). */
export function settingsDocument() {
    const byId = new Map();
    const body = new El('body');
    const add = (tag, id, props = {}) => {
        const element = new El(tag, { id, ...props });
        byId.set(id, element);
        body.appendChild(element);
        return element;
    };
    const vertical = new El('input', { id: 'combinedVertical', name: 'layoutMode', value: 'combined-vertical', type: 'radio' });
    const horizontal = new El('input', { id: 'combinedHorizontal', name: 'layoutMode', value: 'combined-horizontal', type: 'radio', checked: true });
    for (const radio of [vertical, horizontal]) {
        const option = new El('div');
        option.className = 'layout-option';
        option.appendChild(radio);
        body.appendChild(option);
        byId.set(radio.id, radio);
    }
    add('input', 'autoCloseToggle', { type: 'checkbox', checked: true });
    add('select', 'settingsImageSizeLimit', { value: '0' });
    add('input', 'settingsEnableBase64Detail', { type: 'checkbox' });
    add('button', 'autoSubmitToggle');
    add('input', 'autoSubmitTimeout', { value: '30' });
    add('select', 'autoSubmitPromptSelect', { value: '' });
    const status = add('button', 'autoSubmitStatus');
    status.appendChild(new El('span'));
    const text = new El('span');
    text.className = 'button-text';
    status.appendChild(text);
    add('select', 'sessionHistoryRetentionHours', { value: '72' });
    add('input', 'userMessageRecordingToggle', { type: 'checkbox', checked: true });
    add('select', 'userMessagePrivacyLevel', { value: 'full' });
    add('div', 'userMessagePrivacyDescription');
    add('input', 'sessionTimeoutEnabled', { type: 'checkbox' });
    add('input', 'sessionTimeoutSeconds', { value: '3600' });
    for (const id of ['exportSessionHistoryBtn', 'clearUserMessagesBtn', 'clearSessionHistoryBtn', 'resetSettingsBtn']) {
        add('button', id);
    }
    add('textarea', 'combinedFeedbackText', { offsetHeight: 150 });

    const documentElement = new El('html');
    return {
        readyState: 'complete',
        body,
        documentElement,
        elements: byId,
        createElement: (tag) => new El(tag),
        getElementById: (id) => byId.get(id) || null,
        querySelector: () => null,
        querySelectorAll(selector) {
            const list = [...byId.values()];
            if (selector === 'input[name="layoutMode"]') return list.filter((e) => e.name === 'layoutMode');
            if (selector === '[id$="ImageSizeLimit"]') return list.filter((e) => e.id.endsWith('ImageSizeLimit'));
            if (selector === '[id$="EnableBase64Detail"]') return list.filter((e) => e.id.endsWith('EnableBase64Detail'));
            return [];
        },
        addEventListener() {},
        removeEventListener() {},
    };
}

/**
 * A fetch that answers from `routes` (path -> body, status number, Error,
 * or function). Calls are recorded with their parsed JSON body; `hold()`
 * makes the next answers wait until `release()`.
 */
export function scriptedFetch(routes = {}) {
    const calls = [];
    let gate = null;
    const fn = async (url, init = {}) => {
        const parsed = new URL(url);
        const call = {
            url: String(url),
            path: parsed.pathname,
            query: Object.fromEntries(parsed.searchParams),
            method: init.method || 'GET',
            headers: init.headers || {},
            body: init.body === undefined ? undefined : JSON.parse(init.body),
            done: false,
        };
        calls.push(call);
        if (gate) await gate.promise;
        let answer = routes[parsed.pathname];
        if (typeof answer === 'function') answer = await answer(call);
        call.done = true;
        if (answer === undefined) answer = 404;
        if (answer instanceof Error) throw answer;
        const status = typeof answer === 'number' ? answer : 200;
        const body = typeof answer === 'number' ? null : answer;
        return {
            ok: status >= 200 && status < 300,
            status,
            json: async () => {
                if (body === null || (body && body.__raw !== undefined)) throw new SyntaxError('not json');
                return JSON.parse(JSON.stringify(body));
            },
        };
    };
    fn.calls = calls;
    fn.posts = (path) => calls.filter((c) => c.method === 'POST' && (!path || c.path === path));
    fn.hold = () => {
        let release;
        const promise = new Promise((r) => (release = r));
        gate = { promise, release };
    };
    fn.release = () => {
        if (gate) {
            gate.release();
            gate = null;
        }
    };
    return fn;
}

/** Lets queued promise callbacks and zero-delay work run. */
export async function settle(rounds = 10) {
    for (let i = 0; i < rounds; i++) {
        await new Promise((r) => setImmediate(r));
    }
}

export function quietConsole() {
    return recordingConsole();
}

export function load(scripts, { routes = {}, document, globals = {}, url } = {}) {
    const fetch = scriptedFetch(routes);
    const console = quietConsole();
    const win = loadScripts(scripts, { fetch, document, console, globals, url });
    return { win, fetch, console };
}
