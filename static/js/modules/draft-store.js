/**
 * The unsent answer of the feedback page kept in the browser's local
 * storage (`Brisel.DraftStore`), so that a reload of the page (F5, the
 * viewer's reload of a blank page) finds the text and pictures the user
 * had in the box.
 *
 * Two entries: the text (small, written on every keystroke) and the
 * pictures (the upload records with their Base64 data, written only when
 * they change). Local storage
 * holds a few megabytes per origin: pictures that do not fit are left out
 * from the last one back, and the text is kept whatever the pictures do.
 * Each entry names the request it was written for. Nothing here talks to
 * the server.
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
         * Keeps the pictures of request `sessionId`, as many as fit from the
         * first on. Returns how many were kept.
         */
        saveImages(sessionId, records) {
            remove(IMAGES_KEY);
            const list = (Array.isArray(records) ? records : []).filter(isImageRecord).map((r) => ({
                name: r.name,
                size: r.size,
                type: r.type,
                data: r.data,
                timestamp: r.timestamp,
            }));
            for (let n = list.length; n > 0; n--) {
                if (write(IMAGES_KEY, { sessionId: sessionId || null, images: list.slice(0, n) })) {
                    return n;
                }
            }
            return 0;
        },

        /** The kept draft {sessionId, text, images}, or null when there is none. */
        load() {
            const text = read(TEXT_KEY);
            const pictures = read(IMAGES_KEY);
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
        },
    };

    Brisel.DraftStore = DraftStore;
})();
