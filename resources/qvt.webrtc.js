/*
 * Teslowen WebRTC signalling client (needs Teslowen.js).
 *
 * Joins a room through the server's channel subscription and exchanges the
 * session descriptions and ICE candidates of one peer connection as
 * "qvt@webrtc" requests: "params" hold the room and an empty message, the
 * "webrtc" member holds the payload. The browser that learns it is the
 * second in the room makes the offer. The page supplies the video elements
 * "localVideo" and "remoteVideo".
 */
(function (global) {
    "use strict";

    var TOKEN = "qvt.webrtc";
    var ICE_SERVERS = [{ urls: "stun:stun.l.google.com:19302" }];

    /**
     * url       "ws://host:port"
     * prefix    optional; the subprotocol is prefix + "." + token
     * transport optional, handed to the base client
     * Events: qvtsubscribe, qvtunsubscribe, qvtmessage, qvtmediastart,
     * qvtmediastop, qvtmediaerror, qvtsessionconnecting, qvtsessionopen,
     * qvtsessionclose, qvtaddstream, qvtremovestream.
     */
    function qvtws_webrtc(url, prefix, transport) {
        global.qvtws_client.call(this, url, prefix ? prefix + "." + TOKEN : TOKEN, transport);
        this.room = "";
        this.peer = null;
        this.localStream = null;
        var self = this;
        this.on("qvtopen", function () { self.startMedia(); });
        this.on("qvtclose", function () { self.closePeer(); });
        global.addEventListener("beforeunload", function () {
            if (self.isOpen() && self.room) self.signal({ type: "bye" });
        });
    }
    qvtws_webrtc.prototype = Object.create(global.qvtws_client.prototype);
    qvtws_webrtc.prototype.constructor = qvtws_webrtc;

    function video(id) {
        return global.document ? global.document.getElementById(id) : null;
    }

    qvtws_webrtc.prototype.startMedia = function () {
        var self = this;
        this.createPeer();
        var media = global.navigator && global.navigator.mediaDevices;
        if (!media || !media.getUserMedia) {
            this.fire("qvtmediaerror", { error: "no camera access in this browser" });
            return;
        }
        media.getUserMedia({ audio: true, video: true }).then(function (stream) {
            self.localStream = stream;
            var local = video("localVideo");
            if (local) local.srcObject = stream;
            if (self.peer) {
                stream.getTracks().forEach(function (track) { self.peer.addTrack(track, stream); });
            }
            self.fire("qvtmediastart", { stream: stream });
        }, function (error) {
            self.fire("qvtmediaerror", { error: String(error) });
        });
    };

    qvtws_webrtc.prototype.createPeer = function () {
        var self = this;
        if (!global.RTCPeerConnection) return;
        this.peer = new global.RTCPeerConnection({ iceServers: ICE_SERVERS });
        this.peer.onicecandidate = function (e) {
            if (!e.candidate) return;
            self.signal({
                type: "candidate", label: e.candidate.sdpMLineIndex, id: e.candidate.sdpMid,
                candidate: e.candidate.candidate
            });
        };
        this.peer.ontrack = function (e) {
            var remote = video("remoteVideo");
            if (remote) remote.srcObject = e.streams[0];
            self.fire("qvtaddstream", { stream: e.streams[0] });
            e.streams[0].onremovetrack = function () {
                self.fire("qvtremovestream", { stream: e.streams[0] });
            };
        };
        this.peer.onconnectionstatechange = function () {
            var state = self.peer ? self.peer.connectionState : "closed";
            if (state === "connecting") self.fire("qvtsessionconnecting", {});
            else if (state === "connected") self.fire("qvtsessionopen", {});
            else if (state === "closed" || state === "failed") self.fire("qvtsessionclose", {});
        };
        // A peer connection made after a hang-up sends the camera and
        // microphone the page already has.
        var stream = this.localStream;
        if (stream) stream.getTracks().forEach(function (track) { self.peer.addTrack(track, stream); });
    };

    /** Ends the call; camera and microphone stay on for the next one. */
    qvtws_webrtc.prototype.hangUp = function () {
        if (this.peer) {
            this.peer.close();
            this.peer = null;
            this.fire("qvtsessionclose", {});
        }
        this.createPeer();
    };

    qvtws_webrtc.prototype.closePeer = function () {
        if (this.peer) {
            this.peer.close();
            this.peer = null;
            this.fire("qvtsessionclose", {});
        }
        if (this.localStream) {
            this.localStream.getTracks().forEach(function (track) { track.stop(); });
            this.localStream = null;
            this.fire("qvtmediastop", {});
        }
    };

    /** One signalling payload to the other browser in the room. */
    qvtws_webrtc.prototype.signal = function (payload) {
        this.send('{"jsonrpc":"2.0","method":"qvt@webrtc","params":{"channel":' +
            JSON.stringify(this.room) + ',"message":""},"webrtc":' + JSON.stringify(payload) + "}");
    };

    qvtws_webrtc.prototype.webrtc_connect = function (room) {
        this.room = room;
        this.request("qvt@subscribe", { channel: room });
    };
    qvtws_webrtc.prototype.webrtc_disconnect = function (room) {
        if (this.peer) this.signal({ type: "bye" });
        this.request("qvt@unsubscribe", { channel: room || this.room });
        this.hangUp();
    };
    qvtws_webrtc.prototype.broadcast = function (text, room) {
        this.request("qvt@broadcast", { message: text, channel: room || this.room });
    };

    qvtws_webrtc.prototype.makeOffer = function () {
        var self = this;
        if (!this.peer) return;
        this.peer.createOffer().then(function (offer) {
            return self.peer.setLocalDescription(offer);
        }).then(function () {
            self.signal({ type: self.peer.localDescription.type, sdp: self.peer.localDescription.sdp });
        }, function (error) { self.fire("qvterror", { error: String(error) }); });
    };

    qvtws_webrtc.prototype.applySignal = function (payload) {
        var self = this;
        if (!payload || !this.peer) return;
        if (payload.type === "offer") {
            this.peer.setRemoteDescription(payload).then(function () {
                return self.peer.createAnswer();
            }).then(function (answer) {
                return self.peer.setLocalDescription(answer);
            }).then(function () {
                self.signal({ type: self.peer.localDescription.type, sdp: self.peer.localDescription.sdp });
            }, function (error) { self.fire("qvterror", { error: String(error) }); });
        } else if (payload.type === "answer") {
            this.peer.setRemoteDescription(payload);
        } else if (payload.type === "candidate") {
            this.peer.addIceCandidate({
                sdpMLineIndex: payload.label, sdpMid: payload.id, candidate: payload.candidate
            });
        } else if (payload.type === "bye") {
            this.hangUp();
        }
    };

    qvtws_webrtc.prototype.receive = function (text) {
        var raw = this.fire("qvtraw", { text: text });
        if (raw.handled) return;
        var message;
        try {
            message = JSON.parse(text);
        } catch (e) {
            this.fire("qvtmessage", { text: text });
            return;
        }
        var params = message.params || {};
        if (message.method === "qvt@webrtc") {
            this.applySignal(message.webrtc);
        } else if (message.method === "qvt@subscribe") {
            this.fire("qvtsubscribe", { channel: params.channel, count: params.message, json: message });
            // The second browser in the room starts the call.
            if (params.message === "2") this.makeOffer();
        } else if (message.method === "qvt@unsubscribe") {
            this.fire("qvtunsubscribe", { channel: params.channel, json: message });
        } else {
            var result = message.result || {};
            this.fire("qvtmessage", {
                method: result.method || message.method || "", channel: result.channel || "",
                message: result.message, json: message
            });
        }
    };

    global.qvtws_webrtc = qvtws_webrtc;
})(typeof window !== "undefined" ? window : this);
