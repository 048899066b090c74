/*
 * Teslowen WAMP version 1 client (needs Teslowen.js).
 *
 * Sends WAMP v1 arrays (prefix, call, call cancel, subscribe, unsubscribe,
 * publish) and raises wampwelcome, wampcallresult, wampcallprogressresult,
 * wampcallerror and wampevent for the arrays the server sends; any other
 * text raises qvtmessage.
 */
(function (global) {
    "use strict";

    var TOKEN = "WAMP";
    var WELCOME = 0, PREFIX = 1, CALL = 2, CALLRESULT = 3, CALLERROR = 4, SUBSCRIBE = 5,
        UNSUBSCRIBE = 6, PUBLISH = 7, EVENT = 8, CALLPROGRESSRESULT = 1000, CALLCANCEL = 1001;

    /**
     * url       "ws://host:port"
     * prefix    optional; the subprotocol is prefix + "." + token
     * transport optional, handed to the base client
     */
    function qvtws_wamp(url, prefix, transport) {
        global.qvtws_client.call(this, url, prefix ? prefix + "." + TOKEN : TOKEN, transport);
        this.sessionId = "";
    }
    qvtws_wamp.prototype = Object.create(global.qvtws_client.prototype);
    qvtws_wamp.prototype.constructor = qvtws_wamp;

    qvtws_wamp.prototype.sendArray = function (items) {
        this.send(JSON.stringify(items));
    };
    qvtws_wamp.prototype.prefix = function (prefix, uri) {
        this.sendArray([PREFIX, prefix, uri]);
    };
    /** Returns the call id (a new GUID when none is given). */
    qvtws_wamp.prototype.call = function (callId, procUri, args) {
        callId = callId || global.qvtws_guid();
        this.sendArray([CALL, callId, procUri, args === undefined ? null : args]);
        return callId;
    };
    qvtws_wamp.prototype.cancelcall = function (callId) {
        this.sendArray([CALLCANCEL, callId]);
    };
    qvtws_wamp.prototype.subscribe = function (topic) {
        this.sendArray([SUBSCRIBE, topic]);
    };
    qvtws_wamp.prototype.unsubscribe = function (topic) {
        this.sendArray([UNSUBSCRIBE, topic]);
    };
    qvtws_wamp.prototype.publish = function (topic, event, exclude, eligible) {
        this.sendArray([PUBLISH, topic, event === undefined ? null : event, exclude || [],
            eligible || []]);
    };

    qvtws_wamp.prototype.receive = function (text) {
        var raw = this.fire("qvtraw", { text: text });
        if (raw.handled) return;
        var items = null;
        try {
            items = JSON.parse(text);
        } catch (e) {
            items = null;
        }
        if (!Array.isArray(items)) {
            this.fire("qvtmessage", { text: text });
            return;
        }
        switch (items[0]) {
            case WELCOME:
                this.sessionId = items[1];
                this.fire("wampwelcome", { sessionId: items[1], version: items[2], server: items[3] });
                break;
            case CALLRESULT:
                this.fire("wampcallresult", { callId: items[1], result: items[2] });
                break;
            case CALLPROGRESSRESULT:
                this.fire("wampcallprogressresult", { callId: items[1], result: items[2] });
                break;
            case CALLERROR:
                this.fire("wampcallerror", {
                    callId: items[1], errorUri: items[2], description: items[3], details: items[4]
                });
                break;
            case EVENT:
                this.fire("wampevent", { topic: items[1], event: items[2] });
                break;
            default:
                this.fire("qvtmessage", { text: text, json: items });
        }
    };

    global.qvtws_wamp = qvtws_wamp;
})(typeof window !== "undefined" ? window : this);
