// Small stand-ins for the settings and session scripts: a document that
// finds elements by id and by the few selectors those scripts use, and a
// fetch whose routes can hold their answer until the test releases it.
import { FakeElement, loadScripts, PAGE_SCRIPTS, recordingConsole } from './harness.mjs';

export const SETTINGS_SCRIPTS = [...PAGE_SCRIPTS, 'js/modules/settings-manager.js', 'js/modules/textarea-height-manager.js'];
export const SESSION_SCRIPTS = [
    ...PAGE_SCRIPTS,
    'js/modules/session/session-data-manager.js',
    'js/modules/session/session-ui-renderer.js',
    'js/modules/session/session-details-modal.js',
    'js/modules/session-manager.js',
    'js/modules/settings-manager.js',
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
