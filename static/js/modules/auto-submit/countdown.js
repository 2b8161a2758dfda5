/**
 * The auto-submit countdown of the feedback page and its drawing.
 *
 * `AutoSubmitManager` runs the countdown (the page's time helpers make the
 * ticking clock) and at zero asks its host to answer; it draws nothing
 * itself. The drawing operations (the status button of the settings, the
 * top bar's countdown chip and its pause button) go onto the controller's
 * prototype with the rest of the auto-submit operations, which
 * js/modules/auto-submit.js gathers (`Brisel.AutoSubmitParts`), so this
 * script loads before it.
 */
(function () {
    'use strict';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { tr, byId } = Brisel.Utils;

    function timeUtils() {
        return (Brisel.Utils && Brisel.Utils.Time) || Brisel.TimeUtils || null;
    }

    function formatCountdown(seconds) {
        const time = timeUtils();
        if (time && typeof time.formatAutoSubmitCountdown === 'function') {
            return time.formatAutoSubmitCountdown(seconds);
        }
        const total = Math.max(0, Math.floor(Number(seconds) || 0));
        const pad = (n) => String(n).padStart(2, '0');
        const h = Math.floor(total / 3600);
        const body = pad(Math.floor((total % 3600) / 60)) + ':' + pad(total % 60);
        return h > 0 ? pad(h) + ':' + body : body;
    }

    /**
     * The countdown itself. `host` draws it: `showCountdownDisplay`,
     * `hideCountdownDisplay`, `updateCountdownDisplay(remaining)`,
     * `updateCountdownPauseState(paused)`, and `performAutoSubmit()` at zero.
     */
    class AutoSubmitManager {
        constructor(host) {
            this.host = host || {};
            this.countdown = null;
            this.isEnabled = false;
            this.currentPromptId = null;
        }

        _call(name, ...args) {
            const fn = this.host[name];
            return typeof fn === 'function' ? fn.apply(this.host, args) : undefined;
        }

        _create(seconds) {
            const time = timeUtils();
            if (!time || typeof time.createAutoSubmitCountdown !== 'function') {
                return null;
            }
            return time.createAutoSubmitCountdown(
                seconds,
                (remaining) => this._call('updateCountdownDisplay', remaining),
                () => this._call('performAutoSubmit')
            );
        }

        start(seconds, promptId) {
            this.stop();
            this.isEnabled = true;
            this.currentPromptId = promptId;
            this._call('showCountdownDisplay');
            this._call('updateCountdownPauseState', false);
            this.countdown = this._create(seconds);
            if (this.countdown) {
                this.countdown.start();
            }
        }

        stop() {
            if (this.countdown) {
                this.countdown.stop();
            }
            this.countdown = null;
            this.isEnabled = false;
            this.currentPromptId = null;
            this._call('hideCountdownDisplay');
        }

        pause() {
            if (!this.countdown) {
                return;
            }
            this.countdown.pause();
            this._call('updateCountdownPauseState', true);
        }

        resume() {
            if (!this.countdown) {
                return;
            }
            this.countdown.resume();
            this._call('updateCountdownPauseState', false);
        }

        togglePause() {
            if (this.isPaused()) {
                this.resume();
            } else {
                this.pause();
            }
        }

        isPaused() {
            return !!(this.countdown && this.countdown.isPaused());
        }

        /**
         * Keeps the countdown enabled, paused at zero: resuming completes it
         * at the next tick, which tries the submission again.
         */
        holdAtZero() {
            if (this.countdown) {
                this.countdown.stop();
            }
            this.countdown = this._create(0);
            if (this.countdown) {
                this.countdown.start();
                this.countdown.pause();
            }
            this._call('updateCountdownPauseState', true);
        }
    }

    const methods = {
        updateAutoSubmitStatus(status, seconds) {
            const button = byId('autoSubmitStatus');
            if (!button) {
                return;
            }
            const iconSpan = button.querySelector('span');
            const textSpan = button.querySelector('.button-text');
            if (status === 'enabled') {
                if (iconSpan) {
                    iconSpan.innerHTML = '<svg class="icon"><use href="#icon-timer"></use></svg>';
                }
                if (textSpan) {
                    textSpan.textContent = tr('autoSubmit.enabled', '已啟用') + ' (' + seconds + '秒)';
                }
                button.className = 'auto-submit-status-btn enabled';
            } else {
                if (iconSpan) {
                    iconSpan.innerHTML = '<svg class="icon"><use href="#icon-pause"></use></svg>';
                }
                if (textSpan) {
                    textSpan.textContent = tr('autoSubmit.disabled', '已停用');
                }
                button.className = 'auto-submit-status-btn disabled';
            }
        },

        updateCountdownDisplay(remaining) {
            const timer = byId('countdownTimer');
            if (!timer) {
                return;
            }
            timer.textContent = formatCountdown(remaining);
            let cls = 'countdown-timer';
            if (remaining <= 10) {
                cls += ' danger';
            } else if (remaining <= 30) {
                cls += ' warning';
            }
            timer.className = cls;
        },

        updateCountdownPauseState(paused) {
            const display = byId('countdownDisplay');
            if (display) {
                display.classList.toggle('paused', !!paused);
            }
            const button = byId('countdownPauseBtn');
            if (!button) {
                return;
            }
            const pauseIcon = button.querySelector('.pause-icon');
            const resumeIcon = button.querySelector('.resume-icon');
            if (pauseIcon) {
                pauseIcon.style.display = paused ? 'none' : '';
            }
            if (resumeIcon) {
                resumeIcon.style.display = paused ? 'inline' : 'none';
            }
            const key = paused ? 'autoSubmit.resumeCountdown' : 'autoSubmit.pauseCountdown';
            button.title = tr(key, paused ? '恢復倒數' : '暫停倒數');
            button.setAttribute('data-i18n-title', key);
        },

        showCountdownDisplay() {
            const display = byId('countdownDisplay');
            if (display) {
                display.style.display = 'flex';
            }
        },

        hideCountdownDisplay() {
            const display = byId('countdownDisplay');
            if (display) {
                display.style.display = 'none';
            }
            this.updateCountdownPauseState(false);
        },
    };

    const parts = (Brisel.AutoSubmitParts = Brisel.AutoSubmitParts || {});
    parts.countdown = { AutoSubmitManager, methods };
})();
