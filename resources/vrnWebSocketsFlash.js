/* vrnWebSocketsFlash.js: the script side of the Flash bridge, for browsers without WebSocket.
 * It embeds the bridge movie (WebSocketMain.swf from the same server) and hands the socket work
 * to it through the movie's callbacks. A server that ships no movie leaves the bridge without
 * an answer: after a few seconds every waiting socket reports an error and closes, and
 * vrnWebSocket's event-stream fallback is left to do the work.
 */
(function (global) {
  "use strict";
  if (global.WebSocket || !global.document) return;

  var sockets = {}, next = 1, movie = null, ready = false, waiting = [];

  function embed() {
    if (movie) return;
    var holder = global.document.createElement("div");
    holder.style.position = "absolute";
    holder.style.left = "-100px";
    holder.innerHTML = '<object id="vrnWebSocketMain" type="application/x-shockwave-flash" ' +
        'data="/WebSocketMain.swf" width="1" height="1"><param name="allowScriptAccess" value="always"></object>';
    global.document.body.appendChild(holder);
    movie = global.document.getElementById("vrnWebSocketMain");
    global.setTimeout(function () {
      if (ready) return;
      var list = waiting;
      waiting = [];
      for (var i = 0; i < list.length; i++) list[i]._failed("the Flash bridge did not start");
    }, 5000);
  }

  function FlashWebSocket(url, protocols) {
    this.url = url;
    this.readyState = 0;
    this.protocol = "";
    this.onopen = this.onmessage = this.onclose = this.onerror = null;
    this._id = next++;
    sockets[this._id] = this;
    this._protocols = protocols || [];
    if (ready) movie.create(this._id, url, this._protocols.join(","));
    else {
      waiting.push(this);
      embed();
    }
  }

  FlashWebSocket.prototype._fire = function (name, event) {
    var handler = this["on" + name];
    if (typeof handler === "function") handler.call(this, event);
  };

  FlashWebSocket.prototype._failed = function (why) {
    this.readyState = 3;
    delete sockets[this._id];
    this._fire("error", {type: "error", message: why});
    this._fire("close", {type: "close", code: 1006, reason: why, wasClean: false});
  };

  FlashWebSocket.prototype.send = function (data) {
    if (this.readyState !== 1) throw new Error("WebSocket is not open");
    movie.send(this._id, encodeURIComponent(String(data)));
  };

  FlashWebSocket.prototype.close = function () {
    if (this.readyState >= 2) return;
    this.readyState = 2;
    if (ready) movie.close(this._id);
  };

  // Called by the movie.
  global.vrnWebSocketFlashReady = function () {
    ready = true;
    var list = waiting;
    waiting = [];
    for (var i = 0; i < list.length; i++) movie.create(list[i]._id, list[i].url, list[i]._protocols.join(","));
  };
  global.vrnWebSocketFlashEvent = function (id, type, data, code) {
    var socket = sockets[id];
    if (!socket) return;
    if (type === "open") {
      socket.readyState = 1;
      socket.protocol = data || "";
      socket._fire("open", {type: "open"});
    } else if (type === "message") {
      socket._fire("message", {type: "message", data: decodeURIComponent(data)});
    } else if (type === "error") {
      socket._fire("error", {type: "error", message: data});
    } else if (type === "close") {
      socket.readyState = 3;
      delete sockets[id];
      socket._fire("close", {type: "close", code: code || 1006, reason: data || "", wasClean: code === 1000});
    }
  };

  FlashWebSocket.CONNECTING = 0;
  FlashWebSocket.OPEN = 1;
  FlashWebSocket.CLOSING = 2;
  FlashWebSocket.CLOSED = 3;
  global.WebSocket = FlashWebSocket;
})(typeof window !== "undefined" ? window : this);
