// Run in a served demo page by load_page.js --eval, after page_log.js and a
// script that sets window.qvtSteps: uses the page as a person would, one
// step after another, and reports the values of its "wait" steps as a JSON
// array, or the step that failed. Steps:
//   {click: id}                 clicks a button
//   {set: [id, text]}           types a text into a field
//   {check: id}                 ticks a check box
//   {file: [id, name, text]}    picks a file with that name and content
//   {wait: prefix, name: key}   waits for the page's log line starting with
//                               prefix and keeps its rest (trailing blanks
//                               dropped); with a name, that rest (an id the
//                               server made) is written as "{key}" in this
//                               and every later value
//   {tracks: n}                 keeps the number of live tracks that the
//                               page's n-th peer connection sends, once it
//                               sends any (or after a few seconds)
(function () {
  'use strict';
  // Every peer connection the page makes, in order.
  const peers = [];
  if (window.RTCPeerConnection) {
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = function (...args) {
      const peer = new Native(...args);
      peers.push(peer);
      return peer;
    };
    window.RTCPeerConnection.prototype = Native.prototype;
  }

  function liveTracks(peer) {
    return peer.getSenders().filter((sender) =>
      sender.track && sender.track.readyState === 'live').length;
  }

  async function sentTracks(n) {
    const until = Date.now() + 5000;
    while (Date.now() < until) {
      if (peers.length >= n && liveTracks(peers[n - 1]) > 0) break;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    if (peers.length < n) throw new Error(`the page made ${peers.length} peer connections`);
    return String(liveTracks(peers[n - 1]));
  }
  // The demo pages' lines for a connection that failed or ended.
  const failures = ['closed: ', 'error', 'cannot connect: ', 'member error', 'publish error',
    'call error', 'send failed: ', 'receive failed: '];

  function element(id) {
    const found = document.getElementById(id);
    if (!found) throw new Error(`the page has no element "${id}"`);
    return found;
  }

  async function drive(steps) {
    const values = [];
    const names = [];
    for (const step of steps) {
      if (step.click !== undefined) {
        const button = element(step.click);
        if (button.disabled) throw new Error(`"${step.click}" is disabled`);
        button.click();
      } else if (step.set !== undefined) {
        element(step.set[0]).value = step.set[1];
      } else if (step.check !== undefined) {
        element(step.check).checked = true;
      } else if (step.tracks !== undefined) {
        values.push(await sentTracks(step.tracks));
      } else if (step.file !== undefined) {
        const picked = new DataTransfer();
        picked.items.add(new File([step.file[2]], step.file[1]));
        element(step.file[0]).files = picked.files;
      } else if (step.wait !== undefined) {
        // A line's trailing blanks (before a link the page adds) are not its value.
        let value = (await window.qvtWaitForLine(step.wait, failures)).trimEnd();
        if (step.name && value) names.push([value, `{${step.name}}`]);
        for (const [text, key] of names) value = value.split(text).join(key);
        values.push(value);
      } else {
        throw new Error(`unknown step ${JSON.stringify(step)}`);
      }
    }
    return values;
  }

  drive(window.qvtSteps || []).then(
    (values) => window.qvtReport(JSON.stringify(values)),
    (error) => window.qvtReport(JSON.stringify({ error: error.message })));
})();
