/**
 * The update card (`window.McpUpdate`) of the feedback page (`#updateCard`
 * in the About tab) and of the waiting page (`#updateCardInline`).
 *
 * It asks the local server whether a newer version is known, shows the
 * versions, size and change log, and either points to the download page
 * (desktop modes) or drives download, installation and restart through the
 * update routes. The download page's address comes from the card's
 * `data-download-url` attribute. Every address is built from the page's
 * origin (`Brisel.Utils.originUrl`, so `utils/base.js` loads first).
 */
(function () {
    'use strict';

    const FIRST_CHECK_MS = 5000;
    const NO_UPDATE_RECHECK_MS = 1800000;
    const ERROR_RECHECK_MS = 60000;
    const POLL_MS = 500;
    const RESTART_WAIT_MS = 2000;
    const RESTART_POLL_MS = 1000;
    const RESTART_TIMEOUT_MS = 30000;
    const DEFAULT_DOWNLOAD_URL = 'https://mcp-ai-tovik.example/download';

    const Brisel = (window.Brisel = window.Brisel || {});
    const { byId: el, originUrl: apiUrl } = Brisel.Utils;

    function mb(bytes) {
        return (Number(bytes) / 1048576).toFixed(1);
    }

    // A version as the card shows it: one "v" before it, also when the
    // service sends it with its own.
    function versionText(version) {
        return 'v' + String(version).replace(/^v/, '');
    }

    function versionsText(info) {
        return versionText(info.current_version) + ' → ' + versionText(info.latest_version);
    }

    function sizeText(info) {
        const size = info ? Number(info.file_size) : 0;
        return Number.isFinite(size) && size > 0 ? mb(size) + ' MB' : '';
    }

    /** The waiting page carries the inline card; the feedback page the About-tab card. */
    function waitingPage() {
        return !!el('updateCardInline');
    }

    function card() {
        return el('updateCardInline') || el('updateCard');
    }

    function statusElement() {
        return waitingPage() ? el('updateInfoText') : el('updateStatusText');
    }

    function setStatus(text) {
        const status = statusElement();
        if (status) {
            status.textContent = text;
        }
    }

    function setButton(label, enabled, onClick) {
        const button = el('updateStartBtn');
        if (!button) {
            return;
        }
        button.textContent = label;
        button.disabled = !enabled;
        if (onClick) {
            button.onclick = onClick;
        }
    }

    function showProgressBlock() {
        const block = el('updateProgressContainer');
        if (block) {
            block.style.display = 'block';
        }
    }

    function setPercent(percent) {
        const fill = el('updateProgressFill');
        const label = el('updateProgressPercent');
        if (fill) {
            fill.style.width = percent + '%';
        }
        if (label) {
            label.textContent = percent + '%';
        }
    }

    function downloadUrl() {
        const box = card();
        return (box && box.getAttribute('data-download-url')) || DEFAULT_DOWNLOAD_URL;
    }

    function openDownloadPage() {
        window.open(downloadUrl(), '_blank', 'noopener');
    }

    async function getJson(path, init) {
        const response = await fetch(apiUrl(path), init);
        if (!response.ok) {
            const error = new Error('HTTP ' + response.status);
            error.status = response.status;
            throw error;
        }
        return response.json();
    }

    const update = {
        info: null,
        updating: false,
        progressTimer: null,

        init() {
            setTimeout(() => update.checkStatus(), FIRST_CHECK_MS);
        },

        async checkStatus() {
            let response;
            let data;
            try {
                response = await fetch(apiUrl('/api/update-status'));
                if (!response.ok) {
                    // The server refuses: no more checks on this page load.
                    return;
                }
                data = await response.json();
            } catch (error) {
                console.debug('[update] 检查更新失败:', error);
                setTimeout(() => update.checkStatus(), ERROR_RECHECK_MS);
                return;
            }
            if (data && data.has_update === true) {
                update.info = data;
                update.showUpdateCard();
                return;
            }
            if (!waitingPage()) {
                update.hideUpdateCard();
            }
            setTimeout(() => update.checkStatus(), NO_UPDATE_RECHECK_MS);
        },

        showUpdateCard() {
            const info = update.info;
            const box = card();
            if (!info || !box) {
                return;
            }
            box.classList.add('visible');
            const size = sizeText(info);
            const versions = versionsText(info);
            const inParens = size ? '（' + size + '）' : '';
            const startClick = () => update.startUpdate();

            if (waitingPage()) {
                if (info.is_desktop) {
                    setStatus(versions + inParens + ' 请前往官网下载');
                    setButton('前往下载页', true, openDownloadPage);
                    return;
                }
                if (info.force_update) {
                    setStatus('强制更新: ' + versions);
                    setButton('立即更新（必须）', true, startClick);
                    update.startUpdate();
                } else {
                    setStatus(versions + inParens);
                    setButton('下载更新', true, startClick);
                }
                update.checkProgress();
                return;
            }

            const versionInfo = el('updateVersionInfo');
            if (versionInfo) {
                versionInfo.textContent = versions;
            }
            if (info.is_desktop) {
                setStatus('发现新版本可用' + inParens + '，请前往官网下载安装');
                setButton('前往下载页', true, openDownloadPage);
                return;
            }
            if (info.force_update) {
                setStatus('⚠️ 此版本为强制安全更新，请立即更新');
                setButton('立即更新（必须）', true, startClick);
                update.startUpdate();
            } else {
                setStatus('发现新版本可用' + inParens);
                setButton('下载更新', true, startClick);
            }
            update.checkProgress();
        },

        hideUpdateCard() {
            const box = el('updateCard');
            if (box) {
                box.classList.remove('visible');
            }
        },

        showDetail() {
            const info = update.info;
            if (!info) {
                return;
            }
            const version = el('updateDetailVersion');
            const size = el('updateDetailSize');
            const changelog = el('updateDetailChangelog');
            if (version) {
                version.textContent = versionsText(info);
            }
            if (size) {
                size.textContent = sizeText(info) || '未知大小';
            }
            if (changelog) {
                changelog.textContent = info.changelog || '暂无更新日志';
            }
            const overlay = el('updateDetailOverlay');
            if (overlay) {
                overlay.classList.add('visible');
            }
        },

        hideDetail() {
            const overlay = el('updateDetailOverlay');
            if (overlay) {
                overlay.classList.remove('visible');
            }
        },

        async startUpdate() {
            if (update.updating) {
                return;
            }
            update.updating = true;
            setButton('下载中...', false);
            showProgressBlock();
            setStatus('正在下载更新包...');
            let data;
            try {
                const response = await fetch(apiUrl('/api/update-start'), { method: 'POST' });
                data = await response.json();
            } catch (error) {
                update.showError('网络错误: ' + (error && error.message ? error.message : String(error)));
                return;
            }
            if (data && data.success === true) {
                update.startProgressPolling();
            } else {
                update.showError((data && data.error) || '启动更新失败');
            }
        },

        startProgressPolling() {
            update.stopProgressPolling();
            update.progressTimer = setInterval(() => update.pollProgress(), POLL_MS);
        },

        stopProgressPolling() {
            if (update.progressTimer !== null) {
                clearInterval(update.progressTimer);
                update.progressTimer = null;
            }
        },

        async pollProgress() {
            let progress;
            try {
                progress = await getJson('/api/update-progress');
            } catch (error) {
                return;
            }
            update.updateProgressUI(progress);
        },

        async checkProgress() {
            let progress;
            try {
                progress = await getJson('/api/update-progress');
            } catch (error) {
                return;
            }
            if (!progress) {
                return;
            }
            if (progress.status === 'downloading' || progress.status === 'installing') {
                update.updating = true;
                showProgressBlock();
                setButton('下载中...', false);
                update.updateProgressUI(progress);
                update.startProgressPolling();
            } else if (progress.status === 'completed' || progress.status === 'pending_restart') {
                update.updateProgressUI(progress);
            }
        },

        updateProgressUI(progress) {
            if (!progress || typeof progress !== 'object') {
                return;
            }
            const waiting = waitingPage();
            switch (progress.status) {
                case 'downloading': {
                    showProgressBlock();
                    const percent = Number(progress.percent) || 0;
                    setPercent(percent);
                    const total = Number(progress.total) || 0;
                    const sizeEl = el('updateProgressSize');
                    if (sizeEl && total > 0) {
                        sizeEl.textContent = mb(Number(progress.downloaded) || 0) + ' / ' + mb(total) + ' MB';
                    }
                    setStatus('正在下载更新包...');
                    setButton('下载中...', false);
                    break;
                }
                case 'installing':
                    showProgressBlock();
                    setPercent(100);
                    setStatus('正在安装更新...');
                    setButton('安装中...', false);
                    break;
                case 'completed':
                    showProgressBlock();
                    setPercent(100);
                    setStatus(waiting ? '更新完成，请重启应用' : '更新完成，请重启应用以使用新版本');
                    setButton('重启应用', true, () => update.restartApp());
                    update.stopProgressPolling();
                    break;
                case 'pending_restart':
                    showProgressBlock();
                    setPercent(100);
                    setStatus(waiting
                        ? '更新已准备就绪，点击下方按钮完成更新'
                        : '更新已准备就绪，点击下方按钮完成更新（应用将自动关闭并重新启动）');
                    setButton('关闭并更新', true, () => update.closeAndUpdate());
                    update.stopProgressPolling();
                    break;
                case 'failed':
                    setStatus(progress.error || '更新失败');
                    setButton('重试', true, () => {
                        update.updating = false;
                        update.startUpdate();
                    });
                    update.stopProgressPolling();
                    break;
                default:
                    break;
            }
        },

        async restartApp() {
            setButton('正在重启...', false);
            const retry = () => update.restartApp();
            let data;
            try {
                const response = await fetch(apiUrl('/api/restart'), { method: 'POST' });
                data = await response.json();
            } catch (error) {
                setStatus('重启请求失败，请手动重启应用');
                setButton('重试重启', true, retry);
                return;
            }
            if (data && data.success === true) {
                setStatus('应用正在重启，请稍候...');
                update.waitForRestart();
            } else if (data && data.mcp_mode === true) {
                setStatus('更新已安装。MCP 模式下无法自动重启，下次启动时将使用新版本。');
                setButton('已更新', false);
            } else {
                setStatus((waitingPage() ? '重启失败: ' : '❌ 重启失败: ') + ((data && data.error) || '未知错误'));
                setButton('重试重启', true, retry);
            }
        },

        /** Waits for the restarted server to answer, then reloads the page. */
        waitForRestart() {
            setTimeout(() => {
                let done = false;
                let deadline = null;
                const timer = setInterval(async () => {
                    let ok = false;
                    try {
                        const response = await fetch(apiUrl('/api/update-status'), { cache: 'no-store' });
                        // 403: the new process answers with a key of its own;
                        // the reload shows its page on how to open the page again.
                        ok = response.ok || response.status === 403;
                    } catch (error) {
                        ok = false;
                    }
                    if (ok && !done) {
                        done = true;
                        clearInterval(timer);
                        clearTimeout(deadline);
                        window.location.reload();
                    }
                }, RESTART_POLL_MS);
                deadline = setTimeout(() => {
                    if (done) {
                        return;
                    }
                    done = true;
                    clearInterval(timer);
                    setStatus('重启超时。请手动关闭并重新打开应用。');
                    setButton('重试重启', true, () => update.restartApp());
                }, RESTART_TIMEOUT_MS);
            }, RESTART_WAIT_MS);
        },

        /** The update script replaces the executable once this process has ended. */
        async closeAndUpdate() {
            setButton('正在关闭...', false);
            setStatus('⏳ 应用正在关闭，更新脚本将自动完成替换并重新启动...');
            try {
                await fetch(apiUrl('/api/restart'), { method: 'POST' });
            } catch (error) {
                // The server ends its process; a broken connection is expected.
            }
        },

        showError(message) {
            setStatus(message);
            setButton('重试', true, () => update.startUpdate());
            update.updating = false;
        },
    };

    // The waiting page's names for the same operations.
    update.showCard = update.showUpdateCard;
    update.updateUI = update.updateProgressUI;
    update.stopPolling = update.stopProgressPolling;

    window.McpUpdate = update;

    if (document.readyState === 'loading') {
        document.addEventListener('DOMContentLoaded', () => update.init());
    } else {
        update.init();
    }
})();
