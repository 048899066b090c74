/*
 * Teslowen browser client (base script).
 *
 * Opens a connection to a Teslowen server and speaks the default protocol's
 * JSON-RPC 2.0 messages as far as every page needs them: session greeting,
 * channel subscriptions, messages, broadcasts and publications. Protocol
 * scripts build on the client object, the event objects, the GUID maker and
 * the value marker defined here.
 *
 * Transports, chosen by the third argument of the constructor:
 *   "websocket"   the browser's WebSocket (default when the browser has one)
 *   "eventsource" Server-Sent Events for the server's messages, XHR POST to
 *                 "/qvt/xhr/" + connection GUID for the browser's own
 *   "flash"       the Flash socket bridge (TeslowenFlash.js must be loaded)
 * Without a transport argument the script takes WebSocket, then event
 * source, then Flash, whichever the browser offers first.
 */
(function (global) {
    "use strict";

    var DEFAULT_PROTOCOL = "qvt.default";
    var MARK_PREFIX = "qvt@b64:";

    // --- Helpers ---------------------------------------------------------------

    /** A new GUID text: 32 upper-case hexadecimal characters. */
    function qvtws_guid() {
        var bytes = new Uint8Array(16);
        if (global.crypto && global.crypto.getRandomValues) {
            global.crypto.getRandomValues(bytes);
        } else {
            for (var i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
        }
        var text = "";
        for (var j = 0; j < 16; j++) text += ("0" + bytes[j].toString(16)).slice(-2);
        return text.toUpperCase();
    }

    function utf8ToBase64(text) {
        var bytes = new TextEncoder().encode(text);
        var binary = "";
        for (var i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
        return global.btoa(binary);
    }

    function base64ToUtf8(text) {
        var binary = global.atob(text);
        var bytes = new Uint8Array(binary.length);
        for (var i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
        return new TextDecoder().decode(bytes);
    }

    /**
     * The value marker: with marking on, a non-empty value becomes
     * "qvt@b64:" followed by its UTF-8 bytes in Base64, so that any text
     * travels inside hand-built JSON; empty values stay empty.
     */
    var qvtws_marker = {
        enabled: false,
        mark: function (value) {
            if (value === undefined || value === null) return "";
            value = String(value);
            if (!this.enabled || value === "") return value;
            return MARK_PREFIX + utf8ToBase64(value);
        },
        unmark: function (value) {
            if (typeof value !== "string" || value.indexOf(MARK_PREFIX) !== 0) return value;
            try {
                return base64ToUtf8(value.substring(MARK_PREFIX.length));
            } catch (e) {
                return value;
            }
        },
        /** Decodes every marked string inside a parsed value, recursively. */
        unmarkAll: function (value) {
            if (typeof value === "string") return this.unmark(value);
            if (Array.isArray(value)) {
                for (var i = 0; i < value.length; i++) value[i] = this.unmarkAll(value[i]);
                return value;
            }
            if (value && typeof value === "object") {
                for (var key in value) {
                    if (Object.prototype.hasOwnProperty.call(value, key)) {
                        value[key] = this.unmarkAll(value[key]);
                    }
                }
            }
            return value;
        }
    };

    /** Writes a JSON string literal (quotes and escapes included). */
    function jsonText(value) {
        return JSON.stringify(value === undefined || value === null ? "" : String(value));
    }

    // --- Events ------------------------------------------------------------------

    /** The event objects handed to listeners: a name and its details. */
    function qvtws_event(name, detail) {
        this.type = name;
        this.detail = detail || {};
        this.timeStamp = Date.now();
    }

    /** A small event target: on(name, fn), off(name, fn), fire(name, detail). */
    function qvtws_events() {
        this.listeners = {};
    }
    qvtws_events.prototype.on = function (name, fn) {
        (this.listeners[name] = this.listeners[name] || []).push(fn);
        return this;
    };
    qvtws_events.prototype.off = function (name, fn) {
        var list = this.listeners[name];
        if (!list) return this;
        var at = list.indexOf(fn);
        if (at >= 0) list.splice(at, 1);
        return this;
    };
    qvtws_events.prototype.fire = function (name, detail) {
        var event = new qvtws_event(name, detail);
        var list = (this.listeners[name] || []).slice();
        for (var i = 0; i < list.length; i++) {
            try {
                list[i].call(this, event);
            } catch (e) {
                if (global.console) global.console.error(e);
            }
        }
        var handler = this["on" + name];
        if (typeof handler === "function") handler.call(this, event);
        return event;
    };

    // --- Transports --------------------------------------------------------------

    function pickTransport(requested) {
        if (requested) return requested;
        if (global.WebSocket) return "websocket";
        if (global.EventSource || global.qvtws_EventSource) return "eventsource";
        if (global.qvtws_FlashSocket) return "flash";
        return "websocket";
    }

    /** "ws://host:port/path" or "wss://..." to the matching http(s) address. */
    function httpAddress(url) {
        return url.replace(/^ws(s?):\/\//i, "http$1://").replace(/\/+$/, "");
    }

    /**
     * The event-stream transport looks like a WebSocket to the client object:
     * send(), close(), readyState and the four on... handlers. The server
     * opens the stream with a "retry" line and then sends this connection's
     * GUID twice; every later event is a message. The browser's own
     * messages are posted to "/qvt/xhr/" followed by that GUID.
     */
    function EventSourceSocket(url, protocol) {
        var self = this;
        var Source = global.EventSource || global.qvtws_EventSource;
        this.readyState = 0;
        this.protocol = protocol;
        this.guid = "";
        this.base = httpAddress(url);
        var path = this.base + "/" + encodeURIComponent(protocol || "");
        this.source = new Source(path);
        this.source.onmessage = function (e) {
            var data = e.data;
            if (!self.guid && /^[0-9A-F]{32}$/.test(data)) {
                // The stream announces this connection's GUID (twice) first.
                self.guid = data;
                self.readyState = 1;
                if (self.onopen) self.onopen({ type: "open" });
                return;
            }
            if (!self.guid) return;
            if (data === self.guid && !self.guidSeen) {
                self.guidSeen = true;
                return;
            }
            if (self.onmessage) self.onmessage({ type: "message", data: data });
        };
        this.source.onerror = function (e) {
            if (self.readyState === 3) return;
            if (self.onerror) self.onerror(e);
            if (self.source.readyState === 2) self.close();
        };
    }
    EventSourceSocket.prototype.send = function (text) {
        if (this.readyState !== 1) throw new Error("Teslowen: event stream not open");
        var xhr = new XMLHttpRequest();
        xhr.open("POST", this.base + "/qvt/xhr/" + this.guid, true);
        xhr.setRequestHeader("Content-Type", "text/plain; charset=utf-8");
        xhr.send(text);
    };
    EventSourceSocket.prototype.close = function () {
        if (this.readyState === 3) return;
        this.readyState = 3;
        this.source.close();
        if (this.onclose) this.onclose({ type: "close", code: 1000, reason: "" });
    };

    function openSocket(url, protocol, transport) {
        if (transport === "eventsource") return new EventSourceSocket(url, protocol);
        if (transport === "flash") {
            if (!global.qvtws_FlashSocket) {
                throw new Error("Teslowen: load TeslowenFlash.js for the Flash transport");
            }
            return new global.qvtws_FlashSocket(url, protocol);
        }
        return protocol ? new global.WebSocket(url, protocol.split(",")) : new global.WebSocket(url);
    }

    // --- Client ------------------------------------------------------------------

    /**
     * The client object.
     *   url       "ws://host:port" (or "wss://...")
     *   protocol  subprotocol token or comma list; default "qvt.default"
     *   transport "websocket", "eventsource" or "flash" (optional)
     * Events: qvtopen, qvtclose, qvterror, qvtsession, qvtsubscribe,
     * qvtunsubscribe, qvtmessage, qvtevent, qvtacknowledgment, qvtrpc and
     * qvtraw (every text before it is parsed).
     */
    function qvtws_client(url, protocol, transport) {
        qvtws_events.call(this);
        this.url = url;
        this.protocol = protocol === undefined ? DEFAULT_PROTOCOL : protocol;
        this.transport = pickTransport(transport);
        this.session = "";
        this.socket = null;
    }
    qvtws_client.prototype = Object.create(qvtws_events.prototype);
    qvtws_client.prototype.constructor = qvtws_client;

    qvtws_client.prototype.connect = function () {
        var self = this;
        this.socket = openSocket(this.url, this.protocol, this.transport);
        this.socket.onopen = function (e) {
            self.fire("qvtopen", { protocol: self.socket.protocol || self.protocol, event: e });
        };
        this.socket.onclose = function (e) {
            self.fire("qvtclose", { code: e.code, reason: e.reason, event: e });
        };
        this.socket.onerror = function (e) {
            self.fire("qvterror", { event: e });
        };
        this.socket.onmessage = function (e) {
            self.receive(e.data);
        };
        return this;
    };

    qvtws_client.prototype.disconnect = function () {
        if (this.socket) this.socket.close();
    };

    qvtws_client.prototype.isOpen = function () {
        return !!this.socket && this.socket.readyState === 1;
    };

    /** Sends a text as it stands. */
    qvtws_client.prototype.send = function (text) {
        this.socket.send(text);
    };

    /**
     * A JSON-RPC request built by concatenation; empty params are left out.
     * Values go as they stand: the default protocol reads no marked values
     * (protocol scripts whose servers do, mark them with qvtws_marker).
     */
    qvtws_client.prototype.request = function (method, params, id) {
        var text = '{"jsonrpc":"2.0","method":' + jsonText(method);
        var members = [];
        for (var name in params || {}) {
            if (Object.prototype.hasOwnProperty.call(params, name) && params[name] !== "") {
                members.push(jsonText(name) + ":" + jsonText(params[name]));
            }
        }
        if (members.length) text += ',"params":{' + members.join(",") + "}";
        if (id) text += ',"id":' + jsonText(id);
        text += "}";
        this.send(text);
        return id;
    };

    qvtws_client.prototype.subscribe = function (channel) {
        this.request("qvt@subscribe", { channel: channel });
    };
    qvtws_client.prototype.unsubscribe = function (channel) {
        this.request("qvt@unsubscribe", { channel: channel });
    };
    qvtws_client.prototype.unsubscribeAll = function () {
        this.request("qvt@unsubscribe_all", {});
    };
    /** A text to the server application (its message event). */
    qvtws_client.prototype.message = function (text) {
        this.request("qvt@message", { message: text });
    };
    /** A text to every subscriber of the channel, this client included. */
    qvtws_client.prototype.broadcast = function (text, channel) {
        this.request("qvt@broadcast", { message: text, channel: channel || "" });
    };
    /** Publishes on a channel; queue "queueLevel1" or "queueLevel2" retains it. */
    qvtws_client.prototype.publish = function (text, channel, queue) {
        this.request("qvt@publish", { message: text, channel: channel || "", queue: queue || "" });
    };
    /** A call the server application answers; returns its id. */
    qvtws_client.prototype.rpc = function (method, id) {
        return this.request(method, {}, id || qvtws_guid());
    };
    qvtws_client.prototype.acknowledge = function (id) {
        this.send('{"jsonrpc":"2.0","method":"qvt@acknowledgment","id":' + jsonText(id) + "}");
    };

    /** Parses one received text and raises the matching event. */
    qvtws_client.prototype.receive = function (text) {
        var raw = this.fire("qvtraw", { text: text });
        if (raw.handled) return;
        var message;
        try {
            message = JSON.parse(text);
        } catch (e) {
            this.fire("qvtmessage", { text: text });
            return;
        }
        message = qvtws_marker.unmarkAll(message);
        var result = message && typeof message.result === "object" ? message.result : null;
        var method = result ? result.method : message.method;
        var detail = {
            method: method || "",
            channel: (result && result.channel) || "",
            message: result ? result.message : undefined,
            id: message.id,
            qos: message.qos,
            json: message
        };
        switch (method) {
            case "qvt@session":
                this.session = detail.message || "";
                this.fire("qvtsession", detail);
                break;
            case "qvt@subscribe":
                this.fire("qvtsubscribe", detail);
                break;
            case "qvt@unsubscribe":
                this.fire("qvtunsubscribe", detail);
                break;
            case "qvt@message":
                this.fire("qvtmessage", detail);
                break;
            case "qvt@event":
                this.fire("qvtevent", detail);
                break;
            case "qvt@acknowledgment":
                this.fire("qvtacknowledgment", detail);
                break;
            default:
                this.fire(message.error ? "qvterror" : "qvtrpc", detail);
        }
        // Messages sent with a quality level above 0 carry an id to confirm.
        if (message.id && method !== "qvt@acknowledgment" && message.qos &&
            message.qos !== "qosLevel0") {
            this.acknowledge(message.id);
        }
    };

    global.qvtws_guid = qvtws_guid;
    global.qvtws_marker = qvtws_marker;
    global.qvtws_event = qvtws_event;
    global.qvtws_events = qvtws_events;
    global.qvtws_client = qvtws_client;
    global.qvtws_httpAddress = httpAddress;
})(typeof window !== "undefined" ? window : this);
