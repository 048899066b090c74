/*
 * Teslowen event-stream fallback.
 *
 * Gives browsers without a native EventSource one that reads the server's
 * Server-Sent Events over a streaming XMLHttpRequest, as qvtws_EventSource
 * (and as EventSource when the browser has none). The base script uses it
 * with its XHR POST to "/qvt/xhr/" + connection GUID for the browser's own
 * messages. Lines without a field name the stream does not know are skipped.
 */
(function (global) {
    "use strict";

    var CONNECTING = 0, OPEN = 1, CLOSED = 2;

    function qvtws_EventSource(url) {
        this.url = url;
        this.readyState = CONNECTING;
        this.retry = 3000;
        this.lastEventId = "";
        this.onopen = null;
        this.onmessage = null;
        this.onerror = null;
        this.listeners = {};
        this.open();
    }

    qvtws_EventSource.CONNECTING = CONNECTING;
    qvtws_EventSource.OPEN = OPEN;
    qvtws_EventSource.CLOSED = CLOSED;

    qvtws_EventSource.prototype.addEventListener = function (type, fn) {
        (this.listeners[type] = this.listeners[type] || []).push(fn);
    };
    qvtws_EventSource.prototype.removeEventListener = function (type, fn) {
        var list = this.listeners[type];
        if (list && list.indexOf(fn) >= 0) list.splice(list.indexOf(fn), 1);
    };

    qvtws_EventSource.prototype.dispatch = function (type, event) {
        var handler = this["on" + type];
        if (typeof handler === "function") handler.call(this, event);
        var list = (this.listeners[type] || []).slice();
        for (var i = 0; i < list.length; i++) list[i].call(this, event);
    };

    qvtws_EventSource.prototype.open = function () {
        var self = this;
        var xhr = new XMLHttpRequest();
        var seen = 0;
        this.buffer = "";
        this.data = "";
        this.eventType = "";
        this.xhr = xhr;
        xhr.open("GET", this.url, true);
        xhr.setRequestHeader("Accept", "text/event-stream");
        xhr.setRequestHeader("Cache-Control", "no-cache");
        if (this.lastEventId) xhr.setRequestHeader("Last-Event-ID", this.lastEventId);
        xhr.onreadystatechange = function () {
            if (xhr.readyState >= 3 && self.readyState === CONNECTING && xhr.status === 200) {
                self.readyState = OPEN;
                self.dispatch("open", { type: "open" });
            }
            if (xhr.readyState >= 3) {
                var text = xhr.responseText || "";
                self.feed(text.substring(seen));
                seen = text.length;
            }
            if (xhr.readyState === 4) self.ended();
        };
        xhr.send(null);
    };

    /** Splits the stream into lines and applies each as the SSE rules say. */
    qvtws_EventSource.prototype.feed = function (chunk) {
        this.buffer += chunk;
        var lines = this.buffer.split(/\r\n|\r|\n/);
        this.buffer = lines.pop();
        for (var i = 0; i < lines.length; i++) this.line(lines[i]);
    };

    qvtws_EventSource.prototype.line = function (line) {
        if (line === "") {
            if (this.data !== "") {
                var event = {
                    type: this.eventType || "message",
                    data: this.data.replace(/\n$/, ""),
                    lastEventId: this.lastEventId,
                    origin: this.url
                };
                this.dispatch(event.type, event);
            }
            this.data = "";
            this.eventType = "";
            return;
        }
        if (line.charAt(0) === ":") return;
        var colon = line.indexOf(":");
        if (colon < 0) return;
        var field = line.substring(0, colon);
        var value = line.substring(colon + 1);
        if (value.charAt(0) === " ") value = value.substring(1);
        if (field === "data") this.data += value + "\n";
        else if (field === "event") this.eventType = value;
        else if (field === "id") this.lastEventId = value;
        else if (field === "retry" && /^\d+$/.test(value)) this.retry = parseInt(value, 10);
    };

    qvtws_EventSource.prototype.ended = function () {
        if (this.readyState === CLOSED) return;
        this.dispatch("error", { type: "error" });
        var self = this;
        this.readyState = CONNECTING;
        this.timer = global.setTimeout(function () {
            if (self.readyState !== CLOSED) self.open();
        }, this.retry);
    };

    qvtws_EventSource.prototype.close = function () {
        this.readyState = CLOSED;
        if (this.timer) global.clearTimeout(this.timer);
        if (this.xhr) this.xhr.abort();
    };

    global.qvtws_EventSource = qvtws_EventSource;
    if (!global.EventSource) global.EventSource = qvtws_EventSource;
})(typeof window !== "undefined" ? window : this);
