// Run in the served "qvt.presence.html" by load_page.js --eval: turns value
// marking on, clicks Connect (the page registers its member under the
// session id), then Join and Members, and waits for each step's line in the
// page's log. Reports the session, the page's own member announcement and
// the member list, or the step that failed.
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

  const failures = ['closed: ', 'error', 'cannot connect: ', 'member error', 'publish error'];

  function waitForLine(prefix) {
    return new Promise((resolve, reject) => {
      const find = () => lines().find((line) => line.startsWith(prefix) ||
        failures.some((failure) => line.startsWith(failure)));
      const settle = (line) => {
        if (line.startsWith(prefix)) resolve(line.slice(prefix.length));
        else reject(new Error(`"${line}" while waiting for "${prefix}"`));
      };
      const found = find();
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
    document.getElementById('name').value = 'Zoë "page"';
    document.getElementById('marking').checked = true;
    document.getElementById('connect').click();
    const protocol = await waitForLine('open: ');
    const session = await waitForLine('session: ');
    const member = await waitForLine('new member: ');
    document.getElementById('subscribe').click();
    const joined = await waitForLine('joined [test]: ');
    document.getElementById('members').click();
    const members = await waitForLine('members: ');
    return { protocol, session, member, joined, members };
  }

  drive().then(
    (result) => window.qvtReport(JSON.stringify(result)),
    (error) => window.qvtReport(JSON.stringify({ error: error.message })));
})();
