/**
 * Time helpers (`Brisel.Utils.Time`, also `Brisel.TimeUtils`): timestamp and
 * duration texts, elapsed time, countdowns.
 *
 * A timestamp above 1e12 is taken as milliseconds, anything else as seconds.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    Brisel.Utils = Brisel.Utils || {};

    const MAX_TIMESTAMP_SECONDS = 4102444800; // 2100-01-01T00:00:00Z

    const BUILTIN_UNIT_WORDS = {
        seconds: '秒',
        minutes: '分鐘',
        hours: '小時',
        days: '天',
        ago: '前',
        justNow: '剛剛',
        about: '約',
    };

    function pad2(n) {
        return String(n).padStart(2, '0');
    }

    function isMissing(value) {
        return value === null || value === undefined || value === '';
    }

    /** Milliseconds of a timestamp (number, numeric text, date text or Date); NaN when unusable. */
    function toMilliseconds(timestamp) {
        if (Object.prototype.toString.call(timestamp) === '[object Date]') {
            return timestamp.getTime();
        }
        let value = timestamp;
        if (typeof value === 'string') {
            const trimmed = value.trim();
            if (trimmed !== '' && !Number.isNaN(Number(trimmed))) {
                value = Number(trimmed);
            } else {
                return Date.parse(trimmed);
            }
        }
        if (typeof value !== 'number' || !Number.isFinite(value)) {
            return NaN;
        }
        return value > 1e12 ? value : value * 1000;
    }

    function toSeconds(timestamp) {
        const ms = toMilliseconds(timestamp);
        return Number.isNaN(ms) ? NaN : ms / 1000;
    }

    /**
     * A record's time value in seconds (numbers above 1e12 are milliseconds;
     * numeric or date text is read too), or null when it is missing,
     * unusable or negative. The session scripts read every record time
     * through it.
     */
    function recordSeconds(value) {
        if (isMissing(value)) {
            return null;
        }
        const ms = toMilliseconds(value);
        return Number.isFinite(ms) && ms >= 0 ? ms / 1000 : null;
    }

    function getCurrentTimestamp() {
        return Math.floor(Date.now() / 1000);
    }

    function getCurrentTimestampMs() {
        return Date.now();
    }

    function getTimeUnitText(unit) {
        const builtin = Object.prototype.hasOwnProperty.call(BUILTIN_UNIT_WORDS, unit) ? BUILTIN_UNIT_WORDS[unit] : unit;
        const manager = window.i18nManager;
        if (manager && typeof manager.t === 'function') {
            return manager.t('timeUnits.' + unit, String(builtin));
        }
        return builtin;
    }

    /**
     * Writes a number with its unit word: "5分鐘" for words in CJK script,
     * "5 min" for words in Latin script.
     */
    function withUnit(number, word) {
        return /^[A-Za-z]/.test(word) ? number + ' ' + word : number + word;
    }

    function joinParts(parts) {
        return parts.join(parts.some((p) => /[A-Za-z]$/.test(p)) ? ' ' : '');
    }

    function formatTimestamp(timestamp, options = {}) {
        if (isMissing(timestamp)) {
            return '未知';
        }
        try {
            const ms = toMilliseconds(timestamp);
            const date = new Date(ms);
            if (Number.isNaN(ms) || Number.isNaN(date.getTime())) {
                return '無效時間';
            }
            switch (options.format) {
                case 'time':
                    return date.toLocaleTimeString();
                case 'date':
                    return date.toLocaleDateString();
                case 'iso':
                    return date.toISOString();
                default:
                    return (
                        date.getFullYear() +
                        '/' +
                        pad2(date.getMonth() + 1) +
                        '/' +
                        pad2(date.getDate()) +
                        ' ' +
                        pad2(date.getHours()) +
                        ':' +
                        pad2(date.getMinutes()) +
                        ':' +
                        pad2(date.getSeconds())
                    );
            }
        } catch (error) {
            return '格式錯誤';
        }
    }

    function formatDuration(seconds) {
        let total = Number(seconds);
        if (isMissing(seconds) || !Number.isFinite(total) || total < 0) {
            total = 0;
        }
        total = Math.floor(total);
        const hours = Math.floor(total / 3600);
        const minutes = Math.floor((total % 3600) / 60);
        const secs = total % 60;
        const h = getTimeUnitText('hours');
        const m = getTimeUnitText('minutes');
        const s = getTimeUnitText('seconds');
        if (hours > 0) {
            const parts = [withUnit(hours, h)];
            if (minutes > 0) {
                parts.push(withUnit(minutes, m));
            }
            return joinParts(parts);
        }
        if (minutes > 0) {
            const parts = [withUnit(minutes, m)];
            if (secs > 0) {
                parts.push(withUnit(secs, s));
            }
            return joinParts(parts);
        }
        return withUnit(secs, s);
    }

    function formatRelativeTime(timestamp) {
        if (isMissing(timestamp)) {
            return '未知';
        }
        const then = toSeconds(timestamp);
        if (Number.isNaN(then)) {
            return '無效時間';
        }
        const diff = Date.now() / 1000 - then;
        const ago = getTimeUnitText('ago');
        if (diff < 60) {
            return getTimeUnitText('justNow');
        }
        if (diff < 3600) {
            return joinParts([withUnit(Math.floor(diff / 60), getTimeUnitText('minutes')), ago]);
        }
        if (diff < 86400) {
            return joinParts([withUnit(Math.floor(diff / 3600), getTimeUnitText('hours')), ago]);
        }
        return joinParts([withUnit(Math.floor(diff / 86400), getTimeUnitText('days')), ago]);
    }

    function calculateElapsedTime(timestamp) {
        const then = toSeconds(timestamp);
        if (Number.isNaN(then)) {
            return 0;
        }
        return Math.max(0, Math.floor(Date.now() / 1000 - then));
    }

    function formatElapsedTime(timestamp) {
        const elapsed = calculateElapsedTime(timestamp);
        return pad2(Math.floor(elapsed / 60)) + ':' + pad2(elapsed % 60);
    }

    function isValidTimestamp(timestamp) {
        if (typeof timestamp !== 'number' || !Number.isFinite(timestamp)) {
            return false;
        }
        const seconds = timestamp > 1e12 ? timestamp / 1000 : timestamp;
        return seconds >= 0 && seconds <= MAX_TIMESTAMP_SECONDS;
    }

    function normalizeTimestamp(timestamp) {
        if (!isValidTimestamp(timestamp)) {
            return null;
        }
        return timestamp > 1e12 ? Math.floor(timestamp / 1000) : timestamp;
    }

    /**
     * Counts down to `endTime` (seconds since the epoch): calls back with the
     * remaining whole seconds each interval, and with 0 and true at the end.
     */
    function createCountdown(endTime, callback, options = {}) {
        const interval = options.interval || 1000;
        const end = toSeconds(endTime);
        let timer = null;
        const stop = () => {
            if (timer !== null) {
                clearInterval(timer);
                timer = null;
            }
        };
        const remaining = () => (Number.isNaN(end) ? 0 : Math.max(0, Math.ceil(end - Date.now() / 1000)));
        timer = setInterval(() => {
            const left = remaining();
            if (left <= 0) {
                stop();
                callback(0, true);
            } else {
                callback(left, false);
            }
        }, interval);
        return {
            stop,
            getRemainingTime: remaining,
            isRunning: () => timer !== null,
        };
    }

    function formatCountdown(seconds) {
        const total = Math.floor(Number(seconds));
        if (!Number.isFinite(total) || total <= 0) {
            return '00:00';
        }
        return pad2(Math.floor(total / 60)) + ':' + pad2(total % 60);
    }

    function formatAutoSubmitCountdown(seconds) {
        const total = Math.floor(Number(seconds));
        if (!Number.isFinite(total) || total <= 0) {
            return '00:00';
        }
        const hours = Math.floor(total / 3600);
        const minutes = Math.floor((total % 3600) / 60);
        const secs = total % 60;
        if (hours > 0) {
            return pad2(hours) + ':' + pad2(minutes) + ':' + pad2(secs);
        }
        return pad2(minutes) + ':' + pad2(secs);
    }

    /**
     * The auto-submit countdown of the feedback page. The timer keeps running
     * while paused and skips its ticks, so resuming continues where it stopped.
     */
    function createAutoSubmitCountdown(seconds, onTick, onComplete, options = {}) {
        const interval = options.interval || 1000;
        const initial = Math.floor(Number(seconds)) || 0;
        let remaining = initial;
        let timer = null;
        let paused = false;
        let completed = false;

        const clearTimer = () => {
            if (timer !== null) {
                clearInterval(timer);
                timer = null;
            }
        };

        const tick = () => {
            if (paused || completed) {
                return;
            }
            remaining -= 1;
            if (typeof onTick === 'function') {
                onTick(remaining, false);
            }
            if (remaining <= 0) {
                completed = true;
                clearTimer();
                if (typeof onComplete === 'function') {
                    onComplete();
                }
            }
        };

        return {
            start() {
                if (timer !== null || completed) {
                    return;
                }
                timer = setInterval(tick, interval);
                if (typeof onTick === 'function') {
                    onTick(remaining, false);
                }
            },
            pause() {
                paused = true;
            },
            resume() {
                paused = false;
            },
            stop() {
                clearTimer();
                completed = true;
            },
            reset(newSeconds) {
                clearTimer();
                const value = Math.floor(Number(newSeconds));
                remaining = newSeconds === undefined || !Number.isFinite(value) ? initial : value;
                paused = false;
                completed = false;
            },
            getRemainingTime() {
                return remaining;
            },
            isPaused() {
                return paused;
            },
            isCompleted() {
                return completed;
            },
            isRunning() {
                return timer !== null && !paused && !completed;
            },
        };
    }

    function getTodayStartTimestamp() {
        const now = new Date();
        return Math.floor(new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime() / 1000);
    }

    function isToday(timestamp) {
        const seconds = toSeconds(timestamp);
        if (Number.isNaN(seconds)) {
            return false;
        }
        const start = getTodayStartTimestamp();
        return seconds >= start && seconds < start + 86400;
    }

    function simpleHash(text) {
        const s = String(text === null || text === undefined ? '' : text);
        let hash = 0;
        for (let i = 0; i < s.length; i++) {
            hash = (Math.imul(hash, 31) + s.charCodeAt(i)) | 0;
        }
        return Math.abs(hash);
    }

    function estimateSessionDuration(session) {
        const record = session || {};
        let minutes = 2;
        const summary = typeof record.summary === 'string' ? record.summary : '';
        if (summary.length > 100) {
            minutes += Math.floor(summary.length / 50);
        }
        if (record.session_id) {
            minutes += (simpleHash(record.session_id) % 5) + 1;
        }
        minutes = Math.min(15, Math.max(1, minutes));
        return getTimeUnitText('about') + ' ' + minutes + ' ' + getTimeUnitText('minutes');
    }

    /** Local date, a space, local hour and minute; '' for a missing or invalid date. */
    function formatLocalDateTime(iso) {
        const date = new Date(iso);
        if (!iso || Number.isNaN(date.getTime())) {
            return '';
        }
        return date.toLocaleDateString() + ' ' + pad2(date.getHours()) + ':' + pad2(date.getMinutes());
    }

    const Time = {
        pad2,
        formatLocalDateTime,
        formatTimestamp,
        formatDuration,
        getTimeUnitText,
        formatRelativeTime,
        calculateElapsedTime,
        formatElapsedTime,
        getCurrentTimestamp,
        getCurrentTimestampMs,
        toSeconds: recordSeconds,
        isValidTimestamp,
        normalizeTimestamp,
        createCountdown,
        formatCountdown,
        createAutoSubmitCountdown,
        formatAutoSubmitCountdown,
        getTodayStartTimestamp,
        isToday,
        estimateSessionDuration,
        simpleHash,
    };

    Brisel.Utils.Time = Time;
    Brisel.TimeUtils = Time;
})();
