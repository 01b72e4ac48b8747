// The steps every chat test takes on the console page: wait for the live channel, open the chat,
// send a message, wait for an answer.

// Waits until the page's live channel is connected (`timeout` in ms; the page's default when not given).
export async function waitConnected(page, timeout) {
  await page.waitForFunction(() => document.getElementById('conn-dot').classList.contains('online'), null,
    timeout ? { timeout } : {});
}
export async function openChat(page) {
  await page.click('.nav-item[data-page="chat"]');
  await page.waitForSelector('#page-chat.active');
}
// Opens the chat of the contact named `name` (one the page's contact list shows).
export async function openContactChat(page, name) {
  await openChat(page);
  const row = page.locator('#contact-items .contact-item', { hasText: name });
  await row.waitFor();
  await row.click();
  await page.waitForFunction((n) => document.getElementById('chat-header-name').textContent === n, name);
}
export async function send(page, text) {
  await page.fill('#chat-input', text);
  await page.press('#chat-input', 'Enter');
}
// Waits until no answer is streaming (and, with `closedCards`, no step card is open) and the last
// assistant bubble holds `needle`.
export async function waitAnswer(page, needle, { timeout = 20000, closedCards = false } = {}) {
  await page.waitForFunction(([n, cards]) => {
    const box = document.getElementById('chat-messages');
    if (box.querySelector(cards ? '.msg.streaming, .think-block:not(.done)' : '.msg.streaming')) return false;
    const all = box.querySelectorAll('.msg.assistant .msg-content');
    return all.length > 0 && all[all.length - 1].textContent.includes(n);
  }, [needle, closedCards], { timeout });
}
