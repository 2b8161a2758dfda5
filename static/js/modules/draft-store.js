/**
 * The unsent answer of the feedback page kept in the browser's local
 * storage (`Brisel.DraftStore`), so that a reload of the page (F5, the
 * viewer's reload of a blank page) finds the text and pictures the user
 * had in the box.
 *
 * Two entries: the text (small, written on every keystroke, in local
 * storage) and the pictures (the upload records with their Base64 data,
 * written only when they change). The pictures go to IndexedDB, which holds
 * every size the page accepts; only where it cannot be opened do they go to
 * local storage, which holds a few megabytes per origin: there pictures
 * that do not fit are left out from the last one back. The text is kept
 * whatever the pictures do. Each entry names the request it was written
 * for. Writes of the pictures are done in the order they were asked for.
 * Nothing here talks to the server.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});

    const TEXT_KEY = 'brisel_draft_text';
    const IMAGES_KEY = 'brisel_draft_images';

    function storage() {
        try {
            return window.localStorage || null;
        } catch (error) {
            // Storage switched off for this origin.
            return null;
        }
    }

    function write(key, value) {
        const store = storage();
        if (!store) {
            return false;
        }
        try {
            store.setItem(key, JSON.stringify(value));
            return true;
        } catch (error) {
            // Over the origin's quota.
            return false;
        }
    }

    function read(key) {
        const store = storage();
        if (!store) {
            return null;
        }
        try {
            const value = JSON.parse(store.getItem(key));
            return value && typeof value === 'object' ? value : null;
        } catch (error) {
            return null;
        }
    }

    function remove(key) {
        const store = storage();
        if (store) {
            try {
                store.removeItem(key);
            } catch (error) {
                // nothing to keep
            }
        }
    }

    const DB_NAME = 'tovik-draft';
    const DB_STORE = 'draft';
    let database = null;
    // The last write of the pictures, settled or not.
    let lastWrite = Promise.resolve();

    // The one connection to the pictures' database, or null where there is none.
    function openDatabase() {
        if (database) {
            return database;
        }
        database = new Promise((resolve) => {
            let request;
            try {
                request = window.indexedDB ? window.indexedDB.open(DB_NAME, 1) : null;
            } catch (error) {
                request = null;
            }
            if (!request) {
                resolve(null);
                return;
            }
            request.onupgradeneeded = () => request.result.createObjectStore(DB_STORE);
            request.onsuccess = () => resolve(request.result);
            request.onerror = () => resolve(null);
            request.onblocked = () => resolve(null);
        });
        return database;
    }

    // Runs `fn(store)` in one transaction; resolves to its request's result, or throws.
    async function inDatabase(mode, fn) {
        const db = await openDatabase();
        if (!db) {
            throw new Error('no IndexedDB');
        }
        return new Promise((resolve, reject) => {
            const tx = db.transaction(DB_STORE, mode);
            const request = fn(tx.objectStore(DB_STORE));
            tx.oncomplete = () => resolve(request.result);
            tx.onerror = () => reject(tx.error);
            tx.onabort = () => reject(tx.error);
        });
    }

    function saveImagesInStorage(entry) {
        remove(IMAGES_KEY);
        for (let n = entry.images.length; n > 0; n--) {
            if (write(IMAGES_KEY, { sessionId: entry.sessionId, images: entry.images.slice(0, n) })) {
                return n;
            }
        }
        return 0;
    }

    function isImageRecord(record) {
        return !!record && typeof record === 'object' && typeof record.name === 'string'
            && typeof record.data === 'string' && record.data !== '';
    }

    const DraftStore = {
        /** Keeps the text typed for request `sessionId`; an empty text removes it. */
        saveText(sessionId, text) {
            if (!text) {
                remove(TEXT_KEY);
                return true;
            }
            return write(TEXT_KEY, { sessionId: sessionId || null, text: String(text) });
        },

        /**
         * Keeps the pictures of request `sessionId`. Resolves to how many
         * were kept, from the first on (all of them unless the browser
         * refuses the space).
         */
        saveImages(sessionId, records) {
            const list = (Array.isArray(records) ? records : []).filter(isImageRecord).map((r) => ({
                name: r.name,
                size: r.size,
                type: r.type,
                data: r.data,
                timestamp: r.timestamp,
            }));
            const entry = { sessionId: sessionId || null, images: list };
            const written = inDatabase('readwrite', (store) => store.put(entry, 'images')).then(
                () => {
                    remove(IMAGES_KEY);
                    return list.length;
                },
                () => saveImagesInStorage(entry),
            );
            lastWrite = written;
            return written;
        },

        /** Resolves once the pictures asked to be kept so far are written. */
        settled() {
            return lastWrite.then(() => undefined, () => undefined);
        },

        /** Resolves to the kept draft {sessionId, text, images}, or null when there is none. */
        async load() {
            const text = read(TEXT_KEY);
            let pictures = null;
            try {
                pictures = await inDatabase('readonly', (store) => store.get('images'));
            } catch (error) {
                pictures = null;
            }
            if (!pictures || !Array.isArray(pictures.images) || pictures.images.length === 0) {
                pictures = read(IMAGES_KEY);
            }
            const images = pictures && Array.isArray(pictures.images) ? pictures.images.filter(isImageRecord) : [];
            const body = text && typeof text.text === 'string' ? text.text : '';
            if (body === '' && images.length === 0) {
                return null;
            }
            const sessionId = (text && body !== '' ? text.sessionId : pictures && pictures.sessionId) || null;
            return { sessionId, text: body, images };
        },

        drop() {
            remove(TEXT_KEY);
            remove(IMAGES_KEY);
            lastWrite = inDatabase('readwrite', (store) => store.delete('images')).catch(() => {});
        },
    };

    Brisel.DraftStore = DraftStore;
})();
