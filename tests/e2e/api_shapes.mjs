// The shapes of the console's real answers, from the samples its route tests record
// (tests/support/api_samples.h: {"GET /api/tasks": [answer, ...], ...}), and where a hand-written
// answer of the fake console leaves them: a key the real answers never have, or a type they never
// give it. The fake may leave keys out (the real answers differ in which they carry too).

const typeOf = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);

function newShape() {
  return { types: new Set(), keys: new Map(), items: null, values: null };
}

// Adds one value to a shape: objects keep a shape per key and one of all their values (for the
// objects keyed by ids), arrays one of all their elements.
function merge(shape, v) {
  const t = typeOf(v);
  shape.types.add(t);
  if (t === 'object') {
    for (const [k, x] of Object.entries(v)) {
      if (!shape.keys.has(k)) shape.keys.set(k, newShape());
      merge(shape.keys.get(k), x);
      merge(shape.values || (shape.values = newShape()), x);
    }
  } else if (t === 'array') {
    for (const x of v) merge(shape.items || (shape.items = newShape()), x);
  }
  return shape;
}

export function shapeOf(samples) {
  const shape = newShape();
  for (const s of samples) merge(shape, s);
  return shape;
}

// The places where `value` leaves `shape`, as texts. `maps` names the places (as "$.a.b", elements
// as "[]") whose objects are keyed by ids: their values are checked against all the values seen.
export function drift(value, shape, maps = [], where = '$') {
  const t = typeOf(value);
  if (!shape.types.has(t)) {
    const seen = [...shape.types];
    if (seen.length === 1 && seen[0] === 'null') return [`${where}: no recorded answer holds a value here`];
    return [`${where}: ${t}, the console answers ${seen.join(' or ')}`];
  }
  const out = [];
  if (t === 'object') {
    const keyed = maps.includes(where);
    for (const [k, x] of Object.entries(value)) {
      const inner = keyed ? shape.values : shape.keys.get(k);
      const at = keyed ? where + '.*' : where + '.' + k;
      if (!inner) out.push(`${at}: a key the console never answers`);
      else out.push(...drift(x, inner, maps, at));
    }
  } else if (t === 'array' && value.length > 0) {
    if (!shape.items) out.push(`${where}[]: no recorded answer holds an element here`);
    else for (const x of value) out.push(...drift(x, shape.items, maps, where + '[]'));
  }
  return [...new Set(out)];
}
