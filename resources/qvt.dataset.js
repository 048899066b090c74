/*
 * Teslowen dataset client (needs Teslowen.js).
 *
 * Speaks a dataset synchronisation protocol with a server that keeps
 * datasets: "qvt@dataset" requests ask for a dataset's metadata (its fields)
 * and for records, insert, change and delete records, and run the changes
 * of one dataset in a transaction (begin, commit, rollback). The server
 * answers and announces changes with "qvt@dataset" results. No such server
 * is part of the Teslowen library: an application that provides one serves
 * this script to its browsers.
 *
 * A request: {"jsonrpc": "2.0", "method": "qvt@dataset", "params":
 *   {"dataset", "action", ...}, "id"}; actions "metadata", "records"
 *   (with "from" and "count"), "insert", "update", "delete" (with "record"
 *   and, but for insert, "key"), "transaction", "commit", "rollback".
 * An answer or announcement: {"jsonrpc": "2.0", "result": {"method":
 *   "qvt@dataset", "dataset", "action", ...}, "id"} or an "error" object.
 */
(function (global) {
    "use strict";

    var TOKEN = "qvt.dataset";
    var METHOD = "qvt@dataset";

    /**
     * url       "ws://host:port"
     * prefix    optional; the subprotocol is prefix + "." + token
     * transport optional, handed to the base client
     * Events: qvtdatasetmetadata (fields), qvtdatasetrecords (records, from),
     * qvtdatasetchange (action, record, key), qvtdatasettransaction (action),
     * qvtdataseterror (error, id), and the base client's events.
     */
    function qvtws_dataset(url, prefix, transport) {
        global.qvtws_client.call(this, url, prefix ? prefix + "." + TOKEN : TOKEN, transport);
    }
    qvtws_dataset.prototype = Object.create(global.qvtws_client.prototype);
    qvtws_dataset.prototype.constructor = qvtws_dataset;

    /** One "qvt@dataset" request; returns its id. */
    qvtws_dataset.prototype.ask = function (dataset, action, extra) {
        var params = { dataset: dataset, action: action };
        for (var name in extra || {}) {
            if (Object.prototype.hasOwnProperty.call(extra, name)) params[name] = extra[name];
        }
        var id = global.qvtws_guid();
        this.send(JSON.stringify({ jsonrpc: "2.0", method: METHOD, params: params, id: id }));
        return id;
    };

    qvtws_dataset.prototype.metadata = function (dataset) {
        return this.ask(dataset, "metadata");
    };
    qvtws_dataset.prototype.records = function (dataset, from, count) {
        return this.ask(dataset, "records", { from: from || 0, count: count || 0 });
    };
    qvtws_dataset.prototype.insert = function (dataset, record) {
        return this.ask(dataset, "insert", { record: record });
    };
    qvtws_dataset.prototype.update = function (dataset, key, record) {
        return this.ask(dataset, "update", { key: key, record: record });
    };
    qvtws_dataset.prototype.remove = function (dataset, key) {
        return this.ask(dataset, "delete", { key: key });
    };
    qvtws_dataset.prototype.transaction = function (dataset) {
        return this.ask(dataset, "transaction");
    };
    qvtws_dataset.prototype.commit = function (dataset) {
        return this.ask(dataset, "commit");
    };
    qvtws_dataset.prototype.rollback = function (dataset) {
        return this.ask(dataset, "rollback");
    };

    qvtws_dataset.prototype.receive = function (text) {
        var message = null;
        try {
            message = JSON.parse(text);
        } catch (e) {
            message = null;
        }
        var result = message && message.result;
        if (message && message.error && message.id !== undefined) {
            this.fire("qvtdataseterror", { id: message.id, error: message.error, json: message });
            return;
        }
        if (!result || typeof result !== "object" || result.method !== METHOD) {
            global.qvtws_client.prototype.receive.call(this, text);
            return;
        }
        var detail = { id: message.id, dataset: result.dataset, action: result.action, json: message };
        switch (result.action) {
            case "metadata":
                detail.fields = result.fields || [];
                this.fire("qvtdatasetmetadata", detail);
                break;
            case "records":
                detail.records = result.records || [];
                detail.from = result.from || 0;
                this.fire("qvtdatasetrecords", detail);
                break;
            case "insert":
            case "update":
            case "delete":
                detail.record = result.record;
                detail.key = result.key;
                this.fire("qvtdatasetchange", detail);
                break;
            case "transaction":
            case "commit":
            case "rollback":
                this.fire("qvtdatasettransaction", detail);
                break;
            default:
                this.fire("qvtmessage", { text: text, json: message });
        }
    };

    global.qvtws_dataset = qvtws_dataset;
})(typeof window !== "undefined" ? window : this);
