// Run in the served "qvt.presence.html" by load_page.js --eval, after
// page_log.js: turns value marking on, clicks Connect (the page registers its
// member under the session id), then Join and Members, and waits for each
// step's line in the page's log. Reports the session, the page's own member
// announcement and the member list, or the step that failed.
(function () {
  'use strict';
  const failures = ['closed: ', 'error', 'cannot connect: ', 'member error', 'publish error'];
  const waitForLine = (prefix) => window.qvtWaitForLine(prefix, failures);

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
