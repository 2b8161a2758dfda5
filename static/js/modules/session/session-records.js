/**
 * The record helpers of the session scripts (`Brisel.Session.Records`):
 * times in seconds, the time a record ages from, merging message lists and
 * history lists, and the user message as the privacy setting records it.
 * They only compute: nothing here reads the page or the server.
 *
 * js/modules/session/session-store.js and session-data-manager.js take
 * them at their load, so this script loads before both (after
 * js/modules/utils/time-utils.js, whose time reader they use).
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const Session = (Brisel.Session = Brisel.Session || {});

    // The history keeps this many finished sessions, newest first.
    const MAX_HISTORY = 10;
    const COMPLETED_STATUSES = ['completed', 'feedback_submitted', 'timeout', 'error', 'expired', 'closed'];
    const PRIVACY_NOTE = 'Content recording disabled by user privacy settings';

    function log() {
        return Brisel.logger || console;
    }

    function deepClone(value) {
        const utils = Brisel.Utils;
        if (utils && typeof utils.deepClone === 'function') {
            return utils.deepClone(value);
        }
        return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
    }

    function isPlainObject(value) {
        return value !== null && typeof value === 'object' && !Array.isArray(value);
    }

    function isCompletedStatus(status) {
        const utils = Brisel.StatusUtils;
        if (utils && typeof utils.isCompletedStatus === 'function') {
            return utils.isCompletedStatus(status);
        }
        return COMPLETED_STATUSES.includes(status);
    }

    function nowSeconds() {
        return Math.floor(Date.now() / 1000);
    }

    // Record times in seconds, or null: the page's one reader of them (time-utils.js loads first).
    const toSeconds = (value) => Brisel.TimeUtils.toSeconds(value);

    /** The time a record's age is measured from: saved, else completed, else created. */
    function recordTime(record) {
        for (const key of ['saved_at', 'completed_at', 'created_at']) {
            const seconds = toSeconds(record[key]);
            if (seconds !== null) {
                return seconds;
            }
        }
        return null;
    }

    function messagesOf(record) {
        return record && Array.isArray(record.user_messages) ? record.user_messages : [];
    }

    /** The union of two message lists (one per `timestamp`), ascending by time. */
    function mergeMessages(first, second) {
        const byTime = new Map();
        for (const message of [...(Array.isArray(first) ? first : []), ...(Array.isArray(second) ? second : [])]) {
            if (!message || typeof message !== 'object') {
                continue;
            }
            const key = String(message.timestamp);
            if (!byTime.has(key)) {
                byTime.set(key, message);
            }
        }
        return Array.from(byTime.values()).sort((a, b) => (toSeconds(a.timestamp) || 0) - (toSeconds(b.timestamp) || 0));
    }

    /**
     * The page's own list merged with a list read from the file: the page's
     * records win, the file's other records are added, newest first.
     */
    function mergeHistories(local, stored) {
        const result = local.map((record) => record);
        for (const record of stored) {
            const index = record.session_id ? result.findIndex((r) => r.session_id === record.session_id) : -1;
            if (index >= 0) {
                result[index] = Object.assign({}, result[index], { user_messages: mergeMessages(messagesOf(record), messagesOf(result[index])) });
            } else {
                result.push(record);
            }
        }
        return result
            .map((record, index) => ({ record, index, time: recordTime(record) || 0 }))
            .sort((a, b) => b.time - a.time || a.index - b.index)
            .map((item) => item.record);
    }

    function withoutEmpty(object) {
        const out = {};
        for (const [key, value] of Object.entries(object)) {
            if (value !== undefined && value !== null) {
                out[key] = value;
            }
        }
        return out;
    }

    function buildUserMessage(data, level) {
        const input = isPlainObject(data) ? data : {};
        const text = typeof input.content === 'string' ? input.content : '';
        const images = Array.isArray(input.images) ? input.images : [];
        const message = {
            // Milliseconds kept as a fraction: two quick submissions never
            // share a timestamp, which is how merged lists tell messages apart.
            timestamp: Date.now() / 1000,
            submission_method: input.submission_method || 'manual',
            type: 'feedback',
        };
        if (level === 'basic') {
            message.content_length = text.length;
            message.image_count = images.length;
            message.has_content = text.trim() !== '';
        } else if (level === 'full') {
            message.content = text;
            message.images = images.map((image) => ({
                name: (image && image.name) || 'unknown',
                size: (image && image.size) || 0,
                type: (image && image.type) || 'unknown',
            }));
        } else {
            message.privacy_note = PRIVACY_NOTE;
        }
        return message;
    }

    Session.Records = {
        MAX_HISTORY,
        log,
        deepClone,
        isPlainObject,
        isCompletedStatus,
        nowSeconds,
        toSeconds,
        recordTime,
        messagesOf,
        mergeMessages,
        mergeHistories,
        withoutEmpty,
        buildUserMessage,
    };
})();
