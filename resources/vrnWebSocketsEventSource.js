/* vrnWebSocketsEventSource.js: an EventSource for browsers that have none, over a streaming
 * XMLHttpRequest. It reads "data:", "event:", "id:" and "retry:" fields, dispatches an event at
 * each empty line and ignores every other line (a vrnWebSockets server repeats its reply head
 * before each event). When the stream ends it connects again after the retry time.
 */
(function (global) {
  "use strict";
  if (global.EventSource) return;

  function EventSource(url) {
    this.url = url;
    this.readyState = 0;
    this.onopen = this.onmessage = this.onerror = null;
    this._listeners = {};
    this._retry = 3000;
    this._connect();
  }

  EventSource.CONNECTING = 0;
  EventSource.OPEN = 1;
  EventSource.CLOSED = 2;

  EventSource.prototype.addEventListener = function (type, listener) {
    (this._listeners[type] = this._listeners[type] || []).push(listener);
  };

  EventSource.prototype.removeEventListener = function (type, listener) {
    var list = this._listeners[type] || [];
    var i = list.indexOf(listener);
    if (i >= 0) list.splice(i, 1);
  };

  EventSource.prototype._dispatch = function (type, event) {
    var handler = this["on" + type];
    if (typeof handler === "function") handler.call(this, event);
    var list = (this._listeners[type] || []).slice();
    for (var i = 0; i < list.length; i++) list[i].call(this, event);
  };

  EventSource.prototype._connect = function () {
    var self = this, xhr = new global.XMLHttpRequest(), seen = 0, pending = "";
    var data = [], type = "";
    this._xhr = xhr;
    xhr.open("GET", this.url, true);
    xhr.setRequestHeader("Accept", "text/event-stream");
    xhr.setRequestHeader("Cache-Control", "no-cache");
    function line(text) {
      if (text === "") {
        if (data.length) self._dispatch(type || "message", {type: type || "message", data: data.join("\n")});
        data = [];
        type = "";
        return;
      }
      var colon = text.indexOf(":");
      if (colon <= 0) return;
      var field = text.slice(0, colon), value = text.slice(colon + 1);
      if (value.charAt(0) === " ") value = value.slice(1);
      if (field === "data") data.push(value);
      else if (field === "event") type = value;
      else if (field === "retry" && /^\d+$/.test(value)) self._retry = parseInt(value, 10);
      else if (field === "id") self.lastEventId = value;
    }
    xhr.onreadystatechange = function () {
      if (xhr.readyState >= 3 && self.readyState === 0 && xhr.status === 200) {
        self.readyState = 1;
        self._dispatch("open", {type: "open"});
      }
      if (xhr.readyState >= 3) {
        pending += xhr.responseText.slice(seen);
        seen = xhr.responseText.length;
        var parts = pending.split(/\r\n|\r|\n/);
        pending = parts.pop();
        for (var i = 0; i < parts.length; i++) line(parts[i]);
      }
      if (xhr.readyState === 4 && self.readyState !== 2) {
        self.readyState = 0;
        self._dispatch("error", {type: "error"});
        self._timer = global.setTimeout(function () { self._connect(); }, self._retry);
      }
    };
    xhr.send();
  };

  EventSource.prototype.close = function () {
    this.readyState = 2;
    if (this._timer) global.clearTimeout(this._timer);
    if (this._xhr) this._xhr.abort();
  };

  global.EventSource = EventSource;
})(typeof window !== "undefined" ? window : this);
