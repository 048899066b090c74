/*
 * Teslowen AppRTC web client.
 *
 * A small room client for the AppRTC room server. Every room-server request
 * is a POST to "/qvt/protocol/qvt.apprtc" followed by its path: "/join/" +
 * room (+ the page's query text), "/message/" + room + "/" + client id, and
 * the ICE-server address the join reply names. Over WebSocket it registers
 * with {"cmd": "register", ...}, sends signalling as {"cmd": "send", "msg":
 * the message as JSON text} and says bye on hang-up. The application
 * provides the page, with the video elements "localVideo" and "remoteVideo";
 * qvt.apprtc.css lays it out.
 */
(function (global) {
    "use strict";

    var TOKEN = "qvt.apprtc";
    var BASE = "/qvt/protocol/" + TOKEN;

    function post(path, body) {
        return global.fetch(BASE + path, { method: "POST", body: body || "" }).then(function (r) {
            if (!r.ok) throw new Error("room server answered " + r.status);
            return r.text();
        });
    }

    function parseMaybe(text, fallback) {
        if (typeof text !== "string") return text === undefined ? fallback : text;
        try {
            return JSON.parse(text);
        } catch (e) {
            return fallback;
        }
    }

    /**
     * wsUrl  the server's WebSocket address ("ws://host:port")
     * Events (on(name, fn)): joined, open, remotestream, message, bye, error.
     */
    function qvtws_apprtc(wsUrl) {
        this.wsUrl = wsUrl;
        this.listeners = {};
        this.roomId = "";
        this.clientId = "";
        this.roomLink = "";
        this.isInitiator = false;
        this.socket = null;
        this.peer = null;
        this.localStream = null;
        this.iceServers = [];
    }
    qvtws_apprtc.prototype.on = function (name, fn) {
        (this.listeners[name] = this.listeners[name] || []).push(fn);
        return this;
    };
    qvtws_apprtc.prototype.fire = function (name, detail) {
        (this.listeners[name] || []).forEach(function (fn) { fn(detail || {}); });
    };

    /** Joins the room: media, the join request, ICE servers, the socket. */
    qvtws_apprtc.prototype.join = function (roomId) {
        var self = this;
        var media = global.navigator.mediaDevices;
        return media.getUserMedia({ audio: true, video: true }).then(function (stream) {
            self.localStream = stream;
            var local = global.document.getElementById("localVideo");
            if (local) local.srcObject = stream;
            return post("/join/" + encodeURIComponent(roomId) + global.location.search);
        }).then(function (text) {
            var reply = JSON.parse(text);
            if (reply.result !== "SUCCESS") throw new Error("join failed: " + reply.result);
            var p = reply.params;
            self.clientId = p.client_id;
            self.roomId = p.room_id;
            self.roomLink = p.room_link;
            self.isInitiator = String(p.is_initiator) === "true";
            self.fire("joined", { roomId: self.roomId, roomLink: self.roomLink });
            var pending = (p.messages || []).map(function (m) { return parseMaybe(m, null); });
            return (p.ice_server_url ? post(p.ice_server_url) : Promise.resolve("")).then(function (ice) {
                var servers = parseMaybe(ice, {});
                self.iceServers = (servers && servers.iceServers) || [];
                self.createPeer(self.localStream);
                self.openSocket();
                pending.forEach(function (m) { self.apply(m); });
            });
        }).catch(function (e) { self.fire("error", { error: String(e) }); });
    };

    qvtws_apprtc.prototype.openSocket = function () {
        var self = this;
        this.socket = new global.WebSocket(this.wsUrl, TOKEN);
        this.socket.onopen = function () {
            self.socket.send(JSON.stringify({ cmd: "register", roomid: self.roomId, clientid: self.clientId }));
            self.fire("open", {});
        };
        this.socket.onmessage = function (e) {
            var wrapper = parseMaybe(e.data, {});
            if (wrapper.error) {
                self.fire("error", { error: wrapper.error });
                return;
            }
            self.apply(parseMaybe(wrapper.msg, null));
        };
    };

    qvtws_apprtc.prototype.createPeer = function (local) {
        var self = this;
        this.peer = new global.RTCPeerConnection({ iceServers: this.iceServers });
        if (local) local.getTracks().forEach(function (t) { self.peer.addTrack(t, local); });
        this.peer.onicecandidate = function (e) {
            if (!e.candidate) return;
            self.sendMessage({
                type: "candidate", label: e.candidate.sdpMLineIndex, id: e.candidate.sdpMid,
                candidate: e.candidate.candidate
            });
        };
        this.peer.ontrack = function (e) {
            var remote = global.document.getElementById("remoteVideo");
            if (remote) remote.srcObject = e.streams[0];
            self.fire("remotestream", { stream: e.streams[0] });
        };
        // The initiator makes the offer once its peer connection exists.
        if (this.isInitiator) {
            this.peer.createOffer().then(function (offer) {
                return self.peer.setLocalDescription(offer);
            }).then(function () {
                self.sendMessage({ type: "offer", sdp: self.peer.localDescription.sdp });
            });
        }
    };

    /**
     * The initiator's first messages go by POST (the other side may not be
     * there yet); the rest go over the socket.
     */
    qvtws_apprtc.prototype.sendMessage = function (message) {
        var text = JSON.stringify(message);
        if (this.socket && this.socket.readyState === 1) {
            this.socket.send(JSON.stringify({ cmd: "send", msg: text }));
        } else {
            post("/message/" + encodeURIComponent(this.roomId) + "/" + encodeURIComponent(this.clientId), text);
        }
    };

    qvtws_apprtc.prototype.apply = function (message) {
        var self = this;
        if (!message || !this.peer) return;
        this.fire("message", { message: message });
        if (message.type === "offer") {
            this.peer.setRemoteDescription(message).then(function () {
                return self.peer.createAnswer();
            }).then(function (answer) {
                return self.peer.setLocalDescription(answer);
            }).then(function () {
                self.sendMessage({ type: "answer", sdp: self.peer.localDescription.sdp });
            });
        } else if (message.type === "answer") {
            this.peer.setRemoteDescription(message);
        } else if (message.type === "candidate") {
            this.peer.addIceCandidate({
                sdpMLineIndex: message.label, sdpMid: message.id, candidate: message.candidate
            });
        } else if (message.type === "bye") {
            this.peer.close();
            this.isInitiator = true;
            this.createPeer(this.localStream);
            this.fire("bye", {});
        }
    };

    qvtws_apprtc.prototype.hangup = function () {
        if (this.socket && this.socket.readyState === 1) {
            this.socket.send(JSON.stringify({ cmd: "send", msg: JSON.stringify({ type: "bye" }) }));
            this.socket.close();
        }
        if (this.peer) this.peer.close();
        if (this.localStream) this.localStream.getTracks().forEach(function (t) { t.stop(); });
        this.peer = null;
        this.socket = null;
    };

    global.qvtws_apprtc = qvtws_apprtc;
})(typeof window !== "undefined" ? window : this);
