// Run in the served "Teslowen.html" by load_page.js --eval, after
// page_log.js: uses the page as a person would (Connect, then Subscribe to
// the channel in its field) and waits for each step's line in the page's
// log. Reports the first message logged for the channel, or the step that
// failed.
(function () {
  'use strict';
  // The page's lines for a connection that failed or ended.
  const failures = ['closed: ', 'error', 'cannot connect: '];
  const waitForLine = (prefix) => window.qvtWaitForLine(prefix, failures);

  async function drive() {
    const channel = document.getElementById('channel').value;
    document.getElementById('connect').click();
    const protocol = await waitForLine('open: ');
    document.getElementById('subscribe').click();
    const subscribed = await waitForLine('subscribed: ');
    const message = await waitForLine(`message [${channel}]: `);
    return { protocol, subscribed, message };
  }

  drive().then(
    (result) => window.qvtReport(JSON.stringify(result)),
    (error) => window.qvtReport(JSON.stringify({ error: error.message })));
})();
