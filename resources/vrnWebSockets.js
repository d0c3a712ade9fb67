/* vrnWebSockets.js: the browser side of a vrnWebSockets server.
 *
 *   var ws = new vrnWebSocket("ws://host:port/path", ["chat"], {user: "u", password: "p"});
 *   ws.onopen = function () { ws.send("hello"); };
 *   ws.onmessage = function (e) { console.log(e.data); };
 *
 * A vrnWebSocket behaves like a WebSocket. With a user it logs in through the server's URL
 * authentication ("/vrn/auth/url/<user>/<password>"). Where the browser has no WebSocket (or
 * with {fallback: true}) it receives through server-sent events and sends each message as a
 * long-poll post ("POST /vrn/xhr/<connection id>"); the server names the connection id in the
 * first events of the stream.
 */
(function (global) {
  "use strict";

  var CONNECTING = 0, OPEN = 1, CLOSING = 2, CLOSED = 3;

  function origin(url) {
    var m = /^(wss?):\/\/([^\/?#]+)/i.exec(url);
    if (!m) throw new SyntaxError("vrnWebSocket: not a ws:// or wss:// URL: " + url);
    return {secure: m[1].toLowerCase() === "wss", host: m[2]};
  }

  function target(url, options) {
    if (!options.user) return url;
    var o = origin(url);
    return (o.secure ? "wss://" : "ws://") + o.host + "/vrn/auth/url/" +
        encodeURIComponent(options.user) + "/" + encodeURIComponent(options.password || "");
  }

  function vrnWebSocket(url, protocols, options) {
    if (!(this instanceof vrnWebSocket)) return new vrnWebSocket(url, protocols, options);
    this.url = url;
    this.options = options || {};
    this.protocol = "";
    this.readyState = CONNECTING;
    this.transport = "";
    this.onopen = this.onmessage = this.onclose = this.onerror = null;
    var href = target(url, this.options);
    if (global.WebSocket && !this.options.fallback) this._openWebSocket(href, protocols);
    else if (global.EventSource) this._openEventStream(href);
    else throw new Error("vrnWebSocket: this browser has neither WebSocket nor EventSource");
  }

  vrnWebSocket.CONNECTING = CONNECTING;
  vrnWebSocket.OPEN = OPEN;
  vrnWebSocket.CLOSING = CLOSING;
  vrnWebSocket.CLOSED = CLOSED;

  vrnWebSocket.prototype._fire = function (name, event) {
    var handler = this["on" + name];
    if (typeof handler === "function") handler.call(this, event);
  };

  vrnWebSocket.prototype._openWebSocket = function (href, protocols) {
    var self = this;
    var ws = protocols && protocols.length ? new global.WebSocket(href, protocols) : new global.WebSocket(href);
    this.transport = "websocket";
    this._ws = ws;
    ws.onopen = function (e) {
      self.readyState = OPEN;
      self.protocol = ws.protocol;
      self._fire("open", e);
    };
    ws.onmessage = function (e) { self._fire("message", e); };
    ws.onerror = function (e) { self._fire("error", e); };
    ws.onclose = function (e) {
      self.readyState = CLOSED;
      self._fire("close", e);
    };
  };

  // The event stream: the server sends "retry:" and then the connection id (twice, since an
  // event is complete only when the next one begins); later events are the messages.
  vrnWebSocket.prototype._openEventStream = function (href) {
    var self = this, o = origin(href);
    var path = href.replace(/^wss?:\/\/[^\/?#]+/i, "") || "/";
    this._base = (o.secure ? "https://" : "http://") + o.host;
    this.transport = "eventsource";
    this._id = "";
    var es = new global.EventSource(this._base + path);
    this._es = es;
    es.onmessage = function (e) {
      if (!self._id) {
        self._id = e.data;
        self.readyState = OPEN;
        self._fire("open", {type: "open"});
      } else if (e.data !== self._id || self._seenId) {
        self._fire("message", {type: "message", data: e.data});
      } else {
        self._seenId = true;
      }
    };
    es.onerror = function (e) {
      if (self.readyState === OPEN || self.readyState === CONNECTING) self._fire("error", e);
      if (es.readyState === 2) self._closed(1006);
    };
  };

  vrnWebSocket.prototype._closed = function (code) {
    if (this.readyState === CLOSED) return;
    this.readyState = CLOSED;
    this._fire("close", {type: "close", code: code, reason: "", wasClean: code === 1000});
  };

  vrnWebSocket.prototype.send = function (data) {
    if (this.readyState !== OPEN) throw new Error("vrnWebSocket: not open");
    if (this._ws) {
      this._ws.send(data);
      return;
    }
    var self = this, xhr = new global.XMLHttpRequest();
    xhr.open("POST", this._base + "/vrn/xhr/" + this._id, true);
    xhr.setRequestHeader("Content-Type", "text/plain; charset=utf-8");
    xhr.onerror = function (e) { self._fire("error", e); };
    xhr.send(String(data));
  };

  vrnWebSocket.prototype.close = function (code, reason) {
    if (this.readyState === CLOSED || this.readyState === CLOSING) return;
    if (this._ws) {
      this.readyState = CLOSING;
      this._ws.close(code || 1000, reason || "");
      return;
    }
    if (this._es) this._es.close();
    this._closed(code || 1000);
  };

  global.vrnWebSocket = vrnWebSocket;
})(typeof window !== "undefined" ? window : this);
