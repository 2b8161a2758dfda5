// Prompt templates on the feedback page the real binary serves, in
// headless Chromium: the prompt list, its dialogs and the buttons under the
// text box.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { skip, waitForPage, lastToast, openSettingsTab, useBrowser } from '../lib/page.mjs';

const browser = useBrowser();

const openPage = (settings) => openSettingsTab(browser(), settings);

async function addPrompt(page, name, content) {
    await openAddDialog(page);
    await page.fill('#promptName', name);
    await page.fill('#promptContent', content);
    await page.click('#promptModal [data-action="save"]');
}

/** The dialog focuses its first field 100 ms after opening; typing waits for that. */
async function openAddDialog(page) {
    await page.click('#promptAddBtn');
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'promptName');
}

describe('prompt templates on the feedback page', { skip }, () => {
    test('adding, refusing, editing and listing prompts', async () => {
        const app = await openPage();
        const { page } = app;
        try {
            assert.equal(await page.textContent('.prompt-empty-text'), '尚无常用提示词');
            assert.equal(await page.isDisabled('.select-prompt-btn'), true);
            assert.equal(await page.getAttribute('.select-prompt-btn', 'title'), '尚无常用提示词');
            assert.equal(await page.getAttribute('.select-prompt-btn', 'data-container-index'), '0');

            await openAddDialog(page);
            assert.equal(await page.textContent('#promptModal .modal-title'), '新增提示词');
            await page.fill('#promptName', 'Foo');
            await page.click('#promptModal [data-action="save"]');
            assert.deepEqual(await lastToast(page), { text: '请填写所有必填字段', type: 'error' });
            assert.equal(await page.locator('#promptModal').count(), 1, 'the dialog stays');
            await page.fill('#promptContent', '  Please go on.  ');
            await page.click('#promptModal [data-action="save"]');
            assert.deepEqual(await lastToast(page), { text: '提示词已新增', type: 'success' });
            await page.waitForSelector('#promptModal', { state: 'detached' });

            await addPrompt(page, 'Foo', 'again');
            assert.deepEqual(await lastToast(page), { text: '提示詞名稱已存在', type: 'error' });
            await page.keyboard.press('Escape');
            await page.waitForSelector('#promptModal', { state: 'detached' });

            assert.deepEqual(await page.$$eval('.prompt-settings-item .prompt-settings-name', (n) => n.map((e) => e.textContent)), ['Foo']);
            assert.equal(await page.textContent('.prompt-settings-content'), 'Please go on.');
            assert.deepEqual(await page.$$eval('#autoSubmitPromptSelect option', (o) => o.map((e) => e.textContent)), ['请选择提示词', 'Foo']);
            assert.equal(await page.isDisabled('.select-prompt-btn'), false);
            assert.equal(await page.getAttribute('.select-prompt-btn', 'title'), '选择常用提示词 (1 个可用)');
            assert.deepEqual((await app.stored()).promptSettings.prompts.map((p) => [p.name, p.content]), [['Foo', 'Please go on.']]);

            await page.click('.edit-prompt-btn');
            await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'promptName');
            assert.equal(await page.inputValue('#promptName'), 'Foo');
            await page.fill('#promptContent', 'Edited <b>text</b>');
            await page.click('#promptModal [data-action="save"]');
            assert.deepEqual(await lastToast(page), { text: '提示词已更新', type: 'success' });
            assert.equal(await page.textContent('.prompt-settings-content'), 'Edited <b>text</b>', 'content shown as text');
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('marking a prompt for auto-submit and deleting it', async () => {
        // A countdown long enough never to end during the test.
        const app = await openPage({ autoSubmitEnabled: false, autoSubmitPromptId: null, autoSubmitTimeout: 3600 });
        const { page } = app;
        try {
            await addPrompt(page, 'Auto', 'Continue please');
            await addPrompt(page, 'Other', 'Something else');
            await page.waitForSelector('#promptModal', { state: 'detached' });
            await page.click('.prompt-settings-item:first-child .auto-submit-toggle-btn');
            const id = await page.getAttribute('.prompt-settings-item:first-child', 'data-prompt-id');
            assert.equal((await lastToast(page)).text, '已设为自动提交提示词：Auto');
            let state = await app.stored();
            assert.equal(state.autoSubmitPromptId, id);
            assert.equal(state.autoSubmitEnabled, true);
            // Switched on, auto-submit counts down for the waiting request.
            await waitForPage(page, () => document.getElementById('countdownDisplay').style.display === 'flex');
            assert.equal(await page.inputValue('#autoSubmitPromptSelect'), id);
            assert.equal(await page.getAttribute('.prompt-settings-item:first-child', 'class'), 'prompt-settings-item auto-submit-prompt');
            assert.equal(await page.textContent('.prompt-settings-item:first-child .auto-submit-toggle-btn'), '取消自动提交');
            assert.equal(await page.textContent('.prompt-settings-item:last-child .auto-submit-toggle-btn'), '设为自动提交');

            page.once('dialog', (dialog) => {
                assert.equal(dialog.message(), '确定要删除此提示词吗？\n\nAuto');
                dialog.accept();
            });
            await page.click('.prompt-settings-item:first-child .delete-prompt-btn');
            assert.deepEqual(await lastToast(page), { text: '提示词已删除', type: 'success' });
            state = await app.stored();
            assert.equal(state.autoSubmitPromptId, null, 'the list refresh clears the id');
            assert.equal(state.autoSubmitEnabled, true, 'the switch stays');
            assert.equal(await page.inputValue('#autoSubmitPromptSelect'), '');

            page.once('dialog', (dialog) => dialog.dismiss());
            await page.click('.prompt-settings-item .delete-prompt-btn');
            assert.equal(await page.locator('.prompt-settings-item').count(), 1, 'a dismissed question deletes nothing');
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });

    test('the buttons under the text box insert prompts without losing typed text', async () => {
        const app = await openPage();
        const { page } = app;
        try {
            await addPrompt(page, 'First', 'one');
            await addPrompt(page, 'Second', 'two');
            await page.waitForSelector('#promptModal', { state: 'detached' });
            await page.click('.tab-button[data-tab="combined"]');
            assert.equal(await page.isDisabled('.last-prompt-btn'), true);

            await page.fill('#combinedFeedbackText', 'typed');
            await page.click('.select-prompt-btn');
            assert.equal(await page.textContent('#promptModal .modal-title'), '选择常用提示词');
            assert.deepEqual(await page.$$eval('#promptModal .prompt-item-name', (n) => n.map((e) => e.textContent)), ['Second', 'First'], 'newest first');
            await page.click('#promptModal .prompt-item[data-prompt-id] >> text=First');
            await page.waitForSelector('#promptModal', { state: 'detached' });
            assert.equal(await page.inputValue('#combinedFeedbackText'), 'typed\n\none');
            assert.deepEqual(await lastToast(page), { text: '已套用提示词：First', type: 'success' });
            assert.equal(await page.isDisabled('.last-prompt-btn'), false);
            assert.equal(await page.getAttribute('.last-prompt-btn', 'title'), '使用上次提示词：First');

            await page.fill('#combinedFeedbackText', '');
            await page.click('.last-prompt-btn');
            assert.equal(await page.inputValue('#combinedFeedbackText'), 'one');
            assert.deepEqual(await lastToast(page), { text: '已套用上次使用的提示词', type: 'success' });

            await page.click('.select-prompt-btn');
            assert.equal(await page.textContent('#promptModal .prompt-item:first-child .prompt-item-name'), 'First', 'used prompts first');
            await page.click('#promptModal', { position: { x: 5, y: 5 } });
            await page.waitForSelector('#promptModal', { state: 'detached' });
            assert.deepEqual(app.errors, []);
        } finally {
            await app.close();
        }
    });
});
