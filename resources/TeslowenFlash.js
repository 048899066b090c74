/*
 * Teslowen Flash fallback loader.
 *
 * For browsers without WebSocket but with the Flash plug-in: embeds the
 * socket bridge "WebSocketMain.swf" served by the same Teslowen server and
 * offers qvtws_FlashSocket, which looks like a WebSocket to the base script
 * (send, close, readyState and the on... handlers). The bridge asks the
 * server for its Flash policy first; the server answers it when its Flash
 * fallback is enabled. Nothing happens when the browser has WebSocket.
 */
(function (global) {
    "use strict";

    var doc = global.document;
    var bridge = null;       // the embedded movie, once it reported ready
    var waiting = [];        // sockets created before the movie was ready
    var sockets = {};        // id -> socket
    var nextId = 1;

    function scriptBase() {
        var scripts = doc ? doc.getElementsByTagName("script") : [];
        for (var i = scripts.length - 1; i >= 0; i--) {
            var src = scripts[i].src || "";
            var at = src.search(/Teslowen(Flash)?\.js(\?.*)?$/);
            if (at >= 0) return src.substring(0, at);
        }
        return "/";
    }

    function embed() {
        if (!doc || doc.getElementById("qvtws_flash_bridge")) return;
        var holder = doc.createElement("div");
        holder.style.position = "absolute";
        holder.style.left = "-100px";
        holder.style.top = "0";
        holder.innerHTML =
            '<object id="qvtws_flash_bridge" type="application/x-shockwave-flash" ' +
            'data="' + scriptBase() + 'WebSocketMain.swf" width="1" height="1">' +
            '<param name="allowScriptAccess" value="always"></object>';
        (doc.body || doc.documentElement).appendChild(holder);
    }

    /** Called by the movie once its interface is ready. */
    global.qvtws_flash_ready = function () {
        bridge = doc.getElementById("qvtws_flash_bridge");
        var pending = waiting;
        waiting = [];
        for (var i = 0; i < pending.length; i++) pending[i].start();
    };

    /** Called by the movie for every socket event. */
    global.qvtws_flash_event = function (id, type, data, code) {
        var socket = sockets[id];
        if (!socket) return;
        if (type === "open") {
            socket.readyState = 1;
            if (socket.onopen) socket.onopen({ type: "open" });
        } else if (type === "message") {
            if (socket.onmessage) socket.onmessage({ type: "message", data: decodeURIComponent(data) });
        } else if (type === "error") {
            if (socket.onerror) socket.onerror({ type: "error", data: data });
        } else if (type === "close") {
            socket.readyState = 3;
            delete sockets[id];
            if (socket.onclose) socket.onclose({ type: "close", code: code || 1000, reason: data || "" });
        }
    };

    function qvtws_FlashSocket(url, protocol) {
        this.id = nextId++;
        this.url = url;
        this.protocol = protocol || "";
        this.readyState = 0;
        sockets[this.id] = this;
        if (bridge) this.start();
        else {
            waiting.push(this);
            embed();
        }
    }
    qvtws_FlashSocket.prototype.start = function () {
        bridge.qvtws_create(this.id, this.url, this.protocol, doc ? doc.location.host : "");
    };
    qvtws_FlashSocket.prototype.send = function (text) {
        if (this.readyState !== 1) throw new Error("Teslowen: Flash socket not open");
        bridge.qvtws_send(this.id, encodeURIComponent(text));
    };
    qvtws_FlashSocket.prototype.close = function () {
        if (this.readyState >= 2) return;
        this.readyState = 2;
        if (bridge) bridge.qvtws_close(this.id);
    };

    if (!global.WebSocket) global.qvtws_FlashSocket = qvtws_FlashSocket;
})(typeof window !== "undefined" ? window : this);
