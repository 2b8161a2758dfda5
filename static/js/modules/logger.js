/**
 * Page logger.
 *
 * `Brisel.Logger` writes levelled, tagged lines to the browser console (or
 * to a custom output) and keeps the latest entries in a buffer that can be
 * exported. `Brisel.logger` is the page-wide logger ("Global"), and
 * `Brisel.setLogLevel` changes its level and reports it to the server.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { apiUrl } = Brisel.Utils;

    const LogLevel = Object.freeze({ ERROR: 0, WARN: 1, INFO: 2, DEBUG: 3, TRACE: 4 });
    const LEVEL_NAMES = ['ERROR', 'WARN', 'INFO', 'DEBUG', 'TRACE'];
    const LEVEL_COLORS = Object.freeze({
        ERROR: '#f44336',
        WARN: '#ff9800',
        INFO: '#2196f3',
        DEBUG: '#4caf50',
        TRACE: '#9c27b0',
    });
    const LOG_LEVEL_PATH = '/api/log-level';

    /** A level number (0..4) or a level name in any case; otherwise null. */
    function parseLevel(value) {
        if (typeof value === 'number') {
            return Number.isInteger(value) && value >= LogLevel.ERROR && value <= LogLevel.TRACE ? value : null;
        }
        if (typeof value === 'string') {
            const name = value.trim().toUpperCase();
            return Object.prototype.hasOwnProperty.call(LogLevel, name) ? LogLevel[name] : null;
        }
        return null;
    }

    function utcClock(date) {
        return date.toISOString().slice(11, 23);
    }

    function formatArgument(arg) {
        if (arg !== null && typeof arg === 'object') {
            if (arg instanceof Error) {
                return arg.stack || String(arg);
            }
            try {
                const json = JSON.stringify(arg, null, 2);
                if (json !== undefined) {
                    return json;
                }
            } catch (e) {
                // circular or otherwise unserialisable: fall through
            }
            return String(arg);
        }
        return String(arg);
    }

    function isNativeFunction(fn) {
        try {
            return /\[native code\]/.test(Function.prototype.toString.call(fn));
        } catch (e) {
            return true;
        }
    }

    class Logger {
        constructor(options = {}) {
            const level = parseLevel(options.level);
            this.currentLevel = level === null ? LogLevel.INFO : level;
            this.moduleName = options.moduleName || 'App';
            this.enableTimestamp = options.enableTimestamp !== false;
            this.enableModuleName = options.enableModuleName !== false;
            this.enableColors = options.enableColors !== false;
            this.customOutput = typeof options.customOutput === 'function' ? options.customOutput : null;
            this.logBuffer = [];
            this.maxBufferSize = Number.isInteger(options.maxBufferSize) && options.maxBufferSize > 0 ? options.maxBufferSize : 1000;
            this.colors = Object.assign({}, LEVEL_COLORS);
        }

        setLevel(level) {
            const parsed = parseLevel(level);
            if (parsed === null) {
                this._toConsole(LogLevel.WARN, '[Logger] 无效的日志级别: ' + String(level));
                return;
            }
            this.currentLevel = parsed;
        }

        getLevel() {
            return this.currentLevel;
        }

        shouldLog(level) {
            return level <= this.currentLevel;
        }

        error(...args) {
            this.log(LogLevel.ERROR, ...args);
        }

        warn(...args) {
            this.log(LogLevel.WARN, ...args);
        }

        info(...args) {
            this.log(LogLevel.INFO, ...args);
        }

        debug(...args) {
            this.log(LogLevel.DEBUG, ...args);
        }

        trace(...args) {
            this.log(LogLevel.TRACE, ...args);
        }

        log(level, ...args) {
            const parsed = parseLevel(level);
            if (parsed === null || !this.shouldLog(parsed)) {
                return;
            }
            const now = new Date();
            const levelName = LEVEL_NAMES[parsed];
            const prefix = [];
            if (this.enableTimestamp) {
                prefix.push('[' + utcClock(now) + ']');
            }
            prefix.push('[' + levelName + ']');
            if (this.enableModuleName) {
                prefix.push('[' + this.moduleName + ']');
            }
            const message = args.map(formatArgument).join(' ');
            const fullMessage = message ? prefix.join(' ') + ' ' + message : prefix.join(' ');
            const entry = {
                timestamp: now.getTime(),
                level: parsed,
                levelName,
                moduleName: this.moduleName,
                message,
                fullMessage,
            };

            this.logBuffer.push(entry);
            if (this.logBuffer.length > this.maxBufferSize) {
                this.logBuffer.splice(0, this.logBuffer.length - this.maxBufferSize);
            }

            if (this.customOutput) {
                try {
                    this.customOutput(entry);
                } catch (e) {
                    this._toConsole(parsed, fullMessage);
                }
                return;
            }
            this._toConsole(parsed, fullMessage);
        }

        _toConsole(level, text) {
            if (typeof console === 'undefined') {
                return;
            }
            const method =
                level === LogLevel.ERROR ? 'error' : level === LogLevel.WARN ? 'warn' : level === LogLevel.INFO ? 'info' : 'log';
            const write = typeof console[method] === 'function' ? console[method] : console.log;
            // Colour markers only help a console that renders them: a replaced
            // (non-native) log function, such as a devtools or test hook.
            if (this.enableColors && typeof console.log === 'function' && !isNativeFunction(console.log)) {
                write.call(console, '%c' + text, 'color: ' + this.colors[LEVEL_NAMES[level]]);
            } else {
                write.call(console, text);
            }
        }

        getBuffer() {
            return this.logBuffer.slice();
        }

        clearBuffer() {
            this.logBuffer = [];
        }

        /**
         * Exports the buffered entries whose level number is at least `minLevel`
         * (the default, ERROR, exports everything): as JSON text, as plain text
         * lines, or (any other format) as the list itself.
         */
        exportLogs(options = {}) {
            const format = options.format || 'json';
            const min = parseLevel(options.minLevel);
            const minLevel = min === null ? LogLevel.ERROR : min;
            const entries = this.logBuffer.filter((entry) => entry.level >= minLevel);
            if (format === 'json') {
                return JSON.stringify(entries, null, 2);
            }
            if (format === 'text') {
                return entries.map((entry) => entry.fullMessage).join('\n');
            }
            return entries;
        }
    }

    function initialGlobalLevel() {
        try {
            const params = new URLSearchParams(window.location.search || '');
            const requested = parseLevel(params.get('logLevel') || params.get('log_level') || '');
            if (requested !== null) {
                return requested;
            }
            const host = window.location.hostname;
            if (host === 'localhost' || host === '127.0.0.1') {
                return LogLevel.DEBUG;
            }
        } catch (e) {
            // no usable location: keep the default
        }
        return LogLevel.INFO;
    }

    const globalLogger = new Logger({ moduleName: 'Global', level: initialGlobalLevel() });

    function setLogLevel(level) {
        if (typeof level !== 'number' || parseLevel(level) === null) {
            globalLogger.warn('无效的日志级别:', String(level));
            return false;
        }
        globalLogger.setLevel(level);
        if (typeof fetch === 'function') {
            fetch(apiUrl(LOG_LEVEL_PATH), {
                method: 'POST',
                headers: { 'Content-Type': 'application/json' },
                body: JSON.stringify({ logLevel: level }),
            }).catch((error) => {
                globalLogger.warn('同步日志级别失败:', error && error.message ? error.message : String(error));
            });
        }
        return true;
    }

    function fetchServerLogLevel() {
        if (typeof fetch !== 'function') {
            return;
        }
        fetch(apiUrl(LOG_LEVEL_PATH))
            .then((response) => (response.ok ? response.json() : null))
            .then((body) => {
                if (body && body.logLevel !== undefined) {
                    globalLogger.debug('服务器日志级别:', body.logLevel);
                }
            })
            .catch((error) => {
                globalLogger.debug('获取服务器日志级别失败:', error && error.message ? error.message : String(error));
            });
    }

    Brisel.LogLevel = LogLevel;
    Brisel.LogLevelNames = LEVEL_NAMES.slice();
    Brisel.Logger = Logger;
    Brisel.logger = globalLogger;
    Brisel.setLogLevel = setLogLevel;

    if (typeof document !== 'undefined') {
        if (document.readyState === 'loading') {
            document.addEventListener('DOMContentLoaded', fetchServerLogLevel, { once: true });
        } else {
            fetchServerLogLevel();
        }
    }
})();
