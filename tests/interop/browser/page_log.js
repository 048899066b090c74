// Run in a served page by load_page.js --eval, before the driver that uses
// it: waiting for a line in the page's log, whose lines are
// "<time>  <text>". Defines window.qvtWaitForLine(prefix, failures).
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

  // Resolves with the rest of the first log line that starts with `prefix`;
  // rejects as soon as a line starts with one of `failures` (the page's lines
  // for a connection that failed or ended).
  window.qvtWaitForLine = function (prefix, failures) {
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
  };
})();
