/*
 * Teslowen default protocol client (needs Teslowen.js).
 *
 * Adds to the base client what the default protocol offers beyond channel
 * subscriptions and messages: a quality level for the client's own
 * requests (level 1: the server acknowledges each; level 2: two steps, the
 * server answers "qvt@pubrec" and acts once this script sends "qvt@pubrel"),
 * retention of published messages, transactions per channel (held by the
 * server until commit, dropped on rollback), RPC calls with parameters and
 * notifications, and the question for the negotiated subprotocol.
 */
(function (global) {
    "use strict";

    var TOKEN = "qvt.default";
    var LEVELS = ["qosLevel0", "qosLevel1", "qosLevel2"];

    /**
     * url       "ws://host:port"
     * prefix    optional; the subprotocol is prefix + "." + token
     * transport optional, handed to the base client
     * Events besides the base client's: qvtpubrec (a level-2 request is
     * stored; its release follows at once), qvtresult and qvtrpcerror (the
     * answer to an RPC call), qvtprotocol (the negotiated subprotocol).
     */
    function qvtws_qvt(url, prefix, transport) {
        global.qvtws_client.call(this, url, prefix ? prefix + "." + TOKEN : TOKEN, transport);
        this.qos = LEVELS[0];
        this.asked = false;  // a "qvt@protocol" question is waiting for its plain-text answer
    }
    qvtws_qvt.prototype = Object.create(global.qvtws_client.prototype);
    qvtws_qvt.prototype.constructor = qvtws_qvt;

    /** The quality level of later requests: 0, 1 or 2 (or the level's name). */
    qvtws_qvt.prototype.setQoS = function (level) {
        this.qos = typeof level === "number" ? LEVELS[level] || LEVELS[0] : String(level);
    };

    /**
     * One request at the current level: above level 0 it carries an id (a
     * new GUID unless given) and "qos". Returns the id, or "" at level 0
     * without one.
     */
    qvtws_qvt.prototype.post = function (method, params, id) {
        var message = { jsonrpc: "2.0", method: method };
        if (params !== undefined && params !== null) message.params = params;
        if (this.qos !== LEVELS[0]) {
            message.qos = this.qos;
            id = id || global.qvtws_guid();
        }
        if (id) message.id = id;
        this.send(JSON.stringify(message));
        return id || "";
    };

    function channelParams(channel) {
        return { channel: channel || "" };
    }

    qvtws_qvt.prototype.subscribe = function (channel) {
        return this.post("qvt@subscribe", channelParams(channel));
    };
    qvtws_qvt.prototype.unsubscribe = function (channel) {
        return this.post("qvt@unsubscribe", channelParams(channel));
    };
    qvtws_qvt.prototype.unsubscribeAll = function () {
        return this.post("qvt@unsubscribe_all", null);
    };
    qvtws_qvt.prototype.message = function (text) {
        return this.post("qvt@message", { message: String(text) });
    };
    qvtws_qvt.prototype.broadcast = function (text, channel) {
        return this.post("qvt@broadcast", { message: String(text), channel: channel || "" });
    };
    /** queue: "queueLevel1" keeps this message for later subscribers, "queueLevel2" adds it. */
    qvtws_qvt.prototype.publish = function (text, channel, queue) {
        var params = { message: String(text), channel: channel || "" };
        if (queue) params.queue = queue;
        return this.post("qvt@publish", params);
    };
    /** Until commit or rollback, the server holds this connection's messages for the channel. */
    qvtws_qvt.prototype.transaction = function (channel) {
        return this.post("qvt@transaction", channelParams(channel));
    };
    qvtws_qvt.prototype.commit = function (channel) {
        return this.post("qvt@commit", channelParams(channel));
    };
    qvtws_qvt.prototype.rollback = function (channel) {
        return this.post("qvt@rollback", channelParams(channel));
    };
    /** An RPC call that the server application answers; returns its id. */
    qvtws_qvt.prototype.rpc = function (method, params, id) {
        return this.post(method, params === undefined ? null : params, id || global.qvtws_guid());
    };
    /** A call without an answer. */
    qvtws_qvt.prototype.notify = function (method, params) {
        var message = { jsonrpc: "2.0", method: method };
        if (params !== undefined && params !== null) message.params = params;
        this.send(JSON.stringify(message));
    };
    /** Asks for the negotiated subprotocol; the answer raises qvtprotocol. */
    qvtws_qvt.prototype.askProtocol = function () {
        this.asked = true;
        this.send('{"jsonrpc":"2.0","method":"qvt@protocol"}');
    };

    qvtws_qvt.prototype.receive = function (text) {
        var message = null;
        try {
            message = JSON.parse(text);
        } catch (e) {
            message = null;
        }
        if (message === null || typeof message !== "object") {
            if (this.asked) {
                this.asked = false;
                this.fire("qvtprotocol", { protocol: text });
                return;
            }
            global.qvtws_client.prototype.receive.call(this, text);
            return;
        }
        var result = message.result;
        var method = result && typeof result === "object" ? result.method : undefined;
        if (method === "qvt@pubrec") {
            // Level 2: the server keeps the request; release it.
            this.fire("qvtpubrec", { id: message.id });
            this.send(JSON.stringify({
                jsonrpc: "2.0", method: "qvt@pubrel", qos: LEVELS[2], id: message.id
            }));
            return;
        }
        if (method === undefined && message.id !== undefined && !message.method) {
            // The answer to an RPC call: a result that is no protocol message, or an error.
            if (message.error) {
                this.fire("qvtrpcerror", { id: message.id, error: message.error, json: message });
            } else {
                this.fire("qvtresult", { id: message.id, result: result, json: message });
            }
            if (message.qos && message.qos !== LEVELS[0]) this.acknowledge(message.id);
            return;
        }
        global.qvtws_client.prototype.receive.call(this, text);
    };

    global.qvtws_qvt = qvtws_qvt;
})(typeof window !== "undefined" ? window : this);
