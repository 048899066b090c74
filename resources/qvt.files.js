/*
 * Teslowen Files protocol client for browsers (needs Teslowen.js).
 *
 * new qvtws_files(url [, prefix [, transport]]) offers the subprotocol
 * "qvt.files" (prefix + "." + token with a prefix). Files travel as binary
 * messages: a 10-digit header length, the 12 header fields joined by "|",
 * then the file bytes of a data fragment.
 *
 *   sendFile(data, name, qos, bufferSize [, appData])  data: ArrayBuffer;
 *       qos 0, 1 or 2; bufferSize 0 sends the whole file in one fragment.
 *       Returns the transfer id.
 *   subscribe(channel) / unsubscribe(channel)  from the base client.
 *
 * Events (besides the base client's): qvtfilereceived {name, size, data,
 * channel, header}, qvtfilereceivederror {name, error, header},
 * qvtfilesent {name, header}, qvtfilesenterror {name, error, header}.
 * Received files are kept in memory until the event hands them over.
 */
(function (global) {
    "use strict";

    var TOKEN = "qvt.files";
    var FIELDS = ["Id", "FileId", "FileName", "FileSize", "FilePosition", "BufferSize", "Data",
                  "Streaming", "QoS", "Method", "Text", "Channel"];
    var QOS = ["qosLevel0", "qosLevel1", "qosLevel2"];
    var NUMBERS = { FileSize: true, FilePosition: true, BufferSize: true };

    function newId() {
        return global.qvtws_guid().replace(/[^0-9A-Fa-f]/g, "").toUpperCase();
    }

    // The header is single-byte text: each character one byte.
    function encode(header, payload) {
        var text = FIELDS.map(function (f) { return String(header[f]); }).join("|");
        var length = String(text.length);
        while (length.length < 10) length = "0" + length;
        text = length + text;
        var bytes = payload ? new Uint8Array(payload) : new Uint8Array(0);
        var out = new Uint8Array(text.length + bytes.length);
        for (var i = 0; i < text.length; i++) out[i] = text.charCodeAt(i) & 255;
        out.set(bytes, text.length);
        return out.buffer;
    }

    function decode(buffer) {
        var bytes = new Uint8Array(buffer);
        var length = parseInt(String.fromCharCode.apply(null, bytes.subarray(0, 10)), 10);
        if (!(length >= 0) || 10 + length > bytes.length) throw new Error("Error decoding message.");
        var text = "";
        for (var i = 10; i < 10 + length; i++) text += String.fromCharCode(bytes[i]);
        var parts = text.split("|");
        if (parts.length !== FIELDS.length) throw new Error("Error decoding message.");
        var header = {};
        FIELDS.forEach(function (f, i) { header[f] = NUMBERS[f] ? Number(parts[i]) : parts[i]; });
        return { header: header, payload: buffer.slice(10 + length) };
    }

    function copy(header, changes) {
        var result = {};
        FIELDS.forEach(function (f) { result[f] = header[f]; });
        for (var name in changes) result[name] = changes[name];
        return result;
    }

    /** One fragment of `data` from `position`: its bytes and its place. */
    function fragment(data, position, bufferSize) {
        var rest = data.byteLength - position;
        var count = bufferSize > 0 && bufferSize < rest ? bufferSize : rest;
        return {
            bytes: data.slice(position, position + Math.max(count, 0)),
            streaming: count < rest ? "stmContinue" : "stmLast"
        };
    }

    function qvtws_files(url, prefix, transport) {
        global.qvtws_client.call(this, url, prefix ? prefix + "." + TOKEN : TOKEN, transport);
        this.sending = {};   // FileId -> {data, header}
        this.receiving = {}; // FileId -> {chunks, size}
        var self = this;
        this.on("qvtraw", function (e) {
            if (typeof e.detail.text === "string") return;
            e.handled = true;
            try {
                var message = decode(e.detail.text);
                self.fileMessage(message.header, message.payload);
            } catch (error) {
                self.fire("qvterror", { error: error.message });
            }
        });
    }
    qvtws_files.prototype = Object.create(global.qvtws_client.prototype);
    qvtws_files.prototype.constructor = qvtws_files;

    qvtws_files.prototype.connect = function () {
        global.qvtws_client.prototype.connect.call(this);
        this.socket.binaryType = "arraybuffer";
        return this;
    };

    qvtws_files.prototype.reply = function (header, method, changes) {
        changes = changes || {};
        changes.Method = method;
        this.socket.send(encode(copy(header, changes)));
    };

    qvtws_files.prototype.sendFile = function (data, name, qos, bufferSize, appData) {
        var header = {
            Id: newId(), FileId: newId(), FileName: name, FileSize: data.byteLength,
            FilePosition: 0, BufferSize: bufferSize || 0, Data: appData || "",
            Streaming: "stmFirst", QoS: QOS[qos] || QOS[0], Method: "qvt@file", Text: "",
            Channel: ""
        };
        if (qos > 0) this.sending[header.FileId] = { data: data, header: header };
        this.socket.send(encode(header));
        if (qos < 2) {
            var position = 0;
            for (;;) {
                var part = fragment(data, position, header.BufferSize);
                position += part.bytes.byteLength;
                this.socket.send(encode(copy(header, {
                    Id: newId(), Streaming: part.streaming, FilePosition: position
                }), part.bytes));
                if (part.streaming === "stmLast") break;
            }
        }
        return header.FileId;
    };

    qvtws_files.prototype.fileMessage = function (header, payload) {
        var sending = this.sending[header.FileId];
        switch (header.Method) {
            case "qvt@file":
                this.receiveFile(header, payload);
                break;
            case "qvt@filerec":
                // The receiver pulls the fragment that starts at FilePosition.
                if (sending) {
                    var part = fragment(sending.data, header.FilePosition, header.BufferSize);
                    this.socket.send(encode(copy(header, {
                        Id: newId(), Method: "qvt@file", Streaming: part.streaming,
                        FilePosition: header.FilePosition + part.bytes.byteLength
                    }), part.bytes));
                }
                break;
            case "qvt@file_received":
                delete this.sending[header.FileId];
                this.fire("qvtfilesent", { name: header.FileName, header: header });
                break;
            case "qvt@file_sent_error":
                delete this.sending[header.FileId];
                this.fire("qvtfilesenterror",
                          { name: header.FileName, error: header.Text, header: header });
                break;
            case "qvt@file_received_error":
                delete this.receiving[header.FileId];
                this.fire("qvtfilereceivederror",
                          { name: header.FileName, error: header.Text, header: header });
                break;
        }
    };

    qvtws_files.prototype.receiveFile = function (header, payload) {
        var qos = QOS.indexOf(header.QoS);
        if (qos >= 1) this.reply(header, "qvt@acknowledgment");
        if (header.Streaming === "stmFirst" || header.Streaming === "stmNone") {
            // Kept in memory, so a level-2 transfer always starts at 0.
            this.receiving[header.FileId] = { chunks: [], size: 0 };
            if (qos === 2) {
                if (header.FileSize === 0) this.completeFile(header, qos);
                else this.reply(header, "qvt@filerec", { FilePosition: 0 });
            }
            return;
        }
        var receiving = this.receiving[header.FileId];
        if (!receiving) return;
        receiving.chunks.push(payload);
        receiving.size += payload.byteLength;
        if (header.Streaming === "stmLast") this.completeFile(header, qos);
        else if (qos === 2) this.reply(header, "qvt@filerec");
    };

    qvtws_files.prototype.completeFile = function (header, qos) {
        var receiving = this.receiving[header.FileId];
        delete this.receiving[header.FileId];
        if (receiving.size !== header.FileSize) {
            var error = "Error receiving file, expected size of " + header.FileSize +
                " and received " + receiving.size + ".";
            if (qos >= 1) this.reply(header, "qvt@file_sent_error", { Text: error });
            this.fire("qvtfilereceivederror", { name: header.FileName, error: error, header: header });
            return;
        }
        var data = new Uint8Array(receiving.size);
        var at = 0;
        receiving.chunks.forEach(function (chunk) {
            data.set(new Uint8Array(chunk), at);
            at += chunk.byteLength;
        });
        if (qos >= 1) this.reply(header, "qvt@file_received");
        this.fire("qvtfilereceived", {
            name: header.FileName, size: receiving.size, data: data.buffer,
            channel: header.Channel, header: header
        });
    };

    global.qvtws_files = qvtws_files;
})(typeof window !== "undefined" ? window : this);
