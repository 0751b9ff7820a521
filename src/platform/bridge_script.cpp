/*
 * Builds the bridge script by copying a fixed JavaScript template and filling its three markers
 * with JSON text. When run, the script returns before defining anything in a subframe, in a page
 * that already has the bridge, on a foreign origin or without the message handler. Otherwise
 * invoke, subscribe and emit post messages outwards, while events come in through __dispatch or
 * __dispatchBatch and reach the functions that listen stored by name. Dispatch walks a copy of the
 * list, so a listener may remove itself meanwhile, and rethrows a listener's error from a timer so
 * that the remaining ones still run.
 */
#include "platform/bridge_script.h"

#include "util/json.h"

namespace platform {
namespace {

// Kept free of page-visible secrets: the secret lives only in this closure. Answers come back as
// JSON text and are parsed here, so values reach the page exactly as the backend wrote them.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.top !== window || window.__ORVEL__) return;
  if (location.protocol !== "orvel:" && location.origin !== __DEV_ORIGIN__) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.orvel;
  if (!handler) return;
  var label = __LABEL__;
  var secret = __SECRET__;
  var listeners = new Map();
  var announced = new Set();
  var post = handler.postMessage.bind(handler);

  function toError(e) {
    if (e instanceof Error) return e;
    return new Error(typeof e === "string" ? e : String(e));
  }

  function invoke(cmd, args) {
    var text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(toError(e));
    }
    if (text === undefined) text = "null";
    return Promise.resolve()
      .then(function () { return post({ secret: secret, kind: "invoke", cmd: String(cmd), args: text }); })
      .then(function (answer) { return answer === undefined || answer === null ? null : JSON.parse(answer); },
            function (e) { throw toError(e); });
  }

  // The shell sends a view only the events its page has named: the list it gives once its
  // listeners are set up (what came while it loaded is then handed over), and any other name
  // the page listens to later.
  function subscribe(events, ready) {
    var names = [];
    for (var i = 0; i < events.length; i++) {
      var name = String(events[i]);
      if (!announced.has(name)) { announced.add(name); names.push(name); }
    }
    if (!names.length && !ready) return;
    // Posted at once, so the shell knows of a listener before any call the page makes after it.
    try {
      post({ secret: secret, kind: "subscribe", events: JSON.stringify(names), ready: ready ? "yes" : "" })
        .catch(function () {});
    } catch (e) {}
  }

  function listen(event, fn) {
    var name = String(event);
    subscribe([name], false);
    var entry = { fn: fn };
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(entry);
    return function () {
      var list = listeners.get(name);
      if (!list) return;
      var i = list.indexOf(entry);
      if (i >= 0) list.splice(i, 1);
    };
  }

  function emit(event, payload) {
    var text;
    try {
      text = JSON.stringify(payload === undefined ? null : payload);
    } catch (e) {
      text = "null";
    }
    Promise.resolve()
      .then(function () { return post({ secret: secret, kind: "emit", event: String(event), payload: text }); })
      .catch(function () {});
  }

  function dispatch(name, payload) {
    var list = listeners.get(name);
    if (!list) return;
    list.slice().forEach(function (entry) {
      try {
        entry.fn(payload);
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  function dispatchBatch(batch) {
    for (var i = 0; i < batch.length; i++) dispatch(batch[i][0], batch[i][1]);
  }

  function convertFileSrc(path) {
    return "orvel-asset://localhost/" + encodeURIComponent(String(path));
  }

  Object.defineProperty(window, "__ORVEL__", {
    value: Object.freeze({
      label: label,
      invoke: invoke,
      listen: listen,
      subscribe: function (events) { subscribe(Array.from(events || []), true); },
      emit: emit,
      convertFileSrc: convertFileSrc,
      __dispatch: dispatch,
      __dispatchBatch: dispatchBatch
    }),
    writable: false,
    configurable: false,
    enumerable: false
  });
})();
)JS";

// Fills the first occurrence only, which is enough because each marker stands once in the
// template. The value goes in as it is, so it must already be a complete JavaScript expression.
void replace(std::string& text, std::string_view marker, const std::string& value) {
    auto at = text.find(marker);
    // A missing marker leaves the text unchanged; without this test, std::string::replace would
    // throw std::out_of_range for npos.
    if (at != std::string::npos) text.replace(at, marker.size(), value);
}

}  // namespace

// The three views need to live only for the call, since each is copied into a string before it
// becomes JSON and the result owns its text.
std::string bridge_script(std::string_view label, std::string_view secret,
                          std::string_view dev_origin) {
    // A fresh copy for each call: the replacements edit it in place, and the template must keep
    // its markers for the next view.
    std::string script(kScript);
    // With no development server, no origin text can equal it ("" is never an origin).
    replace(script, "__DEV_ORIGIN__", util::to_compact_json(util::Json(std::string(dev_origin))));
    // The JSON text brings its own quotes and escapes, so the template has none around the marker:
    // a label of main gives var label = "main";
    replace(script, "__LABEL__", util::to_compact_json(util::Json(std::string(label))));
    // Invoke, subscribe and emit all read this one variable, so their messages carry exactly the
    // value passed here.
    replace(script, "__SECRET__", util::to_compact_json(util::Json(std::string(secret))));
    return script;
}

}  // namespace platform
