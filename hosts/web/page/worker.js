// The page's Worker: measures pictures off the main thread, so that the
// controls stay smooth while a picture is made. It takes {module} once (the
// compiled plusfx module) and then {id, description, messages, rate, kind};
// it answers {id, picture} or {id, error}.
import { instantiate } from './plusfx.js';
import { measure } from './measure.js';

let plusfx = null;

self.onmessage = e => {
  const m = e.data;
  if (m.module) {
    plusfx = instantiate(m.module);
    return;
  }
  try {
    self.postMessage({ id: m.id, picture: measure(plusfx, m.description, m.messages, m.rate, m.kind) });
  } catch (error) {
    self.postMessage({ id: m.id, error: error.message ?? String(error) });
  }
};
