/*
 * Teslowen presence client (needs Teslowen.js).
 *
 * Registers a member, joins and leaves channels, publishes texts and asks
 * for the member list. Requests are JSON-RPC 2.0 texts built by
 * concatenation; every value goes through qvtws_marker, so with
 * qvtws_marker.enabled any text travels as "qvt@b64:" and Base64. Received
 * messages are unmarked recursively and raised as events by method.
 */
(function (global) {
    "use strict";

    var TOKEN = "qvt.presence";

    function mark(value) {
        return JSON.stringify(global.qvtws_marker.mark(value));
    }

    function objectText(fields) {
        var members = [];
        for (var name in fields) {
            if (Object.prototype.hasOwnProperty.call(fields, name)) {
                members.push(JSON.stringify(name) + ":" + mark(fields[name]));
            }
        }
        return "{" + members.join(",") + "}";
    }

    /**
     * url       "ws://host:port"
     * prefix    optional; the subprotocol is prefix + token (no dot)
     * transport optional, handed to the base client
     * Events: qvtsession, qvtnewmember, qvtremovemember, qvtnewchannelmember,
     * qvtremovechannelmember, qvtpublishmsg, qvtgetmembers,
     * qvterrormemberchannel, qvterrorpublishmsg, and the base client's
     * qvtopen, qvtclose, qvterror, qvtmessage.
     */
    function qvtws_presence(url, prefix, transport) {
        global.qvtws_client.call(this, url, (prefix || "") + TOKEN, transport);
        this.member = null;
    }
    qvtws_presence.prototype = Object.create(global.qvtws_client.prototype);
    qvtws_presence.prototype.constructor = qvtws_presence;

    qvtws_presence.prototype.presenceRequest = function (method, objects) {
        var text = '{"jsonrpc":"2.0","method":' + mark(method);
        for (var name in objects) {
            if (Object.prototype.hasOwnProperty.call(objects, name)) {
                text += "," + JSON.stringify(name) + ":" + objectText(objects[name]);
            }
        }
        this.send(text + "}");
    };

    qvtws_presence.prototype.memberFields = function () {
        var m = this.member || { id: "", name: "", info: "" };
        return { id: m.id, name: m.name, info: m.info };
    };

    qvtws_presence.prototype.newmember = function (id, name, info) {
        this.member = { id: id || "", name: name || "", info: info || "" };
        this.presenceRequest("qvt@presence@member@new", { member: this.memberFields() });
    };
    qvtws_presence.prototype.removemember = function () {
        this.presenceRequest("qvt@presence@member@remove", { member: this.memberFields() });
    };
    qvtws_presence.prototype.subscribe = function (channel) {
        this.presenceRequest("qvt@presence@channel@member@new",
            { member: this.memberFields(), channel: { name: channel || "" } });
    };
    qvtws_presence.prototype.unsubscribe = function (channel) {
        this.presenceRequest("qvt@presence@channel@member@remove",
            { member: this.memberFields(), channel: { name: channel || "" } });
    };
    qvtws_presence.prototype.publish = function (text, channel) {
        this.presenceRequest("qvt@presence@publish@msg", {
            member: this.memberFields(), channel: { name: channel || "" }, message: { text: text || "" }
        });
    };
    qvtws_presence.prototype.getmembers = function (channel) {
        this.presenceRequest("qvt@presence@get@members",
            { member: this.memberFields(), channel: { name: channel || "" } });
    };

    var EVENTS = {
        "qvt@presence@member@new": "qvtnewmember",
        "qvt@presence@member@remove": "qvtremovemember",
        "qvt@presence@channel@member@new": "qvtnewchannelmember",
        "qvt@presence@channel@member@remove": "qvtremovechannelmember",
        "qvt@presence@publish@msg": "qvtpublishmsg",
        "qvt@presence@send@members": "qvtgetmembers",
        "qvt@presence@error@member@channel": "qvterrormemberchannel",
        "qvt@presence@error@publish@msg": "qvterrorpublishmsg"
    };

    qvtws_presence.prototype.receive = function (text) {
        var raw = this.fire("qvtraw", { text: text });
        if (raw.handled) return;
        var message;
        try {
            message = global.qvtws_marker.unmarkAll(JSON.parse(text));
        } catch (e) {
            this.fire("qvtmessage", { text: text });
            return;
        }
        var detail = {
            method: message.method || "",
            member: message.member || {},
            channel: message.channel || {},
            message: message.message || {},
            members: message.members || [],
            error: message.error || {},
            json: message
        };
        if (detail.method === "qvt@presence@session") {
            this.session = detail.message.text || "";
            detail.session = this.session;
            this.fire("qvtsession", detail);
            return;
        }
        this.fire(EVENTS[detail.method] || "qvtmessage", detail);
    };

    global.qvtws_presence = qvtws_presence;
})(typeof window !== "undefined" ? window : this);
