// Run in the served "Teslowen.html" by load_page.js --eval: uses the page as
// a person would (Connect, then Subscribe to the channel in its field) and
// waits for each step's line in the page's log. Reports the first message
// logged for the channel, or the step that failed. The page's log lines are
// "<time>  <text>".
(function () {
  'use strict';
  const boundMs = 45000; // reached only on a fault; load_page's own time-out ends the run
  const log = document.getElementById('log');

  function lines() {
    return Array.from(log.children, (line) => {
      const text = line.textContent;
      const at = text.indexOf('  ');
      return at < 0 ? text : text.slice(at + 2);
    });
  }

  // The page's lines for a connection that failed or ended.
  const failures = ['closed: ', 'error', 'cannot connect: '];

  // Resolves with the first log line that starts with `prefix`; rejects
  // as soon as the log shows the connection failed.
  function waitForLine(prefix) {
    return new Promise((resolve, reject) => {
      const find = () => lines().find((line) => line.startsWith(prefix) ||
        failures.some((failure) => line.startsWith(failure)));
      const found = find();
      const settle = (line) => {
        if (line.startsWith(prefix)) resolve(line);
        else reject(new Error(`"${line}" while waiting for "${prefix}"`));
      };
      if (found !== undefined) return settle(found);
      const timer = setTimeout(() => {
        observer.disconnect();
        reject(new Error(`no "${prefix}" in the log: ${JSON.stringify(lines())}`));
      }, boundMs);
      const observer = new MutationObserver(() => {
        const line = find();
        if (line === undefined) return;
        observer.disconnect();
        clearTimeout(timer);
        settle(line);
      });
      observer.observe(log, { childList: true });
    });
  }

  async function drive() {
    const channel = document.getElementById('channel').value;
    document.getElementById('connect').click();
    const open = await waitForLine('open: ');
    document.getElementById('subscribe').click();
    const subscribed = await waitForLine('subscribed: ');
    const prefix = `message [${channel}]: `;
    const message = await waitForLine(prefix);
    return {
      protocol: open.slice('open: '.length),
      subscribed: subscribed.slice('subscribed: '.length),
      message: message.slice(prefix.length),
    };
  }

  drive().then(
    (result) => window.qvtReport(JSON.stringify(result)),
    (error) => window.qvtReport(JSON.stringify({ error: error.message })));
})();
